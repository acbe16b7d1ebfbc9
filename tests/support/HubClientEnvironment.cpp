#include "support/HubClientEnvironment.h"

#include <torvane/BufferedSocket.h>

#include <csignal>
#include <thread>

namespace vesk::test {

using namespace std::chrono_literals;

HubClientEnvironment::HubClientEnvironment() : liveSocketsBefore(BufferedSocket::liveCount) {
    // A hub that goes away mid-write must be an error of the call, as in the daemon.
    ::signal(SIGPIPE, SIG_IGN);
}

HubClientEnvironment::~HubClientEnvironment() {
    for (const auto& [client, events] : clients) {
        client->removeListener(events);
        ClientManager::getInstance()->removeClient(client);
    }
    clients.clear();
    // A connection a test asked for may still be trying its address; its events must not reach
    // managers that are gone.
    ConnectionManager::getInstance()->shutdown();
    for (int i = 0; i < 500 && BufferedSocket::liveCount > liveSocketsBefore; ++i)
        std::this_thread::sleep_for(10ms);
}

ClientPtr HubClientEnvironment::connectClient(const std::string& url, HubEvents& events) {
    auto client = ClientManager::getInstance()->createClient(url);
    client->addListener(&events);
    clients.emplace_back(client, &events);
    client->connect();
    return client;
}

void HubClientEnvironment::passTime(std::chrono::milliseconds time) {
    clock.advance(time);
    TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
}

} // namespace vesk::test

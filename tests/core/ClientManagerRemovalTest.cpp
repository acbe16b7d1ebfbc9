#include <torvane/ClientManager.h>
#include <torvane/BufferedSocket.h>
#include <torvane/SettingsManager.h>

#include "support/HubClientEnvironment.h"
#include "support/ScriptedAdcHub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {
namespace {

using test::HubEvents;
using test::ScriptedAdcHub;

// The registry's removal and redirect events, from whichever thread fires them. A hook may run
// inside the first removal announced, as a removal arriving from elsewhere at that moment would.
class RemovalEvents : public ClientManagerListener {
public:
    // Set before the removal; runs once.
    std::function<void(const ClientPtr&)> duringRemoval;

    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> l(mutex);
        return seen;
    }

    size_t count(const std::string& entry) {
        const auto list = copy();
        return static_cast<size_t>(std::count(list.begin(), list.end(), entry));
    }

private:
    void on(ClientRemoved, const ClientPtr& client) noexcept override {
        std::function<void(const ClientPtr&)> hook;
        {
            std::lock_guard<std::mutex> l(mutex);
            seen.push_back("removed " + std::to_string(client->getClientId()));
            hook = std::exchange(duringRemoval, nullptr);
        }
        if (hook)
            hook(client);
    }
    void on(ClientRedirected, const ClientPtr&, const ClientPtr& to) noexcept override {
        record("redirected " + std::to_string(to->getClientId()));
    }

    void record(const std::string& entry) {
        std::lock_guard<std::mutex> l(mutex);
        seen.push_back(entry);
    }

    std::mutex mutex;
    std::vector<std::string> seen;
};

// Hub clients logged in to scripted hubs, one hub each; every test removes them itself.
class ClientManagerRemovalTest : public ::testing::Test {
protected:
    ClientManagerRemovalTest() { registry().addListener(&registryEvents); }
    ~ClientManagerRemovalTest() override { registry().removeListener(&registryEvents); }

    static ClientManager& registry() { return *ClientManager::getInstance(); }

    ClientPtr logIn(ScriptedAdcHub& hub, HubEvents& events) {
        hub.login();
        auto client = environment.connectClient(hub.url(), events);
        EXPECT_TRUE(hub.waitForScript()) << hub.failure();
        EXPECT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL)));
        return client;
    }

    // Runs the calls on threads of their own, let go at once.
    static void together(const std::vector<std::function<void()>>& calls) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (const auto& call : calls)
            threads.emplace_back([&go, &call] {
                while (!go.load())
                    std::this_thread::yield();
                call();
            });
        go = true;
        for (auto& thread : threads)
            thread.join();
    }

    static std::string removed(const ClientPtr& client) { return "removed " + std::to_string(client->getClientId()); }

    static constexpr int rounds = 8;

    RemovalEvents registryEvents;
    std::vector<std::unique_ptr<HubEvents>> hubEvents;
    test::HubClientEnvironment environment;
};

TEST_F(ClientManagerRemovalTest, ASecondRemovalWhileTheFirstIsAnnouncedFindsNothing) {
    ScriptedAdcHub hub;
    HubEvents events;
    const auto client = logIn(hub, events);
    const auto id = client->getClientId();

    bool secondRemoved = true;
    bool foundDuringRemoval = true;
    registryEvents.duringRemoval = [&](const ClientPtr&) {
        foundDuringRemoval = registry().findClient(id) != nullptr;
        secondRemoved = registry().removeClient(id);
    };
    EXPECT_TRUE(registry().removeClient(client));

    EXPECT_FALSE(secondRemoved);
    EXPECT_FALSE(foundDuringRemoval);
    EXPECT_EQ(registryEvents.count(removed(client)), 1u);
    EXPECT_EQ(events.copy(events.closes).size(), 1u);
    EXPECT_FALSE(registry().removeClient(client));
}

TEST_F(ClientManagerRemovalTest, RemovalsThatMeetRemoveTheHubOnce) {
    for (int round = 0; round < rounds; ++round) {
        ScriptedAdcHub hub;
        hubEvents.push_back(std::make_unique<HubEvents>());
        auto& events = *hubEvents.back();
        const auto client = logIn(hub, events);
        const auto id = client->getClientId();
        const auto url = client->getHubUrl();

        std::atomic<int> removals{0};
        together({
            [&] { removals += registry().removeClient(id); },
            [&] { removals += registry().removeClient(url); },
            [&] { removals += registry().removeClient(client); },
            [] { registry().removeAllClients(); },
        });

        EXPECT_LE(removals.load(), 1) << "round " << round;
        EXPECT_EQ(registryEvents.count(removed(client)), 1u) << "round " << round;
        EXPECT_EQ(events.copy(events.closes).size(), 1u) << "round " << round;
        EXPECT_TRUE(registry().getClients().empty()) << "round " << round;
    }
}

TEST_F(ClientManagerRemovalTest, ARedirectMeetingARemovalLeavesNoHubBehind) {
    for (int round = 0; round < rounds; ++round) {
        ScriptedAdcHub hub;
        hubEvents.push_back(std::make_unique<HubEvents>());
        const auto client = logIn(hub, *hubEvents.back());
        const auto id = client->getClientId();
        const auto url = client->getHubUrl();

        // The API removes the hub by its id, which the redirect's successor keeps.
        together({
            [&] { registry().redirect(url, "adc://127.0.0.1:1/redirected"); },
            [&] { registry().removeClient(id); },
        });

        EXPECT_EQ(registryEvents.count("removed " + std::to_string(id)), 1u) << "round " << round;
        EXPECT_FALSE(registry().findClient(id)) << "round " << round;
        EXPECT_TRUE(registry().getClients().empty()) << "round " << round;
    }
}

// Two hubs sending us to one address, or a redirect and an API request opening that address, meet
// when both follow at once: the address is opened once, and the other request finds it open.
TEST_F(ClientManagerRemovalTest, RedirectsAndOpeningsOfOneAddressAtOnceOpenItOnce) {
    SettingsManager::getInstance()->setBool(SettingsManager::AutoFollow, false);
    const std::string target = "adc://127.0.0.1:1/redirected";
    const auto registeredAt = [](const std::string& url) {
        const auto clients = registry().getClients();
        return std::count_if(clients.begin(), clients.end(),
                             [&url](const ClientPtr& client) { return client->getHubUrl() == url; });
    };
    for (const bool secondIsARedirect : {true, false}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round) + (secondIsARedirect ? ", two redirects" : ", an opening"));
            ScriptedAdcHub first;
            ScriptedAdcHub second;
            hubEvents.push_back(std::make_unique<HubEvents>());
            auto& firstEvents = *hubEvents.back();
            const auto redirected = logIn(first, firstEvents);
            hubEvents.push_back(std::make_unique<HubEvents>());
            auto& otherEvents = *hubEvents.back();
            const auto other = logIn(second, otherEvents);
            redirected->onRedirect(target);
            other->onRedirect(target);

            together({
                [&] { redirected->doRedirect(); },
                [&] {
                    if (secondIsARedirect)
                        other->doRedirect();
                    else
                        registry().createClient(target);
                },
            });

            EXPECT_EQ(registeredAt(target), 1);
            if (secondIsARedirect) {
                // The one that found the address open is told so, and stays.
                const std::string told = "Redirect request received to a hub that's already connected";
                EXPECT_NE(firstEvents.has(firstEvents.statuses, told), otherEvents.has(otherEvents.statuses, told));
                EXPECT_EQ(registry().getClients().size(), 2u);
            }
            registry().removeAllClients();
        }
    }
}

TEST_F(ClientManagerRemovalTest, TheOldHubOfARedirectIsNotRemovedAgain) {
    SettingsManager::getInstance()->setInt(SettingsManager::HubMessageCache, 10);
    ScriptedAdcHub hub;
    HubEvents events;
    const auto client = logIn(hub, events);
    hub.send("IMSG cached\\sline");
    ASSERT_TRUE(events.waitFor(events.chats, "cached line"));

    // Clearing the old hub's chat is among the last the redirect does to it: a removal of the old
    // hub that arrives then must find it gone, not announce it and shut it down once more.
    struct RemoveOnClear : ClientListener {
        ClientPtr hub;
        bool removed = true;
        void on(MessagesCleared, const Client*) noexcept override {
            removed = ClientManager::getInstance()->removeClient(hub);
        }
    } removal;
    removal.hub = client;
    client->addListener(&removal);
    const auto successor = registry().redirect(client->getHubUrl(), "adc://127.0.0.1:1/redirected");
    client->removeListener(&removal);

    ASSERT_TRUE(events.has(events.clears, "cleared"));
    EXPECT_FALSE(removal.removed);
    ASSERT_TRUE(successor);
    EXPECT_EQ(registry().findClient(client->getClientId()), successor);
    EXPECT_EQ(registryEvents.copy(), std::vector<std::string>{"redirected " + std::to_string(successor->getClientId())});
    EXPECT_TRUE(events.copy(events.closes).empty());
    EXPECT_TRUE(registry().removeClient(successor));
}

// A reconnect hands the old connection's socket its last queued calls; the hub may be removed and
// freed before that socket's thread gets to them.
TEST_F(ClientManagerRemovalTest, ACallLeftOnTheOldConnectionDoesNotRunForARemovedHub) {
    const int socketsBefore = BufferedSocket::liveCount;
    ScriptedAdcHub hub;
    HubEvents events;
    hub.login();
    auto client = registry().createClient(hub.url());
    client->addListener(&events);
    client->connect();
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL)));

    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    client->callAsync([&entered, released] {
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();
    client->info();
    client->connect();
    client->removeListener(&events);
    ASSERT_TRUE(registry().removeClient(client));
    const std::weak_ptr<Client> weak = client;
    client.reset();
    // The new socket's shut-down lets go of the hub; the held call alone may still have it.
    for (int i = 0; i < 500 && weak.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_LE(weak.use_count(), 1);

    release.set_value();
    for (int i = 0; i < 500 && BufferedSocket::liveCount > socketsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(BufferedSocket::liveCount, socketsBefore);
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace vesk

#ifndef TORVANE_TESTS_HUBCLIENTENVIRONMENT_H
#define TORVANE_TESTS_HUBCLIENTENVIRONMENT_H

#include <torvane/AdcHub.h>
#include <torvane/NmdcHub.h>
#include <torvane/OnlineUser.h>

#include "support/HashTestEnvironment.h"
#include "support/HubClientManagers.h"
#include "support/HubEvents.h"
#include "support/TempConfigDirectory.h"
#include "support/TestTimerClock.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test {

// The managers a hub client talks to, in a configuration directory of their own, with the timer
// moved only by hand. Hub clients made through it are removed again, and their sockets waited
// for, when it goes; the events given to connect must outlive it.
class HubClientEnvironment {
public:
    HubClientEnvironment();
    ~HubClientEnvironment();
    HubClientEnvironment(const HubClientEnvironment&) = delete;
    HubClientEnvironment& operator=(const HubClientEnvironment&) = delete;

    // A hub client of the registry for the URL, listened to by the events, connecting; Hub is the
    // protocol class the URL gives.
    template <typename Hub = AdcHub>
    std::shared_ptr<Hub> connect(const std::string& url, HubEvents& events) {
        return std::static_pointer_cast<Hub>(connectClient(url, events));
    }
    ClientPtr connectClient(const std::string& url, HubEvents& events);
    // Moves the clock and fires the second tick.
    void passTime(std::chrono::milliseconds time);

    TempConfigDirectory config;

private:
    HashTestEnvironment environment;
    TestTimerClock clock;
    HubClientManagers managers;
    std::vector<std::pair<ClientPtr, HubEvents*>> clients;
    const int liveSocketsBefore;
};

} // namespace vesk::test

#endif

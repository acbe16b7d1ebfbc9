#ifndef TORVANE_TESTS_LISTVIEWTESTMODULE_H
#define TORVANE_TESTS_LISTVIEWTESTMODULE_H

#include "api/Session.h"
#include "api/SubscribableApiModule.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace webserver::test {

// A module for list views under test: the timers it hands out never tick (tests run the updates
// themselves), its events are recorded instead of sent, and its routes are called directly.
class ListViewTestModule : public SubscribableApiModule {
public:
    struct Answer {
        int status;
        json data;
        json error;
    };

    explicit ListViewTestModule(Session* session) : SubscribableApiModule(session, Access::ANY, {}) {}

    TimerPtr createTimer(Task callback, uint64_t intervalMillis) override;
    bool sendEvent(const std::string& name, const json& data) override;

    size_t eventCount();
    json lastEvent();
    // A request to the module's routes, as the router would run it.
    Answer call(const SessionPtr& session, const std::string& method, const std::string& path,
                const json& body = nullptr);

    // One update run of the view; the data of the event it sent (which must be named so), or null
    // when it sent nothing.
    template <class View>
    json update(View& view, const std::string& eventName);

    // The last timer handed out.
    TimerPtr timer;

private:
    std::mutex eventMutex;
    std::vector<json> events;
};

template <class View>
json ListViewTestModule::update(View& view, const std::string& eventName) {
    const auto before = eventCount();
    view.runUpdate();
    if (eventCount() == before) {
        return nullptr;
    }
    const auto event = lastEvent();
    if (event["event"] != eventName) {
        return {{"unexpected event", event}};
    }
    return event["data"];
}

} // namespace webserver::test

#endif

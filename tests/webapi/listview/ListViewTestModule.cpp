/*
 * Lets a test drive a list view without ticking timers or a connected client. Events are kept in a
 * list under a mutex, so one thread may record while another reads, and a request goes through the
 * router's guard straight into the module's routes.
 */
#include "webapi/listview/ListViewTestModule.h"

#include "api/ApiRequest.h"
#include "api/ApiRouter.h"
#include "server/WebServerManager.h"

namespace webserver::test {

TimerPtr ListViewTestModule::createTimer(Task callback, uint64_t intervalMillis) {
    // The empty lambda receives the callback and drops it, so a tick would run nothing.
    timer = session->getServer().createTimer(std::move(callback), static_cast<int64_t>(intervalMillis),
                                             [](const Timer::Callback&) {});
    return timer;
}

bool ListViewTestModule::sendEvent(const std::string& name, const json& data) {
    std::lock_guard<std::mutex> l(eventMutex);
    events.push_back({{"event", name}, {"data", data}});
    return true;
}

size_t ListViewTestModule::eventCount() {
    std::lock_guard<std::mutex> l(eventMutex);
    return events.size();
}

json ListViewTestModule::lastEvent() {
    std::lock_guard<std::mutex> l(eventMutex);
    // Calling back() on an empty vector is undefined, so no event yet gives a null value.
    return events.empty() ? json() : events.back();
}

ListViewTestModule::Answer ListViewTestModule::call(const SessionPtr& session, const std::string& method,
                                                    const std::string& path, const json& body) {
    json data;
    json error;
    ApiRequest request(path, method, body, session, nullptr, data, error);
    const auto status = ApiRouter::runGuarded(request, [&] { return routeRequest(request); });
    return {status, data, error};
}

} // namespace webserver::test

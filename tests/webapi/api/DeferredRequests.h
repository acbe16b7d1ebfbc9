#ifndef TORVANE_TESTS_DEFERREDREQUESTS_H
#define TORVANE_TESTS_DEFERREDREQUESTS_H

#include "webapi/api/ApiTestEnvironment.h"

#include "api/ApiModule.h"
#include "server/WebServerManager.h"

#include <atomic>
#include <future>
#include <string>

namespace webserver::test {

// Occupies every thread of the task pool until released, so that posted tasks wait.
class TaskPoolHold {
public:
    explicit TaskPoolHold(WebServerManager& server);
    ~TaskPoolHold() { releaseAll(); }
    TaskPoolHold(const TaskPoolHold&) = delete;
    TaskPoolHold& operator=(const TaskPoolHold&) = delete;

    void releaseAll();

private:
    std::promise<void> release;
    std::atomic<int> holding{0};
    bool released = false;
};

// A POST routed straight to the session's module of the section, whose deferred answer the future
// gives; the path follows the section.
std::future<ApiTestEnvironment::Answer> postDeferred(const SessionPtr& session, const std::string& section,
                                                     const std::string& path, const nlohmann::json& body);

} // namespace webserver::test

#endif

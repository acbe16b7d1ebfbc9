/*
 * Lets a test decide when posted tasks run and collect a deferred answer later. TaskPoolHold fills
 * the pool with waiting tasks, and postDeferred routes a POST whose completion callback fulfils a
 * promise. Used together, a test can change things between a request and its task.
 */
#include "webapi/api/DeferredRequests.h"

#include "api/Session.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace webserver::test {

TaskPoolHold::TaskPoolHold(WebServerManager& server) {
    const auto& threadSetting = server.getSettings().getSettingItem(WebServerSettings::SERVER_THREADS);
    // Half of the setting, but at least one: 8 gives 4 tasks, and 1 gives 0, raised to 1.
    const int threads = std::max(threadSetting.getNumber() / 2, 1);
    const auto go = release.get_future().share();
    for (int i = 0; i < threads; ++i) {
        server.postTask([this, go] {
            ++holding;
            go.wait();
        });
    }
    EXPECT_TRUE(vesk::test::eventually([&] { return holding == threads; }));
}

void TaskPoolHold::releaseAll() {
    // Setting a promise twice throws, so the flag lets the destructor follow an explicit release.
    if (!released) {
        released = true;
        release.set_value();
    }
}

std::future<ApiTestEnvironment::Answer> postDeferred(const SessionPtr& session, const std::string& section,
                                                     const std::string& path, const nlohmann::json& body) {
    // Shared with the callback, which may run after this function has returned.
    auto deferred = std::make_shared<std::promise<ApiTestEnvironment::Answer>>();
    nlohmann::json data;
    nlohmann::json error;
    ApiRequest request(
        "/api/v1/" + section + "/" + path, "POST", body, session,
        [deferred] {
            return [deferred](int status, const nlohmann::json& data, const nlohmann::json& error) {
                deferred->set_value({status, error.is_null() ? data : error});
            };
        },
        data, error);
    // 303 is how the module reports that the answer will come through the callback.
    EXPECT_EQ(session->getModule(section)->routeRequest(request), 303);
    return deferred->get_future();
}

} // namespace webserver::test

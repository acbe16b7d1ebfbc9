#include "webapi/modules/NcdcHubApiFixture.h"

#include "support/Eventually.h"
#include "support/TempDirectory.h"

#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace webserver;
using nlohmann::json;

namespace {

// Hub searches through the API, answered by a real ncdc on a real uhub.
class SearchApiNcdcTest : public test::NcdcHubApiFixture {
protected:
    SearchApiNcdcTest() : NcdcHubApiFixture({}) {}

    // The hub client sends its queued searches from the second timer.
    bool resultsCame(const std::string& instancePath, size_t count) {
        return vesk::test::eventually([&] {
            clock.advance(std::chrono::milliseconds(1000));
            vesk::TimerManager::getInstance()->fire(vesk::TimerManagerListener::Second(),
                                                    vesk::TimerManager::getTick());
            return socket->request("GET", instancePath)["data"].value("result_count", 0u) >= count;
        });
    }
};

// An empty word went out as a bare "NO", which makes ncdc exclude every name.
TEST_F(SearchApiNcdcTest, AnEmptyExcludedWordDoesNotHideNcdcsFiles) {
    vesk::test::TempDirectory files;
    files.write("shared/xylograph notes.bin", std::string(70000, 'n'));
    files.write("shared/xylograph draft.bin", std::string(100, 'd'));
    ASSERT_EQ("", ncdc->activateAndShare("ncdcpeer", files.path() + "shared", 2));
    ncdc->command("/open testhub " + uhub->url());
    ASSERT_TRUE(ncdc->waitForScreen("2 users")) << ncdc->screen();

    const auto instance = "search/" + std::to_string(socket->request("POST", "search")["data"]["id"].get<uint32_t>());
    const auto answer = socket->request(
        "POST", instance + "/hub_search",
        {{"query", {{"pattern", "xylograph"}, {"excluded", {"", "draft"}}}}, {"hub_urls", {uhub->url()}}});
    ASSERT_EQ(answer["code"], 200) << answer.dump();
    EXPECT_EQ(answer["data"]["query"]["excluded"], json({"draft"}));
    ASSERT_TRUE(resultsCame(instance, 1)) << ncdc->log();

    const auto results = socket->request("GET", instance + "/results/0/10")["data"];
    ASSERT_EQ(results.size(), 1u) << results.dump();
    EXPECT_EQ(results[0]["path"], "/ncdcshare/xylograph notes.bin");
}

} // namespace

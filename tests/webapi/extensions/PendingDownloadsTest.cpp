/*
 * Checks how PendingDownloads keeps running downloads by key. start() calls a function that makes
 * the download and records the result, find() looks it up and remove() frees the key. Completions
 * may run while the test goes on, so they report through promises.
 */
#include "extensions/PendingDownloads.h"

#include <torvane/ConnectivityManager.h>
#include <torvane/HttpDownload.h>
#include <torvane/SettingsManager.h>

#include "support/Eventually.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedHttpServer.h"
#include "support/SocketThreadsWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace webserver {
namespace {

using namespace std::chrono_literals;
using vesk::HttpDownload;

class PendingDownloadsTest : public ::testing::Test {
protected:
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::ConnectivityManager> instances;
    vesk::test::SocketThreadsWait socketThreads;
    vesk::test::ScriptedHttpServer server{ [](const vesk::test::ScriptedHttpServer::Request&) {
        return vesk::test::ScriptedHttpServer::answer("package");
    } };
    PendingDownloads downloads;
};

// The completion comes while its creator still makes the download: it waits and then finds it.
TEST_F(PendingDownloadsTest, ACompletionBeforeTheRecordWaitsForIt) {
    std::promise<std::string> seen;
    const bool started = downloads.start("a", [&] {
        auto download = std::make_shared<HttpDownload>(server.url("/a.tgz"), [&] {
            const auto found = downloads.find("a");
            // The promise is set even when nothing is found, so a missing record shows as a wrong
            // body and not as a timeout.
            seen.set_value(found ? found->body : "<none>");
            downloads.remove("a");
        });
        // The answer is in before the download is handed back.
        std::this_thread::sleep_for(300ms);
        return download;
    });
    EXPECT_TRUE(started);
    auto body = seen.get_future();
    // The limit turns a completion that never comes into a failed assertion.
    ASSERT_EQ(body.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(body.get(), "package");
    // The callback sets the promise before it removes the key, so the record may still be there
    // when the body has arrived.
    EXPECT_TRUE(vesk::test::eventually([&] { return downloads.empty(); }));
}

TEST_F(PendingDownloadsTest, ASecondDownloadOfAKeyIsNeverMade) {
    std::promise<void> completed;
    // This completion does not remove the key. It therefore stays taken until the test removes it,
    // and the second start is refused whether or not the first download has ended.
    ASSERT_TRUE(downloads.start("a", [&] {
        return std::make_shared<HttpDownload>(server.url("/a.tgz"), [&] { completed.set_value(); });
    }));
    bool madeAgain = false;
    EXPECT_FALSE(downloads.start("a", [&] {
        madeAgain = true;
        return std::shared_ptr<HttpDownload>();
    }));
    EXPECT_FALSE(madeAgain);
    ASSERT_EQ(completed.get_future().wait_for(10s), std::future_status::ready);
    downloads.remove("a");
    EXPECT_TRUE(downloads.empty());
}

TEST_F(PendingDownloadsTest, AFailedMakeFreesTheKey) {
    // The return type is spelled out because a body that only throws would give the lambda the
    // type void.
    EXPECT_THROW(downloads.start("a", []() -> std::shared_ptr<HttpDownload> { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_TRUE(downloads.empty());
    EXPECT_EQ(downloads.find("a"), nullptr);
}

} // namespace
} // namespace webserver

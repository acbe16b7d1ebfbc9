#include "support/ShareTestEnvironment.h"

#include <torvane/MemoryStreams.h>
#include <torvane/Streams.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace vesk {
namespace {

// Runs both sides at once: each goes on until it has made its own rounds and seen the other make
// some, so the two overlap however the threads are scheduled.
void runTogether(const std::function<void()>& first, const std::function<void()>& second) {
    std::atomic<int> firstRounds{ 0 };
    std::atomic<int> secondRounds{ 0 };
    const auto side = [](const std::function<void()>& work, std::atomic<int>& own, const std::atomic<int>& other) {
        while (own < 200 || other < 20) {
            work();
            ++own;
        }
    };
    std::thread a(side, std::cref(first), std::ref(firstRounds), std::cref(secondRounds));
    side(second, secondRounds, firstRounds);
    a.join();
}

TEST(ShareConcurrencyTest, RefreshStatesAndProfileTotalsAreWrittenWhileReadersRun) {
    test::ShareTestEnvironment env;
    env.addProfiles({ { 0, "Default" } });
    auto root = env.tree.addRoot("/r/", "R", { 0 });
    env.tree.addFile(root, "a", 10);
    auto& share = env.share();

    int state = 0;
    runTogether(
        [&] {
            share.setRefreshState("/r/", static_cast<uint8_t>(++state % 3), true, state);
            share.setProfilesDirty({ 0 }, false);
        },
        [&] {
            const auto info = share.getRootInfo("/r/");
            EXPECT_LE(info->refreshState, 2);
            int64_t size = 0;
            size_t files = 0;
            share.getProfileInfo(0, size, files);
            EXPECT_EQ(size, 10);
            EXPECT_EQ(files, 1u);
        });
}

// Calls the action on the first write, which the list writer makes while it holds the share's lock.
class FirstWriteStream : public OutputStream {
public:
    explicit FirstWriteStream(std::function<void()> action) : action(std::move(action)) {}
    size_t write(const void* buffer, size_t length) override {
        if (action)
            std::exchange(action, nullptr)();
        text.append(static_cast<const char*>(buffer), length);
        return length;
    }
    size_t flush(bool) override { return 0; }

    std::string text;

private:
    std::function<void()> action;
};

// The duplicate-files report names the roots' real paths, and a directory name can read as a magnet
// link, which the message looks up in the share. With a refresh waiting for the lock meanwhile, a
// second shared hold would wait behind it for ever.
TEST(ShareConcurrencyTest, ADuplicateReportNamingAMagnetLinkIsPostedWhileAWriterWaits) {
    test::ShareTestEnvironment env;
    env.addProfiles({ { 0, "Default" } });
    env.settings().setBool(SettingsManager::FLReportDupeFiles, true);
    const auto magnetRoot = "/m/magnet:?xt=urn:tree:tiger:" + test::ShareTreeEditor::tthOf("x").toBase32() + "&xl=1&dn=d/";
    auto first = env.tree.addRoot("/a/", "R", { 0 });
    auto second = env.tree.addRoot(magnetRoot, "R", { 0 });
    env.tree.addFile(first, "same", 1);
    env.tree.addFile(second, "same", 1);
    // Enough text before the report that the writer hands some down while it lists.
    auto big = env.tree.addDirectory(first, "big");
    for (int i = 0; i < 1500; ++i)
        env.tree.addFile(big, std::string(100, 'f') + std::to_string(i), 1);

    std::thread writer;
    FirstWriteStream stream([&] {
        writer = std::thread([&] { env.tree.addFile(first, "late", 1); });
        while (!env.tree.writerWaiting())
            std::this_thread::yield();
    });
    env.share().generateXmlList(stream, "/", 0, true);
    writer.join();

    EXPECT_NE(stream.text.find("</FileListing>"), std::string::npos);
    EXPECT_TRUE(env.log.waitForText("1 duplicate files were detected when generating file list from directories " +
                                    magnetRoot + ", /a/"));
}

// A root removed (or replaced by its refresh) while a list is generated gives up its subdirectories;
// the list must read the tree as it was when its roots were taken, not the emptied nodes.
TEST(ShareConcurrencyTest, ARootRemovedWhileAListIsGeneratedIsListedWhole) {
    test::ShareTestEnvironment env;
    env.addProfiles({ { 0, "Default" } });
    std::thread remover;
    std::atomic<bool> removed{ false };
    env.tree.onListDirectoriesCollected([&] {
        remover = std::thread([&] {
            env.share().removeRootDirectory("/r/");
            removed = true;
        });
        // The removal either waits for the list's hold or, with none held, is done.
        while (!env.tree.writerWaiting() && !removed)
            std::this_thread::yield();
    });

    for (const bool full : { true, false }) {
        auto root = env.tree.addRoot("/r/", "R", { 0 });
        env.tree.addFile(root, "top", 1);
        env.tree.addFile(env.tree.addDirectory(root, "sub"), "deep", 1);
        removed = false;
        std::string xml;
        StringOutputStream stream(xml);
        env.share().generateXmlList(stream, full ? "/" : "/R/", 0, full);
        remover.join();
        EXPECT_TRUE(removed);
        EXPECT_NE(xml.find("<File Name=\"top\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("<Directory Name=\"sub\""), std::string::npos) << xml;
    }
}

} // namespace
} // namespace vesk

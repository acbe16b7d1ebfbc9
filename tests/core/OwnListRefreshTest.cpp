#include <torvane/ClientManager.h>
#include <torvane/DirectoryListing.h>

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/ShareDiskEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

class LoadRecorder : public DirectoryListingListener {
public:
    std::vector<std::string> loads() {
        std::lock_guard<std::mutex> l(cs);
        return finished;
    }
    std::vector<std::string> failures() {
        std::lock_guard<std::mutex> l(cs);
        return failed;
    }

private:
    void on(LoadingFinished, int64_t, const std::string& path, DirectoryLoadType type) noexcept override {
        std::lock_guard<std::mutex> l(cs);
        finished.push_back(path + " " + std::to_string(type));
    }
    void on(LoadingFailed, const std::string& reason) noexcept override {
        std::lock_guard<std::mutex> l(cs);
        failed.push_back(reason);
    }
    std::mutex cs;
    std::vector<std::string> finished;
    std::vector<std::string> failed;
};

// The own list over a real share on disk: refreshes of shared directories reload what the listing
// holds of them, without moving the client.
class OwnListRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.writeFile("share/Music/a.bin");
        env.writeFile("share/Other/c.bin");
        env.addRoot("share/", "Share");
        ASSERT_TRUE(env.waitForHashed(2));
        env.refreshBlocking();
        listing = std::make_unique<DirectoryListing>(HintedUser(ClientManager::getInstance()->getOwnUser(), ""), true,
                                                     std::to_string(env.defaultProfile()), true, true);
        listing->addListener(&recorder);
    }
    void TearDown() override {
        if (listing)
            listing->removeListener(&recorder);
    }

    std::vector<std::string> filesIn(const std::string& path) {
        RLock l(listing->getTreeLock());
        std::vector<std::string> names;
        if (const auto directory = listing->findDirectory(path)) {
            for (const auto& file : directory->getFiles())
                names.emplace_back(file->getName());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string currentPath() {
        return listing->readCurrentLocation([](const DirectoryListing::LocationInfo& location) {
            return location.directory ? location.directory->getAdcPath() : std::string();
        });
    }

    test::ShareDiskEnvironment env;
    LoadRecorder recorder;
    std::unique_ptr<DirectoryListing> listing;
};

// A refresh of everything names the share's roots: the root directory is reloaded, and a client
// below it, whose directory the reload emptied, stands at the root afterwards.
TEST_F(OwnListRefreshTest, ARefreshReloadsTheSharedRootInTheBackground) {
    listing->addOwnListLoadTask("/Share/", false);
    ASSERT_TRUE(test::eventually([&] { return recorder.loads().size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{}, filesIn("/Share/"));

    env.writeFile("share/top.bin");
    env.refreshAndHash(1);
    // The refresh that found the file had it hashed only after it; this one has it in the share.
    // The earlier refresh's reload, without the file, may still land first.
    env.refreshBlocking();
    ASSERT_TRUE(test::eventually([&] { return filesIn("/Share/") == std::vector<std::string>{"top.bin"}; }));
    EXPECT_EQ("/Share/ " + std::to_string(LOAD_BACKGROUND), recorder.loads().back());
    EXPECT_EQ("/Share/", currentPath());

    listing->addDirectoryChangeTask("/Share/Music/", LOAD_CHANGE);
    ASSERT_TRUE(test::eventually([&] { return filesIn("/Share/Music/") == std::vector<std::string>{"a.bin"}; }));
    ASSERT_TRUE(test::eventually([&] { return currentPath() == "/Share/Music/" && listing->isLoaded(); }));
    const auto loadsBefore = recorder.loads().size();
    env.refreshBlocking();
    ASSERT_TRUE(test::eventually([&] { return recorder.loads().size() > loadsBefore; }));
    EXPECT_EQ("/Share/ " + std::to_string(LOAD_BACKGROUND), recorder.loads().back());
    EXPECT_EQ("/Share/", currentPath());
}

// A failed reload announces no new content, so the directory must keep what the client was shown.
TEST_F(OwnListRefreshTest, AReloadOfADirectoryGoneFromTheShareKeepsItsContent) {
    listing->addOwnListLoadTask("/Share/", false);
    listing->addDirectoryChangeTask("/Share/Music/", LOAD_CHANGE);
    ASSERT_TRUE(test::eventually([&] { return recorder.loads().size() == 2; }));
    ASSERT_EQ(std::vector<std::string>{"a.bin"}, filesIn("/Share/Music/"));

    ASSERT_TRUE(env.share().removeRootDirectory(env.path("share/")));
    listing->addDirectoryChangeTask("/Share/Music/", LOAD_RELOAD);
    ASSERT_TRUE(test::eventually([&] { return recorder.failures().size() == 1; }));
    EXPECT_EQ(2u, recorder.loads().size());
    EXPECT_EQ(std::vector<std::string>{"a.bin"}, filesIn("/Share/Music/"));
    EXPECT_EQ("/Share/Music/", currentPath());
    EXPECT_TRUE(listing->isLoaded());
}

// What a hub is told of our share is the share of the profile used there, whichever profile the
// list shows.
TEST_F(OwnListRefreshTest, TheOwnListCountsItsProfileWhateverAHubIsToldOfTheShare) {
    test::HubUserFactory hub("adc://hub.example:1511");
    hub.join(ClientManager::getInstance()->getOwnUser(), "me", {{"SS", "999999"}, {"SF", "42"}});
    int64_t size = -1;
    size_t files = 0;
    listing->getShareInfo(size, files);
    EXPECT_EQ(4096, size);
    EXPECT_EQ(2u, files);
}

} // namespace
} // namespace vesk

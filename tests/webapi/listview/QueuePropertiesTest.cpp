/*
 * Checks how queue bundles and files are turned into list view values: their text, numbers, JSON,
 * order and sort keys. The first fixture builds bundles and files directly and compares the
 * results of the property functions. The second runs a real queue on disk with a simulated source.
 * Its tests read properties on one thread while the main thread rechecks a file or adds files to a
 * bundle, then stop and join the reader before checking the final state.
 */
#include "api/Serializer.h"
#include "listview/BundleProperties.h"
#include "listview/QueueFileProperties.h"

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/ScopedInstances.h"
#include "support/ShareDiskEnvironment.h"

#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace webserver {
namespace {

using vesk::Bundle;
using vesk::BundlePtr;
using vesk::Priority;
using vesk::QueueItem;
using vesk::QueueItemPtr;

class QueuePropertiesTest : public testing::Test {
protected:
    // The target and the flag must agree: directory bundles are given a path ending in a slash,
    // file bundles the path of the file.
    static BundlePtr makeBundle(const std::string& target, bool fileBundle, uint32_t token,
                                Priority priority = Priority::NORMAL) {
        return std::make_shared<Bundle>(target, 100, priority, 0, token, false, fileBundle);
    }

    // The file belongs to no bundle until a test calls setBundle.
    static QueueItemPtr makeFile(const std::string& target, int64_t size, uint32_t token) {
        return std::make_shared<QueueItem>(target, size, Priority::NORMAL, 0, 100, vesk::TTHValue(), "", token);
    }

    // As a fixture member this outlives the locals of a test body, so bundles and files are
    // released while the managers still exist.
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::TimerManager, vesk::SearchManager, vesk::ShareManager,
                                vesk::ClientManager, vesk::ConnectionManager, vesk::QueueManager>
        instances;
};

TEST_F(QueuePropertiesTest, DirectoryBundlesComeBeforeFileBundlesByName) {
    std::vector<BundlePtr> bundles = {makeBundle("/d/a.mkv", true, 1), makeBundle("/d/Zeta/", false, 2),
                                      makeBundle("/d/alpha/", false, 3)};
    // std::sort needs a strict order, so equal bundles must give false; hence "< 0" on the
    // three-way result.
    std::sort(bundles.begin(), bundles.end(),
              [](const BundlePtr& a, const BundlePtr& b) { return compareBundles(a, b, BUNDLE_PROP_NAME) < 0; });
    // "alpha" precedes "Zeta" although a capital Z has the smaller byte value, so case is ignored.
    // "a.mkv" would be first by name alone but comes last as a file bundle.
    EXPECT_EQ(bundles[0]->getToken(), 3u);
    EXPECT_EQ(bundles[1]->getToken(), 2u);
    EXPECT_EQ(bundles[2]->getToken(), 1u);
}

TEST_F(QueuePropertiesTest, BundleStatusesSortByValueThenPercentage) {
    const auto empty = makeBundle("/d/empty/", false, 1);
    const auto half = makeBundle("/d/half/", false, 2);
    // Half of the 100 bytes are finished while both bundles still have the same status, so the
    // percentage decides. Once the status is changed below, the status value decides first.
    half->setSize(100);
    half->addFinishedSegment(50);
    EXPECT_EQ(compareBundles(empty, half, BUNDLE_PROP_STATUS), -1);
    EXPECT_EQ(compareBundles(half, empty, BUNDLE_PROP_STATUS), 1);
    EXPECT_EQ(compareBundles(empty, empty, BUNDLE_PROP_STATUS), 0);
    half->setStatus(Bundle::STATUS_QUEUED);
    EXPECT_EQ(compareBundles(half, empty, BUNDLE_PROP_STATUS), 1);
    EXPECT_EQ(compareBundles(empty, half, BUNDLE_PROP_STATUS), -1);
}

TEST_F(QueuePropertiesTest, ABundleSerialisesEveryProperty) {
    const auto bundle = makeBundle("/d/Show/", false, 42, Priority::PAUSED_FORCE);
    const auto item = Serializer::serializeItem(bundle, bundlePropertyHandler);
    // The exact count makes this test fail when a property is added or dropped, as a reminder to
    // check the new output too.
    EXPECT_EQ(item.size(), 13u);
    EXPECT_EQ(item["id"], 42);
    EXPECT_EQ(item["name"], "Show");
    EXPECT_EQ(item["status"]["id"], "new");
    EXPECT_TRUE(item["status"]["hook_error"].is_null());
    EXPECT_EQ(item["priority"], (nlohmann::json{{"id", 0}, {"str", "Paused (forced)"}, {"auto", false}}));
    EXPECT_EQ(item["sources"]["total"], 0);
    EXPECT_EQ(item["sources"]["str"], "None");
    EXPECT_EQ(item["type"]["id"], "directory");

    // No status has the value 9. The id then falls back to an empty string, but the object keeps
    // its other members.
    bundle->setStatus(static_cast<Bundle::Status>(9));
    const auto status = serializeBundleProperty(bundle, BUNDLE_PROP_STATUS);
    EXPECT_EQ(status["id"], "");
    EXPECT_TRUE(status.contains("failed"));
    // A getter asked for a property of another kind answers with an empty string or null: the size
    // is no text property, and the name needs no custom JSON.
    EXPECT_EQ(getBundleString(bundle, BUNDLE_PROP_SIZE), "");
    EXPECT_TRUE(serializeBundleProperty(bundle, BUNDLE_PROP_NAME).is_null());
    EXPECT_EQ(getBundleString(makeBundle("/d/x/", false, 5, Priority::PAUSED), BUNDLE_PROP_PRIORITY), "Paused");
}

// Inside a directory bundle the name is the path below the bundle's directory, so "/d/Show/" is
// cut off and "Season 1/" stays. Without a bundle just the last path component remains.
TEST_F(QueuePropertiesTest, AFileOfADirectoryBundleIsNamedBelowItsDirectory) {
    const auto bundle = makeBundle("/d/Show/", false, 7);
    const auto file = makeFile("/d/Show/Season 1/e01.mkv", 10, 8);
    file->setBundle(bundle);
    EXPECT_EQ(getFileString(file, FILE_PROP_NAME), "Season 1/e01.mkv");
    EXPECT_EQ(getFileNumber(file, FILE_PROP_BUNDLE), 7);

    const auto list = makeFile("/d/FileLists/user.ABC", 10, 9);
    EXPECT_EQ(getFileString(list, FILE_PROP_NAME), "user.ABC");
    // The largest 32-bit unsigned value, 2^32 - 1, stands for "no bundle"; the JSON carries the
    // same number.
    EXPECT_EQ(getFileNumber(list, FILE_PROP_BUNDLE), 4294967295.0);
    EXPECT_EQ(Serializer::serializeItem(list, queueFilePropertyHandler)["bundle"], 4294967295.0);
    // A 192-bit hash in base32 takes 39 characters, as 38 * 5 = 190 bits would fall short.
    EXPECT_EQ(getFileString(list, FILE_PROP_TTH).size(), 39u);
}

TEST_F(QueuePropertiesTest, DownloadedFilesSortLastAndOnlyValidationErrorsFail) {
    const auto waiting = makeFile("/d/a", 100, 1);
    const auto downloaded = makeFile("/d/b", 100, 2);
    downloaded->setStatus(QueueItem::STATUS_DOWNLOADED);
    // Downloaded files go last under each of these three properties, and swapping the arguments
    // must flip the sign.
    for (const auto property : {FILE_PROP_STATUS, FILE_PROP_PRIORITY, FILE_PROP_SOURCES}) {
        EXPECT_EQ(compareFiles(downloaded, waiting, property), 1) << property;
        EXPECT_EQ(compareFiles(waiting, downloaded, property), -1) << property;
    }
    // Runs past STATUS_COMPLETED on purpose: values without a known id must give an empty one, and
    // must not be shown as failed. The loop changes the waiting file, so the comparisons above
    // have to come first.
    for (int status = QueueItem::STATUS_NEW; status <= 6; ++status) {
        waiting->setStatus(static_cast<QueueItem::Status>(status));
        const auto json = serializeFileProperty(waiting, FILE_PROP_STATUS);
        EXPECT_EQ(json["failed"], status == QueueItem::STATUS_VALIDATION_ERROR) << status;
        EXPECT_EQ(json["id"] == "", status > QueueItem::STATUS_COMPLETED) << status;
    }
}

// The folder is compared before the file name: "/d/a/" precedes "/d/a/b/", although the full paths
// would order "b/z.txt" before "y.txt".
TEST_F(QueuePropertiesTest, FileNamesSortByFolderThenPath) {
    const auto deep = makeFile("/d/a/b/z.txt", 1, 1);
    const auto shallow = makeFile("/d/a/y.txt", 1, 2);
    EXPECT_LT(compareFiles(shallow, deep, FILE_PROP_NAME), 0);
    EXPECT_GT(compareFiles(deep, shallow, FILE_PROP_NAME), 0);
}

// The view sorts by the keys and places single files by compareFiles: both must agree.
TEST_F(QueuePropertiesTest, FileNameSortKeysOrderAsTheSorter) {
    // The targets are close to each other in ways that can split the two orders: a folder that is
    // a prefix of another, a space (which sorts below the slash), a capital letter, a non-ASCII
    // letter and paths ending in a slash. All 144 ordered pairs are tried, each target with itself
    // included.
    const std::vector<std::string> targets = {"/d/a/b/z.txt", "/d/a/y.txt", "/d/ab/x", "/d/a", "/d/a b/c",
                                              "/d/A/x", "/d/a/b/z.txt2", "/d/\xC3\xA9/x", "/d/a/bz", "/d/a/b/",
                                              "/e", "/d/"};
    for (const auto& first : targets) {
        for (const auto& second : targets) {
            const auto a = makeFile(first, 1, 1);
            const auto b = makeFile(second, 1, 2);
            const auto sorter = compareFiles(a, b, FILE_PROP_NAME);
            const auto keys =
                compareCustomSortKeys(getFileSortKey(a, FILE_PROP_NAME), getFileSortKey(b, FILE_PROP_NAME));
            // compareFiles may return any magnitude, so it is reduced to its sign: 7 becomes 1 - 0
            // = 1 and -7 becomes 0 - 1 = -1. The key comparison must return exactly -1, 0 or 1.
            EXPECT_EQ((sorter > 0) - (sorter < 0), keys) << first << " / " << second;
        }
    }
    EXPECT_TRUE(queueFilePropertyHandler.hasSortKey(FILE_PROP_NAME));
    EXPECT_FALSE(queueFilePropertyHandler.hasSortKey(FILE_PROP_STATUS));
}

// A real queue, whose recheck moves a damaged file out of its bundle and back.
class QueueFilePropertiesOnDiskTest : public testing::Test {
protected:
    // The two settings are switched off before the queue is loaded, and alice joins last, as the
    // source of the downloads added by the tests.
    void SetUp() override {
        disk.settings().setBool(vesk::SettingsManager::DLAutoDetect, false);
        disk.settings().setBool(vesk::SettingsManager::AutoSearch, false);
        vesk::QueueManager::getInstance()->loadQueue(disk.startupLoader());
        alice = hub.join("alice");
    }

    // Members are constructed in the order written and destroyed in reverse. The download driver
    // takes its path from the disk environment, so the disk must be declared before it.
    vesk::test::ShareDiskEnvironment disk;
    vesk::test::ScopedInstances<vesk::DownloadManager, vesk::UploadManager, vesk::DirectoryListingManager> transfers;
    vesk::test::HubUserFactory hub{"adc://hub.example:1511"};
    vesk::test::QueueDownloadDriver downloads{disk.path("Downloads/"), "adc://hub.example:1511", true};
    vesk::OnlineUserPtr alice;
};

TEST_F(QueueFilePropertiesOnDiskTest, AFileIsReadWhileARecheckQueuesItAgain) {
    constexpr int64_t size = 4 * vesk::test::QueueDownloadDriver::BLOCK;
    const auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, size, {alice});
    const auto bundle = files.front()->getBundle();
    // Property numbers are doubles, which hold any 32-bit token exactly, so comparing with == is
    // sound.
    const auto token = static_cast<double>(bundle->getToken());
    const auto finished = downloads.finishNext(alice);
    ASSERT_TRUE(finished);
    // The file may not be completed yet when finishNext returns, so wait before its content is
    // replaced.
    ASSERT_TRUE(vesk::test::eventually([&] { return finished->isCompleted(); }));
    // A damaged block sends the file back into its bundle.
    auto content = vesk::test::QueueDownloadDriver::contentOf(finished->getTarget(), size);
    // Flipping bits in byte 5 damages the first of the four blocks and leaves the file size
    // unchanged.
    content[5] ^= 0x55;
    vesk::File(finished->getTarget(), vesk::File::WRITE, vesk::File::CREATE | vesk::File::TRUNCATE)
        .write(content.data(), content.size());

    std::atomic<bool> reading{true};
    std::atomic<int> wrongBundles{0};
    std::thread reader([&] {
        while (reading) {
            // The recheck takes the file out of its bundle and puts it back, so a reader may see
            // the token or the "no bundle" number, but nothing else. Mismatches are counted here
            // and checked after the join.
            const auto shown = getFileNumber(finished, FILE_PROP_BUNDLE);
            if (shown != token && shown != 4294967295.0)
                ++wrongBundles;
            // The results are dropped; these calls matter for running at the same time as the
            // recheck.
            getFileString(finished, FILE_PROP_NAME);
            getFileNumber(finished, FILE_PROP_TIME_FINISHED);
            getBundleNumber(bundle, BUNDLE_PROP_TIME_FINISHED);
        }
    });
    vesk::QueueManager::getInstance()->recheckFiles({finished});
    reading = false;
    // The reader captures locals by reference, so it must be joined before the test returns.
    // Destroying a thread that is still joinable would end the program.
    reader.join();
    EXPECT_EQ(finished->getStatus(), QueueItem::STATUS_QUEUED);
    EXPECT_EQ(wrongBundles, 0);
    EXPECT_EQ(getFileNumber(finished, FILE_PROP_BUNDLE), token);
    // Going back to the queue also clears the finish time, which reads 0 again.
    EXPECT_EQ(getFileNumber(finished, FILE_PROP_TIME_FINISHED), 0);
}

TEST_F(QueueFilePropertiesOnDiskTest, ABundleIsReadWhileFilesJoinItAndItsAutoPriorityChanges) {
    // Each file is one block long, so the bundle may show one, two or three times this size as
    // files join. Another number would mean a half-made change was visible.
    constexpr int64_t size = vesk::test::QueueDownloadDriver::BLOCK;
    const auto bundle = downloads.addBundle("Rel", {"a.bin"}, size, {alice}).front()->getBundle();
    const auto wasAuto = serializeBundleProperty(bundle, BUNDLE_PROP_PRIORITY)["auto"].get<bool>();

    std::atomic<bool> reading{true};
    std::atomic<bool> readOnce{false};
    std::atomic<int> wrongSizes{0};
    std::thread reader([&] {
        while (reading) {
            const auto shown = getBundleNumber(bundle, BUNDLE_PROP_SIZE);
            if (shown != size && shown != 2 * size && shown != 3 * size)
                ++wrongSizes;
            getBundleNumber(bundle, BUNDLE_PROP_SECONDS_LEFT);
            serializeBundleProperty(bundle, BUNDLE_PROP_PRIORITY);
            readOnce = true;
        }
    });
    // Waits for one full round of the reader, so that the changes below meet a thread that is
    // already reading.
    while (!readOnce)
        std::this_thread::yield();
    // Adding under the same name extends the existing bundle, as the final size of three files
    // confirms.
    downloads.addBundle("Rel", {"b.bin"}, size, {alice});
    vesk::QueueManager::getInstance()->toggleBundleAutoPriority(bundle);
    downloads.addBundle("Rel", {"c.bin"}, size, {alice});
    reading = false;
    reader.join();
    EXPECT_EQ(wrongSizes, 0);
    EXPECT_EQ(getBundleNumber(bundle, BUNDLE_PROP_SIZE), 3 * size);
    // The priority was toggled once, so the flag must be the opposite of the one noted at the
    // start.
    EXPECT_NE(serializeBundleProperty(bundle, BUNDLE_PROP_PRIORITY)["auto"].get<bool>(), wasAuto);
}

} // namespace
} // namespace webserver

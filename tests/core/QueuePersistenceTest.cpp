#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/File.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TTHBloomFilter.h>
#include <torvane/TimerManager.h>

#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

const std::string tthA = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
const std::string tthB = "UDRJ6EGCH3CGWIGU3V4DTMYEE6YAXDNF7QFVN7A";
const std::string cid = "KR5ZXHEJF3U2N3T4YSEWTW7B3V7PEJMBQDB2EDQ";

class QueuePersistenceTest : public ::testing::Test {
protected:
    using Managers = test::ScopedInstances<SettingsManager, LogManager, TimerManager, ShareManager, ClientManager,
                                           ConnectionManager, QueueManager>;

    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    void start() {
        managers = std::make_unique<Managers>();
        LogManager::getInstance()->addListener(&log);
    }
    void stop() {
        if (!managers)
            return;
        LogManager::getInstance()->removeListener(&log);
        managers.reset();
    }
    void load() {
        StartupLoader::ProgressFunction progress = [](float) {};
        StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        StartupLoader loader(nullptr, progress, message);
        QueueManager::getInstance()->loadQueue(loader);
    }
    void restart() {
        QueueManager::getInstance()->shutdown();
        stop();
        log.clear();
        start();
        load();
    }

    std::string bundleFile(const std::string& token) const { return "Bundles/Bundle" + token + ".xml"; }
    std::vector<std::string> queueFiles() const {
        auto paths = File::findFiles(config.file("Bundles/"), "*", File::TYPE_FILE);
        for (auto& path : paths)
            path = Util::getFileName(path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    std::vector<std::string> logTexts() {
        std::vector<std::string> texts;
        for (const auto& message : log.received())
            texts.push_back(message->getText());
        return texts;
    }

    // A directory bundle with a finished file, a queued one with a segment and a source, the
    // remote nick and hub holding characters that need escaping.
    std::string directoryBundle(const std::string& token) const {
        const std::string dir = config.path() + "dl/Rel/";
        return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
               "<Bundle Version=\"2\" Target=\"" + dir + "\" Token=\"" + token +
               "\" Added=\"1700000000\" Date=\"1690000000\" AddedByAutoSearch=\"1\" Priority=\"5\">\r\n"
               "\t<Finished\t Target=\"" + dir + "done.bin\" Size=\"5\" Added=\"1700000001\" TTH=\"" + tthB +
               "\" TimeFinished=\"1700000100\" LastSource=\"bo&quot;b&lt;\"/>\r\n"
               "\t<Download\t Target=\"" + dir + "Sub/a.bin\" Size=\"3000000\" Added=\"1700000002\" TTH=\"" + tthA +
               "\" Priority=\"4\" TempTarget=\"" + dir + "Sub/a.bin.dctmp\" AutoPriority=\"0\" MaxSegments=\"2\">\r\n"
               "\t\t<Segment Start=\"0\" Size=\"1048576\"/>\r\n"
               "\t\t<Source CID=\"" + cid + "\" Nick=\"al&lt;ice\" HubHint=\"adc://hub&quot;x:1511\"/>\r\n"
               "\t</Download>\r\n"
               "</Bundle>\r\n";
    }

    test::TempConfigDirectory config;
    test::TestTimerClock clock;
    test::LogRecorder log;
    std::unique_ptr<Managers> managers;
};

TEST_F(QueuePersistenceTest, BundleFileIsReadAndWrittenBackByteForByte) {
    config.write("dl/Rel/done.bin", "12345");
    const std::string document = directoryBundle("3000000001");
    config.write(bundleFile("3000000001"), document);
    load();

    auto* queue = QueueManager::getInstance();
    auto bundle = queue->findBundle(3000000001u);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(2u, queue->getBundleFileCount());
    EXPECT_TRUE(bundle->getAddedByAutoSearch());
    EXPECT_EQ(Priority::HIGH, bundle->getPriority());
    auto file = queue->findFile(config.path() + "dl/rel/sub/A.BIN");
    ASSERT_TRUE(file);
    EXPECT_EQ(1048576, file->getDownloadedSegments());
    EXPECT_EQ(2, file->getMaxSegments());
    ASSERT_EQ(1u, file->getSources().size());
    EXPECT_EQ("adc://hub\"x:1511", file->getSources()[0].getUser().hint);
    EXPECT_EQ(5 + 1048576, bundle->getFinishedSegments());
    EXPECT_TRUE(queue->isFileQueued(TTHValue(tthB)));
    EXPECT_TRUE(logTexts().empty());

    QueueManager::getInstance()->saveQueue(true);
    EXPECT_EQ(document, config.read(bundleFile("3000000001")));

    restart();
    EXPECT_EQ(document, config.read(bundleFile("3000000001")));
    EXPECT_TRUE(QueueManager::getInstance()->findBundle(3000000001u));
}

TEST_F(QueuePersistenceTest, FileBundleAndAutoPriorityRoundTrip) {
    const std::string target = config.path() + "dl/single.iso";
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
        "<File Version=\"2\" Token=\"77\" Date=\"0\" AddedByAutoSearch=\"0\">\r\n"
        "\t<Download\t Target=\"" + target + "\" Size=\"100\" Added=\"1700000002\" TTH=\"" + tthA +
        "\" Priority=\"3\" AutoPriority=\"1\" MaxSegments=\"0\">\r\n"
        "\t</Download>\r\n"
        "</File>\r\n";
    config.write(bundleFile("77"), document);
    load();
    auto bundle = QueueManager::getInstance()->findBundle(77);
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(bundle->isFileBundle());
    auto file = QueueManager::getInstance()->findFile(target);
    ASSERT_TRUE(file);
    EXPECT_EQ(1, file->getMaxSegments());

    QueueManager::getInstance()->saveQueue(true);
    const std::string saved = config.read(bundleFile("77"));
    EXPECT_NE(std::string::npos, saved.find("\r\n<File Version=\"2\" Token=\"77\" Date=\""));
    EXPECT_NE(std::string::npos, saved.find("MaxSegments=\"1\""));
}

TEST_F(QueuePersistenceTest, UnreadableBundleFilesAreMovedAsideAndLeaveNothingQueued) {
    config.write("dl/Rel/done.bin", "12345");
    const std::string good = directoryBundle("5");
    config.write(bundleFile("5"), good);
    config.write(bundleFile("6"), good.substr(0, good.size() / 2 + 40));
    std::string future = directoryBundle("7");
    future.replace(future.find("Version=\"2\""), 11, "Version=\"3\"");
    config.write(bundleFile("7"), future);
    // The same token again, for another directory.
    std::string duplicate = directoryBundle("5");
    while (duplicate.find("dl/Rel/") != std::string::npos)
        duplicate.replace(duplicate.find("dl/Rel/"), 7, "dl/Other/");
    config.write(bundleFile("8"), duplicate);
    config.write(bundleFile("9") + ".tmp", "half a save");
    load();

    // Of the two files with token 5, the one read second is refused.
    auto* queue = QueueManager::getInstance();
    ASSERT_TRUE(queue->findBundle(5));
    const bool otherLoaded = queue->findFile(config.path() + "dl/Other/Sub/a.bin") != nullptr;
    // The other directory has no finished file on the disk.
    EXPECT_EQ(otherLoaded ? 1u : 2u, queue->getBundleFileCount());
    EXPECT_NE(otherLoaded, queue->findFile(config.path() + "dl/Rel/Sub/a.bin") != nullptr);

    const auto files = queueFiles();
    ASSERT_EQ(5u, files.size());
    EXPECT_EQ(3, std::count_if(files.begin(), files.end(),
                               [](const std::string& f) { return f.find(".xml.CORRUPTED_") != std::string::npos; }));
    for (const char* aside : {"Bundle6.xml.CORRUPTED_", "Bundle7.xml.CORRUPTED_"})
        EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                                [&](const std::string& f) { return f.rfind(aside, 0) == 0; }))
            << aside;
    EXPECT_EQ("Bundle9.xml.tmp", files.back());

    const auto texts = logTexts();
    EXPECT_EQ(3u, texts.size());
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        return t == "Failed to load the file " + config.file(bundleFile("7")) +
                        ": Non-supported directory bundle version";
    }));
    const std::string refused = bundleFile(otherLoaded ? "5" : "8");
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        return t == "Failed to load the file " + config.file(refused) + ": Duplicate bundle token";
    }));
}

TEST_F(QueuePersistenceTest, BundleLeftWithoutFilesIsDeleted) {
    // Its only file exists on the disk already, so nothing is left to download.
    config.write("dl/Rel/Sub/a.bin", "x");
    std::string document = directoryBundle("11");
    document.erase(document.find("\t<Finished"), document.find("\t<Download") - document.find("\t<Finished"));
    config.write(bundleFile("11"), document);
    load();
    EXPECT_FALSE(QueueManager::getInstance()->findBundle(11));
    EXPECT_TRUE(queueFiles().empty());
    const auto texts = logTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("Failed to load the bundle " + config.file(bundleFile("11")) + ": No files were loaded for " +
                  config.path() + "dl/Rel/. The bundle file has been deleted.",
              texts[0]);
}

TEST_F(QueuePersistenceTest, SourceWithoutHubIsDroppedWithAWarning) {
    std::string document = directoryBundle("12");
    document.replace(document.find(" HubHint=\""), document.find("\"/>\r\n\t</Download>") -
                                                      document.find(" HubHint=\"") + 1, "");
    config.write(bundleFile("12"), document);
    load();
    auto file = QueueManager::getInstance()->findFile(config.path() + "dl/Rel/Sub/a.bin");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->getSources().empty());
    EXPECT_EQ((std::vector<std::string>{"Failed to add source (al<ice: No known hub)"}), logTexts());
}

TEST_F(QueuePersistenceTest, FailedSaveLeavesTheBundleDirtyAndTheOldFileWhole) {
    config.write("dl/Rel/done.bin", "12345");
    const std::string document = directoryBundle("13");
    config.write(bundleFile("13"), document);
    load();
    auto bundle = QueueManager::getInstance()->findBundle(13);
    ASSERT_TRUE(bundle);
    bundle->setDirty();

    // A directory in the way of the temporary file makes the write fail.
    File::ensureDirectory(config.file(bundleFile("13") + ".tmp/"));
    QueueManager::getInstance()->saveQueue(false);
    EXPECT_TRUE(bundle->getDirty());
    EXPECT_EQ(document, config.read(bundleFile("13")));
    const auto texts = logTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(0u, texts[0].rfind("Failed to save the file Rel: ", 0)) << texts[0];

    File::removeDirectory(config.file(bundleFile("13") + ".tmp/"));
    QueueManager::getInstance()->saveQueue(false);
    EXPECT_FALSE(bundle->getDirty());
}

TEST_F(QueuePersistenceTest, BundleWithoutTargetLoadsWithoutHanging) {
    std::string document = directoryBundle("14");
    document.replace(document.find(" Target=\""), 1, "v");
    config.write(bundleFile("14"), document);
    load();
    EXPECT_TRUE(QueueManager::getInstance()->findFile(config.path() + "dl/Rel/Sub/a.bin"));
}

} // namespace
} // namespace vesk

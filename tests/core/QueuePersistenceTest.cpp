#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/File.h>
#include <torvane/LogManager.h>
#include <torvane/QueueLoader.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/StartupLoader.h>
#include <torvane/TTHBloomFilter.h>
#include <torvane/TimerManager.h>

#include "support/HubUserFactory.h"
#include "support/LogRecorder.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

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

// A file added after 2038 keeps its time over a restart, as its bundle does.
TEST_F(QueuePersistenceTest, FileAddedAfter2038KeepsItsAddedTime) {
    config.write("dl/Rel/done.bin", "12345");
    std::string document = directoryBundle("3000000002");
    const std::string added = "Added=\"1700000002\"";
    document.replace(document.find(added), added.size(), "Added=\"4102444800\"");
    config.write(bundleFile("3000000002"), document);
    load();
    auto file = QueueManager::getInstance()->findFile(config.path() + "dl/Rel/Sub/a.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(4102444800, file->getTimeAdded());

    restart();
    file = QueueManager::getInstance()->findFile(config.path() + "dl/Rel/Sub/a.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(4102444800, file->getTimeAdded());
    QueueManager::getInstance()->saveQueue(true);
    EXPECT_EQ(document, config.read(bundleFile("3000000002")));
}

// A larger bundle file, its files out of name order over many directories, one target twice in
// another letter case, sources of two users and one user under a second nick: every lookup must
// find what adding the files one by one would have made.
TEST_F(QueuePersistenceTest, LargeBundleLoadsWithEveryLookupOfItsFiles) {
    const std::string cidB = "GQ3TAMBRGAYTAMJQGEYDCMBRGAYTAMJQGEYDCMA";
    const std::string dir = config.path() + "dl/Big/";
    struct Expected {
        std::string target;
        TTHValue tth;
        std::vector<std::pair<std::string, std::string>> sources; // (CID, hub)
    };
    std::vector<Expected> files;
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
                      "<Bundle Version=\"2\" Target=\"" + dir + "\" Token=\"3000000005\" Added=\"1700000000\" "
                      "Date=\"1690000000\" AddedByAutoSearch=\"0\" Priority=\"4\">\r\n";
    const auto download = [&](const std::string& target, const TTHValue& tth, const std::string& sources) {
        xml += "\t<Download\t Target=\"" + target + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth.toBase32() +
               "\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n" + sources + "\t</Download>\r\n";
    };
    const auto source = [](const std::string& sourceCid, const std::string& nick, const std::string& hub) {
        return "\t\t<Source CID=\"" + sourceCid + "\" Nick=\"" + nick + "\" HubHint=\"" + hub + "\"/>\r\n";
    };
    const int FILES = 600;
    for (int i = 0; i < FILES; ++i) {
        // Scattered over 12 directories; the first two in name order.
        const int number = (i * 337) % FILES;
        const std::string name = number % 7 == 0 ? "part" + std::to_string(number) + (number % 2 ? ".rar" : ".r00")
                                                 : "file" + std::to_string(number) + ".bin";
        Expected file{dir + "Dir" + std::to_string(number % 12) + "/" + name, TTHValue(), {}};
        uint8_t bytes[TTHValue::BYTES] = {};
        bytes[0] = static_cast<uint8_t>(i);
        bytes[1] = static_cast<uint8_t>(i >> 8);
        file.tth = TTHValue(bytes);
        std::string sources = source(cid, "alice", "adc://hub:1511");
        file.sources.emplace_back(cid, "adc://hub:1511");
        if (i % 3 == 0) {
            sources += source(cidB, "bob", "adc://other:1511");
            file.sources.emplace_back(cidB, "adc://other:1511");
        }
        if (i % 50 == 7) {
            sources = source(cid, "alice2", "adc://third:1511");
            file.sources = {{cid, "adc://third:1511"}};
        }
        download(file.target, file.tth, sources);
        files.push_back(file);
    }
    // The same target again in other letters: its new source joins the file read first.
    std::string again = files[5].target;
    std::transform(again.begin() + static_cast<std::ptrdiff_t>(dir.size()), again.end(), again.begin() +
                   static_cast<std::ptrdiff_t>(dir.size()), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    download(again, files[5].tth, source(cidB, "bob", "adc://other:1511"));
    if (files[5].sources.size() == 1)
        files[5].sources.emplace_back(cidB, "adc://other:1511");
    xml += "</Bundle>\r\n";
    config.write(bundleFile("3000000005"), xml);
    load();

    auto* queue = QueueManager::getInstance();
    const auto bundle = queue->findBundle(3000000005u);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(static_cast<size_t>(FILES), queue->getBundleFileCount());
    EXPECT_EQ((std::pair<int, int>(12, FILES)), queue->getBundleContentCounts(bundle));
    QueueItemList aliceFiles;
    for (const auto& expected : files) {
        const auto file = queue->findFile(expected.target);
        ASSERT_TRUE(file) << expected.target;
        std::string upper = expected.target;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        EXPECT_EQ(file, queue->findFile(upper));
        EXPECT_EQ(file, queue->findFileByToken(file->getToken()));
        EXPECT_EQ(std::vector<std::string>{expected.target}, queue->getTargets(expected.tth));
        EXPECT_EQ(bundle, file->getBundle());
        std::vector<std::pair<std::string, std::string>> sources;
        for (const auto& fileSource : file->getSources())
            sources.emplace_back(fileSource.getUser().user->getCID().toBase32(), fileSource.getUser().hint);
        EXPECT_EQ(expected.sources, sources) << expected.target;
        if (expected.sources.front().first == cid)
            aliceFiles.push_back(file);
    }

    // Her files come in name order, as a sorted insert of each file in turn leaves them.
    std::stable_sort(aliceFiles.begin(), aliceFiles.end(), QueueItem::AlphaSortOrder());
    const auto alice = ClientManager::getInstance()->findUser(CID(cid));
    ASSERT_TRUE(alice);
    QueueItemList picked;
    queue->readLocked([&] { bundle->getUserFiles(alice, picked); });
    EXPECT_EQ(aliceFiles, picked);
}

// Hands out its text a few bytes at a time, so that tags fall across the reads.
class TrickleStream : public InputStream {
public:
    TrickleStream(std::string text, size_t step) : text(std::move(text)), step(step) {}
    size_t read(void* buffer, size_t& length) override {
        length = std::min({length, step, text.size() - position});
        std::memcpy(buffer, text.data() + position, length);
        position += length;
        return length;
    }

private:
    std::string text;
    size_t step;
    size_t position = 0;
};

TEST(QueueLoaderCount, CountsTheTagsThatQueueFilesWhereverTheReadsSplitThem) {
    const std::string text = "<Bundle><Download Target=\"a\"><Source/></Download><Finished/><Download/>"
                             "<Downloa<DownloadX<Finishe</Download>";
    for (size_t step : {1, 2, 5, 8, 9, 10, 4096}) {
        TrickleStream stream(text, step);
        EXPECT_EQ(4u, QueueLoader::countFileElements(stream)) << step;
    }
    for (const std::string none : {"", "<Downloa", "Download", "</Download>"}) {
        TrickleStream stream(none, 3);
        EXPECT_EQ(0u, QueueLoader::countFileElements(stream)) << none;
    }
}

TEST(QueueLoaderNumbers, LargeValuesReadAsStrtollReadsThem) {
    for (const std::string text : {"", "0", "007", "1700000000", "123456789012345678", "1234567890123456789",
                                   "99999999999999999999", "-5", "+5", " 12", "12x", "x12", "9223372036854775807",
                                   "-9223372036854775808"})
        EXPECT_EQ(std::strtoll(text.c_str(), nullptr, 10), QueueLoader::parseInt64(text)) << text;
}

TEST(QueueLoaderNumbers, SmallValuesSkipLeadingBlanksAndWrap) {
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"", 0},     {"x12", 0}, {"12x", 12}, {" 12", 12},        {"\t\n-7", -7},
        {"  +3", 3}, {"-0", 0},  {"1 2", 1},  {"4294967297", 1}, {"2147483648", INT32_MIN},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(value, QueueLoader::parseInt(text)) << text;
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
    EXPECT_TRUE(file->getAutoPriority());
    // A root that names no priority of its own, as older files, gives the bundle its file's.
    EXPECT_EQ(Priority::LOW, bundle->getPriority());
    EXPECT_TRUE(bundle->getAutoPriority());

    QueueManager::getInstance()->saveQueue(true);
    const std::string saved = config.read(bundleFile("77"));
    EXPECT_NE(std::string::npos, saved.find("AutoPriority=\"1\""));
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

// A bundle file kept on a drive that is not mounted yet, or one the daemon may not read: nothing
// shows it damaged, so it stays for the next start instead of being moved aside for good.
TEST_F(QueuePersistenceTest, BundleFileThatCannotBeOpenedIsLeftForTheNextStart) {
    config.write("dl/Rel/done.bin", "12345");
    const std::string stored = config.file("elsewhere/Bundle5.xml");
    ASSERT_EQ(0, ::symlink(stored.c_str(), config.file(bundleFile("5")).c_str()));
    load();

    EXPECT_FALSE(QueueManager::getInstance()->findBundle(5));
    EXPECT_EQ(std::vector<std::string>{"Bundle5.xml"}, queueFiles());
    const auto texts = logTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(0u, texts[0].rfind("Failed to load the file " + config.file(bundleFile("5")) + ": ", 0)) << texts[0];

    config.write("elsewhere/Bundle5.xml", directoryBundle("5"));
    restart();
    EXPECT_TRUE(QueueManager::getInstance()->findBundle(5));
}

// The loader holds the queue lock across many elements: a file cut off past several of them, and
// a legacy queue cut off the same way, must leave it free for other threads.
TEST_F(QueuePersistenceTest, FilesCutOffAfterManyElementsLeaveTheQueueUnlocked) {
    const auto downloads = [&](const std::string& directory, int count) {
        std::string xml;
        for (int i = 0; i < count; ++i) {
            uint8_t bytes[TTHValue::BYTES] = {};
            bytes[0] = static_cast<uint8_t>(i);
            bytes[1] = static_cast<uint8_t>(i >> 8);
            xml += "\t<Download Target=\"" + config.path() + directory + "f" + std::to_string(i) +
                   "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + TTHValue(bytes).toBase32() +
                   "\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n\t\t<Source CID=\"" + cid +
                   "\" Nick=\"alice\" HubHint=\"adc://hub:1511\"/>\r\n\t</Download>\r\n";
        }
        return xml;
    };
    config.write(bundleFile("21"), "<?xml version=\"1.0\"?>\r\n<Bundle Version=\"2\" Target=\"" + config.path() +
                                       "dl/Cut/\" Token=\"21\" Added=\"1700000000\">\r\n" +
                                       downloads("dl/Cut/", 700) + "\t<Download Target=\"");
    config.write("Queue.xml", "<?xml version=\"1.0\"?>\r\n<Downloads Version=\"2\">\r\n" +
                                  downloads("dl/Legacy/", 300) + "<Download Size=");
    load();

    auto* queue = QueueManager::getInstance();
    auto count = std::async(std::launch::async, [queue] { return queue->getBundleFileCount(); });
    ASSERT_EQ(std::future_status::ready, count.wait_for(std::chrono::seconds(30)));
    // The bundle's files are taken out again; the legacy files read before the cut stay.
    EXPECT_EQ(300u, count.get());
    EXPECT_FALSE(queue->findBundle(21));
    EXPECT_FALSE(queue->findFile(config.path() + "dl/Cut/f0"));
    EXPECT_TRUE(queue->findFile(config.path() + "dl/Legacy/f299"));
    const auto files = queueFiles();
    EXPECT_EQ(1, std::count_if(files.begin(), files.end(), [](const std::string& name) {
                  return name.rfind("Bundle21.xml.CORRUPTED_", 0) == 0;
              }));
    EXPECT_FALSE(std::any_of(files.begin(), files.end(), [](const std::string& name) {
        return name.rfind("Bundle21.xml", 0) == 0 && name.find("CORRUPTED") == std::string::npos;
    }));
}

// The legacy queue is retired once read: its files must then live on in bundle files, even when
// nothing about them changes before the next start.
TEST_F(QueuePersistenceTest, LegacyQueueLivesOnInBundleFilesAfterItIsRetired) {
    const std::string target = config.path() + "dl/legacy.bin";
    config.write("Queue.xml", "<?xml version=\"1.0\"?>\r\n<Downloads Version=\"2\">\r\n\t<Download Target=\"" + target +
                                  "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tthA +
                                  "\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n"
                                  "\t\t<Segment Start=\"0\" Size=\"500\"/>\r\n\t</Download>\r\n</Downloads>\r\n");
    load();
    ASSERT_TRUE(QueueManager::getInstance()->findFile(target));
    EXPECT_FALSE(Util::fileExists(config.file("Queue.xml")));
    EXPECT_TRUE(File::getSize(config.file("Queue.xml.bak")) > 0);
    EXPECT_EQ(1u, queueFiles().size());

    restart();
    const auto file = QueueManager::getInstance()->findFile(target);
    ASSERT_TRUE(file);
    EXPECT_EQ(500, file->getDownloadedSegments());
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

TEST_F(QueuePersistenceTest, BundleWithoutTargetIsSetAsideWithoutHanging) {
    std::string document = directoryBundle("14");
    document.replace(document.find(" Target=\""), 1, "v");
    config.write(bundleFile("14"), document);
    load();
    EXPECT_FALSE(QueueManager::getInstance()->findFile(config.path() + "dl/Rel/Sub/a.bin"));
    const auto files = queueFiles();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files.front().rfind("Bundle14.xml.CORRUPTED_", 0)) << files.front();
}

// What a file cut off in the middle had put in place is taken out again, the bundle's directory
// and the bytes it counted included: other bundles, dupe checks and the queue's size rely on them.
TEST_F(QueuePersistenceTest, ACutOffFileLeavesNoTraceOfItsFiles) {
    const std::string dir = config.path() + "dl/Cut/";
    const auto download = [&](const std::string& target, const std::string& tth) {
        return "\t<Download Target=\"" + target + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n";
    };
    config.write(bundleFile("31"), "<?xml version=\"1.0\"?>\r\n<Bundle Version=\"2\" Target=\"" + dir +
                                       "\" Token=\"31\" Added=\"1700000000\">\r\n" + download(dir + "Sub/a.bin", tthA) +
                                       "\t</Download>\r\n\t<Download Target=\"");
    config.write(bundleFile("32"), "<?xml version=\"1.0\"?>\r\n<File Version=\"2\" Token=\"32\">\r\n" +
                                       download(config.path() + "dl/single.bin", tthB) + "\t</Download");
    // A legacy queue cut inside an element: its last file never got a bundle in the queue.
    config.write("Queue.xml", "<?xml version=\"1.0\"?>\r\n<Downloads Version=\"2\">\r\n" +
                                  download(config.path() + "dl/legacy.bin", tthA) + "<Segment Start=");
    load();

    auto* queue = QueueManager::getInstance();
    EXPECT_EQ(0u, queue->getBundleFileCount());
    EXPECT_EQ(0, queue->getTotalQueueSize());
    EXPECT_FALSE(queue->getBundleForPath(dir));
    EXPECT_FALSE(queue->findBundleByPath(dir + "Sub/"));
    EXPECT_EQ(static_cast<int>(DUPE_NONE), static_cast<int>(queue->getAdcDirectoryDupe("/Cut/", 1000)));
    EXPECT_TRUE(queue->findQueuedDirectoryPaths("/Sub/").empty());
    EXPECT_FALSE(queue->findFile(config.path() + "dl/legacy.bin"));
    EXPECT_FALSE(queue->isFileQueued(TTHValue(tthA)));
}

// Segments beyond the file are dropped, whatever the sum of their numbers would give.
TEST_F(QueuePersistenceTest, SegmentsOutsideTheFileAreDropped) {
    std::string document = directoryBundle("33");
    const std::string segment = "\t\t<Segment Start=\"0\" Size=\"1048576\"/>\r\n";
    document.replace(document.find(segment), segment.size(),
                     "\t\t<Segment Start=\"9223372036854775000\" Size=\"10000\"/>\r\n"
                     "\t\t<Segment Start=\"2999999\" Size=\"2\"/>\r\n"
                     "\t\t<Segment Start=\"2999000\" Size=\"1000\"/>\r\n");
    config.write(bundleFile("33"), document);
    load();
    auto file = QueueManager::getInstance()->findFile(config.path() + "dl/Rel/Sub/a.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(1000, file->getDownloadedSegments());
}

// A directory bundle of one queued file, its root's token written as given.
std::string oneFileBundle(const std::string& dir, const std::string& token, const std::string& tth,
                          const std::string& version = "2", const std::string& priority = "3",
                          const std::string& name = "a.bin") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Bundle Version=\"" + version +
           "\" Target=\"" + dir + "\" Token=\"" + token + "\" Added=\"1700000000\" Date=\"0\" Priority=\"" +
           priority + "\">\r\n\t<Download\t Target=\"" + dir + name + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" +
           tth + "\" Priority=\"" + priority + "\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n\t</Download>\r\n</Bundle>\r\n";
}

// Tokens are numbers: texts that read as the same number name one bundle, whose file the others
// would overwrite on the next save.
TEST_F(QueuePersistenceTest, TokensThatReadAsOneNumberAreDuplicates) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"1", "A"}, {"01", "B"}, {"+1", "C"}, {"4294967297", "D"}, {" 1", "E"}};
    for (const auto& [token, name] : files)
        config.write("Bundles/Bundle" + name + ".xml", oneFileBundle(config.path() + "dl/" + name + "/", token, tthA));
    // Tokens that name no number are no duplicates of each other: each bundle gets a fresh one.
    for (const auto& [token, name] : {std::pair<std::string, std::string>{"abc", "F"}, {"xyz", "G"}})
        config.write("Bundles/Bundle" + name + ".xml", oneFileBundle(config.path() + "dl/" + name + "/", token, tthB));
    load();

    auto* queue = QueueManager::getInstance();
    const auto bundle = queue->findBundle(1);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(3u, queue->getBundleFileCount());
    const auto fileF = queue->findFile(config.path() + "dl/F/a.bin");
    const auto fileG = queue->findFile(config.path() + "dl/G/a.bin");
    ASSERT_TRUE(fileF && fileG);
    EXPECT_NE(fileF->getBundle(), fileG->getBundle());
    for (const auto& [token, name] : files) {
        const auto file = queue->findFile(config.path() + "dl/" + name + "/a.bin");
        EXPECT_TRUE(!file || file->getBundle() == bundle) << token;
    }
    const auto texts = logTexts();
    EXPECT_EQ(4, std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                  return t.find(": Duplicate bundle token") != std::string::npos;
              })) << ::testing::PrintToString(texts);
}

// Two files of one bundle target: the bundle read second cannot join the queue, and its files must
// not stay queued outside any bundle, where nothing lists, saves or removes them. Its file is kept.
TEST_F(QueuePersistenceTest, ABundleThatCannotJoinTheQueueLeavesNoFileOfItsOwnQueued) {
    const std::string dir = config.path() + "dl/Rel/";
    config.write(bundleFile("1"), oneFileBundle(dir, "1", tthA, "2", "3", "one.bin"));
    config.write(bundleFile("2"), oneFileBundle(dir, "2", tthB, "2", "3", "two.bin"));
    load();
    for (int run = 0; run < 2; ++run) {
        if (run == 1)
            restart();
        auto* queue = QueueManager::getInstance();
        const auto bundles = queue->getBundles();
        ASSERT_EQ(1u, bundles.size());
        const auto kept = bundles.front()->getToken() == 1 ? "one.bin" : "two.bin";
        const auto refused = bundles.front()->getToken() == 1 ? "two.bin" : "one.bin";
        const auto file = queue->findFile(dir + kept);
        ASSERT_TRUE(file);
        EXPECT_EQ(bundles.front(), file->getBundle());
        EXPECT_FALSE(queue->findFile(dir + refused)) << run;
        EXPECT_EQ(1u, queue->getBundleFileCount());
        EXPECT_EQ((std::vector<std::string>{"Bundle1.xml", "Bundle2.xml"}), queueFiles());
    }
}

// A target named again for other content: its finished ranges hold none of the queued file's data,
// so taking them would have the download leave holes, and its sources have other content.
TEST_F(QueuePersistenceTest, ATargetNamedAgainForOtherContentLeavesTheQueuedFileAsItWas) {
    const std::string dir = config.path() + "dl/Rel/";
    const auto download = [&dir](const std::string& tth, const std::string& children) {
        return "\t<Download\t Target=\"" + dir + "a.bin\" Size=\"3000000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n" + children + "\t</Download>\r\n";
    };
    const std::string source = "\t\t<Source CID=\"" + cid + "\" Nick=\"alice\" HubHint=\"adc://hub:1511\"/>\r\n";
    config.write(bundleFile("5"),
                 "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Bundle Version=\"2\" Target=\"" +
                     dir + "\" Token=\"5\" Added=\"1700000000\" Date=\"0\" Priority=\"3\">\r\n" +
                     download(tthA, "") +
                     download(tthB, "\t\t<Segment Start=\"0\" Size=\"1048576\"/>\r\n" + source) +
                     "</Bundle>\r\n");
    load();
    for (int run = 0; run < 2; ++run) {
        if (run == 1) {
            QueueManager::getInstance()->saveQueue(true);
            restart();
        }
        const auto file = QueueManager::getInstance()->findFile(dir + "a.bin");
        ASSERT_TRUE(file) << run;
        EXPECT_EQ(TTHValue(tthA), file->getTTH());
        EXPECT_EQ(0, file->getDownloadedSegments()) << run;
        EXPECT_TRUE(file->getSources().empty()) << run;
        EXPECT_EQ(1u, QueueManager::getInstance()->getBundleFileCount());
        // The save wrote the file once: the next start has nothing to refuse.
        const auto texts = logTexts();
        EXPECT_EQ(run == 0 ? 1 : 0, std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                      return t.find("a.bin is queued already with another TTH") != std::string::npos;
                  })) << ::testing::PrintToString(texts);
    }
}

// A file named after another token than the one it holds is saved under its token's name: the old
// file must go, or the next start reads the bundle twice and keeps only one of the two aside.
TEST_F(QueuePersistenceTest, ABundleReadFromAFileOfAnotherNameIsReadOnceAfterItsSave) {
    config.write(bundleFile("7"), oneFileBundle(config.path() + "dl/Seven/", "8", tthA));
    load();
    ASSERT_TRUE(QueueManager::getInstance()->findBundle(8));
    QueueManager::getInstance()->saveQueue(true);
    EXPECT_EQ(std::vector<std::string>{"Bundle8.xml"}, queueFiles());

    restart();
    EXPECT_TRUE(QueueManager::getInstance()->findBundle(8));
    EXPECT_EQ(1u, QueueManager::getInstance()->getBundleFileCount());
    EXPECT_EQ(std::vector<std::string>{"Bundle8.xml"}, queueFiles());
    EXPECT_TRUE(logTexts().empty()) << ::testing::PrintToString(logTexts());
}

// Two files holding each other's bundle: each bundle's new file takes the name of the other's old
// one, which must not be deleted after the new file was written there.
TEST_F(QueuePersistenceTest, BundlesInEachOthersFilesBothLiveOnInTheirOwn) {
    config.write(bundleFile("7"), oneFileBundle(config.path() + "dl/Eight/", "8", tthA));
    config.write(bundleFile("8"), oneFileBundle(config.path() + "dl/Seven/", "7", tthB));
    load();
    ASSERT_TRUE(QueueManager::getInstance()->findBundle(7));
    ASSERT_TRUE(QueueManager::getInstance()->findBundle(8));
    EXPECT_EQ((std::vector<std::string>{"Bundle7.xml", "Bundle8.xml"}), queueFiles());

    restart();
    EXPECT_TRUE(QueueManager::getInstance()->findFile(config.path() + "dl/Eight/a.bin"));
    EXPECT_TRUE(QueueManager::getInstance()->findFile(config.path() + "dl/Seven/a.bin"));
    EXPECT_TRUE(logTexts().empty()) << ::testing::PrintToString(logTexts());
}

// Adding refuses such sizes; a damaged file must not queue them either (-1 stands for a file of
// unknown size, which the download would take without end).
TEST_F(QueuePersistenceTest, NegativeSizesAreNotQueued) {
    const std::string dir = config.path() + "dl/Neg/";
    config.write("dl/Neg/done.bin", "12345");
    const auto download = [&](const std::string& name, const std::string& size, uint8_t seed) {
        uint8_t bytes[TTHValue::BYTES] = {seed};
        return "\t<Download Target=\"" + dir + name + "\" Size=\"" + size + "\" Added=\"1700000000\" TTH=\"" +
               TTHValue(bytes).toBase32() + "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n"
               "\t\t<Segment Start=\"0\" Size=\"1\"/>\r\n\t</Download>\r\n";
    };
    config.write(bundleFile("41"),
                 "<?xml version=\"1.0\"?>\r\n<Bundle Version=\"2\" Target=\"" + dir + "\" Token=\"41\">\r\n"
                 "\t<Finished Target=\"" + dir + "done.bin\" Size=\"-5\" Added=\"1700000000\" TTH=\"" + tthB +
                 "\" TimeFinished=\"1700000100\"/>\r\n" +
                 download("unknown.bin", "-1", 1) + download("minus.bin", "-9223372036854775808", 2) +
                 download("good.bin", "1000", 3) + "</Bundle>\r\n");
    config.write(bundleFile("42"), "<?xml version=\"1.0\"?>\r\n<File Version=\"2\" Token=\"42\">\r\n" +
                                       download("single.bin", "-1", 4) + "</File>\r\n");
    config.write("Queue.xml", "<?xml version=\"1.0\"?>\r\n<Downloads Version=\"2\">\r\n" +
                                  download("legacy.bin", "-1", 5) + "</Downloads>\r\n");
    load();

    auto* queue = QueueManager::getInstance();
    EXPECT_TRUE(queue->findFile(dir + "good.bin"));
    for (const char* name : {"done.bin", "unknown.bin", "minus.bin", "single.bin", "legacy.bin"})
        EXPECT_FALSE(queue->findFile(dir + name)) << name;
    EXPECT_EQ(1u, queue->getBundleFileCount());
    EXPECT_EQ(1000, queue->getTotalQueueSize());
    EXPECT_FALSE(queue->findBundle(42));
}

// A temporary path is the daemon's own ".dctmp" file: one naming another file would have the
// downloads write into it and a removal of the queued file delete it.
TEST(QueuePersistenceTemporaryPaths, PathsThatAreNoTemporaryFileAreDerivedAgain) {
    test::QueueTestEnvironment env;
    const auto& config = env.config;
    const std::string dir = config.path() + "dl/Tmp/";
    config.write("notes.txt", "keep me");
    const auto download = [&](const std::string& name, const std::string& tempTarget, uint8_t seed) {
        uint8_t bytes[TTHValue::BYTES] = {seed};
        return "\t<Download Target=\"" + dir + name + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" +
               TTHValue(bytes).toBase32() + "\" Priority=\"3\" TempTarget=\"" + tempTarget +
               "\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n\t\t<Segment Start=\"0\" Size=\"1\"/>\r\n\t</Download>\r\n";
    };
    config.write("Bundles/Bundle45.xml", "<?xml version=\"1.0\"?>\r\n<Bundle Version=\"2\" Target=\"" + dir +
                                             "\" Token=\"45\">\r\n" + download("a.bin", config.file("notes.txt"), 1) +
                                             download("b.bin", dir + "b.bin.dctmp", 2) +
                                             download("c.bin", "relative.dctmp", 3) + "</Bundle>\r\n");
    env.restartQueue();

    auto& queue = env.queue();
    const auto a = queue.findFile(dir + "a.bin");
    const auto b = queue.findFile(dir + "b.bin");
    const auto c = queue.findFile(dir + "c.bin");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(dir + "a.bin.dctmp", a->resolveTempTarget());
    EXPECT_EQ(dir + "b.bin.dctmp", b->resolveTempTarget());
    EXPECT_EQ(dir + "c.bin.dctmp", c->resolveTempTarget());
    queue.removeFile(a, false);
    EXPECT_EQ("keep me", config.read("notes.txt"));
}

// Left in place, a damaged legacy queue brought back at every start what it held before the damage,
// downloads the user had removed too.
TEST(QueuePersistenceLegacy, DamagedLegacyQueueIsSetAsideAndItsBundlesLiveOn) {
    test::QueueTestEnvironment env;
    const auto& config = env.config;
    const std::string kept = config.path() + "dl/kept.bin";
    const std::string removed = config.path() + "dl/removed.bin";
    const auto download = [](const std::string& target, const std::string& tth) {
        return "\t<Download Target=\"" + target + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth + "\"/>\r\n";
    };
    config.write("Queue.xml", "<?xml version=\"1.0\"?>\r\n<Downloads Version=\"2\">\r\n" + download(kept, tthA) +
                                  download(removed, tthB) + "\t<Download Target=\"" + kept + "x\" Size=");
    env.restartQueue();
    const auto file = env.queue().findFile(removed);
    ASSERT_TRUE(file && file->getBundle());
    EXPECT_TRUE(env.queue().removeBundle(file->getBundle()->getToken(), false));
    EXPECT_FALSE(Util::fileExists(config.file("Queue.xml")));
    EXPECT_EQ(1u, File::findFiles(config.path(), "Queue.xml.CORRUPTED_*", File::TYPE_FILE).size());

    env.restartQueue();
    EXPECT_TRUE(env.queue().findFile(kept));
    EXPECT_FALSE(env.queue().findFile(removed));
}

// A bundle that lies in no directory holds every path: kept, every download added later went into it.
TEST(QueuePersistenceTargets, BundlesWithoutADirectoryTakeInNothingAddedLater) {
    for (const std::string target : {"", "dl/Rel/"}) {
        test::QueueTestEnvironment env;
        const auto& config = env.config;
        config.write("Bundles/Bundle15.xml", "<?xml version=\"1.0\"?>\r\n<Bundle Version=\"2\" Target=\"" + target +
                                                 "\" Token=\"15\">\r\n\t<Download Target=\"" + config.path() +
                                                 "dl/Rel/a.bin\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tthA +
                                                 "\"/>\r\n</Bundle>\r\n");
        env.restartQueue();

        auto& queue = env.queue();
        EXPECT_TRUE(queue.getBundles().empty()) << target;
        BundleAddData data("New", Priority::DEFAULT, 0);
        BundleFileAddDataList files{{"x.bin", TTHValue(tthB), 100000}};
        std::string error;
        const auto added =
            queue.createDirectoryBundleHooked({config.path() + "dl/", HintedUser(), nullptr}, data, files, error);
        ASSERT_TRUE(added) << error;
        EXPECT_FALSE(added->bundleOutcome.merged) << target;
        EXPECT_EQ(config.path() + "dl/New/", added->bundleOutcome.bundle->getTarget()) << target;
        const auto logged = env.queueLog();
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& text) {
            return text.find("Invalid bundle target") != std::string::npos;
        })) << target;
    }
}

// Finished files are deleted with their bundle when the user asks: one outside the bundle's own
// directory is none of its files.
TEST(QueuePersistenceFinishedFiles, FinishedFilesOutsideTheirBundleAreNotLoaded) {
    test::QueueTestEnvironment env;
    const auto& config = env.config;
    const std::string dir = config.path() + "dl/Fin/";
    config.write("notes.txt", "keep me");
    config.write("dl/Fin/done.bin", "12345");
    const auto finished = [&](const std::string& target, uint8_t seed) {
        uint8_t bytes[TTHValue::BYTES] = {seed};
        return "\t<Finished Target=\"" + target + "\" Size=\"5\" Added=\"1700000000\" TTH=\"" +
               TTHValue(bytes).toBase32() + "\" TimeFinished=\"1700000100\"/>\r\n";
    };
    config.write("Bundles/Bundle46.xml",
                 "<?xml version=\"1.0\"?>\r\n<Bundle Version=\"2\" Target=\"" + dir + "\" Token=\"46\">\r\n" +
                     finished(config.file("notes.txt"), 1) + finished(dir + "../../notes.txt", 2) +
                     finished(dir + "done.bin", 3) + "</Bundle>\r\n");
    env.restartQueue();

    auto& queue = env.queue();
    EXPECT_FALSE(queue.findFile(config.file("notes.txt")));
    EXPECT_FALSE(queue.findFile(dir + "../../notes.txt"));
    ASSERT_TRUE(queue.findFile(dir + "done.bin"));
    EXPECT_EQ(1u, queue.getBundleFileCount());
    EXPECT_TRUE(queue.removeBundle(46, true));
    EXPECT_EQ("keep me", config.read("notes.txt"));
    EXPECT_FALSE(Util::fileExists(dir + "done.bin"));
}

// Version 1 priorities are raised by one; the largest number the file can hold must not overflow.
TEST_F(QueuePersistenceTest, LargestPriorityOfAVersionOneFileIsTheHighest) {
    const std::string dir = config.path() + "dl/Old/";
    config.write(bundleFile("43"), oneFileBundle(dir, "43", tthA, "1", "2147483647"));
    load();
    auto* queue = QueueManager::getInstance();
    const auto bundle = queue->findBundle(43);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(Priority::HIGHEST, bundle->getPriority());
    const auto file = queue->findFile(dir + "a.bin");
    ASSERT_TRUE(file);
    EXPECT_EQ(Priority::HIGHEST, file->getPriority());
}

// A legacy download without segments or sources may be an empty element, which has no end tag:
// its file must still get a bundle of its own in the queue and in the files that replace the legacy one.
TEST_F(QueuePersistenceTest, EmptyLegacyDownloadsLiveOnInBundleFiles) {
    const std::string first = config.path() + "dl/first.bin";
    const std::string second = config.path() + "dl/second.bin";
    config.write("Queue.xml", "<?xml version=\"1.0\"?>\r\n<Downloads Version=\"2\">\r\n"
                              "\t<Download Target=\"" + first + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tthA +
                              "\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n"
                              "\t<Download Target=\"" + second + "\" Size=\"2000\" Added=\"1700000000\" TTH=\"" + tthB +
                              "\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n</Downloads>\r\n");
    load();
    auto* queue = QueueManager::getInstance();
    for (const auto& target : {first, second}) {
        const auto file = queue->findFile(target);
        ASSERT_TRUE(file) << target;
        ASSERT_TRUE(file->getBundle()) << target;
        EXPECT_EQ(file->getBundle(), queue->findBundle(file->getBundle()->getToken())) << target;
    }
    EXPECT_EQ(3000, queue->getTotalQueueSize());
    EXPECT_EQ(2u, queueFiles().size());

    restart();
    EXPECT_TRUE(QueueManager::getInstance()->findFile(first));
    EXPECT_TRUE(QueueManager::getInstance()->findFile(second));
}

// A root element inside another is no file the queue writes: taken as it came, it left files
// queued under a bundle the queue never held, or under none, which no save would keep.
TEST_F(QueuePersistenceTest, BundleElementsInsideAnotherRefuseTheFile) {
    const auto download = [&](const std::string& target, const std::string& tth) {
        return "\t<Download Target=\"" + config.path() + target + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n";
    };
    const std::string head = "<?xml version=\"1.0\"?>\r\n";
    config.write(bundleFile("61"), head + "<File Version=\"2\" Token=\"61\">\r\n" + download("dl/x.bin", tthA) +
                                       "<Bundle Version=\"2\" Target=\"" + config.path() + "dl/In/\" Token=\"62\">\r\n" +
                                       download("dl/In/a.bin", tthB) + "</Bundle>\r\n</File>\r\n");
    config.write(bundleFile("63"), head + "<Bundle Version=\"2\" Target=\"" + config.path() + "dl/Out/\" Token=\"63\">\r\n" +
                                       download("dl/Out/a.bin", tthA) + "<Bundle Version=\"2\" Target=\"" +
                                       config.path() + "dl/Out/\" Token=\"64\">\r\n</Bundle>\r\n" +
                                       download("dl/Out/c.bin", tthB) + "</Bundle>\r\n");
    load();

    auto* queue = QueueManager::getInstance();
    for (const char* target : {"dl/x.bin", "dl/In/a.bin", "dl/Out/a.bin", "dl/Out/c.bin"})
        EXPECT_FALSE(queue->findFile(config.path() + target)) << target;
    EXPECT_EQ(0u, queue->getBundleFileCount());
    EXPECT_EQ(0, queue->getTotalQueueSize());
    const auto files = queueFiles();
    ASSERT_EQ(2u, files.size()) << ::testing::PrintToString(files);
    for (const auto& file : files)
        EXPECT_NE(std::string::npos, file.find(".xml.CORRUPTED_")) << file;
}

// A legacy list inside a file bundle, or a bundle inside a legacy download, begins a bundle while
// the one before is still being read; taken as it came, that one was dropped and its files stayed
// queued outside any bundle, where no save keeps them.
TEST_F(QueuePersistenceTest, BundlesBegunBeforeTheLastOneEndedRefuseTheFile) {
    const auto download = [&](const std::string& target, const std::string& tth, const std::string& end) {
        return "\t<Download Target=\"" + config.path() + target + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\"" + end + "\r\n";
    };
    config.write("dl/In/done.bin", "12345");
    const std::string head = "<?xml version=\"1.0\"?>\r\n";
    config.write(bundleFile("81"), head + "<File Version=\"2\" Token=\"81\">\r\n" + download("dl/x.bin", tthA, ">") +
                                       "\t</Download>\r\n<Downloads>\r\n" + download("dl/y.bin", tthB, "/>") +
                                       "</Downloads>\r\n</File>\r\n");
    config.write(bundleFile("82"), head + "<Downloads>\r\n" + download("dl/z.bin", tthA, ">") +
                                       "<Bundle Version=\"2\" Target=\"" + config.path() + "dl/In/\" Token=\"83\">\r\n" +
                                       "\t<Finished Target=\"" + config.path() + "dl/In/done.bin\" Size=\"5\" Added=\"1700000000\" TTH=\"" +
                                       tthB + "\" TimeFinished=\"1700000100\" LastSource=\"a\"/>\r\n</Bundle>\r\n" +
                                       "\t</Download>\r\n</Downloads>\r\n");
    load();

    auto* queue = QueueManager::getInstance();
    for (const auto& file : queue->getQueuedFiles()) {
        ASSERT_TRUE(file->getBundle()) << file->getTarget();
        EXPECT_EQ(file->getBundle(), queue->findBundle(file->getBundle()->getToken())) << file->getTarget();
    }
    for (const char* target : {"dl/x.bin", "dl/y.bin", "dl/z.bin", "dl/In/done.bin"})
        EXPECT_FALSE(queue->findFile(config.path() + target)) << target;
    EXPECT_TRUE(queue->getBundles().empty());
    const auto files = queueFiles();
    ASSERT_EQ(2u, files.size()) << ::testing::PrintToString(files);
    for (const auto& file : files)
        EXPECT_NE(std::string::npos, file.find(".xml.CORRUPTED_")) << file;
}

// A file holding a second bundle after its own: the second gets a file of its own, and the
// first must keep its file, though nothing about it changes before the next start.
TEST_F(QueuePersistenceTest, BundlesReadFromOneFileEachLiveOnInTheirOwnFile) {
    const auto bundle = [&](const std::string& token, const std::string& directory, const std::string& tth) {
        return "<Bundle Version=\"2\" Target=\"" + config.path() + directory + "\" Token=\"" + token +
               "\" Added=\"1700000000\">\r\n\t<Download Target=\"" + config.path() + directory +
               "a.bin\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n</Bundle>\r\n";
    };
    config.write(bundleFile("71"), "<?xml version=\"1.0\"?>\r\n" + bundle("71", "dl/A/", tthA) +
                                       bundle("72", "dl/B/", tthB));
    load();
    ASSERT_TRUE(QueueManager::getInstance()->findBundle(71));
    ASSERT_TRUE(QueueManager::getInstance()->findBundle(72));

    for (int start = 0; start < 2; ++start) {
        restart();
        auto* queue = QueueManager::getInstance();
        EXPECT_TRUE(queue->findFile(config.path() + "dl/A/a.bin")) << start;
        EXPECT_TRUE(queue->findFile(config.path() + "dl/B/a.bin")) << start;
        EXPECT_EQ((std::vector<std::string>{"Bundle71.xml", "Bundle72.xml"}), queueFiles()) << start;
        EXPECT_TRUE(logTexts().empty()) << ::testing::PrintToString(logTexts());
    }
}

// A bundle read whole stays queued when its file breaks off or fails later, after its root:
// it must then live on in a file of its own, since the broken file is moved aside or deleted.
TEST_F(QueuePersistenceTest, ABundleReadBeforeItsFileFailedLivesOnInItsOwnFile) {
    const std::string cut = config.path() + "dl/Cut/";
    const std::string empty = config.path() + "dl/Empty/";
    config.write(bundleFile("81"), oneFileBundle(cut, "81", tthA) + "<Bundle Vers");
    config.write(bundleFile("82"), oneFileBundle(empty, "82", tthB) + "<Bundle Version=\"2\" Target=\"" + empty +
                                       "Sub/\" Token=\"83\">\r\n</Bundle>\r\n");
    load();
    ASSERT_TRUE(QueueManager::getInstance()->findBundle(81));
    ASSERT_TRUE(QueueManager::getInstance()->findBundle(82));
    EXPECT_EQ(2u, logTexts().size()) << ::testing::PrintToString(logTexts());

    restart();
    auto* queue = QueueManager::getInstance();
    EXPECT_TRUE(queue->findFile(cut + "a.bin"));
    EXPECT_TRUE(queue->findFile(empty + "a.bin"));
    EXPECT_TRUE(logTexts().empty()) << ::testing::PrintToString(logTexts());
    const auto files = queueFiles();
    ASSERT_EQ(3u, files.size()) << ::testing::PrintToString(files);
    EXPECT_EQ("Bundle81.xml", files[0]);
    EXPECT_EQ(0u, files[1].rfind("Bundle81.xml.CORRUPTED_", 0));
    EXPECT_EQ("Bundle82.xml", files[2]);
}

// The bundle's own file is gone once its broken file is moved aside: when writing it anew fails,
// a later save must still write it.
TEST_F(QueuePersistenceTest, ABundleWhoseNewFileFailedAtStartIsSavedLater) {
    const std::string cut = config.path() + "dl/Cut/";
    config.write(bundleFile("84"), oneFileBundle(cut, "84", tthA) + "<Bundle Vers");
    // A directory in the way of the temporary file makes the write fail.
    File::ensureDirectory(config.file(bundleFile("84") + ".tmp/"));
    load();
    ASSERT_TRUE(QueueManager::getInstance()->findBundle(84));
    const auto texts = logTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.rfind("Failed to save the file Cut: ", 0) == 0;
    })) << ::testing::PrintToString(texts);

    File::removeDirectory(config.file(bundleFile("84") + ".tmp/"));
    restart();
    EXPECT_TRUE(QueueManager::getInstance()->findFile(cut + "a.bin"));
}

// A file holding two bundles stays as it is until both are in files of their own: when one of
// them cannot be written, the file read is the only place it is kept.
TEST_F(QueuePersistenceTest, AFileOfTwoBundlesStaysWholeWhileOneOfThemCannotBeWritten) {
    const auto bundle = [&](const std::string& token, const std::string& tth) {
        return "<Bundle Version=\"2\" Target=\"" + config.path() + "dl/" + token + "/\" Token=\"" + token +
               "\" Added=\"1700000000\">\r\n\t<Download Target=\"" + config.path() + "dl/" + token +
               "/a.bin\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n</Bundle>\r\n";
    };
    struct Layout {
        std::string fileName;
        std::string written;
        std::string failing;
    };
    // Read from the file of the bundle that is written, and from a file of neither.
    for (const auto& layout : {Layout{"91", "91", "92"}, Layout{"90", "93", "94"}}) {
        SCOPED_TRACE(layout.fileName);
        const std::string document = "<?xml version=\"1.0\"?>\r\n" + bundle(layout.written, tthA) +
                                     bundle(layout.failing, tthB);
        config.write(bundleFile(layout.fileName), document);
        // A directory in the way of the temporary file makes the write fail, also at the shut-down.
        const std::string blocked = config.file(bundleFile(layout.failing) + ".tmp/");
        File::ensureDirectory(blocked);
        load();
        ASSERT_TRUE(QueueManager::getInstance()->findBundle(static_cast<uint32_t>(std::stoul(layout.failing))));
        const auto kept = config.read(bundleFile(layout.fileName));
        EXPECT_NE(std::string::npos, kept.find("Token=\"" + layout.failing + "\"")) << kept;
        // The other is read from its own file only.
        EXPECT_EQ(layout.fileName == layout.written, kept.find("Token=\"" + layout.written + "\"") != std::string::npos)
            << kept;

        restart();
        auto* queue = QueueManager::getInstance();
        EXPECT_TRUE(queue->findFile(config.path() + "dl/" + layout.written + "/a.bin"));
        EXPECT_TRUE(queue->findFile(config.path() + "dl/" + layout.failing + "/a.bin"));

        File::removeDirectory(blocked);
        restart();
        queue = QueueManager::getInstance();
        EXPECT_TRUE(queue->findFile(config.path() + "dl/" + layout.written + "/a.bin"));
        EXPECT_TRUE(queue->findFile(config.path() + "dl/" + layout.failing + "/a.bin"));
        const auto files = queueFiles();
        EXPECT_TRUE(std::count(files.begin(), files.end(), "Bundle" + layout.failing + ".xml") == 1)
            << ::testing::PrintToString(files);
        EXPECT_TRUE(std::count(files.begin(), files.end(), "Bundle90.xml") == 0) << ::testing::PrintToString(files);

        QueueManager::getInstance()->shutdown();
        stop();
        File::removeDirectoryForced(config.file("Bundles/"));
        log.clear();
        start();
    }
}

// A legacy queue whose retiring failed half-way (a bundle file or its backup could not be written)
// is read again at the next start: the bundles it already gave files of their own are in the queue
// then, and its others must still join them.
TEST_F(QueuePersistenceTest, ALegacyQueueWhoseRetiringFailedIsReadAgainWithoutLosingItsBundles) {
    const auto bundle = [&](const std::string& token, const std::string& tth) {
        return "\t<Bundle Version=\"2\" Target=\"" + config.path() + "dl/" + token + "/\" Token=\"" + token +
               "\" Added=\"1700000000\">\r\n\t\t<Download Target=\"" + config.path() + "dl/" + token +
               "/a.bin\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n\t</Bundle>\r\n";
    };
    const std::string single = config.path() + "dl/single.bin";
    const std::string fileBundle = "\t<File Version=\"2\" Token=\"93\">\r\n\t\t<Download Target=\"" + single +
                                   "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + cid + "\"/>\r\n\t</File>\r\n";
    const std::string legacyDownload =
        "\t<Download Target=\"" + single + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + cid + "\"/>\r\n";
    // Bundles inside the legacy element beside a legacy download, and bundles as roots of their own.
    const std::vector<std::string> documents = {
        "<?xml version=\"1.0\"?>\r\n<Downloads Version=\"2\">\r\n" + bundle("91", tthA) + bundle("92", tthB) +
            legacyDownload + "</Downloads>\r\n",
        "<?xml version=\"1.0\"?>\r\n" + bundle("91", tthA) + bundle("92", tthB) + fileBundle,
        "<?xml version=\"1.0\"?>\r\n" + fileBundle + bundle("92", tthB) + bundle("91", tthA)};
    const auto readIfThere = [&](const std::string& name) {
        return Util::fileExists(config.file(name)) ? config.read(name) : std::string();
    };
    const auto expectAllQueued = [&] {
        auto* queue = QueueManager::getInstance();
        EXPECT_TRUE(queue->findFile(config.path() + "dl/91/a.bin"));
        EXPECT_TRUE(queue->findFile(config.path() + "dl/92/a.bin"));
        EXPECT_TRUE(queue->findFile(single));
        EXPECT_TRUE(File::findFiles(config.path(), "Queue.xml.CORRUPTED_*", File::TYPE_FILE).empty());
        for (const auto& text : logTexts())
            EXPECT_EQ(std::string::npos, text.find("Queue.xml")) << text;
    };
    // A directory in the way of the temporary file of bundle 92, or of the backup.
    for (const auto& [document, blocker] : std::vector<std::pair<std::string, std::string>>{
             {documents[0], "Bundles/Bundle92.xml.tmp/"},
             {documents[0], "Queue.xml.bak/"},
             {documents[1], "Bundles/Bundle92.xml.tmp/"},
             {documents[2], "Bundles/Bundle92.xml.tmp/"},
             {documents[2], "Queue.xml.bak/"}}) {
        SCOPED_TRACE(blocker + "\n" + document);
        config.write("Queue.xml", document);
        File::ensureDirectory(config.file(blocker));
        load();
        expectAllQueued();
        ASSERT_TRUE(Util::fileExists(config.file("Queue.xml")));

        restart();
        expectAllQueued();
        EXPECT_EQ(document, readIfThere("Queue.xml"));

        File::removeDirectory(config.file(blocker));
        restart();
        expectAllQueued();
        EXPECT_FALSE(Util::fileExists(config.file("Queue.xml")));
        EXPECT_EQ(document, readIfThere("Queue.xml.bak"));
        EXPECT_EQ(3u, queueFiles().size()) << ::testing::PrintToString(queueFiles());

        // Read once more, the bundles live on in their own files only.
        restart();
        expectAllQueued();

        QueueManager::getInstance()->shutdown();
        stop();
        File::removeDirectoryForced(config.file("Bundles/"));
        File::deleteFile(config.file("Queue.xml.bak"));
        for (const auto& path : File::findFiles(config.path(), "Queue.xml.CORRUPTED_*", File::TYPE_FILE))
            File::deleteFile(path);
        log.clear();
        start();
    }
}

// A file of two bundles named after one whose file cannot be written (a directory left in the way
// of its temporary file) cannot be rewritten either: it keeps a copy of the bundle that went to a
// file of its own. Read again, that copy must not make the file unreadable with the other in it.
TEST_F(QueuePersistenceTest, AFileThatCouldNotLoseABundleMovedOutOfItStillGivesItsOthers) {
    const auto directory = [&](const std::string& token, const std::string& tth) {
        return "<Bundle Version=\"2\" Target=\"" + config.path() + "dl/" + token + "/\" Token=\"" + token +
               "\" Added=\"1700000000\">\r\n\t<Download Target=\"" + config.path() + "dl/" + token +
               "/a.bin\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n</Bundle>\r\n";
    };
    const auto single = [&](const std::string& token, const std::string& tth) {
        return "<File Version=\"2\" Token=\"" + token + "\">\r\n\t<Download Target=\"" + config.path() + "dl/" +
               token + ".bin\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth + "\"/>\r\n</File>\r\n";
    };
    const std::string head = "<?xml version=\"1.0\"?>\r\n";
    const std::vector<std::string> documents = {head + directory("95", tthA) + directory("92", tthB),
                                                head + directory("92", tthB) + directory("95", tthA),
                                                head + single("92", tthB) + directory("95", tthA)};
    const auto expectBothQueued = [&] {
        auto* queue = QueueManager::getInstance();
        EXPECT_TRUE(queue->findBundle(95u));
        EXPECT_TRUE(queue->findBundle(92u));
        const auto files = queueFiles();
        EXPECT_TRUE(std::none_of(files.begin(), files.end(),
                                 [](const std::string& f) { return f.find("CORRUPTED") != std::string::npos; }))
            << ::testing::PrintToString(files);
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        config.write(bundleFile("95"), document);
        const std::string blocked = config.file(bundleFile("95") + ".tmp/");
        File::ensureDirectory(blocked);
        load();
        expectBothQueued();

        restart();
        expectBothQueued();
        for (const auto& text : logTexts())
            EXPECT_EQ(std::string::npos, text.find("Duplicate")) << text;

        File::removeDirectory(blocked);
        restart();
        expectBothQueued();
        EXPECT_EQ((std::vector<std::string>{"Bundle92.xml", "Bundle95.xml"}), queueFiles());
        EXPECT_EQ(std::string::npos, config.read(bundleFile("95")).find("Token=\"92\""));

        restart();
        expectBothQueued();
        EXPECT_TRUE(logTexts().empty()) << ::testing::PrintToString(logTexts());

        QueueManager::getInstance()->shutdown();
        stop();
        File::removeDirectoryForced(config.file("Bundles/"));
        log.clear();
        start();
    }
}

// A copy in a file of its own is taken out once the bundle is read from another file, whichever
// of the two is read first.
TEST_F(QueuePersistenceTest, AFileHoldingOnlyACopyOfABundleReadFromAnotherIsDeleted) {
    const std::string target = config.path() + "dl/97/";
    const std::string document = "<?xml version=\"1.0\"?>\r\n<Bundle Version=\"2\" Target=\"" + target +
                                 "\" Token=\"97\" Added=\"1700000000\">\r\n\t<Download Target=\"" + target +
                                 "a.bin\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tthA +
                                 "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n</Bundle>\r\n";
    config.write(bundleFile("97"), document);
    config.write(bundleFile("96"), document);
    load();
    ASSERT_TRUE(QueueManager::getInstance()->findFile(target + "a.bin"));
    EXPECT_EQ(std::vector<std::string>{"Bundle97.xml"}, queueFiles());
    EXPECT_TRUE(logTexts().empty()) << ::testing::PrintToString(logTexts());
}

// A copy left in another file dates from a save its own file missed; the own file was written
// since. Whichever of the two the directory lists first, the own file's bundle is queued and kept.
TEST_F(QueuePersistenceTest, ABundleReadFromACopyBeforeItsOwnFileIsTakenFromItsOwnFile) {
    const std::string dir = config.path() + "dl/";
    const std::string head = "<?xml version=\"1.0\"?>\r\n";
    const auto download = [&](const std::string& name, const std::string& tth, bool segment) {
        return "\t<Download Target=\"" + dir + name + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tth +
               "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n" +
               (segment ? "\t\t<Segment Start=\"0\" Size=\"500\"/>\r\n" : "") + "\t</Download>\r\n";
    };
    const auto directory = [&](const std::string& token, const std::string& files) {
        return "<Bundle Version=\"2\" Target=\"" + dir + token + "/\" Token=\"" + token +
               "\" Added=\"1700000000\">\r\n" + files + "</Bundle>\r\n";
    };
    const auto single = [&](const std::string& token, bool segment) {
        return "<File Version=\"2\" Token=\"" + token + "\">\r\n" + download(token + ".bin", tthA, segment) +
               "</File>\r\n";
    };
    for (const bool fileBundle : {false, true}) {
        SCOPED_TRACE(fileBundle ? "file bundle" : "directory bundle");
        // The directory's order, not the names, decides which is read first.
        File::removeDirectoryForced(config.file("Bundles/"));
        config.write(bundleFile("81"), "x");
        config.write(bundleFile("82"), "x");
        const auto listed = File::findFiles(config.file("Bundles/"), "Bundle*", File::TYPE_FILE);
        ASSERT_EQ(2u, listed.size());
        const std::string first = Util::getFileName(listed[0]) == "Bundle81.xml" ? "81" : "82";
        const std::string own = first == "81" ? "82" : "81";
        const std::string target = fileBundle ? dir + own + ".bin" : dir + own + "/a.bin";
        const std::string stale =
            fileBundle ? single(own, false) : directory(own, download(own + "/a.bin", tthA, false));
        const std::string newer =
            fileBundle ? single(own, true)
                       : directory(own, download(own + "/a.bin", tthA, true) + download(own + "/b.bin", tthB, false));
        config.write(bundleFile(first), head + directory(first, download(first + "/c.bin", tthB, false)) + stale);
        config.write(bundleFile(own), head + newer);

        const auto expectNewerQueued = [&] {
            auto* queue = QueueManager::getInstance();
            ASSERT_TRUE(queue->findBundle(static_cast<uint32_t>(std::stoul(first))));
            const auto file = queue->findFile(target);
            ASSERT_TRUE(file);
            EXPECT_EQ(500, file->getDownloadedBytes());
            EXPECT_EQ(!fileBundle, !!queue->findFile(dir + own + "/b.bin"));
            EXPECT_EQ((std::vector<std::string>{"Bundle81.xml", "Bundle82.xml"}), queueFiles());
            EXPECT_NE(std::string::npos, config.read(bundleFile(own)).find("<Segment"));
            EXPECT_EQ(std::string::npos, config.read(bundleFile(first)).find("Token=\"" + own + "\""));
            EXPECT_TRUE(logTexts().empty()) << ::testing::PrintToString(logTexts());
        };
        load();
        expectNewerQueued();
        restart();
        expectNewerQueued();

        QueueManager::getInstance()->shutdown();
        stop();
        log.clear();
        start();
    }
}

// Left to its own file, a bundle is still read from a copy when that file gives none, whichever
// of the files holding it comes first.
TEST_F(QueuePersistenceTest, ABundleWhoseOwnFileIsDamagedIsReadFromOneOfItsCopies) {
    const std::string dir = config.path() + "dl/";
    const auto directory = [&](const std::string& token, const std::string& tth) {
        return "<Bundle Version=\"2\" Target=\"" + dir + token + "/\" Token=\"" + token +
               "\" Added=\"1700000000\">\r\n\t<Download Target=\"" + dir + token + "/a.bin\" Size=\"1000\" " +
               "Added=\"1700000000\" TTH=\"" + tth + "\" Priority=\"3\" AutoPriority=\"0\" MaxSegments=\"1\"/>\r\n" +
               "</Bundle>\r\n";
    };
    const std::string head = "<?xml version=\"1.0\"?>\r\n";
    config.write(bundleFile("81"), head + directory("81", tthB) + directory("85", tthA));
    config.write(bundleFile("82"), head + directory("85", tthA) + directory("82", cid));
    config.write(bundleFile("85"), head + "<Bundle Version=\"3\" Target=\"" + dir + "85/\" Token=\"85\">\r\n</Bundle>\r\n");
    load();

    auto* queue = QueueManager::getInstance();
    for (const uint32_t token : {81u, 82u, 85u})
        EXPECT_TRUE(queue->findBundle(token)) << token;
    EXPECT_TRUE(queue->findFile(dir + "85/a.bin"));
    const auto files = queueFiles();
    EXPECT_EQ(4u, files.size()) << ::testing::PrintToString(files);
    EXPECT_EQ(1, std::count_if(files.begin(), files.end(),
                               [](const std::string& f) { return f.find("Bundle85.xml.CORRUPTED_") == 0; }))
        << ::testing::PrintToString(files);
    for (const std::string token : {"81", "82"})
        EXPECT_EQ(std::string::npos, config.read(bundleFile(token)).find("Token=\"85\"")) << token;
    EXPECT_NE(std::string::npos, config.read(bundleFile("85")).find("85/a.bin"));

    restart();
    queue = QueueManager::getInstance();
    for (const uint32_t token : {81u, 82u, 85u})
        EXPECT_TRUE(queue->findBundle(token)) << token;
    EXPECT_TRUE(logTexts().empty()) << ::testing::PrintToString(logTexts());
}

// A file bundle's target is in its file: one whose token a queued file bundle of another file has
// is another bundle, refused as before rather than taken for a copy.
TEST_F(QueuePersistenceTest, AFileBundleOfAQueuedTokenForAnotherFileIsStillRefused) {
    const auto single = [&](const std::string& name) {
        return "<?xml version=\"1.0\"?>\r\n<File Version=\"2\" Token=\"93\">\r\n\t<Download Target=\"" +
               config.path() + "dl/" + name + "\" Size=\"1000\" Added=\"1700000000\" TTH=\"" + tthA +
               "\"/>\r\n</File>\r\n";
    };
    config.write(bundleFile("93"), single("one.bin"));
    config.write(bundleFile("94"), single("two.bin"));
    load();
    auto* queue = QueueManager::getInstance();
    ASSERT_TRUE(queue->findBundle(93u));
    EXPECT_NE(!queue->findFile(config.path() + "dl/one.bin"), !queue->findFile(config.path() + "dl/two.bin"));
    const auto texts = logTexts();
    EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
                  return t.find(": Duplicate token") != std::string::npos;
              })) << ::testing::PrintToString(texts);
    const auto files = queueFiles();
    EXPECT_EQ(1, std::count_if(files.begin(), files.end(),
                               [](const std::string& f) { return f.find(".xml.CORRUPTED_") != std::string::npos; }))
        << ::testing::PrintToString(files);

    // So in a legacy queue read again: it is not retired as if the bundle had been moved from it.
    QueueManager::getInstance()->shutdown();
    stop();
    File::removeDirectoryForced(config.file("Bundles/"));
    log.clear();
    start();
    config.write(bundleFile("93"), single("one.bin"));
    config.write("Queue.xml", single("two.bin"));
    load();
    EXPECT_TRUE(QueueManager::getInstance()->findFile(config.path() + "dl/one.bin"));
    EXPECT_FALSE(Util::fileExists(config.file("Queue.xml.bak")));
    EXPECT_EQ(1u, File::findFiles(config.path(), "Queue.xml.CORRUPTED_*", File::TYPE_FILE).size());
    const auto legacyTexts = logTexts();
    EXPECT_EQ(1, std::count_if(legacyTexts.begin(), legacyTexts.end(), [](const std::string& t) {
                  return t.find("Queue.xml: Duplicate token") != std::string::npos;
              })) << ::testing::PrintToString(legacyTexts);
}

// A hub names its users as it likes: a nick longer than the reader takes back would make the
// bundle's file unreadable at the next start, and the whole bundle would be set aside with it.
TEST(QueuePersistenceNicks, NicksTooLongForTheFileLeaveTheBundleLoadable) {
    test::QueueTestEnvironment env;
    const std::string hubUrl = "adc://hub.example:1511";
    test::HubUserFactory hub(hubUrl);
    const std::string longNick = std::string(SimpleXMLReader::MAX_ATTRIBUTE_SIZE, 'n') + "\xC3\xA9";
    const HintedUser user(hub.join(longNick)->getUser(), hubUrl);
    const std::string dir = env.config.path() + "dl/";

    std::string error;
    BundleAddData data("Source", Priority::DEFAULT, 0);
    BundleFileAddDataList files = {{"a.bin", test::makeTTH(1), 1000}};
    ASSERT_TRUE(env.queue().createDirectoryBundleHooked({dir, user, nullptr}, data, files, error)) << error;
    env.config.write("dl/Last/done.bin", "12345");
    env.config.write("Bundles/Bundle91.xml",
                     "<?xml version=\"1.0\"?>\r\n<Bundle Version=\"2\" Target=\"" + dir +
                         "Last/\" Token=\"91\" Added=\"1700000000\">\r\n\t<Finished Target=\"" + dir +
                         "Last/done.bin\" Size=\"5\" Added=\"1700000000\" TTH=\"" + tthB +
                         "\" TimeFinished=\"1700000100\" LastSource=\"bob\"/>\r\n</Bundle>\r\n");
    env.queue().saveQueue(true);
    env.restartQueue();
    const auto finished = env.queue().findFile(dir + "Last/done.bin");
    ASSERT_TRUE(finished);
    finished->setLastSource(longNick);

    env.queue().saveQueue(true);
    env.restartQueue();
    EXPECT_TRUE(env.queue().findFile(dir + "Source/a.bin"));
    EXPECT_TRUE(env.queue().findFile(dir + "Last/done.bin"));
    const auto texts = env.queueLog();
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find("Failed to load") != std::string::npos;
    })) << ::testing::PrintToString(texts);
}

// What a bundle or file shows before a restart, it shows after: the default's automatic priority, a
// priority or flag set through the API, and a file bundle's file keeping the priority its size gave.
TEST(QueuePersistencePriorities, BundlesAndFilesComeBackWithThePriorityTheyShowed) {
    test::QueueTestEnvironment env;
    auto& queue = env.queue();
    const std::string dir = env.config.path() + "dl/";
    struct Case {
        std::string name;
        int64_t size;
        std::function<void(const BundlePtr&, const QueueItemPtr&)> change;
    };
    const auto none = [](const BundlePtr&, const QueueItemPtr&) {};
    const std::vector<Case> fileCases = {
        {"default.bin", 1 << 20, none},
        {"small.bin", 1000, none},
        {"manual.bin", 1 << 20, [&](const BundlePtr& b, const QueueItemPtr&) { queue.toggleBundleAutoPriority(b); }},
        {"again.bin", 1 << 20,
         [&](const BundlePtr& b, const QueueItemPtr&) {
             queue.toggleBundleAutoPriority(b);
             queue.toggleBundleAutoPriority(b);
         }},
        {"high.bin", 1 << 20, [&](const BundlePtr& b, const QueueItemPtr&) { queue.setBundlePriority(b, Priority::HIGH, false, 0); }},
        {"paused.bin", 1 << 20,
         [&](const BundlePtr&, const QueueItemPtr& f) { queue.setFilePriority(f, Priority::PAUSED, false); }},
    };
    std::vector<std::pair<std::string, QueueItemPtr>> queued;
    for (const auto& c : fileCases) {
        BundleFileAddData data(c.name, test::makeTTH(static_cast<uint8_t>(10 + queued.size())), c.size,
                               Priority::DEFAULT, 0);
        const auto bundle = queue.createFileBundleHooked({dir, HintedUser(), nullptr}, data).bundle;
        ASSERT_TRUE(bundle);
        const auto file = queue.findFile(dir + c.name);
        c.change(bundle, file);
        queued.emplace_back(c.name, file);
    }
    const std::vector<Case> directoryCases = {
        {"Default", 1 << 20, none},
        {"High", 1 << 20, [&](const BundlePtr& b, const QueueItemPtr&) { queue.setBundlePriority(b, Priority::HIGH, false, 0); }},
        {"FileSet", 1 << 20,
         [&](const BundlePtr&, const QueueItemPtr& f) { queue.setFilePriority(f, Priority::LOWEST, false); }},
        {"FileAuto", 1 << 20, [&](const BundlePtr&, const QueueItemPtr& f) { queue.setFileAutoPriority(f->getTarget()); }},
    };
    for (const auto& c : directoryCases) {
        BundleAddData data(c.name, Priority::DEFAULT, 0);
        BundleFileAddDataList files = {
            BundleFileAddData("a.bin", test::makeTTH(static_cast<uint8_t>(10 + queued.size())), c.size)};
        std::string error;
        const auto added = queue.createDirectoryBundleHooked({dir, HintedUser(), nullptr}, data, files, error);
        ASSERT_TRUE(added) << error;
        const auto file = queue.findFile(dir + c.name + "/a.bin");
        c.change(added->bundleOutcome.bundle, file);
        queued.emplace_back(c.name + "/a.bin", file);
    }

    const auto shown = [](const QueueItemPtr& file) {
        const auto& bundle = file->getBundle();
        return std::vector<int>{static_cast<int>(bundle->getPriority()), bundle->getAutoPriority(),
                                static_cast<int>(file->getPriority()), file->getAutoPriority()};
    };
    std::vector<std::vector<int>> before;
    for (const auto& [name, file] : queued)
        before.push_back(shown(file));
    queue.shutdown();
    env.restartQueue();

    for (size_t i = 0; i < queued.size(); ++i) {
        const auto file = env.queue().findFile(dir + queued[i].first);
        ASSERT_TRUE(file && file->getBundle()) << queued[i].first;
        EXPECT_EQ(before[i], shown(file)) << queued[i].first << ": bundle priority, auto, file priority, auto";
    }
}

// The API takes a source's hub address as given: one longer than the reader takes back must not
// make the bundle's file unreadable either.
TEST(QueuePersistenceNicks, AHubAddressTooLongForTheFileLeavesTheBundleLoadable) {
    test::QueueTestEnvironment env;
    const std::string longHint = "adc://" + std::string(SimpleXMLReader::MAX_ATTRIBUTE_SIZE, 'h') + ":1511";
    const HintedUser user(ClientManager::getInstance()->getUser(CID(cid)), longHint);
    const std::string dir = env.config.path() + "dl/";

    BundleFileAddData file("a.bin", test::makeTTH(1), 1000, Priority::DEFAULT, 0);
    ASSERT_TRUE(env.queue().createFileBundleHooked({dir, user, nullptr}, file).bundle);
    env.queue().saveQueue(true);
    env.restartQueue();
    const auto loaded = env.queue().findFile(dir + "a.bin");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(1u, loaded->getSources().size());
    EXPECT_EQ(user.user, loaded->getSources()[0].getUser().user);
}

} // namespace
} // namespace vesk

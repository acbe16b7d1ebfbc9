#include <torvane/AdcCommand.h>
#include <torvane/Bundle.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/Download.h>
#include <torvane/DownloadManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Socket.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/UserConnection.h>
#include <torvane/ZUtils.h>

#include "support/Eventually.h"
#include "support/FileSizeLimit.h"
#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/ShareDiskEnvironment.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"
#include "support/TestUserConnection.h"
#include "support/ThreadStackShortage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using UC = UserConnection;

const std::string hubUrl = "adc://hub.example:1511";
constexpr Flags::MaskType FULL_FEATURES = UC::FLAG_SUPPORTS_ADCGET | UC::FLAG_SUPPORTS_TTHF | UC::FLAG_SUPPORTS_TTHL;

std::string contentOf(size_t size, char seed) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>(seed + i * 7 + i / 251);
    return content;
}

TigerTree treeOf(const std::string& content, int64_t blockSize = TigerTree::BASE_BLOCK_SIZE) {
    TigerTree tree(blockSize);
    tree.update(content.data(), content.size());
    tree.finalize();
    return tree;
}

std::string leafBytes(const TigerTree& tree) {
    std::string bytes;
    for (const auto& leaf : tree.getLeaves())
        bytes.append(reinterpret_cast<const char*>(leaf.data), TTHValue::BYTES);
    return bytes;
}

// The reasons the download manager gave for failed downloads, in order.
class FailureRecorder : public DownloadManagerListener {
public:
    void on(DownloadManagerListener::Failed, Download*, const std::string& reason) noexcept override {
        std::lock_guard<std::mutex> l(cs);
        reasons.push_back(reason);
    }
    void on(DownloadManagerListener::Complete, Download*, bool isTree) noexcept override {
        std::lock_guard<std::mutex> l(cs);
        completed.push_back(isTree ? "tree" : "data");
    }
    std::vector<std::string> failures() {
        std::lock_guard<std::mutex> l(cs);
        return reasons;
    }
    std::vector<std::string> completions() {
        std::lock_guard<std::mutex> l(cs);
        return completed;
    }
    void reset() {
        std::lock_guard<std::mutex> l(cs);
        reasons.clear();
        completed.clear();
    }

private:
    std::mutex cs;
    std::vector<std::string> reasons;
    std::vector<std::string> completed;
};

// The download manager on a real queue and hash database, with socketless connections fed the
// peer's answers and data as their socket would.
class DownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.settings().setBool(S::DLAutoDetect, false);
        queue().loadQueue(env.startupLoader());
        alice = hub.join("alice");
        manager().addListener(&recorder);
    }
    // As their sockets would at shut-down, the connections close and give back what they hold.
    void TearDown() override {
        manager().removeListener(&recorder);
        for (auto& connection : connections)
            manager().on(UserConnectionListener::Failed(), connection.get(), "closed");
        // As the daemon does, the queue goes before the download manager: its task thread may still
        // be pausing a bundle, which disconnects the bundle's downloads through the manager.
        QueueManager::deleteInstance();
    }

    QueueManager& queue() { return *QueueManager::getInstance(); }
    DownloadManager& manager() { return *DownloadManager::getInstance(); }
    HintedUser aliceOnHub() const { return HintedUser(alice->getUser(), hubUrl); }
    std::string target(const std::string& name) { return env.path("Downloads/" + name + "/f.bin"); }

    QueueItemPtr queueFile(const std::string& name, const std::string& content) {
        return queueFile(name, treeOf(content).getRoot(), static_cast<int64_t>(content.size()));
    }
    // A file as a peer's list may announce it, whatever its size.
    QueueItemPtr queueFile(const std::string& name, const TTHValue& tth, int64_t size) {
        BundleAddData data(name, Priority::DEFAULT, 0);
        BundleFileAddDataList files = {{"f.bin", tth, size, Priority::DEFAULT}};
        std::string error;
        EXPECT_TRUE(queue().createDirectoryBundleHooked({env.path("Downloads/"), aliceOnHub(), nullptr}, data, files,
                                                        error))
            << error;
        return queue().findFile(target(name));
    }

    // A connection whose handshake is done, handed to the manager: it asks for its first download.
    UC& connect(Flags::MaskType features = FULL_FEATURES) {
        connections.push_back(test::makeUserConnection(aliceOnHub(), std::to_string(connections.size() + 1), features));
        manager().addConnection(connections.back().get());
        return *connections.back();
    }
    static Download* downloadOf(const UC& connection) { return static_cast<Download*>(connection.getTransfer()); }

    void answer(UC& connection, const std::string& line) {
        manager().on(UserConnectionListener::AdcSnd(), &connection, AdcCommand(line, false));
    }
    void send(UC& connection, const std::string& bytes) {
        manager().on(UserConnectionListener::Data(), &connection, reinterpret_cast<const uint8_t*>(bytes.data()),
                     bytes.size());
    }
    // As a socket does when the download offers its check's buffer: each read lands in the area,
    // and what the area has no room for comes through the socket's own buffer.
    void sendThroughArea(UC& connection, const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            uint8_t* area = nullptr;
            size_t length = bytes.size() - at;
            manager().on(UserConnectionListener::DataArea(), &connection, area, length);
            if (!area)
                break;
            std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + length), area);
            manager().on(UserConnectionListener::Data(), &connection, area, length);
            at += length;
        }
        if (at < bytes.size())
            send(connection, bytes.substr(at));
    }
    // Answers the whole segment asked for from the file's start and sends it while the disk has
    // room for `room` bytes more.
    void sendSegmentOntoAFullDisk(UC& connection, const std::string& content, int64_t room) {
        const auto segment = downloadOf(connection)->getSegment();
        ASSERT_EQ(0, segment.getStart());
        answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(segment.getSize()));
        ASSERT_EQ(UC::STATE_RUNNING, connection.getState());
        const test::FileSizeLimit fullDisk(room);
        for (size_t at = 0; at < static_cast<size_t>(segment.getSize()) && downloadOf(connection); at += 65536)
            send(connection, content.substr(at, 65536));
    }
    std::string request(const UC& connection) {
        const auto* download = downloadOf(connection);
        return download ? download->getCommand(false, std::string()).toString(0, false) : std::string();
    }
    static std::string tthOf(const std::string& content) { return "TTH/" + treeOf(content).getRoot().toBase32(); }

    // Fetches the file's tree through the manager; the connection then asks for the file.
    // Connects for the queued content, answers the tree request that may come first and starts the
    // recorded failures afresh for the file's data.
    UC& connectPastTheTree(const std::string& content) {
        recorder.reset();
        auto& connection = connect();
        if (downloadOf(connection) && downloadOf(connection)->getType() == Transfer::TYPE_TREE)
            receiveTree(connection, content);
        recorder.reset();
        return connection;
    }

    void receiveTree(UC& connection, const std::string& content) {
        const auto leaves = leafBytes(treeOf(content));
        ASSERT_EQ(Transfer::TYPE_TREE, downloadOf(connection)->getType());
        answer(connection, "CSND tthl " + tthOf(content) + " 0 " + std::to_string(leaves.size()));
        send(connection, leaves);
        ASSERT_EQ(std::vector<std::string>{"tree"}, recorder.completions());
    }

    test::ShareDiskEnvironment env;
    test::ScopedInstances<DownloadManager, UploadManager, DirectoryListingManager> transfers;
    test::HubUserFactory hub{hubUrl};
    FailureRecorder recorder;
    OnlineUserPtr alice;
    std::vector<std::unique_ptr<UC>> connections;
};

// 64 full blocks and a last one of 1,023 bytes: large enough to fetch its tree first.
constexpr size_t TREE_FILE_SIZE = 65 * 1024 - 1;

TEST_F(DownloadManagerTest, AFileWithoutStoredTreeIsFetchedTreeFirstThenVerifiedAndMoved) {
    const auto content = contentOf(TREE_FILE_SIZE, 'a');
    queueFile("Rel", content);
    auto& connection = connect();
    EXPECT_EQ(UC::STATE_SND, connection.getState());
    EXPECT_EQ("CGET tthl " + tthOf(content) + " 0 -1\n", request(connection));
    EXPECT_TRUE(downloadOf(connection)->isSet(Download::FLAG_CHUNKED));
    receiveTree(connection, content);

    EXPECT_EQ("CGET file " + tthOf(content) + " 0 " + std::to_string(content.size()) + "\n", request(connection));
    answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(content.size()));
    EXPECT_EQ(UC::STATE_RUNNING, connection.getState());
    // Split reads, as a socket hands them over.
    send(connection, content.substr(0, 1000));
    send(connection, content.substr(1000));

    EXPECT_TRUE(recorder.failures().empty()) << recorder.failures().front();
    EXPECT_EQ(content, File(target("Rel"), File::READ, 0).read());
    EXPECT_EQ(UC::STATE_IDLE, connection.getState()) << "a connection that just finished is parked";
    EXPECT_EQ(0u, manager().getDownloadCount());
}

// A wrong byte in the last, partial block (or in a one-leaf file) is seen only when the chain is
// flushed at the end of the data: the file is then neither moved nor registered.
TEST_F(DownloadManagerTest, AWrongByteInTheLastPartialBlockOrAOneLeafFileFailsAndNothingIsMoved) {
    struct Case {
        std::string name;
        size_t size;
        Flags::MaskType features;
    };
    for (const auto& c : {Case{"Tree", TREE_FILE_SIZE, FULL_FEATURES}, Case{"Leaf", 1000, FULL_FEATURES},
                          Case{"NoTTHL", TREE_FILE_SIZE, UC::FLAG_SUPPORTS_ADCGET | UC::FLAG_SUPPORTS_TTHF}}) {
        SCOPED_TRACE(c.name);
        const auto content = contentOf(c.size, c.name.front());
        auto file = queueFile(c.name, content);
        auto& connection = connect(c.features);
        ASSERT_NE(nullptr, downloadOf(connection));
        if (c.name == "Tree")
            receiveTree(connection, content);
        ASSERT_NE(nullptr, downloadOf(connection));
        ASSERT_EQ(Transfer::TYPE_FILE, downloadOf(connection)->getType());

        auto corrupt = content;
        corrupt[c.size - 2] ^= 0x01;
        answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(c.size));
        send(connection, corrupt);

        ASSERT_EQ(1u, recorder.failures().size());
        EXPECT_EQ("TTH inconsistency", recorder.failures().back());
        EXPECT_FALSE(Util::fileExists(target(c.name)));
        EXPECT_FALSE(file->isSource(alice->getUser()));
        EXPECT_EQ(Bundle::STATUS_DOWNLOAD_ERROR, file->getBundle()->getStatus());
        // The queue pauses the bundle on its own thread.
        EXPECT_TRUE(test::eventually([&] { return file->getBundle()->getPriority() == Priority::PAUSED_FORCE; }));
        HashedFile registered;
        EXPECT_FALSE(HashManager::getInstance()->checkIndexedFile(target(c.name), registered));
        EXPECT_EQ(0u, manager().getDownloadCount());
        recorder.reset();
    }
}

// The leaves are compared beside the writes, so a wrong block may be found only after later bytes
// reached the file: the queue must still keep just the blocks before it.
TEST_F(DownloadManagerTest, AWrongBlockFoundAfterLaterBytesKeepsOnlyTheBlocksBeforeIt) {
    const auto content = contentOf(2 * 1024 * 1024 + 1023, 'w');
    auto file = queueFile("Late", content);
    auto& connection = connect();
    receiveTree(connection, content);
    ASSERT_NE(nullptr, downloadOf(connection));
    const auto segment = downloadOf(connection)->getSegment();
    constexpr size_t badBlock = 300;
    ASSERT_EQ(0, segment.getStart());
    ASSERT_GE(segment.getSize(), 512 * 1024);

    auto corrupt = content.substr(0, static_cast<size_t>(segment.getSize()));
    corrupt[badBlock * 1024 + 5] ^= 0x01;
    answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(segment.getSize()));
    for (size_t at = 0; at < corrupt.size() && downloadOf(connection); at += 65536)
        send(connection, corrupt.substr(at, 65536));

    ASSERT_EQ(std::vector<std::string>{"TTH inconsistency"}, recorder.failures());
    EXPECT_FALSE(file->isSource(alice->getUser()));
    EXPECT_EQ(static_cast<int64_t>(badBlock * 1024), file->getDownloadedSegments());
    ASSERT_EQ(1u, file->getDone().size());
    EXPECT_EQ(Segment(0, static_cast<int64_t>(badBlock * 1024)), *file->getDone().begin());
    EXPECT_FALSE(Util::fileExists(target("Late")));
    // The queue pauses the bundle on its own thread.
    EXPECT_TRUE(test::eventually([&] { return file->getBundle()->getPriority() == Priority::PAUSED_FORCE; }));
}

// Another download may have completed the range already (a slow one whose segment this download
// overlaps): the peer's wrong block, or the unchecked bytes it sends before it closes the
// connection, must not overwrite the good bytes there.
TEST_F(DownloadManagerTest, BadOrUncheckedBytesLeaveTheBytesAlreadyAtTheirPlaceInTheFile) {
    constexpr size_t badBlock = 300;
    for (const std::string ending : {"Wrong", "Cut"}) {
        SCOPED_TRACE(ending);
        const auto content = contentOf(2 * 1024 * 1024 + 1023, ending.front());
        auto file = queueFile("Kept" + ending, content);
        auto& connection = connectPastTheTree(content);
        ASSERT_NE(nullptr, downloadOf(connection));
        const auto segment = downloadOf(connection)->getSegment();
        ASSERT_EQ(0, segment.getStart());
        ASSERT_GE(segment.getSize(), 512 * 1024);
        const std::string temporary = downloadOf(connection)->getTempTarget();
        File::ensureDirectory(temporary);
        File(temporary, File::WRITE, File::CREATE | File::TRUNCATE).write(content.data(), content.size());

        auto corrupt = content.substr(0, static_cast<size_t>(segment.getSize()));
        corrupt[badBlock * 1024 + 5] ^= 0x01;
        if (ending == "Cut")
            corrupt.resize(badBlock * 1024 + 1000);
        answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(segment.getSize()));
        for (size_t at = 0; at < corrupt.size() && downloadOf(connection); at += 65536)
            send(connection, corrupt.substr(at, 65536));
        if (ending == "Cut")
            manager().on(UserConnectionListener::Failed(), &connection, "Connection closed");

        ASSERT_EQ(1u, recorder.failures().size());
        EXPECT_EQ(static_cast<int64_t>(badBlock * 1024), file->getDownloadedSegments());
        const auto onDisk = File(temporary, File::READ, 0).read();
        EXPECT_EQ(content.substr(badBlock * 1024, 1024), onDisk.substr(badBlock * 1024, 1024));
        EXPECT_TRUE(onDisk == content);
    }
}

// The checks run beside the writes, so a wrong block may still be under check when the peer closes
// the connection or sends more than it announced: it must drop the peer all the same.
TEST_F(DownloadManagerTest, AWrongBlockStillUnderCheckWhenTheDataFailsOtherwiseDropsThePeer) {
    for (const std::string ending : {"Closed", "Excess"}) {
        SCOPED_TRACE(ending);
        const auto content = contentOf(2 * 1024 * 1024 + 1023, ending.front());
        auto file = queueFile("Late" + ending, content);
        auto& connection = connectPastTheTree(content);
        ASSERT_NE(nullptr, downloadOf(connection));
        const auto segment = downloadOf(connection)->getSegment();
        constexpr size_t badBlock = 10;
        ASSERT_EQ(0, segment.getStart());
        ASSERT_GE(segment.getSize(), 512 * 1024);

        auto corrupt = content.substr(0, 256 * 1024);
        corrupt[badBlock * 1024 + 5] ^= 0x01;
        answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(segment.getSize()));
        send(connection, corrupt);
        if (ending == "Closed")
            manager().on(UserConnectionListener::Failed(), &connection, "Connection closed");
        else
            send(connection, std::string(static_cast<size_t>(segment.getSize()) - corrupt.size() + 1, 'x'));

        ASSERT_EQ(std::vector<std::string>{"TTH inconsistency"}, recorder.failures());
        EXPECT_FALSE(file->isSource(alice->getUser()));
        EXPECT_EQ(static_cast<int64_t>(badBlock * 1024), file->getDownloadedSegments());
        EXPECT_EQ(Bundle::STATUS_DOWNLOAD_ERROR, file->getBundle()->getStatus());
    }
}

// A full disk shows in the writes, after the file was opened: the bundle stops on the error as it
// does when the file cannot be opened, instead of fetching from every source again what cannot be
// stored, and the peer, which sent good data, stays a source.
TEST_F(DownloadManagerTest, AFailedWriteInTheDataStopsTheBundleAndKeepsThePeer) {
    const auto content = contentOf(2 * 1024 * 1024 + 1023, 'd');
    auto file = queueFile("Full", content);
    auto& connection = connectPastTheTree(content);
    ASSERT_NE(nullptr, downloadOf(connection));
    ASSERT_GE(downloadOf(connection)->getSegment().getSize(), 512 * 1024);
    ASSERT_NO_FATAL_FAILURE(sendSegmentOntoAFullDisk(connection, content, 128 * 1024));

    ASSERT_EQ(1u, recorder.failures().size());
    EXPECT_NE("TTH inconsistency", recorder.failures().front());
    EXPECT_TRUE(file->isSource(alice->getUser()));
    EXPECT_EQ(Bundle::STATUS_DOWNLOAD_ERROR, file->getBundle()->getStatus());
    EXPECT_EQ(recorder.failures().front(), file->getBundle()->getLastError());
    EXPECT_TRUE(test::eventually([&] { return file->getBundle()->getPriority() == Priority::PAUSED_FORCE; }));
}

// With a write buffer larger than what the check hands down at once, verified bytes wait in it;
// the write that finds the disk full takes them with it, so they must not be kept as downloaded.
TEST_F(DownloadManagerTest, BytesABufferLosesToAFullDiskAreNotKeptAsDownloaded) {
    env.settings().setInt(S::BufferSize, 1024);
    const auto content = contentOf(4 * 1024 * 1024, 'b');
    auto file = queueFile("Buffered", content);
    auto& connection = connectPastTheTree(content);
    ASSERT_NE(nullptr, downloadOf(connection));
    ASSERT_GE(downloadOf(connection)->getSegment().getSize(), 1024 * 1024);
    const std::string tempTarget = file->getTempTarget();
    ASSERT_NO_FATAL_FAILURE(sendSegmentOntoAFullDisk(connection, content, 512 * 1024));

    ASSERT_EQ(1u, recorder.failures().size());
    const auto onDisk = File(tempTarget, File::READ, 0).read();
    for (const auto& done : file->getDone()) {
        const auto start = static_cast<size_t>(done.getStart());
        const auto size = static_cast<size_t>(done.getSize());
        EXPECT_TRUE(onDisk.compare(start, size, content, start, size) == 0)
            << "the bytes kept from " << start << " to " << start + size << " are not on disk";
    }
    EXPECT_EQ(512 * 1024, file->getDownloadedSegments());
}

// The tree check hashes on a pool of threads made at the first download. A failure there that is
// not one of the core's own, as when no thread can start (or, in a daemon, no memory is left for a
// large write buffer), must fail the download instead of ending the daemon, and must not leave its
// removal waiting for a check that never runs. In a child, in which the pool was never made.
using DownloadManagerDeathTest = DownloadManagerTest;

TEST_F(DownloadManagerDeathTest, AFailureOutsideTheCoresOwnFailsTheDownloadInsteadOfTheDaemon) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto content = contentOf(2 * 1024 * 1024, 't');
    auto file = queueFile("Threads", content);
    auto& connection = connectPastTheTree(content);
    ASSERT_NE(nullptr, downloadOf(connection));
    const auto segment = downloadOf(connection)->getSegment();
    ASSERT_GE(segment.getSize(), 512 * 1024);
    answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(segment.getSize()));
    ASSERT_EQ(UC::STATE_RUNNING, connection.getState());
    auto attempt = [&] {
        // Short of the first hand-over to the checkers, so that only their threads are missing.
        send(connection, content.substr(0, 192 * 1024));
        {
            test::ThreadStackShortage shortage;
            send(connection, content.substr(192 * 1024, 64 * 1024));
        }
        if (downloadOf(connection) || recorder.failures().size() != 1)
            _exit(2);
        _exit(file->getDownloadedSegments() == 0 && file->isSource(alice->getUser()) ? 0 : 3);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

// A list may announce a known TTH with a smaller size than the file it names. The stored tree
// describes another size, so the announced file is checked against the root alone, which no bytes
// of that size can give: the download fails and keeps nothing, also when the announced size ends
// on one of the stored tree's blocks, whose leaves all match.
TEST_F(DownloadManagerTest, AFileAnnouncedShorterThanItsStoredTreeFailsInsteadOfFinishingUnchecked) {
    const auto content = contentOf(TREE_FILE_SIZE, 's');
    HashManager::getInstance()->storeTree(treeOf(content));
    for (const int64_t announced : {static_cast<int64_t>(TREE_FILE_SIZE) - 500, int64_t{64 * 1024}}) {
        SCOPED_TRACE(announced);
        recorder.reset();
        const auto name = "Short" + std::to_string(announced);
        auto file = queueFile(name, treeOf(content).getRoot(), announced);
        auto& connection = connect();
        ASSERT_NE(nullptr, downloadOf(connection));
        ASSERT_EQ(Transfer::TYPE_FILE, downloadOf(connection)->getType());
        answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(announced));
        send(connection, content.substr(0, static_cast<size_t>(announced)));

        EXPECT_EQ(std::vector<std::string>{"TTH inconsistency"}, recorder.failures());
        EXPECT_FALSE(Util::fileExists(target(name)));
        EXPECT_FALSE(file->segmentsDone());
        EXPECT_EQ(0, file->getDownloadedSegments());
        // As for any inconsistency, the queue's task thread pauses the bundle.
        EXPECT_TRUE(test::eventually([&] { return file->getBundle()->getPriority() == Priority::PAUSED_FORCE; }));
    }
}

TEST_F(DownloadManagerTest, AnswersThatDoNotFitTheRequestFailWithTheirReason) {
    const auto content = contentOf(TREE_FILE_SIZE, 'x');
    const auto tth = tthOf(content);
    const auto size = std::to_string(content.size());
    struct Case {
        std::string answer;
        std::string data;
        bool treeFirst;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"CSND tthl " + tth + " 0 25", "", false, "Invalid size"},
        {"CSND tthl " + tth + " 0 " + std::to_string(66 * 24), "", false, "Invalid size"},
        {"CSND file " + tth + " 1 " + size, "", true, "Invalid size"},
        {"CSND file " + tth + " 0 " + std::to_string(content.size() - 1), "", true, "Invalid size"},
        {"CSND file " + tth + " 0 " + size, content + "!", true, "More data was sent than was expected"},
    };
    queueFile("Rel", content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        recorder.reset();
        auto& connection = connect();
        ASSERT_NE(nullptr, downloadOf(connection));
        if (c.treeFirst && downloadOf(connection)->getType() == Transfer::TYPE_TREE)
            receiveTree(connection, content);
        recorder.reset();
        answer(connection, c.answer);
        if (!c.data.empty())
            send(connection, c.data);
        EXPECT_EQ(std::vector<std::string>{c.reason}, recorder.failures());
    }
}

// A list's size is learnt from the answer: one that lacks it, or gives no number, must not pass
// for an empty list.
TEST_F(DownloadManagerTest, AListAnswerWithoutAStartAndByteCountFailsTheList) {
    const auto list = queue().addList({aliceOnHub(), nullptr, "/"}, 0, nullptr);
    ASSERT_TRUE(list);
    for (const std::string answerLine : {"CSND file files.xml.bz2", "CSND file files.xml.bz2 0",
                                         "CSND file files.xml.bz2 zero 0", "CSND file files.xml.bz2 0 12ab",
                                         "CSND file files.xml.bz2 0 ZL1"}) {
        SCOPED_TRACE(answerLine);
        recorder.reset();
        auto& connection = connect();
        ASSERT_NE(nullptr, downloadOf(connection));
        ASSERT_EQ(Transfer::TYPE_FULL_LIST, downloadOf(connection)->getType());
        answer(connection, answerLine);
        EXPECT_EQ(std::vector<std::string>{"Invalid size"}, recorder.failures());
        EXPECT_TRUE(recorder.completions().empty());
        EXPECT_EQ(list, queue().findFile(list->getTarget())) << "the list stays queued";
    }
}

// A peer's list may announce any size; a tree for one that no real file reaches is refused, never computed.
TEST_F(DownloadManagerTest, ATreeOfAFileAnnouncedWithAnImpossibleSizeIsRefused) {
    const std::string leaf(TTHValue::BYTES, 'q');
    const TTHValue root(reinterpret_cast<const uint8_t*>(leaf.data()));
    for (const int64_t size : {(INT64_C(1) << 62) + 1, std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(size);
        const auto file = queueFile("Huge" + std::to_string(size), root, size);
        recorder.reset();
        auto& connection = connect();
        ASSERT_NE(nullptr, downloadOf(connection));
        ASSERT_EQ(Transfer::TYPE_TREE, downloadOf(connection)->getType());
        answer(connection, "CSND tthl TTH/" + root.toBase32() + " 0 24");
        if (downloadOf(connection) && connection.getState() == UC::STATE_RUNNING)
            send(connection, leaf);
        EXPECT_EQ(std::vector<std::string>{"Invalid size"}, recorder.failures());
        // Two such sizes would not add up in the queue's own totals.
        queue().removeFile(file, false);
    }
}

TEST_F(DownloadManagerTest, BytesReadIntoTheChecksAreaAreVerifiedAndRefusedAsCopiedOnes) {
    enum class Sent { Intact, WrongByte, Excess };
    const struct {
        const char* name;
        Sent sent;
        std::string failure;
    } cases[] = {
        {"Intact", Sent::Intact, ""},
        {"WrongByte", Sent::WrongByte, "TTH inconsistency"},
        {"Excess", Sent::Excess, "More data was sent than was expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = contentOf(TREE_FILE_SIZE, c.name[0]);
        auto data = content;
        if (c.sent == Sent::WrongByte)
            data[1500] ^= 0x01;
        else if (c.sent == Sent::Excess)
            data += "!";
        queueFile(c.name, content);
        auto& connection = connectPastTheTree(content);
        ASSERT_NE(nullptr, downloadOf(connection));
        answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(content.size()));
        sendThroughArea(connection, data);
        if (c.failure.empty()) {
            EXPECT_TRUE(recorder.failures().empty());
            EXPECT_EQ(content, File(target(c.name), File::READ, 0).read());
        } else {
            EXPECT_EQ(std::vector<std::string>{c.failure}, recorder.failures());
            EXPECT_FALSE(Util::fileExists(target(c.name)));
        }
    }
}

TEST_F(DownloadManagerTest, ATreeWhoseRootIsNotTheFilesTTHDropsThePeerAsASource) {
    // Wrong leaves, and an answer of no leaves at all.
    for (const size_t leaves : {size_t{65}, size_t{0}}) {
        SCOPED_TRACE(leaves);
        const auto content = contentOf(TREE_FILE_SIZE, static_cast<char>('a' + leaves));
        auto file = queueFile("Rel" + std::to_string(leaves), content);
        recorder.reset();
        auto& connection = connect();
        answer(connection, "CSND tthl " + tthOf(content) + " 0 " + std::to_string(leaves * 24));
        if (leaves > 0)
            send(connection, std::string(leaves * 24, 'z'));
        EXPECT_EQ(std::vector<std::string>{"Full tree does not match TTH root"}, recorder.failures());
        EXPECT_FALSE(file->isSource(alice->getUser()));
        EXPECT_EQ("Full tree does not match TTH root", file->findBadSource(alice->getUser())->getBadReasonText());
    }
}

// A peer may send its tree at any block size; only the leaves that block layout needs make a tree
// of the file, and one with more is refused before it is held or stored.
TEST_F(DownloadManagerTest, ATreeIsTakenOnlyWithTheLeafCountItsBlockSizeNeeds) {
    const struct {
        const char* name;
        size_t fileSize;
        int64_t peerBlockSize;
        size_t extraLeaves;
    } cases[] = {
        {"OneByteOverOneBlock", 65537, 65536, 0},
        {"FineLeaves", 102400, 1024, 0},
        {"TwoLeaves", 102400, 65536, 0},
        {"OneLeaf", 102400, 131072, 0},
        {"JustOverTwoBlocks", 131073, 65536, 0},
        {"ExactBlocks", 262144, 65536, 0},
        {"ExtraLeaf", 102400, 65536, 1},
        {"ExtraLeafOverTwoBlocks", 131073, 65536, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = contentOf(c.fileSize, c.name[0]);
        const auto tree = treeOf(content, c.peerBlockSize);
        const auto leaves = leafBytes(tree) + std::string(c.extraLeaves * TTHValue::BYTES, 'z');
        const auto file = queueFile(c.name, content);
        recorder.reset();
        auto& connection = connect();
        ASSERT_EQ(Transfer::TYPE_TREE, downloadOf(connection)->getType());
        answer(connection, "CSND tthl " + tthOf(content) + " 0 " + std::to_string(leaves.size()));
        send(connection, leaves);

        TigerTree stored;
        const bool isStored = HashManager::getInstance()->readTree(tree.getRoot(), stored);
        if (c.extraLeaves == 0) {
            EXPECT_EQ(std::vector<std::string>{"tree"}, recorder.completions());
            ASSERT_TRUE(isStored);
            EXPECT_EQ(tree.getLeaves().size(), stored.getLeaves().size());
        } else {
            EXPECT_EQ(std::vector<std::string>{"Full tree does not match TTH root"}, recorder.failures());
            EXPECT_FALSE(isStored);
            EXPECT_FALSE(file->isSource(alice->getUser()));
        }
        queue().removeFile(file, false);
    }
}

// A tree download whose answer fails on the peer's data moves behind the peer's other files, as a
// file's segment does: otherwise the same tree would be asked for first on every connection.
TEST_F(DownloadManagerTest, ATreeAnsweredWronglyLetsThePeersOtherFilesGoFirst) {
    const struct {
        const char* name;
        size_t announcedExtra;
        size_t sentExtra;
        std::string reason;
    } cases[] = {
        {"NotWholeLeaves", 1, 1, "Invalid size"},
        {"MoreThanAnnounced", 0, 1, "More data was sent than was expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = contentOf(TREE_FILE_SIZE, c.name[0]);
        const auto second = contentOf(TREE_FILE_SIZE, c.name[1]);
        BundleAddData data(c.name, Priority::DEFAULT, 0);
        BundleFileAddDataList files = {
            {"a.bin", treeOf(first).getRoot(), static_cast<int64_t>(first.size()), Priority::DEFAULT},
            {"b.bin", treeOf(second).getRoot(), static_cast<int64_t>(second.size()), Priority::DEFAULT}};
        std::string error;
        ASSERT_TRUE(queue().createDirectoryBundleHooked({env.path("Downloads/"), aliceOnHub(), nullptr}, data, files,
                                                        error))
            << error;

        const std::string directory = env.path("Downloads/") + c.name + "/";
        std::vector<std::string> requested;
        for (int attempt = 0; attempt < 2; ++attempt) {
            recorder.reset();
            auto& connection = connect();
            ASSERT_NE(nullptr, downloadOf(connection));
            ASSERT_EQ(Transfer::TYPE_TREE, downloadOf(connection)->getType());
            const auto* download = downloadOf(connection);
            requested.push_back(download->getPath());
            const auto leaves = leafBytes(treeOf(download->getPath() == directory + "a.bin" ? first : second));
            answer(connection, "CSND tthl TTH/" + download->getTTH().toBase32() + " 0 " +
                                   std::to_string(leaves.size() + c.announcedExtra));
            if (downloadOf(connection))
                send(connection, leaves + std::string(c.sentExtra, 'z'));
            EXPECT_EQ(std::vector<std::string>{c.reason}, recorder.failures());
        }
        EXPECT_EQ((std::vector<std::string>{directory + "a.bin", directory + "b.bin"}), requested);
        queue().removeBundle(queue().findFile(directory + "a.bin")->getBundle(), false);
    }
}

std::string deflated(const std::string& content) {
    std::string compressed(content.size() + 1024, '\0');
    ZFilter deflate;
    size_t in = content.size();
    size_t used = compressed.size();
    deflate(content.data(), in, compressed.data(), used);
    for (bool more = true; more;) {
        size_t none = 0;
        size_t produced = compressed.size() - used;
        more = deflate(nullptr, none, compressed.data() + used, produced);
        used += produced;
    }
    compressed.resize(used);
    return compressed;
}

// The answer announces the file's bytes; the chain counts them after inflating. The tree compares
// every byte of a file, so the stream's own checksum is not compared.
TEST_F(DownloadManagerTest, ACompressedAnswerIsInflatedAndGarbageAfterItsEndFails) {
    // Garbage last: its failed item stays queued and would be the next connection's download.
    for (const std::string name : {"Clean", "BadChecksum", "Garbage"}) {
        SCOPED_TRACE(name);
        const bool garbage = name == "Garbage";
        const auto content = contentOf(1000, name.front());
        std::string sent = deflated(content) + (garbage ? "xyz" : "");
        if (name == "BadChecksum")
            sent.back() = static_cast<char>(sent.back() ^ 1);
        queueFile(name, content);
        auto& connection = connect();
        auto* download = downloadOf(connection);
        ASSERT_NE(nullptr, download);
        answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(content.size()) + " ZL1");
        ASSERT_TRUE(download->isSet(Download::FLAG_ZDOWNLOAD));
        send(connection, sent.substr(0, 10));
        EXPECT_EQ(10, download->getActual());
        send(connection, sent.substr(10));
        if (garbage) {
            EXPECT_EQ(std::vector<std::string>{"Garbage data after end of stream"}, recorder.failures());
        } else {
            EXPECT_EQ(std::vector<std::string>{}, recorder.failures());
            EXPECT_EQ(content, File(target(name), File::READ, 0).read());
        }
    }
}

// An empty answer sent compressed still comes as a compressed stream, which the download reads to
// its end: ended at once, its bytes would be read as the connection's next command.
TEST_F(DownloadManagerTest, AnEmptyCompressedAnswerEndsWithItsStream) {
    const auto list = queue().addList({aliceOnHub(), nullptr, "/"}, 0, nullptr);
    ASSERT_TRUE(list);
    auto& connection = connect();
    ASSERT_NE(nullptr, downloadOf(connection));
    answer(connection, "CSND file files.xml.bz2 0 0 ZL1");
    EXPECT_EQ(std::vector<std::string>{}, recorder.failures());
    ASSERT_NE(nullptr, downloadOf(connection)) << "ended before its stream";
    EXPECT_EQ(UC::STATE_RUNNING, connection.getState());

    send(connection, deflated(std::string()));
    EXPECT_EQ(std::vector<std::string>{}, recorder.failures());
    EXPECT_EQ(std::vector<std::string>{"data"}, recorder.completions());
    EXPECT_FALSE(queue().findFile(list->getTarget()));
}

// A compressed stream that ends before the announced bytes leaves the rest of the segment unwritten:
// only the verified blocks before its end may count as done.
TEST_F(DownloadManagerTest, ACompressedAnswerEndingShortOfItsByteCountFailsAndKeepsOnlyVerifiedBlocks) {
    const struct {
        const char* name;
        size_t size;
        size_t sent;
    } cases[] = {
        {"Empty", 1000, 0},
        {"Half", TREE_FILE_SIZE, 32 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = contentOf(c.size, c.name[0]);
        auto file = queueFile(c.name, content);
        auto& connection = connectPastTheTree(content);
        ASSERT_NE(nullptr, downloadOf(connection));
        answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(content.size()) + " ZL1");
        send(connection, deflated(content.substr(0, c.sent)));

        EXPECT_EQ(std::vector<std::string>{"Invalid size"}, recorder.failures());
        EXPECT_FALSE(Util::fileExists(target(c.name)));
        EXPECT_EQ(static_cast<int64_t>(c.sent), file->getDownloadedSegments());
        EXPECT_EQ(0u, manager().getDownloadCount());
        queue().removeFile(file, false);
    }
}

// A compressed stream cut by the peer cannot be finished, but every whole block inflated before the
// cut has been checked once the download is given back, and is kept.
TEST_F(DownloadManagerTest, ACompressedAnswerCutByThePeerKeepsEveryWholeBlockInflated) {
    const auto content = contentOf(2 * 1024 * 1024 + 1023, 'c');
    auto file = queueFile("Cut", content);
    auto& connection = connectPastTheTree(content);
    ASSERT_NE(nullptr, downloadOf(connection));
    const auto segment = downloadOf(connection)->getSegment();
    ASSERT_EQ(0, segment.getStart());
    answer(connection, "CSND file " + tthOf(content) + " 0 " + std::to_string(segment.getSize()) + " ZL1");
    const auto compressed = deflated(content.substr(0, static_cast<size_t>(segment.getSize())));
    send(connection, compressed.substr(0, compressed.size() / 2));
    ASSERT_NE(nullptr, downloadOf(connection));
    const int64_t inflated = downloadOf(connection)->getPos();
    ASSERT_GT(inflated % (256 * 1024), 1024) << "some blocks are still gathered for the check";

    manager().on(UserConnectionListener::Failed(), &connection, "Connection closed");

    EXPECT_EQ(std::vector<std::string>{"Connection closed"}, recorder.failures());
    EXPECT_EQ(inflated - inflated % 1024, file->getDownloadedSegments());
    EXPECT_TRUE(file->isSource(alice->getUser()));
}

TEST_F(DownloadManagerTest, RefusalsOfThePeerFailTheDownloadOnlyWhileARequestIsOutstanding) {
    struct Case {
        std::string status;
        std::vector<std::string> failures;
        bool stillRequested;
        bool freshFile = false;
    };
    const std::vector<Case> cases = {
        {"CSTA 153 Slots\\sfull QP3", {"No slots available - Queued: 3"}, false},
        {"CSTA 153 Slots\\sfull", {"No slots available"}, false},
        {"CSTA 161 Who", {"Unknown user"}, false},
        {"CSTA 120 Whatever", {}, true},
        {"CSTA 000 Fine", {}, true},
        {"CSTA 253 Fatal", {}, true},
        {"CSTA 1 Short", {}, true},
        // These two drop the source of the file, or its hub.
        {"CSTA 151 Gone", {"File not available (Gone)"}, false},
        {"CSTA 160 Denied", {"You don't have access to this file"}, false, true},
    };
    queueFile("Rel", contentOf(1000, 'r'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        if (c.freshFile)
            queueFile("Other", contentOf(1000, 'o'));
        recorder.reset();
        auto& connection = connect(UC::FLAG_SUPPORTS_ADCGET | UC::FLAG_SUPPORTS_TTHF);
        ASSERT_NE(nullptr, downloadOf(connection));
        manager().on(UserConnectionListener::AdcSta(), &connection, AdcCommand(c.status, false));
        EXPECT_EQ(c.failures, recorder.failures());
        EXPECT_EQ(c.stillRequested, manager().getDownloadCount() == 1);
        // Give back what is still requested, as the connection's failure would.
        manager().on(UserConnectionListener::Failed(), &connection, "closed");
    }
}

TEST_F(DownloadManagerTest, APeerWithoutTTHFIsDroppedAsASourceOfEverything) {
    auto first = queueFile("A", contentOf(1000, 'a'));
    auto second = queueFile("B", contentOf(1000, 'b'));
    auto& connection = connect(UC::FLAG_SUPPORTS_ADCGET);
    EXPECT_EQ(nullptr, downloadOf(connection));
    EXPECT_TRUE(alice->getUser()->isSet(User::UNSUPPORTED_CLIENT));
    EXPECT_FALSE(first->isSource(alice->getUser()));
    EXPECT_FALSE(second->isSource(alice->getUser()));
}

// The totals move by what the sockets moved since the last tick; the first tick measures one second.
TEST_F(DownloadManagerTest, TheSecondTickMeasuresSpeedsAndAddsToTheLifetimeTotals) {
    const uint64_t start = TimerManager::getTick() + 10000;
    manager().on(TimerManagerListener::Second(), start);
    const int64_t downloadedBefore = env.settings().getInt64(S::TotalDownload);
    const int64_t uploadedBefore = env.settings().getInt64(S::TotalUpload);

    Socket::bytesReceived += 5000;
    Socket::bytesSent += 1000;
    manager().on(TimerManagerListener::Second(), start + 500);
    EXPECT_EQ(10000, manager().getLastDownSpeed());
    EXPECT_EQ(2000, manager().getLastUpSpeed());
    EXPECT_EQ(downloadedBefore + 5000, env.settings().getInt64(S::TotalDownload));
    EXPECT_EQ(uploadedBefore + 1000, env.settings().getInt64(S::TotalUpload));
}

// Only a partial list asked for as TTHs is read as one: the mark on the answer to any other list
// would have its XML read as TTHs, and the listing it was fetched for never opened.
TEST_F(DownloadManagerTest, AnAnswerMarkedAsATTHListCountsOnlyForAListAskedForAsOne) {
    struct Case {
        std::string nick;
        std::string path;
        Flags::MaskType flags;
        std::string answer;
        bool readAsTTHs;
    };
    const std::vector<Case> cases = {
        {"bob", "/", 0, "CSND file files.xml 0 10 TL1", false},
        {"carol", "/Share/Dir/", QueueItem::FLAG_PARTIAL_LIST, "CSND list /Share/Dir/ 0 10 TL1", false},
        {"dave", "/Share/Dir/", QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_MATCH_QUEUE,
         "CSND list /Share/Dir/ 0 10 TL1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer + " for " + c.nick);
        const HintedUser peer(hub.join(c.nick)->getUser(), hubUrl);
        ASSERT_TRUE(queue().addList({peer, nullptr, c.path}, c.flags, nullptr));
        connections.push_back(test::makeUserConnection(peer, c.nick, FULL_FEATURES));
        auto& connection = *connections.back();
        manager().addConnection(&connection);
        ASSERT_NE(nullptr, downloadOf(connection));
        answer(connection, c.answer);
        ASSERT_NE(nullptr, downloadOf(connection)) << "the list's data is awaited";
        EXPECT_EQ(c.readAsTTHs, downloadOf(connection)->isSet(Download::FLAG_TTHLIST_RECEIVED));
    }
}

// The request each kind of queued item makes, straight from the download.
TEST_F(DownloadManagerTest, TheRequestNamesTheTypeTheFileTheSegmentAndTheOptions) {
    const TTHValue tth = treeOf("x").getRoot();
    const std::string root = "TTH/" + tth.toBase32();
    struct Case {
        Flags::MaskType itemFlags;
        Flags::MaskType connectionFeatures;
        int64_t size;
        bool compress;
        std::string identifier;
        std::string request;
    };
    const std::vector<Case> cases = {
        {0, FULL_FEATURES, 100000, false, "", "CGET tthl " + root + " 0 -1\n"},
        {0, FULL_FEATURES, 65536, true, "AAAB", "CGET file " + root + " 0 65536 IDAAAB ZL1\n"},
        {0, UC::FLAG_SUPPORTS_ADCGET, 100000, false, "", "CGET file " + root + " 0 100000\n"},
        {QueueItem::FLAG_FILE_LIST, FULL_FEATURES, -1, false, "", "CGET file files.xml 0 -1\n"},
        {QueueItem::FLAG_FILE_LIST | QueueItem::FLAG_RECURSIVE_LIST | QueueItem::FLAG_MATCH_QUEUE, FULL_FEATURES, -1,
         false, "", "CGET file files.xml 0 -1\n"},
        {QueueItem::FLAG_FILE_LIST | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_RECURSIVE_LIST |
             QueueItem::FLAG_MATCH_QUEUE,
         FULL_FEATURES, -1, false, "", "CGET list /Share/Dir/ 0 -1 RE1 TL1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        QueueItem item(env.path("Downloads/item"), c.size, Priority::DEFAULT, c.itemFlags, 0, tth,
                       c.itemFlags & QueueItem::FLAG_FILE_LIST ? "/Share/Dir/" : "", 1);
        auto connection = test::makeUserConnection(aliceOnHub(), "R", c.connectionFeatures);
        Download download(*connection, item);
        EXPECT_EQ(c.request, download.getCommand(c.compress, c.identifier).toString(0, false));
        EXPECT_EQ(download.getType() == Transfer::TYPE_TREE, download.isSet(Download::FLAG_CHUNKED));
    }

    env.settings().setBool(S::CompressTransfers, false);
    QueueItem item(env.path("Downloads/item"), 100, Priority::DEFAULT, 0, 0, tth, "", 1);
    auto connection = test::makeUserConnection(aliceOnHub(), "R", FULL_FEATURES);
    Download download(*connection, item);
    EXPECT_EQ("CGET file " + root + " 0 100\n", download.getCommand(true, "").toString(0, false));
    EXPECT_EQ(tth, download.getTigerTree().getRoot()) << "a file without a tree is checked against its root";
    EXPECT_EQ(1u, download.getTigerTree().getLeaves().size());
}

// The second tick's judgements of running downloads, and the bundles and connections they leave,
// on the test clock.
class DownloadTimingTest : public DownloadManagerTest, public DownloadManagerListener {
protected:
    void SetUp() override {
        // Downloads start at a tick that is not 0.
        clock.advance(std::chrono::seconds(1));
        DownloadManagerTest::SetUp();
        manager().addListener(this);
    }
    void TearDown() override {
        manager().removeListener(this);
        DownloadManagerTest::TearDown();
    }
    void on(DownloadManagerListener::BundleWaiting, const std::shared_ptr<Bundle>& bundle) noexcept override {
        waitingBundles.push_back(bundle->getToken());
    }

    // A running download of a 1,000-byte file from alice, with bob a second online source; its answer
    // has come, no data yet.
    UC& startSlowDownload(const QueueItemPtr& file) {
        EXPECT_EQ(1, queue().attachSourceToFiles(HintedUser(bob->getUser(), hubUrl), {file}, 0));
        auto& connection = connect();
        answer(connection, "CSND file " + tthOf(contentOf(1000, 'a')) + " 0 1000");
        EXPECT_NE(0u, downloadOf(connection)->getStart());
        return connection;
    }
    void secondTick() { manager().on(TimerManagerListener::Second(), TimerManager::getTick()); }

    test::TestTimerClock clock;
    test::ScopedInstances<FavoriteManager> favorites;
    OnlineUserPtr bob = hub.join("bob");
    std::vector<uint32_t> waitingBundles;
};

// Slower than DisconnectSpeed for longer than DisconnectTime, with enough running sources, the
// source is dropped from the file; with fewer running sources than DisconnectMinSources it stays.
class DownloadSlowSourceTest : public DownloadTimingTest, public ::testing::WithParamInterface<int> {};

TEST_P(DownloadSlowSourceTest, ASourceSlowerThanTheLimitForTheDisconnectTimeIsDropped) {
    const int minSources = GetParam();
    env.settings().setInt(S::DisconnectFileSize, 0);
    env.settings().setInt(S::DisconnectFileSpeed, 0);
    env.settings().setInt(S::DisconnectMinSources, minSources);
    const auto file = queueFile("Slow", contentOf(1000, 'a'));
    startSlowDownload(file);
    clock.advance(std::chrono::seconds(40));
    secondTick();
    EXPECT_TRUE(file->isSource(alice->getUser())) << "within the disconnect time";
    clock.advance(std::chrono::seconds(2));
    secondTick();
    EXPECT_EQ(minSources == 1, !file->isSource(alice->getUser()));
    EXPECT_TRUE(file->isSource(bob->getUser()));
}

INSTANTIATE_TEST_SUITE_P(MinSources, DownloadSlowSourceTest, ::testing::Values(1, 2));

// The timer reads its tick before its listeners run, so a download may have begun after the tick
// that the download manager then judges it by.
TEST_F(DownloadTimingTest, ADownloadBegunAfterTheTicksReadingIsNotSlowYet) {
    env.settings().setInt(S::DisconnectFileSize, 0);
    env.settings().setInt(S::DisconnectFileSpeed, 0);
    env.settings().setInt(S::DisconnectMinSources, 1);
    const auto file = queueFile("Slow", contentOf(1000, 'a'));
    const auto tickRead = TimerManager::getTick();
    clock.advance(std::chrono::milliseconds(5));
    startSlowDownload(file);
    manager().on(TimerManagerListener::Second(), tickRead);
    EXPECT_TRUE(file->isSource(alice->getUser())) << "judged slow for the time before it began";
}

// Holds the connection manager's lock as a new connection item does while its listeners run,
// which ask the download manager for its running bundles, until released.
class ConnectionManagerHold : public ConnectionManagerListener {
public:
    void on(ConnectionManagerListener::Added, const ConnectionQueueItem*) noexcept override {
        std::unique_lock<std::mutex> l(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(l, std::chrono::seconds(10), [this] { return released; });
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, std::chrono::seconds(10), [this] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
};

// A slow source that stays a source loses its connection in the second tick, under the download
// manager's lock. The connection manager takes that lock under its own, so the tick must not wait
// for the connection manager: with a connection waiting for the download manager's lock meanwhile,
// the three would wait for each other for good.
TEST_F(DownloadTimingTest, ASlowSourceKeptAsSourceIsDisconnectedWithoutWaitingForTheConnectionManager) {
    env.settings().setInt(S::DisconnectFileSize, 0);
    env.settings().setInt(S::DisconnectFileSpeed, 0);
    env.settings().setInt(S::DisconnectMinSources, 1);
    env.settings().setInt(S::DisconnectSpeed, 100);
    env.settings().setInt(S::RemoveSpeed, 1);
    const auto file = queueFile("Slow", contentOf(1000, 'a'));
    auto& connection = startSlowDownload(file);
    clock.advance(std::chrono::seconds(42));
    test::setProgress(*downloadOf(connection), clock, 500, 10 * 1024);

    auto* connections = ConnectionManager::getInstance();
    ConnectionManagerHold hold;
    connections->addListener(&hold);
    const auto carol = hub.join("carol");
    std::thread adding([&] { connections->getDownloadConnection(HintedUser(carol->getUser(), hubUrl), false); });
    ASSERT_TRUE(hold.waitUntilHeld());
    auto ticked = std::async(std::launch::async, [this] { secondTick(); });
    const bool tickedWhileHeld = ticked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    hold.release();
    adding.join();
    ticked.wait();
    connections->removeListener(&hold);

    EXPECT_TRUE(tickedWhileHeld);
    EXPECT_TRUE(file->isSource(alice->getUser()));
    ASSERT_TRUE(downloadOf(connection));
    EXPECT_TRUE(downloadOf(connection)->isSet(Download::FLAG_SLOW_USER));
    // Told to close, the connection takes no more lines: this one would fail the download.
    connection.on(BufferedSocketListener::Line(), std::string("?"));
    EXPECT_TRUE(downloadOf(connection)) << "the slow connection was not told to close";
    EXPECT_TRUE(recorder.failures().empty());
}

// A download faster than FavDownloadSpeed for more than 7 s makes its user a favourite, described
// by the speed.
TEST_F(DownloadTimingTest, AFastUserBecomesAFavourite) {
    env.settings().setInt(S::FavDownloadSpeed, 10);
    const auto file = queueFile("Fast", contentOf(1000, 'a'));
    auto& connection = startSlowDownload(file);
    clock.advance(std::chrono::seconds(7));
    test::setProgress(*downloadOf(connection), clock, 500, 20 * 1024);
    ASSERT_GT(downloadOf(connection)->getAverageSpeed(), 10 * 1024);
    secondTick();
    const auto favorite = FavoriteManager::getInstance()->getFavoriteUser(alice->getUser());
    ASSERT_TRUE(favorite);
    EXPECT_EQ(0u, favorite->description.rfind("!fast user! (", 0)) << favorite->description;
    EXPECT_FALSE(FavoriteManager::getInstance()->getFavoriteUser(bob->getUser()));
}

// Data that came within milliseconds of the start gives a high speed that says nothing yet; the
// tick that judges it may have been read before the download began.
TEST_F(DownloadTimingTest, ADownloadBegunAfterTheTicksReadingDoesNotMakeAFastUser) {
    env.settings().setInt(S::FavDownloadSpeed, 10);
    const auto file = queueFile("Fast", contentOf(1000, 'a'));
    const auto tickRead = TimerManager::getTick();
    clock.advance(std::chrono::milliseconds(5));
    auto& connection = startSlowDownload(file);
    clock.advance(std::chrono::milliseconds(10));
    send(connection, contentOf(500, 'a'));
    ASSERT_GT(downloadOf(connection)->getAverageSpeed(), 10 * 1024);
    manager().on(TimerManagerListener::Second(), tickRead);
    EXPECT_FALSE(FavoriteManager::getInstance()->getFavoriteUser(alice->getUser()))
        << "made a favourite by a download that had run for no time";
}

// A bundle runs from its first answer and waits once its last running connection ends.
TEST_F(DownloadTimingTest, TheLastConnectionOfABundleLeavesItWaiting) {
    const auto file = queueFile("Wait", contentOf(1000, 'a'));
    auto& running = startSlowDownload(file);
    EXPECT_TRUE(waitingBundles.empty());
    manager().on(UserConnectionListener::Failed(), &running, "closed");
    EXPECT_EQ(std::vector<uint32_t>{file->getBundle()->getToken()}, waitingBundles);
}

} // namespace
} // namespace vesk

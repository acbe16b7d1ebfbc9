#include <torvane/BufferedSocket.h>
#include <torvane/ClientManager.h>
#include <torvane/CompressedUploadStream.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/File.h>
#include <torvane/FilteredStream.h>
#include <torvane/LimitedStream.h>
#include <torvane/MemoryStreams.h>
#include <torvane/SettingsManager.h>
#include <torvane/ZUtils.h>

#include <gtest/gtest.h>

#include "support/AperiodicContent.h"
#include "support/Eventually.h"
#include "support/HashTestEnvironment.h"
#include "support/LoopbackListener.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TempDirectory.h"
#include "support/TestTimerClock.h"
#include "support/ThreadStackShortage.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Records every event of one socket; the hooks act from inside the handlers, as owners do.
class Recorder : public BufferedSocketListener {
public:
    std::function<void(const std::string&)> onLine;
    std::function<void(size_t)> onData;

    void on(Connected) noexcept override { record("connected"); }
    void on(Line, const std::string& line) noexcept override {
        record("line:" + line);
        if (onLine)
            onLine(line);
    }
    void on(Data, const uint8_t* bytes, size_t length) noexcept override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            data.append(reinterpret_cast<const char*>(bytes), length);
        }
        record("data:" + std::to_string(length));
        if (onData)
            onData(length);
    }
    void on(BytesSent, size_t taken, size_t written) noexcept override {
        std::lock_guard<std::mutex> lock(mutex);
        bytesTaken += taken;
        bytesWritten += written;
    }
    void on(ModeChange) noexcept override { record("modeChange"); }
    void on(TransmitDone) noexcept override { record("transmitDone"); }
    void on(Failed, const std::string& error) noexcept override { record("failed:" + error); }

    // Waits a few seconds at most for the event.
    bool waitFor(const std::string& event) {
        std::unique_lock<std::mutex> lock(mutex);
        // Only the events added since the last look are compared, so a stream of many lines stays linear.
        size_t checked = 0;
        return changed.wait_for(lock, 10s, [&] {
            const auto from = events.begin() + static_cast<std::ptrdiff_t>(checked);
            checked = events.size();
            return std::find(from, events.end(), event) != events.end();
        });
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        for (const std::string& event : events) {
            if (event.rfind("line:", 0) == 0)
                result.push_back(event.substr(5));
        }
        return result;
    }

    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    // For a test that makes one connection after another with the same recorder.
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }

    std::string receivedData() const {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }

    size_t written() const {
        std::lock_guard<std::mutex> lock(mutex);
        return bytesWritten;
    }

    size_t taken() const {
        std::lock_guard<std::mutex> lock(mutex);
        return bytesTaken;
    }

private:
    void record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::string data;
    size_t bytesTaken = 0;
    size_t bytesWritten = 0;
};

std::string compressed(const std::string& plain) {
    uLongf length = compressBound(plain.size());
    std::string packed(length, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(plain.data()),
              plain.size(), Z_BEST_COMPRESSION);
    packed.resize(length);
    return packed;
}

class BufferedSocketTest : public ::testing::Test {
protected:
    test::ScopedInstances<SettingsManager, ConnectivityManager> instances;
    test::LoopbackListener server;
    Recorder recorder;
    Recorder* listener = &recorder;
    BufferedSocket* socket = nullptr;
    std::unique_ptr<Socket> peer;
    int liveBefore = BufferedSocket::liveCount;

    void TearDown() override {
        release();
        for (int i = 0; i < 1000 && BufferedSocket::liveCount != liveBefore; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(BufferedSocket::liveCount, liveBefore) << "a socket thread did not end";
    }

    void release() {
        if (!socket)
            return;
        socket->removeListener(listener);
        socket->shutdown();
        socket = nullptr;
    }

    // A connected socket with the server's end of the connection in peer.
    void connect(char separator, Recorder& events) {
        listener = &events;
        socket = new BufferedSocket(separator, true);
        socket->addListener(listener);
        socket->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort(), false, false, false);
        ASSERT_TRUE(events.waitFor("connected"));
        peer = server.accept();
        ASSERT_TRUE(peer);
    }
    void connect(char separator) { connect(separator, recorder); }

    void peerSends(const std::string& bytes) { test::sendAll(*peer, bytes); }
};

TEST_F(BufferedSocketTest, LinesAreCutAtTheSeparatorOfEachProtocol) {
    struct Case {
        char separator;
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {'|', "$Lock EXTENDED Pk=x|$HubName h|", {"$Lock EXTENDED Pk=x", "$HubName h"}},
        {'\n', "ISUP ADBASE\nISID AAAA\n", {"ISUP ADBASE", "ISID AAAA"}},
        {0, "$MyNick x|$Lock y|", {"$MyNick x", "$Lock y"}},
        {0, "CSUP ADBASE\nCINF ID\n", {"CSUP ADBASE", "CINF ID"}},
        {'|', "|||a|||b|", {"a", "b"}},
    };
    for (const Case& c : cases) {
        Recorder events;
        connect(c.separator, events);
        peerSends(c.input);
        ASSERT_TRUE(events.waitFor("line:" + c.lines.back())) << c.input;
        EXPECT_EQ(events.lines(), c.lines) << c.input;
        release();
    }
}

TEST_F(BufferedSocketTest, LineSplitOverReadsIsJoined) {
    connect('|');
    peerSends("$Hel");
    std::this_thread::sleep_for(20ms);
    peerSends("lo x|");
    ASSERT_TRUE(recorder.waitFor("line:$Hello x"));
}

TEST_F(BufferedSocketTest, LinesCutAcrossManyReadsArriveWhole) {
    // Separators first, last and alone in a read, after a partial line searched before.
    connect('|');
    const std::vector<std::string> pieces = {"$A|$Lo", "ng", std::string(3000, 'x'), "|", "$B|$C", "|", "$D", "|$E|"};
    for (const std::string& piece : pieces) {
        peerSends(piece);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(recorder.waitFor("line:$E"));
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"$A", "$Long" + std::string(3000, 'x'), "$B", "$C", "$D", "$E"}));
}

TEST_F(BufferedSocketTest, DataModeTakesItsByteCountThenLinesResume) {
    recorder.onLine = [this](const std::string& line) {
        if (line == "$Send 5")
            socket->setDataMode(5);
    };
    connect('|');
    peerSends("$Send 5|HELLO$After|");
    ASSERT_TRUE(recorder.waitFor("line:$After"));
    EXPECT_EQ(recorder.receivedData(), "HELLO");
    EXPECT_EQ(recorder.all(),
              (std::vector<std::string>{"connected", "line:$Send 5", "data:5", "modeChange", "line:$After"}));
}

TEST_F(BufferedSocketTest, UnlimitedDataHandsTheRollbackBackToLines) {
    recorder.onLine = [this](const std::string& line) {
        if (line == "$Raw")
            socket->setDataMode();
    };
    recorder.onData = [this](size_t) { socket->setLineMode(6); };
    connect('|');
    peerSends("$Raw|PAYLOAD$Tail|");
    ASSERT_TRUE(recorder.waitFor("line:$Tail"));
    EXPECT_EQ(recorder.receivedData(), "PAYLOAD$Tail|");
}

// Offers a buffer of its own for the data, as a download's tree check does, and notes whether
// each data event carried bytes read straight into it.
class AreaRecorder : public Recorder {
public:
    explicit AreaRecorder(size_t size) : area(size) {}

    void on(DataArea, uint8_t*& offered, size_t& length) noexcept override {
        largestWanted = std::max(largestWanted.load(), length);
        length = std::min(length, area.size());
        offered = area.data();
    }
    void on(Data, const uint8_t* bytes, size_t length) noexcept override {
        ++(bytes == area.data() ? areaEvents : copiedEvents);
        Recorder::on(Data(), bytes, length);
    }

    std::vector<uint8_t> area;
    std::atomic<size_t> largestWanted{0};
    std::atomic<int> areaEvents{0};
    std::atomic<int> copiedEvents{0};
};

TEST_F(BufferedSocketTest, DataReadIntoAListenersAreaArrivesThereAndTheLinesAfterItStayLines) {
    AreaRecorder areas(64 * 1024);
    const std::string payload = test::aperiodicContent(2 * 1024 * 1024 + 7);
    areas.onLine = [this, &payload](const std::string& line) {
        if (line == "$Send")
            socket->setDataMode(static_cast<int64_t>(payload.size()));
    };
    connect('|', areas);
    peerSends("$Send|" + payload + "$After|");
    ASSERT_TRUE(areas.waitFor("line:$After"));
    EXPECT_EQ(areas.receivedData(), payload);
    // The bytes came through the area, and it was never asked to take more than the data left.
    EXPECT_GT(areas.areaEvents, 0);
    EXPECT_LE(areas.copiedEvents, 1) << "only data read along with the line before it comes from the socket's buffer";
    EXPECT_LE(areas.largestWanted, payload.size());
    EXPECT_EQ(areas.lines(), (std::vector<std::string>{"$Send", "$After"}));
    // The socket thread may still be inside the last event: it must be done with areas first.
    release();
}

TEST_F(BufferedSocketTest, CompressedLinesAcrossReadsThenPlainLinesAfterTheStream) {
    recorder.onLine = [this](const std::string& line) {
        if (line == "$ZOn")
            socket->setReadMode(BufferedSocket::ZPipe);
    };
    connect('|');
    const std::string packed = compressed("$A 1|$B 2|");
    peerSends("$ZOn|" + packed.substr(0, packed.size() / 2));
    std::this_thread::sleep_for(20ms);
    peerSends(packed.substr(packed.size() / 2) + "$C 3|");
    ASSERT_TRUE(recorder.waitFor("line:$C 3"));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"$ZOn", "$A 1", "$B 2", "$C 3"}));
}

TEST_F(BufferedSocketTest, HandlerLeavingTheZlibModeMidStreamKeepsTheConnection) {
    recorder.onLine = [this](const std::string& line) {
        if (line == "$ZOn")
            socket->setReadMode(BufferedSocket::ZPipe);
        else if (line == "$ZOff")
            socket->setLineMode(0);
    };
    connect('|');
    // The bytes after the switch are no longer inflated: the end of the stream is read as text.
    std::string stream = "$A 1|$ZOff|";
    for (int i = 0; i < 500; ++i)
        stream += "$Filler " + std::to_string(i) + "|";
    peerSends("$ZOn|" + compressed(stream));
    ASSERT_TRUE(recorder.waitFor("line:$ZOff"));
    // The inflated lines behind the switch are still cut, now as plain lines.
    ASSERT_TRUE(recorder.waitFor("line:$Filler 0"));
    peerSends("|$Plain|");
    ASSERT_TRUE(recorder.waitFor("line:$Plain"));
    const auto events = recorder.all();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& event) { return event.rfind("failed:", 0) == 0; }),
              0);
}

TEST_F(BufferedSocketTest, LargeCompressedStreamArrivesWhole) {
    // Megabytes inflate from a few kilobytes: there is no cap on what a stream inflates to, and
    // output the inflater still holds once the input is taken is not left behind.
    recorder.onLine = [this](const std::string& line) {
        if (line == "$ZOn")
            socket->setReadMode(BufferedSocket::ZPipe);
    };
    connect('|');
    std::string plain;
    for (int i = 0; i < 40000; ++i)
        plain += "$MyINFO $ALL user" + std::to_string(i % 7) + " description$ $$$0$|";
    plain += "$Last|";
    peerSends("$ZOn|");
    ASSERT_TRUE(recorder.waitFor("line:$ZOn"));
    peerSends(compressed(plain));
    ASSERT_TRUE(recorder.waitFor("line:$Last"));
    EXPECT_EQ(recorder.lines().size(), 40002u);
}

TEST_F(BufferedSocketTest, AGracelessDisconnectStopsInflatingTheReadAtOnce) {
    // A few kilobytes inflate to a million lines: once the owner has let go, the rest of the read
    // is not inflated, so the disconnect is not held up behind it.
    std::atomic<size_t> linesAfterDisconnect{0};
    std::atomic<bool> disconnected{false};
    recorder.onLine = [&](const std::string& line) {
        if (line == "$ZOn") {
            socket->setReadMode(BufferedSocket::ZPipe);
        } else if (disconnected) {
            ++linesAfterDisconnect;
        } else {
            disconnected = true;
            socket->disconnect(true);
        }
    };
    connect('|');
    std::string plain;
    for (int i = 0; i < 1000000; ++i)
        plain += "$A|";
    peerSends("$ZOn|");
    ASSERT_TRUE(recorder.waitFor("line:$ZOn"));
    peerSends(compressed(plain));
    ASSERT_TRUE(recorder.waitFor("failed:Disconnected"));
    // At most what the inflating step under way had made.
    EXPECT_LT(linesAfterDisconnect, 1000u);
}

TEST_F(BufferedSocketTest, CompressedLineWithoutSeparatorIsHeldToTheCommandLimit) {
    // Inflated at once, the whole stream would pass: its long line ends before the read does.
    recorder.onLine = [this](const std::string& line) {
        if (line == "$ZOn")
            socket->setReadMode(BufferedSocket::ZPipe);
    };
    connect('|');
    peerSends("$ZOn|");
    ASSERT_TRUE(recorder.waitFor("line:$ZOn"));
    peerSends(compressed(std::string(600 * 1024, 'x') + "|$Next|"));
    ASSERT_TRUE(recorder.waitFor("failed:Maximum command length exceeded"));
    EXPECT_EQ(recorder.lines(), std::vector<std::string>{"$ZOn"});
}

TEST_F(BufferedSocketTest, PlainLineOverTheLimitFailsTheConnection) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxCommandLength, 1000);
    connect('|');
    peerSends(std::string(1001, 'x'));
    ASSERT_TRUE(recorder.waitFor("failed:Maximum command length exceeded"));
}

TEST_F(BufferedSocketTest, FinishedLineOverTheLimitFailsTheConnectionHoweverItArrives) {
    // The limit is on the line, not on what one read leaves unfinished.
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const std::string over(1001, 'x');
    const std::vector<Case> cases = {
        {"one read", {"$A|" + over + "|$B|"}, {"$A"}},
        {"many reads", {"$A|" + over.substr(0, 600), over.substr(600) + "|$B|"}, {"$A"}},
        {"one inflated step", {"$ZOn|", compressed("$A|" + over + "|$B|")}, {"$ZOn", "$A"}},
    };
    for (const Case& c : cases) {
        SettingsManager::getInstance()->setInt(SettingsManager::MaxCommandLength, 1000);
        Recorder events;
        events.onLine = [this](const std::string& line) {
            if (line == "$ZOn")
                socket->setReadMode(BufferedSocket::ZPipe);
        };
        connect('|', events);
        for (const std::string& piece : c.reads) {
            peerSends(piece);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(events.waitFor("failed:Maximum command length exceeded")) << c.name;
        EXPECT_EQ(events.lines(), c.lines) << c.name;
        release();
    }
}

TEST_F(BufferedSocketTest, LineOfExactlyTheLimitArrives) {
    SettingsManager::getInstance()->setInt(SettingsManager::MaxCommandLength, 1000);
    connect('|');
    const std::string atLimit(1000, 'x');
    peerSends(atLimit + "|$B|");
    ASSERT_TRUE(recorder.waitFor("line:$B"));
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{atLimit, "$B"}));
}

TEST_F(BufferedSocketTest, PeerClosingFailsWithConnectionClosed) {
    connect('|');
    peer->disconnect();
    ASSERT_TRUE(recorder.waitFor("failed:Connection closed"));
}

TEST_F(BufferedSocketTest, GracefulDisconnectSendsWhatWasQueuedFirst) {
    connect('|');
    socket->queueWrite("$Quit|");
    socket->disconnect();
    EXPECT_EQ(test::receiveUntilClosed(*peer), "$Quit|");
    EXPECT_TRUE(recorder.waitFor("failed:Disconnected"));
}

TEST_F(BufferedSocketTest, GracelessDisconnectStopsSendingAtOnce) {
    connect('|');
    const std::string lots(32 * 1024 * 1024, 'x');
    socket->queueWrite(lots);
    socket->disconnect(true);
    ASSERT_TRUE(recorder.waitFor("failed:Disconnected"));
    EXPECT_LT(test::receiveUntilClosed(*peer).size(), lots.size());
}

TEST_F(BufferedSocketTest, FileIsSentWholeWithProgress) {
    connect('|');
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31);
    MemoryInputStream stream(content);
    socket->queueFile(&stream);
    EXPECT_EQ(test::receive(*peer, content.size()), content);
    ASSERT_TRUE(recorder.waitFor("transmitDone"));
    EXPECT_EQ(recorder.written(), content.size());
}

std::string patterned(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>(i * 31 + i / 4099);
    return content;
}

// A plain socket sends a file's chunk straight from the file: exactly the chunk, from the file's
// offset, which then stands after it, as the next chunk of a kept upload expects.
TEST_F(BufferedSocketTest, AFileChunkIsSentFromTheFileOffsetAndLeavesTheOffsetAfterIt) {
    test::TempDirectory directory;
    const std::string content = patterned(3 * 1024 * 1024 + 17);
    directory.write("source.bin", content);
    File file(directory.file("source.bin"), File::READ, 0);

    struct Chunk {
        int64_t start; // -1: where the last chunk ended
        int64_t bytes;
        size_t expected;
    };
    // The last chunk asks for more than the file holds and ends with the file.
    const std::vector<Chunk> chunks = {{1000, 2 * 1024 * 1024 + 5, 2 * 1024 * 1024 + 5},
                                       {-1, 10, 10},
                                       {static_cast<int64_t>(content.size()) - 50, 4096, 50}};
    size_t position = 0;
    for (const Chunk& chunk : chunks) {
        if (chunk.start >= 0) {
            file.setPos(chunk.start);
            position = static_cast<size_t>(chunk.start);
        }
        Recorder events;
        connect('|', events);
        LimitedInputStream<false> limited(&file, chunk.bytes);
        socket->queueFile(&limited);
        EXPECT_EQ(test::receive(*peer, chunk.expected), content.substr(position, chunk.expected));
        ASSERT_TRUE(events.waitFor("transmitDone"));
        EXPECT_EQ(events.written(), chunk.expected);
        EXPECT_EQ(events.taken(), chunk.expected);
        release();
        position += chunk.expected;
    }
}

// A chain that changes the bytes must not hand its file's descriptor on.
TEST_F(BufferedSocketTest, ACompressedFileGoesThroughTheDeflater) {
    test::TempDirectory directory;
    const std::string content = patterned(512 * 1024);
    directory.write("source.bin", content);
    FilteredInputStream<ZFilter, true> deflated(new File(directory.file("source.bin"), File::READ, 0));
    connect('|');
    socket->queueFile(&deflated);
    ASSERT_TRUE(recorder.waitFor("transmitDone"));
    release();
    const std::string packed = test::receiveUntilClosed(*peer);
    std::string plain(content.size(), '\0');
    uLongf length = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    EXPECT_EQ(plain, content);
    EXPECT_EQ(recorder.taken(), content.size());
}

// An upload's compressed chain: what does not shrink leaves as stored blocks whose payload a plain
// socket sends from the file, between headers it reads from the chain; the peer reads one stream.
TEST_F(BufferedSocketTest, AnIncompressibleCompressedUploadIsOneStreamOfItsChunk) {
    test::TempDirectory directory;
    const std::string content = test::aperiodicContent(3 * 1024 * 1024 + 17);
    directory.write("source.bin", content);
    constexpr int64_t start = 1000;
    constexpr int64_t bytes = 2 * 1024 * 1024 + 5;
    auto* file = new File(directory.file("source.bin"), File::READ, 0);
    file->setPos(start);
    CompressedUploadStream compressed(new LimitedInputStream<true>(file, bytes), bytes);
    connect('|');
    socket->queueFile(&compressed);
    ASSERT_TRUE(recorder.waitFor("transmitDone"));
    release();
    const std::string packed = test::receiveUntilClosed(*peer);
    std::string plain(bytes + 1, '\0');
    uLongf length = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                         reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
              Z_OK);
    plain.resize(length);
    EXPECT_EQ(plain, content.substr(start, bytes));
    EXPECT_EQ(recorder.taken(), static_cast<size_t>(bytes));
    EXPECT_EQ(recorder.written(), packed.size());
}

// Without the wake-up each write would wait for the rest of the idle thread's 250 ms poll step.
TEST_F(BufferedSocketTest, WriteQueuedWhileIdleIsSentWithoutWaitingForThePollStep) {
    constexpr int rounds = 16;
    connect('|');
    // A slow machine may stretch a few rounds past the poll step, never most.
    int stalledRounds = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        socket->queueWrite("$Ping|");
        ASSERT_EQ(test::receive(*peer, 6), "$Ping|");
        stalledRounds += std::chrono::steady_clock::now() - start >= 200ms ? 1 : 0;
    }
    EXPECT_LE(stalledRounds, rounds / 2);
}

// An upload answers a request with a line and then its file, both queued from the line's handler:
// without a look at the queue the send of the line took the file's wake-up, and each file then
// waited out the 250 ms poll step: two seconds for eight.
TEST_F(BufferedSocketTest, AnAnswerAndItsFileQueuedFromAHandlerGoOutWithoutWaitingForThePollStep) {
    constexpr int rounds = 8;
    const std::string content(4096, 'f');
    std::vector<std::unique_ptr<MemoryInputStream>> files;
    for (int i = 0; i < rounds; ++i)
        files.push_back(std::make_unique<MemoryInputStream>(content));
    std::atomic<int> served{0};
    recorder.onLine = [&](const std::string&) {
        socket->queueWrite("$Answer|");
        socket->queueFile(files[static_cast<size_t>(served++)].get());
    };
    connect('|');
    // A stalled round takes the whole poll step; a slow machine may stretch a few rounds, never most.
    int stalledRounds = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        peerSends("$Get|");
        ASSERT_EQ(test::receive(*peer, 8 + content.size()), "$Answer|" + content);
        stalledRounds += std::chrono::steady_clock::now() - start >= 240ms ? 1 : 0;
    }
    EXPECT_LE(stalledRounds, rounds / 2);
    // The socket thread reads each file to its end after its last byte went out.
    EXPECT_TRUE(test::eventually([&] {
        const auto events = recorder.all();
        return std::count(events.begin(), events.end(), "transmitDone") == rounds;
    }));
}

TEST_F(BufferedSocketTest, CallsRunOnTheSocketThreadAndShutdownRunsTheFinalAction) {
    connect('|');
    std::thread::id callThread;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    socket->queueCall([&] { callThread = std::this_thread::get_id(); });
    socket->removeListener(&recorder);
    socket->shutdown([&] {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    });
    socket = nullptr;

    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return finished; }));
    EXPECT_NE(callThread, std::this_thread::get_id());
}

TEST_F(BufferedSocketTest, RefusedConnectionFailsAtOnce) {
    socket = new BufferedSocket('\n', true);
    socket->addListener(&recorder);
    socket->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), test::freeLoopbackPort(), false, false, false);
    EXPECT_TRUE(recorder.waitFor("failed:" + SocketException::errorText(ECONNREFUSED)));
}

TEST_F(BufferedSocketTest, ConnectGivesUpAfterThirtySecondsOfTheClock) {
    // A listener whose queue is full leaves further attempts pending without an answer.
    const int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t length = sizeof(address);
    getsockname(full, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    std::vector<std::unique_ptr<Socket>> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(std::make_unique<Socket>());
        fillers.back()->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), port, "");
        fillers.back()->waitForConnect(200);
    }

    test::TestTimerClock clock;
    socket = new BufferedSocket('\n', true);
    socket->addListener(&recorder);
    socket->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), port, false, false, false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.all(), std::vector<std::string>{}) << "still connecting";
    clock.advance(30001ms);
    EXPECT_TRUE(recorder.waitFor("failed:Connection timeout"));
    release();
    ::close(full);
}

TEST_F(BufferedSocketTest, AShutdownEndsTheRetriesOfANatConnection) {
    test::TestTimerClock clock;
    socket = new BufferedSocket('\n', true);
    socket->addListener(&recorder);
    socket->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), test::freeLoopbackPort(), "",
                    BufferedSocket::NatClient, false, false, false);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.all(), std::vector<std::string>{}) << "a refused attempt is tried again";
    // The clock stands still, so only the shutdown can end the attempts (checked on tear-down).
}

TEST_F(BufferedSocketTest, AcceptedConnectionCarriesLines) {
    Socket client;
    client.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort(), "");
    ASSERT_TRUE(server.getSocket().wait(5000, true, false).first);

    std::string seen;
    socket = new BufferedSocket('\n', true);
    socket->addListener(&recorder);
    socket->accept(server.getSocket(), false, false, [&](const std::string& remote) {
        seen = remote;
        return true;
    });
    EXPECT_EQ(seen, "127.0.0.1");
    ASSERT_TRUE(client.waitForConnect(5000));
    test::sendAll(client, "HSUP ADBASE\n");
    EXPECT_TRUE(recorder.waitFor("line:HSUP ADBASE"));
}

TEST_F(BufferedSocketTest, RefusedPeerStartsNothing) {
    Socket client;
    client.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort(), "");
    ASSERT_TRUE(server.getSocket().wait(5000, true, false).first);

    socket = new BufferedSocket('\n', true);
    try {
        socket->accept(server.getSocket(), false, false, [](const std::string&) { return false; });
        FAIL() << "a refused peer must raise";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.getError(), "Connect limit exceeded");
    }
    EXPECT_EQ(test::receiveUntilClosed(client), "") << "the refused connection is closed";
}

// Threads run out under a flood of connections, one thread each. A socket whose thread could not
// start must still end at its shutdown and close its connection, also when no thread can be
// started for that either. Each case runs in a child of its own, in which no thread ran before.
class BufferedSocketDeathTest : public BufferedSocketTest {};

TEST_F(BufferedSocketDeathTest, AConnectionWhoseThreadCouldNotStartEndsAtItsShutdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [this] {
        auto* connecting = new BufferedSocket('\n', true);
        const auto refusal = test::threadRefusalOf([&] {
            connecting->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort(), false, false, false);
        });
        if (refusal != "Unable to create thread")
            _exit(1);
        connecting->shutdown();
        _exit(test::eventually([this] { return BufferedSocket::liveCount == liveBefore; }) ? 0 : 2);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

TEST_F(BufferedSocketDeathTest, AnAcceptedConnectionEndsAtItsShutdownWhenNoThreadCanStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [this] {
        Socket client;
        client.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), server.getPort(), "");
        if (!server.getSocket().wait(5000, true, false).first)
            _exit(1);
        auto* accepted = new BufferedSocket('\n', true);
        bool refused = false;
        bool finalActionRan = false;
        {
            test::ThreadStackShortage shortage;
            try {
                accepted->accept(server.getSocket(), false, false, [](const std::string&) { return true; });
            } catch (const ThreadException&) {
                refused = true;
            }
            accepted->shutdown([&finalActionRan] { finalActionRan = true; });
        }
        if (!refused || !finalActionRan || BufferedSocket::liveCount != liveBefore)
            _exit(2);
        char byte = 0;
        const bool closed = client.wait(5000, true, false).first && client.read(&byte, 1) == 0;
        _exit(closed ? 0 : 3);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

// Both ends are buffered sockets over TLS with the own certificate, one connecting and one accepted.
class SecureBufferedSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        CryptoManager::getInstance()->setupCertificates();
        ASSERT_TRUE(CryptoManager::getInstance()->isTlsAvailable());
    }

    void TearDown() override {
        release();
        for (int i = 0; i < 1000 && BufferedSocket::liveCount != liveBefore; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(BufferedSocket::liveCount, liveBefore);
    }

    void release() {
        for (auto& [socket, events] : {std::pair(&client, &clientEvents), std::pair(&server, &serverEvents)}) {
            if (*socket) {
                (*socket)->removeListener(events);
                (*socket)->shutdown();
                *socket = nullptr;
            }
            events->forget();
        }
    }

    static std::string ownKeyprint() {
        return CryptoManager::formatKeyprint(CryptoManager::getInstance()->getOwnKeyprint());
    }

    void connectPinned(const std::string& keyprint) {
        client = new BufferedSocket('\n', true);
        client->addListener(&clientEvents);
        client->connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), listener.getPort(), true, false, false,
                        keyprint);
        ASSERT_TRUE(listener.getSocket().wait(5000, true, false).first);
        server = new BufferedSocket('\n', true);
        server->addListener(&serverEvents);
        server->accept(listener.getSocket(), true, true, [](const std::string&) { return true; });
    }

    test::TempConfigDirectory config;
    test::HashTestEnvironment environment;
    test::ScopedInstances<ConnectivityManager, ClientManager, CryptoManager> managers;
    test::LoopbackListener listener;
    Recorder clientEvents;
    Recorder serverEvents;
    BufferedSocket* client = nullptr;
    BufferedSocket* server = nullptr;
    int liveBefore = BufferedSocket::liveCount;
};

TEST_F(SecureBufferedSocketTest, PinnedConnectionCarriesLines) {
    connectPinned(ownKeyprint());
    ASSERT_TRUE(clientEvents.waitFor("connected"));
    EXPECT_TRUE(client->isTls());
    EXPECT_TRUE(client->isCertTrusted());
    EXPECT_EQ(client->getPeerKeyprint(), CryptoManager::getInstance()->getOwnKeyprint());
    client->queueWrite("CSUP ADBASE\n");
    EXPECT_TRUE(serverEvents.waitFor("line:CSUP ADBASE"));
}

// Over TLS a file's chunk goes through the encrypting road in batches of records: the peer reads
// exactly the chunk from the file's offset, a line queued behind it still comes as a line, and the
// events and the process-wide counters count the plaintext once.
TEST_F(SecureBufferedSocketTest, AFileChunkFromAnOffsetArrivesWholeWithItsCounts) {
    test::TempDirectory directory;
    const std::string content = test::aperiodicContent(5 * 1024 * 1024 + 333);
    directory.write("source.bin", content);
    File file(directory.file("source.bin"), File::READ, 0);
    const int64_t start = 70003;
    const size_t bytes = 4 * 1024 * 1024 + 1001;
    file.setPos(start);
    LimitedInputStream<false> chunk(&file, static_cast<int64_t>(bytes));

    connectPinned(ownKeyprint());
    std::atomic<bool> receiving{false};
    server->queueCall([this, bytes, &receiving] {
        server->setDataMode(static_cast<int64_t>(bytes));
        receiving = true;
    });
    ASSERT_TRUE(clientEvents.waitFor("connected"));
    ASSERT_TRUE(test::eventually([&] { return receiving.load(); }));
    const uint64_t upBefore = Socket::getTotalUp();
    const uint64_t downBefore = Socket::getTotalDown();

    client->queueFile(&chunk);
    client->queueWrite("after\n");
    ASSERT_TRUE(serverEvents.waitFor("line:after"));
    ASSERT_TRUE(clientEvents.waitFor("transmitDone"));
    const std::string received = serverEvents.receivedData();
    ASSERT_EQ(received.size(), bytes);
    EXPECT_TRUE(received == content.substr(static_cast<size_t>(start), bytes));
    // The file stands right after the chunk, as a kept upload's next chunk expects.
    EXPECT_EQ(file.read(8), content.substr(static_cast<size_t>(start) + bytes, 8));
    EXPECT_EQ(clientEvents.taken(), bytes);
    EXPECT_EQ(clientEvents.written(), bytes);
    EXPECT_EQ(Socket::getTotalUp() - upBefore, bytes + 6);
    EXPECT_EQ(Socket::getTotalDown() - downBefore, bytes + 6);
}

TEST_F(SecureBufferedSocketTest, AHandshakeTrickledAByteAtATimeIsCutOffAfterThirtySecondsOfTheClock) {
    test::TestTimerClock clock;
    Socket peer;
    peer.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), listener.getPort(), "");
    ASSERT_TRUE(listener.getSocket().wait(5000, true, false).first);
    server = new BufferedSocket('\n', true);
    server->addListener(&serverEvents);
    server->accept(listener.getSocket(), true, true, [](const std::string&) { return true; });
    ASSERT_TRUE(peer.waitForConnect(5000));

    // A record that announces a long client hello, whose body then comes a byte at a time, each
    // well within the wait for the next one.
    test::sendAll(peer, std::string("\x16\x03\x01\x40\x00\x01\x00\x3f\xfc", 9));
    const auto timedOut = [this] {
        const auto events = serverEvents.all();
        return std::find(events.begin(), events.end(), "failed:Connection timeout") != events.end();
    };
    for (int i = 0; i < 5; ++i) {
        test::sendAll(peer, "A");
        std::this_thread::sleep_for(20ms);
    }
    clock.advance(30001ms);
    for (int i = 0; i < 100 && !timedOut(); ++i) {
        test::sendAll(peer, "A");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(timedOut()) << "the handshake went on while the peer kept trickling: "
                            << ::testing::PrintToString(serverEvents.all());
}

TEST_F(SecureBufferedSocketTest, KeyprintMismatchFailsTheConnection) {
    connectPinned("SHA256/" + std::string(52, 'A'));
    ASSERT_TRUE(clientEvents.waitFor("failed:TLS error: Keyprint mismatch"));
}

// The hub and connection lists read what the handshake settled from their own threads, while the
// socket thread closes the connection of a peer that dropped.
TEST_F(SecureBufferedSocketTest, PeerDetailsReadWhileThePeerDropsAreWholeThenEmpty) {
    const auto ownDigest = CryptoManager::getInstance()->getOwnKeyprint();
    for (int round = 0; round < 5; ++round) {
        connectPinned(ownKeyprint());
        ASSERT_TRUE(clientEvents.waitFor("connected"));

        std::atomic<bool> reading{false};
        bool firstTrusted = false;
        std::string firstInfo;
        Socket::ByteVector firstKeyprint;
        bool emptied = false;
        std::thread reader([&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!emptied && std::chrono::steady_clock::now() < deadline) {
                const bool trusted = client->isCertTrusted();
                const auto keyprint = client->getPeerKeyprint();
                const std::string info = client->getTlsInfo();
                if (!reading) {
                    firstTrusted = trusted;
                    firstKeyprint = keyprint;
                    firstInfo = info;
                    reading = true;
                }
                emptied = !trusted && keyprint.empty() && info.empty();
            }
        });
        // The peer drops only while the reader is at it.
        const bool started = test::eventually([&] { return reading.load(); });
        server->disconnect(true);
        reader.join();

        ASSERT_TRUE(started);
        EXPECT_TRUE(firstTrusted);
        EXPECT_EQ(firstKeyprint, ownDigest);
        EXPECT_EQ(firstInfo, "TLSv1.3 / TLS_AES_128_GCM_SHA256");
        EXPECT_TRUE(emptied) << "the closed connection still reports its peer";
        release();
    }
}

} // namespace
} // namespace vesk

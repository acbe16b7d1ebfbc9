#include <torvane/BufferedOutputStream.h>
#include <torvane/Exception.h>
#include <torvane/MemoryStreams.h>
#include <torvane/MerkleCheckOutputStream.h>
#include <torvane/MerkleTreeOutputStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace vesk {
namespace {

std::string content(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 11);
    return data;
}

TigerTree treeOf(const std::string& data, int64_t blockSize) {
    TigerTree tree(blockSize);
    tree.update(data.data(), data.size());
    tree.finalize();
    return tree;
}

// The tree of a file fetched in one piece without a stored tree: its only leaf is the TTH.
TigerTree oneLeafTree(const std::string& data) {
    const auto full = treeOf(data, TigerTree::getHashingBlockSize(static_cast<int64_t>(data.size())));
    const auto size = static_cast<int64_t>(data.size());
    return TigerTree(size, size, full.getRoot());
}

// Where a segment's check failed (at the write ending at that many bytes, or at the flush), and
// what counted as verified then. The leaves are compared on other threads, so a mismatch shows at
// a later write or at the flush at the latest.
struct Outcome {
    std::optional<size_t> failedWriteEnd;
    bool flushFailed = false;
    int64_t verified = 0;
    // What reached the stream below, and whether it is the segment's beginning.
    size_t written = 0;
    bool writtenInOrder = false;

    bool failed() const { return failedWriteEnd || flushFailed; }
};

// How the bytes reach the stream: copied in by write, or placed in its write area first, as a
// socket reads them, with write then told where they are.
enum class Placing { Copied, InArea };

// Writes the bytes as the placing says; the area may take fewer than the write has.
void place(MerkleCheckOutputStream& stream, const char* bytes, size_t length, Placing placing) {
    while (placing == Placing::InArea && length > 0) {
        size_t room = length;
        uint8_t* area = stream.writeArea(room);
        if (!area)
            break;
        std::copy(bytes, bytes + room, area);
        stream.write(area, room);
        bytes += room;
        length -= room;
    }
    if (length > 0)
        stream.write(bytes, length);
}

Outcome check(const TigerTree& expected, const std::string& segment, int64_t start, size_t writeSize,
              Placing placing = Placing::Copied) {
    std::string sink;
    MerkleCheckOutputStream stream(expected, new StringOutputStream(sink), start);
    Outcome outcome;
    const auto settled = [&] {
        outcome.verified = stream.getVerifiedBytes();
        outcome.written = sink.size();
        outcome.writtenInOrder = segment.compare(0, sink.size(), sink) == 0;
        return outcome;
    };
    const auto failedWith = [&](const FileException& e) {
        EXPECT_EQ(e.getError(), "TTH inconsistency");
        EXPECT_EQ(e.getErrorCode(), MerkleCheckOutputStream::INCONSISTENCY);
        return settled();
    };
    for (size_t at = 0; at < segment.size(); at += writeSize) {
        const size_t length = std::min(writeSize, segment.size() - at);
        try {
            place(stream, segment.data() + at, length, placing);
        } catch (const FileException& e) {
            outcome.failedWriteEnd = at + length;
            return failedWith(e);
        }
    }
    try {
        stream.flush();
    } catch (const FileException& e) {
        outcome.flushFailed = true;
        return failedWith(e);
    }
    return settled();
}

std::string withWrongByte(std::string data, size_t at) {
    data[at] = static_cast<char>(data[at] ^ 0x20);
    return data;
}

TEST(MerkleCheckOutputStreamTest, EveryByteIsComparedWithTheTree) {
    const auto file = content(3 * 1024 + 1023);
    const auto tree = treeOf(file, 1024);
    const auto small = content(1000);
    const auto smallTree = oneLeafTree(small);
    // Many blocks in flight at once, blocks folded from pieces, and one leaf over the whole file.
    const auto large = content(6 * 1024 * 1024 + 77);
    const auto largeTree = treeOf(large, 65536);
    const auto bigBlockTree = treeOf(large, 4 * 1024 * 1024);
    const auto largeOneLeaf = oneLeafTree(large);
    // Its last block half full, the file ends where a piece of a large block ends.
    const auto wholePieces = content(5 * 1024 * 1024);
    const auto wholePiecesTree = treeOf(wholePieces, 2 * 1024 * 1024);
    const auto size = [](const std::string& data) { return static_cast<int64_t>(data.size()); };

    const struct {
        const char* name;
        const TigerTree& expected;
        std::string data;
        size_t writeSize;
        bool failed;
        int64_t verified;
    } cases[] = {
        {"intact file", tree, file, 700, false, size(file)},
        {"intact file in one write", tree, file, file.size(), false, size(file)},
        {"wrong byte in the second block", tree, withWrongByte(file, 1500), 700, true, 1024},
        {"wrong byte in the last partial block", tree, withWrongByte(file, 3 * 1024 + 1022), 700, true, 3 * 1024},
        {"intact one-leaf file", smallTree, small, 300, false, size(small)},
        {"wrong byte in a one-leaf file", smallTree, withWrongByte(small, 999), 300, true, 0},
        {"intact large file", largeTree, large, 65536, false, size(large)},
        {"wrong byte in an early block of a large file", largeTree, withWrongByte(large, 5 * 65536 + 3), 65536, true,
         5 * 65536},
        {"wrong byte in the last byte of a large file", largeTree, withWrongByte(large, large.size() - 1), 100000,
         true, 96 * 65536},
        {"intact file of large blocks", bigBlockTree, large, 30000, false, size(large)},
        {"wrong byte in the second piece of a large block", bigBlockTree, withWrongByte(large, 1024 * 1024 + 9),
         30000, true, 0},
        {"wrong byte in the partial last large block", bigBlockTree, withWrongByte(large, 5 * 1024 * 1024), 30000,
         true, 4 * 1024 * 1024},
        {"intact large one-leaf file", largeOneLeaf, large, 1 << 20, false, size(large)},
        {"wrong byte in a large one-leaf file", largeOneLeaf, withWrongByte(large, 3 * 1024 * 1024), 1 << 20, true,
         0},
        {"intact file ending on a piece", wholePiecesTree, wholePieces, 1 << 20, false, size(wholePieces)},
        {"intact file ending on a piece, in small writes", wholePiecesTree, wholePieces, 30000, false,
         size(wholePieces)},
        {"wrong byte in the last block of a file ending on a piece", wholePiecesTree,
         withWrongByte(wholePieces, wholePieces.size() - 1), 1 << 20, true, 4 * 1024 * 1024},
    };
    for (const auto placing : {Placing::Copied, Placing::InArea}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + (placing == Placing::InArea ? ", in the area" : "");
            const auto outcome = check(c.expected, c.data, 0, c.writeSize, placing);
            EXPECT_EQ(outcome.failed(), c.failed) << name;
            EXPECT_EQ(outcome.verified, c.verified) << name;
            EXPECT_TRUE(outcome.writtenInOrder) << name;
            // Nothing is failed or verified before its bytes have all been written.
            if (outcome.failedWriteEnd) {
                EXPECT_GT(*outcome.failedWriteEnd, static_cast<size_t>(c.verified)) << name;
            }
            if (!c.failed) {
                EXPECT_EQ(outcome.written, c.data.size()) << name;
            } else if (c.expected.getBlockSize() <= 1024 * 1024) {
                // A block that fits in one job is compared before the job goes down: a wrong one,
                // and anything after it, never reaches the stream below.
                EXPECT_EQ(outcome.written, static_cast<size_t>(c.verified)) << name;
            }
        }
    }
}

TEST(MerkleCheckOutputStreamTest, TheWriteAreaEndsAtTheJobAndAtTheFileEnd) {
    const auto file = content(300 * 1024 + 5);
    const auto tree = treeOf(file, 1024);
    std::string sink;
    MerkleCheckOutputStream stream(tree, new StringOutputStream(sink), 0);
    size_t room = SIZE_MAX;
    uint8_t* area = stream.writeArea(room);
    ASSERT_NE(area, nullptr);
    // Jobs of small blocks are 256 KiB.
    EXPECT_EQ(room, 256u * 1024);
    // Bytes copied in elsewhere land in the area's place all the same.
    stream.write(file.data(), 1000);
    room = SIZE_MAX;
    area = stream.writeArea(room);
    EXPECT_EQ(room, 256u * 1024 - 1000);
    std::copy(file.data() + 1000, file.data() + 1000 + room, area);
    stream.write(area, room);
    // The next job's area stops at the file's end.
    room = SIZE_MAX;
    area = stream.writeArea(room);
    EXPECT_EQ(room, file.size() - 256 * 1024);
    std::copy(file.data() + 256 * 1024, file.data() + file.size(), area);
    stream.write(area, room);
    room = SIZE_MAX;
    EXPECT_EQ(stream.writeArea(room), nullptr);
    stream.flush();
    EXPECT_EQ(sink, file);
    EXPECT_EQ(stream.getVerifiedBytes(), static_cast<int64_t>(file.size()));
}

TEST(MerkleCheckOutputStreamTest, SegmentsAreCheckedWhereTheyStart) {
    const auto file = content(8 * 65536 + 5);
    const auto tree = treeOf(file, 65536);
    const int64_t start = 2 * 65536;

    // A middle segment ends on a block boundary: its flush has nothing left to compare.
    EXPECT_EQ(check(tree, file.substr(start, 2 * 65536), start, 10000).flushFailed, false);
    // The last one reaches the root.
    const auto last = file.substr(6 * 65536);
    EXPECT_EQ(check(tree, last, 6 * 65536, 10000).flushFailed, false);
    EXPECT_EQ(check(tree, withWrongByte(last, last.size() - 1), 6 * 65536, 10000).flushFailed, true);
    // Data of the wrong place fails, and none of it counts as verified.
    const auto misplaced = check(tree, file.substr(0, 65536), start, 65536);
    EXPECT_TRUE(misplaced.failed());
    EXPECT_EQ(misplaced.verified, 0);
}

TEST(MerkleCheckOutputStreamTest, NothingMatchesBeyondTheEndOfTheFileOrTheTree) {
    const auto file = content(4096);
    const auto tree = treeOf(file, 1024);
    EXPECT_EQ(check(tree, file + "x", 0, file.size() + 1).failedWriteEnd, std::optional<size_t>(file.size() + 1));
    EXPECT_EQ(check(tree, file.substr(0, 1024), 8 * 1024, 1024).failedWriteEnd, std::optional<size_t>(1024));

    std::string sink;
    MerkleCheckOutputStream stream(tree, new StringOutputStream(sink), 0);
    stream.write(file.data(), file.size());
    stream.flush();
    EXPECT_THROW(stream.write("y", 1), FileException);
    EXPECT_EQ(sink, file);
}

// A segment cut short ends inside a piece: nothing has compared those bytes, and in a range another
// download has completed they would overwrite good ones.
TEST(MerkleCheckOutputStreamTest, TheBytesOfAPieceCutShortStayOutOfTheStreamBelow) {
    const auto file = content(6 * 1024 * 1024);
    const struct {
        const char* name;
        int64_t blockSize;
        size_t sent;
        size_t written;
        int64_t verified;
    } cases[] = {
        {"small blocks", 65536, 100000, 65536, 65536},
        {"pieces of a large block", 4 * 1024 * 1024, 1536 * 1024, 1024 * 1024, 0},
    };
    for (const auto& c : cases) {
        std::string sink;
        MerkleCheckOutputStream stream(treeOf(file, c.blockSize), new StringOutputStream(sink), 0);
        stream.write(file.data(), c.sent);
        stream.flush();
        EXPECT_EQ(sink, file.substr(0, c.written)) << c.name;
        EXPECT_EQ(stream.getVerifiedBytes(), c.verified) << c.name;
    }
}

// A stream below whose second write fails, taking nothing, as a full disk would.
class FailingOnceOutputStream : public OutputStream {
public:
    explicit FailingOnceOutputStream(std::string& sink) : sink(sink) {}
    size_t write(const void* buffer, size_t length) override {
        if (++writes == 2)
            throw FileException("No space left on device");
        sink.append(static_cast<const char*>(buffer), length);
        return length;
    }
    size_t flush(bool) override { return 0; }

private:
    std::string& sink;
    int writes = 0;
};

TEST(MerkleCheckOutputStreamTest, AFailedWriteBelowIsReportedAndNothingGoesDownAfterIt) {
    const auto file = content(2 * 1024 * 1024);
    const auto tree = treeOf(file, 65536);
    std::string sink;
    MerkleCheckOutputStream stream(tree, new FailingOnceOutputStream(sink), 0);
    // The jobs are written on the checkers: the failure shows at a later write or at the flush.
    std::string error;
    try {
        for (size_t at = 0; at < file.size(); at += 65536)
            stream.write(file.data() + at, 65536);
        stream.flush();
    } catch (const FileException& e) {
        error = e.getError();
    }
    EXPECT_EQ(error, "No space left on device");
    // Only the first job went down; later bytes would have landed in the wrong place.
    EXPECT_EQ(sink, file.substr(0, 256 * 1024));
    EXPECT_EQ(stream.getVerifiedBytes(), static_cast<int64_t>(sink.size()));
    EXPECT_THROW(stream.flush(), FileException);
    EXPECT_EQ(sink.size(), 256u * 1024);
}

// A disk with no room left: every write fails, taking nothing.
class FullDiskOutputStream : public OutputStream {
public:
    size_t write(const void*, size_t) override { throw FileException("No space left on device"); }
    size_t flush(bool) override { return 0; }
};

// A download's bytes wait in the write buffer below the check; a failed flush loses them.
TEST(MerkleCheckOutputStreamTest, BytesLostInABufferBelowWhenItsFlushFailsAreNotVerified) {
    const auto file = content(100 * 1024);
    const auto tree = treeOf(file, 65536);
    MerkleCheckOutputStream stream(tree, new BufferedOutputStream<true>(new FullDiskOutputStream, 256 * 1024), 0);
    stream.write(file.data(), file.size());
    EXPECT_THROW(stream.flush(), FileException);
    EXPECT_EQ(stream.getVerifiedBytes(), 0);
    // As the download's removal flushes once more before it keeps the verified bytes.
    EXPECT_THROW(stream.flush(), FileException);
    EXPECT_EQ(stream.getVerifiedBytes(), 0);
}

// A stream below that holds every write until it is opened, as a stalled disk would.
class GatedOutputStream : public OutputStream {
public:
    explicit GatedOutputStream(std::string& sink) : sink(sink) {}
    size_t write(const void* buffer, size_t length) override {
        std::unique_lock<std::mutex> l(mutex);
        // Bounded, so that a writer held here fails the test instead of hanging it.
        if (!opened.wait_for(l, std::chrono::seconds(10), [this] { return open; }))
            heldTooLong = true;
        sink.append(static_cast<const char*>(buffer), length);
        return length;
    }
    size_t flush(bool) override { return 0; }

    void openGate() {
        std::lock_guard<std::mutex> l(mutex);
        open = true;
        opened.notify_all();
    }
    bool wasHeldTooLong() {
        std::lock_guard<std::mutex> l(mutex);
        return heldTooLong;
    }

private:
    std::string& sink;
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    bool heldTooLong = false;
};

TEST(MerkleCheckOutputStreamTest, AStalledStreamBelowDoesNotHoldUpTheWriter) {
    const auto file = content(1024 * 1024 + 5);
    const auto tree = treeOf(file, 65536);
    std::string sink;
    auto* gate = new GatedOutputStream(sink);
    MerkleCheckOutputStream stream(tree, gate, 0);
    // Four jobs fit among the blocks being checked: all are taken while the disk stalls.
    stream.write(file.data(), file.size());
    EXPECT_EQ(stream.getVerifiedBytes(), 0);
    gate->openGate();
    stream.flush();
    EXPECT_FALSE(gate->wasHeldTooLong());
    EXPECT_EQ(sink, file);
    EXPECT_EQ(stream.getVerifiedBytes(), static_cast<int64_t>(file.size()));
}

TEST(MerkleTreeOutputStreamTest, LeavesSplitAcrossWritesAreJoined) {
    const auto file = content(5 * 1024);
    const auto expected = treeOf(file, 1024);
    const auto data = expected.getLeafData();
    TigerTree received(1024);
    MerkleTreeOutputStream stream(received);
    for (size_t at = 0; at < data.size(); at += 7) {
        const size_t length = std::min<size_t>(7, data.size() - at);
        EXPECT_EQ(stream.write(data.data() + at, length), length);
    }
    ASSERT_EQ(received.getLeaves().size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(received.getLeaves()[i], expected.getLeaves()[i]) << i;
}

} // namespace
} // namespace vesk

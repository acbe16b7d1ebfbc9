/*
 * Runs the limiting, buffering, filtering and calculating stream wrappers over small sources and
 * sinks in memory and compares what passes through. A recording sink below the output wrappers
 * notes each write and flush, and can be switched to throw, which shows how a wrapper remembers a
 * failure. The bool template argument decides who owns the stream below: with false the test keeps
 * it on the stack, with true the wrapper takes a heap object over. A read passes its length both
 * ways, capacity in and bytes taken from the source out.
 */
#include <torvane/BufferedOutputStream.h>
#include <torvane/CalcOutputStream.h>
#include <torvane/FilteredStream.h>
#include <torvane/LimitedStream.h>
#include <torvane/MemoryStreams.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Records the size of every write that reaches it; can be told to fail.
class RecordingOutputStream : public OutputStream {
public:
    size_t write(const void* buffer, size_t length) override {
        // Checked before anything is recorded, so a failed write leaves no trace in writes or
        // data.
        if (failWrites)
            throw FileException("No space left on device");
        writes.push_back(length);
        data.append(static_cast<const char*>(buffer), length);
        return length;
    }
    size_t flush(bool force) override {
        // A failed flush is not recorded either, so flushes holds just those that succeeded.
        if (failFlushes)
            throw FileException("Input/output error");
        flushes.push_back(force);
        return 0;
    }

    bool failWrites = false;
    bool failFlushes = false;
    std::vector<size_t> writes;
    std::vector<bool> flushes;
    std::string data;
};

// Counts reads so a test can see whether the source was touched at all.
class CountingInputStream : public MemoryInputStream {
public:
    using MemoryInputStream::MemoryInputStream;
    size_t read(void* buffer, size_t& length) override {
        ++reads;
        return MemoryInputStream::read(buffer, length);
    }
    int reads = 0;
};

// Copies bytes through unchanged; being called with no input ends its stream.
struct CopyFilter {
    // Both lengths work in two directions: bytes available and room on the way in, bytes used and
    // bytes produced on the way out. The result tells whether more may follow.
    bool operator()(const void* in, size_t& inLength, void* out, size_t& outLength) {
        if (outLength == 0)
            return false;
        if (!in || inLength == 0) {
            inLength = outLength = 0;
            return false;
        }
        // Takes what fits: with 300 KB of input and 64 KB of room it handles 64 KB, and the caller
        // has to come back with the rest.
        const size_t count = std::min(inLength, outLength);
        memcpy(out, in, count);
        inLength = outLength = count;
        return true;
    }
};

// Calculates a simple sum of everything it sees.
struct SumFilter {
    void operator()(const void* data, size_t length) {
        // Bytes count as unsigned, so 0xFF adds 255 whatever the sign of char.
        for (size_t i = 0; i < length; ++i)
            sum += static_cast<const uint8_t*>(data)[i];
        bytes += length;
    }
    uint64_t sum = 0;
    size_t bytes = 0;
};

// Returns the size of each read up to and including the final 0, so an expected list also proves
// that the stream ends.
std::vector<size_t> readSizes(InputStream& stream, size_t capacity) {
    std::vector<size_t> sizes;
    std::vector<char> buffer(capacity);
    for (;;) {
        // Set anew each round, because read() overwrites it.
        size_t length = capacity;
        const size_t count = stream.read(buffer.data(), length);
        sizes.push_back(count);
        if (count == 0)
            return sizes;
    }
}

TEST(MemoryInputStreamTest, ReadsInPiecesUntilEmpty) {
    MemoryInputStream empty(std::string{});
    EXPECT_EQ(readSizes(empty, 4), std::vector<size_t>{0});

    MemoryInputStream ten(std::string("0123456789"));
    // Ten bytes through a buffer of four: 4, 4, the remaining 2, then 0 for the end.
    EXPECT_EQ(readSizes(ten, 4), (std::vector<size_t>{4, 4, 2, 0}));
}

TEST(MemoryInputStreamTest, KeepsItsOwnCopy) {
    std::string text = "abc";
    MemoryInputStream stream(text);
    // Changed after the stream was made; a stream that merely referred to text would now deliver
    // xyz.
    text = "xyz";
    char buffer[8];
    size_t length = sizeof(buffer);
    ASSERT_EQ(stream.read(buffer, length), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(StringOutputStreamTest, AppendsToTheCallersText) {
    std::string text = "a";
    StringOutputStream stream(text);
    EXPECT_EQ(stream.write("bc", 2), 2u);
    EXPECT_EQ(stream.write("", 0), 0u);
    EXPECT_EQ(stream.flush(true), 0u);
    EXPECT_EQ(text, "abc");
}

TEST(LimitedInputStreamTest, ZeroLimitNeverTouchesTheSource) {
    // The wrapper owns the source, so this pointer may be used only while limited exists.
    auto* source = new CountingInputStream(std::string("0123456789"));
    LimitedInputStream<true> limited(source, 0);
    char buffer[100];
    size_t length = sizeof(buffer);
    EXPECT_EQ(limited.read(buffer, length), 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(source->reads, 0);
}

TEST(LimitedInputStreamTest, ClampsToTheLimit) {
    LimitedInputStream<true> limited(new MemoryInputStream(std::string("0123456789")), 5);
    // The limit of 5 ends the stream although the buffer has room for 100 and the source still
    // holds five bytes.
    EXPECT_EQ(readSizes(limited, 100), (std::vector<size_t>{5, 0}));
}

TEST(LimitedOutputStreamTest, RefusesWritesPastTheLimit) {
    RecordingOutputStream sink;
    LimitedOutputStream<false> limited(&sink, 10);
    EXPECT_EQ(limited.write("abcd", 4), 4u);
    EXPECT_FALSE(limited.eof());
    // 4 + 6 reaches the limit of 10 exactly, which is still accepted; eof() turns true at that
    // point, without an excess byte.
    EXPECT_EQ(limited.write("efghij", 6), 6u);
    EXPECT_TRUE(limited.eof());
    try {
        limited.write("k", 1);
        FAIL() << "the write past the limit was accepted";
    } catch (const FileException& e) {
        EXPECT_STREQ(e.what(), "More data was sent than was expected");
    }
    EXPECT_EQ(sink.data, "abcdefghij");
}

// A stream below that offers a write area as large as asked.
class AreaOutputStream : public RecordingOutputStream {
public:
    // The wanted size comes in through length and the granted size goes back. The pointer holds
    // until the next call resizes the area.
    uint8_t* writeArea(size_t& length) override {
        length = std::min(length, roomOffered);
        area.resize(length);
        return area.data();
    }
    size_t write(const void* buffer, size_t length) override {
        // Data that already lies in the area was put there without a copy. Empty writes are left
        // out, since an empty vector's data() may be null and match a null buffer.
        if (length > 0 && buffer == area.data())
            ++writesInPlace;
        return RecordingOutputStream::write(buffer, length);
    }
    size_t roomOffered = SIZE_MAX;
    std::vector<uint8_t> area;
    int writesInPlace = 0;
};

TEST(FilteredOutputStreamTest, TheFilterWritesIntoTheRoomBelowWhenThereIsEnough) {
    std::string input(300 * 1024, '\0');
    // The i / 1000 term breaks the 256-byte period of i * 7, so a repeated or misplaced block
    // shows: byte 0 is 0, byte 1024 is 1.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>(i * 7 + i / 1000);
    // The second room is one byte under the threshold, to test the boundary itself.
    for (const size_t room : {size_t(64 * 1024), MinimumWriteArea - 1}) {
        AreaOutputStream sink;
        sink.roomOffered = room;
        FilteredOutputStream<CopyFilter, false> filtered(&sink);
        filtered.write(input.data(), input.size());
        // Compared without a flush: with a filter that holds nothing back, write() must have
        // passed everything down on its own.
        EXPECT_EQ(sink.data, input) << room;
        // Too small a room is not worth it: the filter's own buffer takes the output.
        EXPECT_EQ(sink.writesInPlace > 0, room >= MinimumWriteArea) << room;
    }
}

TEST(LimitedOutputStreamTest, TheWriteAreaStopsShortOfTheLimitSoThatExcessIsStillRefused) {
    AreaOutputStream sink;
    LimitedOutputStream<false> limited(&sink, 10);
    size_t length = 100;
    ASSERT_NE(limited.writeArea(length), nullptr);
    // One byte less than the limit of 10. The last byte has to come through write(), which can see
    // and refuse any excess.
    EXPECT_EQ(length, 9u);
    limited.write("abcdefghi", 9);
    length = 100;
    // One byte is left, and that one is never offered as an area, so the answer is null.
    EXPECT_EQ(limited.writeArea(length), nullptr);
    // A read of the last byte and more comes through a plain write.
    EXPECT_THROW(limited.write("jk", 2), FileException);
    // The two bytes exceeded the one left and were refused as a whole; not even j got through.
    EXPECT_EQ(sink.data, "abcdefghi");
}

TEST(BufferedOutputStreamTest, CollectsSmallWritesAndPassesLargeOnesThrough) {
    RecordingOutputStream sink;
    {
        BufferedOutputStream<false> buffered(&sink, 4);
        buffered.write("abc", 3);
        buffered.write("def", 3);
        // The d completed the block of four, abcd, which went down at once; ef stays pending.
        EXPECT_EQ(sink.writes, std::vector<size_t>{4});
        buffered.flush(true);
        // The flush first writes the pending ef, then passes its force flag on.
        EXPECT_EQ(sink.writes, (std::vector<size_t>{4, 2}));
        EXPECT_EQ(sink.flushes, std::vector<bool>{true});

        // Nothing is pending and the data is larger than the buffer, so it goes down as one write
        // of 10 instead of 4, 4 and 2.
        buffered.write("0123456789", 10);
        EXPECT_EQ(sink.writes, (std::vector<size_t>{4, 2, 10}));
        buffered.write("xy", 2);
    }
    // The destructor writes what is pending and flushes without force.
    EXPECT_EQ(sink.writes, (std::vector<size_t>{4, 2, 10, 2}));
    EXPECT_EQ(sink.flushes, (std::vector<bool>{true, false}));
    EXPECT_EQ(sink.data, "abcdef0123456789xy");
}

TEST(BufferedOutputStreamTest, FailedWriteIsReportedByTheNextFlush) {
    RecordingOutputStream sink;
    BufferedOutputStream<false> buffered(&sink, 4);
    buffered.write("ab", 2);
    sink.failWrites = true;
    // These bytes fill the block of four, so the write below happens, and fails, inside this call.
    EXPECT_THROW(buffered.write("cd", 2), FileException);
    sink.failWrites = false;
    // The lost block must not turn into a flush that reports success.
    EXPECT_THROW(buffered.flush(false), FileException);
    // Reporting the error once does not clear it: the stream stays failed although the sink works
    // again.
    EXPECT_THROW(buffered.write("ef", 2), FileException);
    EXPECT_TRUE(sink.data.empty());
}

TEST(BufferedOutputStreamTest, FailedFlushBelowIsReportedAgain) {
    RecordingOutputStream sink;
    BufferedOutputStream<false> buffered(&sink, 4);
    buffered.write("ab", 2);
    sink.failFlushes = true;
    EXPECT_THROW(buffered.flush(true), FileException);
    sink.failFlushes = false;
    // Whether the bytes reached the disk is unknown: a later forced flush must not vouch for them.
    EXPECT_THROW(buffered.flush(true), FileException);
    EXPECT_THROW(buffered.write("cd", 2), FileException);
    // The sink would have recorded the second flush, so an empty list shows that it was refused
    // before it got there.
    EXPECT_TRUE(sink.flushes.empty());
}

TEST(BufferedOutputStreamTest, DestructorSwallowsFailures) {
    RecordingOutputStream sink;
    auto buffered = std::make_unique<BufferedOutputStream<false>>(&sink, 16);
    // Two bytes in a buffer of 16 stay pending, which gives the destructor something to write and
    // fail on.
    buffered->write("ab", 2);
    sink.failWrites = true;
    // A destructor is noexcept by default: an exception leaving it would end the whole test
    // program instead of failing this check.
    EXPECT_NO_THROW(buffered.reset());
}

TEST(FilteredOutputStreamTest, NoWritesAfterFlush) {
    RecordingOutputStream sink;
    FilteredOutputStream<CopyFilter, false> filtered(&sink);
    EXPECT_EQ(filtered.write("hello", 5), 5u);
    EXPECT_EQ(filtered.write("", 0), 0u);
    EXPECT_EQ(filtered.flush(true), 0u);
    EXPECT_TRUE(filtered.eof());
    EXPECT_EQ(filtered.flush(true), 0u);
    // Two flushes were made, but one arrived: the second returns 0 without touching the sink.
    EXPECT_EQ(sink.flushes, std::vector<bool>{true});
    try {
        filtered.write("x", 1);
        FAIL() << "a write after flush was accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "No filtered writes after flush");
    }
    EXPECT_EQ(sink.data, "hello");
}

TEST(FilteredOutputStreamTest, FailedWriteIsReportedByFlushAsFileException) {
    RecordingOutputStream sink;
    FilteredOutputStream<CopyFilter, false> filtered(&sink);
    sink.failWrites = true;
    EXPECT_THROW(filtered.write("hello", 5), FileException);
    sink.failWrites = false;
    try {
        filtered.flush(false);
        FAIL() << "flush reported success after a lost write";
    } catch (const FileException& e) {
        // The flush repeats the message of the write that failed, though the sink has accepted
        // writes again since.
        EXPECT_STREQ(e.what(), "No space left on device");
    }
}

TEST(FilteredInputStreamTest, ReportsBytesTakenFromTheSource) {
    const std::string text(300 * 1024, 'q');
    // The source is larger than the 200 KB buffer, so it takes several reads to drain.
    FilteredInputStream<CopyFilter, true> filtered(new MemoryInputStream(text));
    std::string result;
    std::vector<char> buffer(200 * 1024);
    size_t fromSource = 0;
    for (;;) {
        size_t length = buffer.size();
        const size_t count = filtered.read(buffer.data(), length);
        // Here length is what was taken from the source, which can differ from count in a single
        // read; only the totals must agree. It is added before the end check so that the last read
        // counts too.
        fromSource += length;
        if (count == 0)
            break;
        result.append(buffer.data(), count);
    }
    EXPECT_EQ(result, text);
    EXPECT_EQ(fromSource, text.size());
}

TEST(CalcOutputStreamTest, FilterSeesEveryByteWritten) {
    RecordingOutputStream sink;
    CalcOutputStream<SumFilter, false> calc(&sink);
    EXPECT_EQ(calc.write("\x01\x02", 2), 2u);
    EXPECT_EQ(calc.write("\x03", 1), 1u);
    calc.flush(true);
    // The filter keeps its state between writes: 1 + 2 from the first and 3 from the second make 6
    // over 3 bytes.
    EXPECT_EQ(calc.getFilter().sum, 6u);
    EXPECT_EQ(calc.getFilter().bytes, 3u);
    EXPECT_EQ(sink.data, "\x01\x02\x03");
    EXPECT_EQ(sink.flushes, std::vector<bool>{true});
}

TEST(StreamChainTest, DetachLeavesTheRootToTheCaller) {
    auto* sink = new RecordingOutputStream;
    OutputStream* root = nullptr;
    {
        LimitedOutputStream<true> managed(sink, 100);
        managed.write("ab", 2);
        // From here on the wrapper no longer owns the sink, so its destructor at the end of this
        // block must leave it alive.
        root = managed.detachRootStream();
    }
    // The managed wrapper is gone, the detached root is not.
    ASSERT_EQ(root, sink);
    EXPECT_EQ(root->write("cd", 2), 2u);
    EXPECT_EQ(sink->data, "abcd");
    // Ownership came back with the detached pointer, so the test deletes the sink itself.
    delete root;
}

} // namespace
} // namespace vesk

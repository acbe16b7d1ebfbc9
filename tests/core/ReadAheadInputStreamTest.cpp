#include <torvane/Exception.h>
#include <torvane/MemoryStreams.h>
#include <torvane/ReadAheadInputStream.h>

#include "support/ThreadStackShortage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

namespace vesk {
namespace {

std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

std::string readAll(InputStream& stream, size_t readSize) {
    std::string out;
    std::string chunk(readSize, '\0');
    for (;;) {
        size_t length = readSize;
        const auto received = stream.read(&chunk[0], length);
        if (received == 0)
            return out;
        out.append(chunk, 0, received);
    }
}

// Gives its bytes a few at a time and then fails, or never ends.
class TrickleStream : public InputStream {
public:
    TrickleStream(size_t before, bool endless) : before(before), endless(endless) {}
    size_t read(void* buffer, size_t& length) override {
        ++reads;
        if (!endless && given == before)
            throw FileException("Read error: broken stream");
        const auto count = endless ? length : std::min<size_t>({length, 3, before - given});
        std::fill_n(static_cast<char*>(buffer), count, 'x');
        given += count;
        length = count;
        return count;
    }
    std::atomic<size_t> reads{0};

private:
    const size_t before;
    const bool endless;
    size_t given = 0;
};

TEST(ReadAheadInputStreamTest, EveryByteArrivesInOrderWhateverTheBlockAndReadSizes) {
    const auto text = pattern(100003);
    const struct {
        size_t blockSize, maxBlocks, readSize;
    } cases[] = {{1, 1, 1}, {7, 2, 4096}, {4096, 4, 7}, {256 * 1024, 4, 64 * 1024}, {100003, 1, 100003}};
    for (const auto& c : cases) {
        MemoryInputStream source(text);
        ReadAheadInputStream ahead(source, c.blockSize, c.maxBlocks);
        EXPECT_EQ(text, readAll(ahead, c.readSize)) << c.blockSize << " " << c.readSize;
        size_t length = 10;
        char spare[10];
        EXPECT_EQ(0u, ahead.read(spare, length)) << "stays at its end";
    }
}

TEST(ReadAheadInputStreamTest, ASourceFailureComesAfterTheBytesBeforeIt) {
    TrickleStream source(20, false);
    ReadAheadInputStream ahead(source, 8, 2);
    size_t total = 0;
    bool failed = false;
    try {
        for (int i = 0; i < 100; ++i) {
            char chunk[5];
            size_t length = sizeof(chunk);
            total += ahead.read(chunk, length);
        }
    } catch (const FileException& e) {
        EXPECT_STREQ("Read error: broken stream", e.what());
        failed = true;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(20u, total);
}

TEST(ReadAheadInputStreamTest, AStreamLeftUnreadStopsItsSource) {
    TrickleStream source(0, true);
    {
        ReadAheadInputStream ahead(source, 16, 2);
        char chunk[4];
        size_t length = sizeof(chunk);
        EXPECT_EQ(4u, ahead.read(chunk, length));
    }
    // Only as far ahead as its blocks hold.
    EXPECT_LE(source.reads.load(), 3u);
}

// A file list is read through this stream on a task runner that takes only the core's exceptions;
// anything else there ends the process. The refusal is provoked in a child with no room for a stack.
TEST(ReadAheadInputStreamDeathTest, AThreadThatCannotStartIsTheCoresThreadFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [] {
        const auto text = pattern(1000);
        MemoryInputStream source(text);
        const auto refusal = test::threadRefusalOf([&] { ReadAheadInputStream ahead(source); });
        if (refusal != "Unable to create thread")
            _exit(2);
        bool whole = false;
        {
            // Joined before the child ends, which would count an unjoined thread as a leak.
            ReadAheadInputStream ahead(source);
            whole = readAll(ahead, 100) == text;
        }
        _exit(whole ? 0 : 3);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vesk

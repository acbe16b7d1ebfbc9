#include <torvane/BZBlockOutputStream.h>
#include <torvane/Exception.h>
#include <torvane/MemoryStreams.h>

#include "support/AperiodicContent.h"
#include "support/ThreadStackShortage.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vesk {
namespace {

std::string compress(const std::string& text, size_t threads, size_t writeSize) {
    std::string packed;
    BZBlockOutputStream stream(new StringOutputStream(packed), threads);
    for (size_t offset = 0; offset < text.size(); offset += writeSize)
        stream.write(text.data() + offset, std::min(writeSize, text.size() - offset));
    stream.flush();
    return packed;
}

// The text of the one stream that the bytes must hold, with nothing after its end; the blocks a
// stream holds are counted by their magic.
struct Unpacked {
    std::string text;
    bool oneStream = false;
};

Unpacked decompress(const std::string& packed) {
    Unpacked result;
    bz_stream stream{};
    EXPECT_EQ(BZ2_bzDecompressInit(&stream, 0, 0), BZ_OK);
    stream.next_in = const_cast<char*>(packed.data());
    stream.avail_in = static_cast<unsigned int>(packed.size());
    std::vector<char> buffer(1 << 20);
    int status = BZ_OK;
    while (status == BZ_OK) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<unsigned int>(buffer.size());
        status = BZ2_bzDecompress(&stream);
        result.text.append(buffer.data(), buffer.size() - stream.avail_out);
        if (status == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0)
            break;
    }
    result.oneStream = status == BZ_STREAM_END && stream.avail_in == 0;
    BZ2_bzDecompressEnd(&stream);
    return result;
}

// Texts whose pieces fill a block in different ways: runs of exactly four bytes grow by a quarter
// in the compressor's first stage, long runs shrink to almost nothing.
std::string fourByteRuns(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text.append(4, static_cast<char>('a' + i % 2));
    return text;
}

std::string listLike(size_t files) {
    std::string text;
    for (size_t i = 0; i < files; ++i)
        text += "\t\t<File Name=\"f" + std::to_string(i) + ".bin\" Size=\"" + std::to_string(1024 + i % 7168) +
                "\" TTH=\"" + std::to_string(i * 2654435761U) + "AAAAAAAAAAAAAAAAAAAAAAAAAAA\"/>\r\n";
    return text;
}

// Takes every write, as a full disk does not.
class FullDisk : public OutputStream {
public:
    size_t write(const void*, size_t) override { throw FileException("No space left on device"); }
    size_t flush(bool) override { return 0; }
};

// True when the step failed with the core's own exception, false when it passed or threw another.
template <typename Step>
bool failsAsStreamError(Step&& step) {
    try {
        step();
        return false;
    } catch (const Exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The variable through which the sanitizer in use takes its options; none without one.
const char* sanitizerOptionsVariable() {
#if defined(__SANITIZE_ADDRESS__)
    return "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
    return "TSAN_OPTIONS";
#else
    return nullptr;
#endif
}

TEST(BZBlockOutputStreamTest, WritesOneStandardStreamOfTheWholeText) {
    const std::vector<std::pair<const char*, std::string>> texts{
        {"empty", std::string()},
        {"one byte", "x"},
        {"a list of several blocks", listLike(60000)},
        {"aperiodic bytes", test::aperiodicContent(2500000)},
        {"runs of four", fourByteRuns(3000000)},
        {"one long run", std::string(5000000, 'z')},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        const auto packed = compress(text, 4, 65536);
        ASSERT_EQ(packed.compare(0, 4, "BZh9"), 0);
        const auto unpacked = decompress(packed);
        EXPECT_TRUE(unpacked.oneStream);
        EXPECT_TRUE(unpacked.text == text);
    }
}

TEST(BZBlockOutputStreamTest, TheBytesDependOnNeitherThreadsNorWriteSizes) {
    const auto text = listLike(40000);
    const auto reference = compress(text, 1, text.size());
    EXPECT_EQ(compress(text, 8, 1000), reference);
    EXPECT_EQ(compress(text, 3, 131072), reference);
}

TEST(BZBlockOutputStreamTest, ComparesWithTheLibrarysOwnRatio) {
    // Blocks cut a little short of the library's own must not cost more than a fraction.
    const auto text = listLike(60000);
    std::vector<char> single(text.size() + text.size() / 100 + 600);
    auto length = static_cast<unsigned int>(single.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(single.data(), &length, const_cast<char*>(text.data()),
                                       static_cast<unsigned int>(text.size()), 9, 0, 30),
              BZ_OK);
    EXPECT_LT(static_cast<double>(compress(text, 4, 65536).size()), length * 1.01);
}

TEST(BZBlockOutputStreamTest, RefusesWritesAfterItsEnd) {
    std::string packed;
    BZBlockOutputStream stream(new StringOutputStream(packed), 2);
    stream.write("abc", 3);
    stream.flush();
    EXPECT_TRUE(stream.eof());
    EXPECT_EQ(stream.flush(), 0U);
    EXPECT_THROW(stream.write("d", 1), Exception);
    EXPECT_EQ(decompress(packed).text, "abc");
}

TEST(BZBlockOutputStreamTest, AnEndThatFailedIsNotReportedWrittenLater) {
    BZBlockOutputStream stream(new FullDisk, 2);
    stream.write("abc", 3);
    EXPECT_THROW(stream.flush(), FileException);
    EXPECT_THROW(stream.flush(), FileException);
}

// The compressor is left without memory for its block in a child whose allocations the sanitizer
// limits; its failure must come out as the stream's own error at every later step too.
TEST(BZBlockOutputStreamDeathTest, AFailedCompressionIsTheStreamsOwnErrorAtEveryStep) {
    const char* variable = sanitizerOptionsVariable();
    if (!variable)
        GTEST_SKIP() << "allocations are limited through the sanitizer's options";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* previous = std::getenv(variable);
    const std::string options = previous ? previous : "";
    ::setenv(variable, (options + ":allocator_may_return_null=1:max_allocation_size_mb=2").c_str(), 1);

    auto attempt = [] {
        if (void* probe = std::malloc(3 << 20)) {
            // This sanitizer does not limit allocations: nothing to show here.
            std::free(probe);
            _exit(0);
        }
        int failures = 0;
        {
            const auto text = test::aperiodicContent(1000000);
            std::string packed;
            BZBlockOutputStream stream(new StringOutputStream(packed), 1);
            failures += failsAsStreamError([&] { stream.write(text.data(), text.size()); });
            failures += failsAsStreamError([&] { stream.flush(); });
            failures += failsAsStreamError([&] { stream.flush(); });
        }
        _exit(failures == 3 ? 0 : 10 + failures);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
    ::setenv(variable, options.c_str(), 1);
}

// The own list's generation rolls back on the core's exceptions only; the library's error of a
// compressing thread that cannot start passed that by. Provoked in a child with no room for a stack.
TEST(BZBlockOutputStreamDeathTest, AThreadThatCannotStartIsTheCoresThreadFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [] {
        std::string refusal;
        {
            std::string packed;
            BZBlockOutputStream stream(new StringOutputStream(packed), 2);
            stream.write("abc", 3);
            refusal = test::threadRefusalOf([&] { stream.flush(); });
        }
        if (refusal != "Unable to create thread")
            _exit(2);
        _exit(decompress(compress("abc", 2, 3)).text == "abc" ? 0 : 3);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vesk

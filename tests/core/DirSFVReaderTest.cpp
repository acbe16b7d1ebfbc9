/*
 * Checks how DirSFVReader turns the .sfv files of a directory into a lookup from file name to
 * CRC32. Tests load a directory through the constructor or loadPath, query findCrc, and compare
 * the whole captured log, so an unexpected message fails as well as a missing one. Stored fixtures
 * cover the line formats, while temporary directories cover sizes, byte-order marks and special
 * files.
 */
#include <torvane/DirSFVReader.h>

#include "support/Eventually.h"
#include "support/HashTestEnvironment.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace vesk {
namespace {

using test::HashTestEnvironment;
using test::TempDirectory;

const std::string fixtures = std::string(TORVANE_TEST_FIXTURES) + "/hashdb/sfv/";

class DirSFVReaderTest : public ::testing::Test {
protected:
    HashTestEnvironment environment;
};

TEST_F(DirSFVReaderTest, ReadsTheEntriesOfEverySfvFile) {
    DirSFVReader reader(fixtures + "release/");

    struct Case {
        const char* name;
        uint32_t crc;
    };
    // The values include leading zeros and all bits set, so a CRC has to survive as a full
    // unsigned 32-bit number.
    for (const auto& c : {Case{"file.bin", 0x1A2B3C4D}, Case{"my file.bin", 0x0BADF00D},
                          Case{"two words.bin", 0x33333333}, Case{"mixed.case.bin", 0xDEADBEEF},
                          Case{"other.bin", 0x0000ABCD}, Case{"third.bin", 0xFFFFFFFF},
                          Case{"unix.bin", 0x89ABCDEF}}) {
        // An absent name gives an empty optional, which must be ruled out before it is
        // dereferenced.
        const auto crc = reader.findCrc(c.name);
        ASSERT_TRUE(crc.has_value()) << c.name;
        EXPECT_EQ(c.crc, *crc) << c.name;
    }
    EXPECT_TRUE(environment.loggedTexts().empty());
}

TEST_F(DirSFVReaderTest, SkipsLinesThatAreNoEntries) {
    DirSFVReader reader(fixtures + "release/");
    // Short names, tab separators, subdirectories, comments, unquoted case and files not named *.sfv.
    for (const auto* name : {"a.b", "tabbed.bin", "sub\\inner.bin", "inner.bin", "; a comment that looks like an entry",
                             "Mixed.CASE.Bin", "ignored.bin", "\"my file.bin\"", "not a list at"}) {
        EXPECT_FALSE(reader.findCrc(name).has_value()) << name;
    }
}

TEST_F(DirSFVReaderTest, ReportsFilesWithoutUsableLines) {
    DirSFVReader comments(fixtures + "comments/");
    EXPECT_FALSE(comments.findCrc("file.bin").has_value());
    EXPECT_EQ(std::vector<std::string>{fixtures + "comments/empty.sfv: No valid lines were found"},
              environment.loggedTexts());
    EXPECT_EQ("SFV reader", environment.lastLabel());

    // The captured log accumulates, so the message from the first directory has to go before
    // silence can be checked.
    environment.clearLog();
    // A line about a subdirectory adds nothing, yet makes the file valid.
    DirSFVReader nested(fixtures + "nested/");
    EXPECT_TRUE(environment.loggedTexts().empty());
}

TEST_F(DirSFVReaderTest, FilesAboveOneMebibyteAreNotRead) {
    TempDirectory dir;
    const std::string entry = "big.bin 12345678\n";
    // Comment lines fill the file up to the size.
    const auto padded = [&](size_t size) {
        std::string content = entry;
        const std::string comment = "; " + std::string(61, '-') + "\n";
        while (content.size() + comment.size() < size) {
            content += comment;
        }
        return content + std::string(size - content.size() - 1, ';') + "\n";
    };

    // The limit is inclusive: exactly 1048576 bytes still loads, and one byte more is refused.
    dir.write("exact/list.sfv", padded(1048576));
    DirSFVReader exact(dir.file("exact/"));
    EXPECT_EQ(0x12345678u, exact.findCrc("big.bin").value_or(0));
    EXPECT_TRUE(environment.loggedTexts().empty());

    dir.write("over/list.sfv", padded(1048577));
    DirSFVReader over(dir.file("over/"));
    EXPECT_FALSE(over.findCrc("big.bin").has_value());
    // The single excess byte vanishes in rounding to two decimals, hence 1.00 MiB in the message.
    EXPECT_EQ(std::vector<std::string>{dir.file("over/list.sfv") + ": The SFV file is too large to be loaded (1.00 MiB)"},
              environment.loggedTexts());
}

// Editors on some systems begin a UTF-8 text with a byte-order mark.
TEST_F(DirSFVReaderTest, ByteOrderMarkIsNotPartOfTheFirstLine) {
    TempDirectory dir;
    // The literal is split because a hex escape takes every hex digit that follows, and the f of
    // "first" is one.
    dir.write("entry/list.sfv", "\xEF\xBB\xBF" "first.bin 1A2B3C4D\r\nsecond.bin 0BADF00D\r\n");
    DirSFVReader entry(dir.file("entry/"));
    EXPECT_EQ(0x1A2B3C4Du, entry.findCrc("first.bin").value_or(0));
    EXPECT_EQ(0x0BADF00Du, entry.findCrc("second.bin").value_or(0));
    EXPECT_TRUE(environment.loggedTexts().empty());

    // With the mark left in place, this line would not start with a semicolon and could pass for
    // an entry ending in a CRC.
    dir.write("comment/list.sfv", "\xEF\xBB\xBF" "; made by a checker 1A2B3C4D\n");
    DirSFVReader comment(dir.file("comment/"));
    EXPECT_EQ(std::vector<std::string>{dir.file("comment/list.sfv") + ": No valid lines were found"},
              environment.loggedTexts());
}

TEST_F(DirSFVReaderTest, LoadingAnotherDirectoryForgetsTheFirst) {
    DirSFVReader reader(fixtures + "release/");
    // Loading replaces the earlier entries instead of adding to them.
    reader.loadPath(fixtures + "nested/");
    EXPECT_FALSE(reader.findCrc("file.bin").has_value());

    reader.loadPath(fixtures + "release/");
    reader.clear();
    EXPECT_FALSE(reader.findCrc("file.bin").has_value());
}

TEST_F(DirSFVReaderTest, DirectoryWithoutSfvFilesIsQuietlyEmpty) {
    TempDirectory dir;
    dir.write("data.bin", "x");
    DirSFVReader reader(dir.path());
    EXPECT_FALSE(reader.findCrc("data.bin").has_value());
    // A directory that doesn't exist is as silent as one without .sfv files.
    DirSFVReader missing(dir.file("absent/"));
    EXPECT_TRUE(environment.loggedTexts().empty());
}

// Opening a pipe waits for a writer: one named like an SFV file would hold its reader (a hasher)
// for ever, and the shut-down with it.
TEST_F(DirSFVReaderTest, PipeNamedLikeAnSfvFileIsReportedAndSkipped) {
    TempDirectory dir;
    // A regular list beside the pipe shows that skipping the pipe doesn't give up the rest of the
    // directory.
    dir.write("release/good.sfv", "file.bin 1A2B3C4D\n");
    const auto pipe = dir.file("release/pipe.sfv");
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));

    DirSFVReader reader;
    std::atomic<bool> loaded{false};
    // Loading runs on its own thread so that a blocked open makes the test fail instead of hanging
    // it.
    std::thread loading([&] {
        reader.loadPath(dir.file("release/"));
        loaded = true;
    });
    const bool done = test::eventually([&] { return loaded.load(); });
    if (!done) {
        // Lets a reader that waits in the open go on, so that the thread can be joined.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer != -1) {
            ::close(writer);
        }
    }
    // The join comes before the assertion, which returns on failure: destroying a thread that is
    // still joinable terminates the process. It also ends the loading before the reader is queried
    // here.
    loading.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(0x1A2B3C4Du, reader.findCrc("file.bin").value_or(0));
    EXPECT_TRUE(environment.logged(pipe + ": Not a regular file"));
}

// Uses plain TEST, so no fixture sets up an environment first. The child reports through its exit
// status; a missing entry compares unequal to the CRC and gives 1.
TEST(DirSFVReaderDeathTest, ReadsBeforeStartUpHasCompiledThePatterns) {
    // The child process runs this test alone, so nothing there has compiled the shared patterns.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DirSFVReader reader(fixtures + "release/");
            _exit(reader.findCrc("file.bin") == 0x1A2B3C4Du ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vesk

/*
 * Checks that streams on one path share a single open file while each keeps its own position. The
 * tests open two streams on a file in a temporary directory, move data through them in turn or
 * from two threads, and look at where the bytes landed. Others settle when a stream joins an open
 * file and when it opens one anew: reading and writing are kept apart, letter case matters, and
 * neither a last close nor a failed open leaves anything behind.
 */
#include <torvane/SharedFileStream.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using test::TempDirectory;

// Empties an existing file, but only if the stream really opens it; one that joins an open file
// leaves the content alone.
constexpr int Truncating = File::CREATE | File::TRUNCATE;

std::string block(char fill, size_t size) {
    return std::string(size, fill);
}

TEST(SharedFileStreamTest, ConcurrentWritersKeepTheirOwnPositions) {
    TempDirectory dir;
    const std::string path = dir.file("download.tmp");
    constexpr size_t BlockSize = 100 * 1024;
    constexpr int Blocks = 9;
    // A writer produces 9 * 102400 = 921600 bytes, less than 1000000, so the two ranges do not
    // overlap. The file ends at 1000000 + 921600 = 1921600.
    constexpr int64_t SecondStart = 1000000;

    auto writer = [&](int64_t start, char fill) {
        SharedFileStream stream(path, File::WRITE, File::CREATE);
        stream.setPos(start);
        const std::string data = block(fill, BlockSize);
        for (int i = 0; i < Blocks; ++i)
            stream.write(data.data(), data.size());
    };
    std::thread first(writer, 0, 'a');
    std::thread second(writer, SecondStart, 'b');
    first.join();
    second.join();

    const std::string content = dir.read("download.tmp");
    ASSERT_EQ(content.size(), SecondStart + BlockSize * Blocks);
    EXPECT_TRUE(content.substr(0, BlockSize * Blocks) == block('a', BlockSize * Blocks));
    EXPECT_TRUE(content.substr(SecondStart) == block('b', BlockSize * Blocks));
}

TEST(SharedFileStreamTest, SecondOpenerSharesTheOpenFile) {
    TempDirectory dir;
    const std::string path = dir.file("shared.bin");
    SharedFileStream first(path, File::WRITE, Truncating);
    first.write("0123456789", 10);
    {
        // Reused: its truncating mode is not applied again.
        SharedFileStream second(path, File::WRITE, Truncating);
        EXPECT_EQ(second.getSize(), 10);
        second.setPos(2);
        second.write("xy", 2);
    }
    // The first stream still stands at 10, unmoved by the other's setPos(2), so "ab" lands at the
    // end and the size becomes 12.
    first.write("ab", 2);
    EXPECT_EQ(first.getSize(), 12);
    EXPECT_EQ(File(path, File::READ, 0).read(), "01xy456789ab");
}

TEST(SharedFileStreamTest, LastCloseReleasesTheFile) {
    TempDirectory dir;
    const std::string path = dir.file("again.bin");
    {
        SharedFileStream stream(path, File::WRITE, Truncating);
        stream.write("first", 5);
    }
    // The only stream was closed with the scope, so this one opens the file itself and its
    // truncation applies.
    SharedFileStream reopened(path, File::WRITE, Truncating);
    EXPECT_EQ(reopened.getSize(), 0);
}

TEST(SharedFileStreamTest, ReadersAndWritersHoldSeparateFiles) {
    TempDirectory dir;
    dir.write("mixed.bin", "existing");
    const std::string path = dir.file("mixed.bin");
    SharedFileStream reader(path, File::READ, 0);
    SharedFileStream writer(path, File::WRITE, Truncating);
    EXPECT_EQ(writer.getSize(), 0);
    writer.write("new", 3);
    char buffer[16];
    size_t length = sizeof(buffer);
    // The reader was opened first and stands at 0, so it gets the three new bytes and nothing of
    // "existing".
    EXPECT_EQ(reader.read(buffer, length), 3u);
}

TEST(SharedFileStreamTest, PathsDifferingInCaseAreDifferentFiles) {
    TempDirectory dir;
    SharedFileStream upper(dir.file("A.bin"), File::WRITE, Truncating);
    SharedFileStream lower(dir.file("a.bin"), File::WRITE, Truncating);
    upper.write("upper", 5);
    lower.write("lower", 5);
    upper.flush(true);
    EXPECT_EQ(dir.read("A.bin"), "upper");
    EXPECT_EQ(dir.read("a.bin"), "lower");
}

TEST(SharedFileStreamTest, FailedOpenLeavesNoEntry) {
    TempDirectory dir;
    const std::string path = dir.file("later.bin");
    // Without CREATE a missing file cannot be opened. The next stream must not find a trace of
    // this attempt.
    EXPECT_THROW(SharedFileStream(path, File::WRITE, 0), FileException);
    SharedFileStream created(path, File::WRITE, File::CREATE);
    EXPECT_EQ(created.getSize(), 0);
}

TEST(SharedFileStreamTest, SetSizeDuringWritesMovesNoPosition) {
    TempDirectory dir;
    const std::string path = dir.file("grow.bin");
    SharedFileStream writerStream(path, File::RW, Truncating);
    SharedFileStream sizer(path, File::RW, 0);
    std::thread writer([&] {
        const std::string data = block('w', 4096);
        for (int i = 0; i < 64; ++i)
            writerStream.write(data.data(), data.size());
    });
    // The writer needs 64 * 4096 = 262144 bytes, well below 1048576, so the final size is the same
    // whichever thread comes first.
    sizer.setSize(1024 * 1024);
    writer.join();
    EXPECT_EQ(sizer.getSize(), 1024 * 1024);
    // Both streams keep their positions: the writer continues at the end of its data, and the
    // sizer still reads from the start.
    writerStream.write("z", 1);
    char buffer[4];
    size_t length = sizeof(buffer);
    sizer.read(buffer, length);
    EXPECT_EQ(std::string(buffer, 4), "wwww");
    const std::string content = dir.read("grow.bin");
    EXPECT_EQ(content.substr(0, 64 * 4096), block('w', 64 * 4096));
    EXPECT_EQ(content[64 * 4096], 'z');
}

} // namespace
} // namespace vesk

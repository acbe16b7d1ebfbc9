/*
 * Reads files of known content through FileReader and checks the blocks its callback receives:
 * their sizes, their order and when they stop. Several cases share blockSizes, which records the
 * size of each block and, if asked, joins their content.
 */
#include <torvane/Exception.h>
#include <torvane/FileReader.h>
#include <torvane/Util.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vesk {
namespace {

using test::TempDirectory;

std::vector<size_t> blockSizes(FileReader& reader, const std::string& path, std::string* data = nullptr) {
    std::vector<size_t> sizes;
    reader.read(path, [&](const void* block, size_t size) {
        sizes.push_back(size);
        if (data)
            data->append(static_cast<const char*>(block), size);
        return true;
    });
    return sizes;
}

TEST(FileReaderTest, DeliversFullBlocksInOrder) {
    TempDirectory dir;
    std::string content(2 * 1024 * 1024 + 512 * 1024, '\0');
    // 1 MiB is not a multiple of 251, so the second block starts with byte value 149 rather than
    // 0, and swapped or repeated blocks would be noticed.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    dir.write("big.bin", content);

    FileReader reader(0);
    std::string data;
    // 2.5 MiB makes two full blocks and a last one of 524288 bytes.
    EXPECT_EQ(blockSizes(reader, dir.file("big.bin"), &data),
              (std::vector<size_t>{1048576, 1048576, 524288}));
    EXPECT_EQ(data, content);
}

TEST(FileReaderTest, EmptyFileCallsNothing) {
    TempDirectory dir;
    dir.write("empty", "");
    FileReader reader(0);
    EXPECT_TRUE(blockSizes(reader, dir.file("empty")).empty());
}

TEST(FileReaderTest, StopsWhenTheCallbackSaysSo) {
    TempDirectory dir;
    dir.write("big.bin", std::string(3 * 1024 * 1024, 'x'));
    FileReader reader(0);
    int calls = 0;
    reader.read(dir.file("big.bin"), [&](const void*, size_t) {
        ++calls;
        return false;
    });
    EXPECT_EQ(calls, 1);
}

TEST(FileReaderTest, MissingFileThrowsBeforeAnyBlock) {
    TempDirectory dir;
    FileReader reader(0);
    bool called = false;
    try {
        reader.read(dir.file("missing"), [&](const void*, size_t) { return called = true; });
        FAIL() << "a missing file was read";
    } catch (const FileException& e) {
        EXPECT_EQ(e.getError(), Util::translateError(ENOENT));
    }
    EXPECT_FALSE(called);
}

TEST(FileReaderTest, BufferIsAtLeastOneMebibyte) {
    TempDirectory dir;
    dir.write("f", std::string(5 * 1024 * 1024, 'y'));
    FileReader large(4 * 1024 * 1024);
    // 5 MiB through a buffer of 4 MiB: one full block, then the remaining 1 MiB.
    EXPECT_EQ(blockSizes(large, dir.file("f")), (std::vector<size_t>{4194304, 1048576}));
    EXPECT_EQ(large.getBufferSize(), 4194304u);
    FileReader small(512 * 1024);
    // The buffer size is checked after a read; the requested 512 KiB has by then been raised to 1
    // MiB.
    blockSizes(small, dir.file("f"));
    EXPECT_EQ(small.getBufferSize(), 1048576u);
}

TEST(FileReaderTest, CallbackExceptionsPassThrough) {
    TempDirectory dir;
    dir.write("f", "data");
    FileReader reader(0);
    // Needs a file with content: for an empty one the callback, and so the throw, would not
    // happen.
    EXPECT_THROW(reader.read(dir.file("f"), [](const void*, size_t) -> bool { throw HashException("stop"); }),
                 HashException);
}

} // namespace
} // namespace vesk

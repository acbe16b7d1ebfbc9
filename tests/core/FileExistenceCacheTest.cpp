#include <torvane/FileExistenceCache.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vesk {
namespace {

// Each case is a fresh pass over paths that arrive directory by directory, as a bundle's files do.
TEST(FileExistenceCacheTest, AnswersAsTheDiskDoesAcrossDirectories) {
    test::TempDirectory root;
    root.write("full/a.bin", "a");
    root.write("full/c.bin", "c");
    ::mkdir(root.file("empty").c_str(), 0700);

    FileExistenceCache cache;
    const struct {
        std::string relative;
        bool exists;
    } cases[] = {
        {"full/a.bin", true},    {"full/b.bin", false},    {"full/c.bin", true},
        {"missing/a.bin", false}, {"missing/b.bin", false}, {"empty/a.bin", false},
        {"full/b.bin", false},   {"full/a.bin", true},     {"missing/sub/a.bin", false},
        {"full", true},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(entry.exists, cache.exists(root.file(entry.relative))) << entry.relative;
    EXPECT_FALSE(cache.exists(""));
    EXPECT_FALSE(cache.exists("no-separator"));
}

// A missing directory is not asked again within the pass; a new pass sees what was made since.
TEST(FileExistenceCacheTest, AMissingDirectoryIsAskedOncePerPass) {
    test::TempDirectory root;
    FileExistenceCache pass;
    EXPECT_FALSE(pass.exists(root.file("late/a.bin")));
    root.write("late/a.bin", "a");
    EXPECT_FALSE(pass.exists(root.file("late/a.bin")));
    EXPECT_TRUE(FileExistenceCache().exists(root.file("late/a.bin")));
}

} // namespace
} // namespace vesk

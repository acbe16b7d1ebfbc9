/*
 * Runs a real ncdc in a terminal, shares a small directory tree with it and waits for its screen
 * and log to report the result; the test is skipped where the programs are not installed.
 */
#include "support/NcdcProcess.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

using test::NcdcProcess;
using test::TempDirectory;

// The ncdc harness alone: what the share, search and connection tests against ncdc rely on.
TEST(NcdcProcessTest, SharesADirectoryAndReportsEveryHashedFile) {
    if (!NcdcProcess::available())
        GTEST_SKIP() << "ncdc or tmux is not installed";
    TempDirectory files;
    // The name ends each file's content, so the three files have different hashes.
    for (const char* name : {"a/one.bin", "a/two.bin", "three.bin"})
        files.write(name, std::string(3000, 'x') + name);

    NcdcProcess ncdc;
    ncdc.command("/set autorefresh 0");
    ASSERT_TRUE(ncdc.waitForScreen("autorefresh = 0")) << ncdc.screen();
    ncdc.command("/share test " + files.path());
    EXPECT_TRUE(ncdc.waitForScreen("Added to share: /test")) << ncdc.screen();
    EXPECT_TRUE(ncdc.waitForLogCount("Completed hashing", 3)) << ncdc.log();
    EXPECT_EQ(ncdc.countInLog("Completed hashing " + files.path() + "a/one.bin"), 1u);
}

} // namespace
} // namespace vesk

/*
 * Kills a process again and again while it saves the download queue, and checks that the queue
 * loaded afterwards holds at least the progress last reported as saved. One test binary plays both
 * parts: the parent test starts it anew with a filter for the disabled child test, and hands over
 * the configuration directory in an environment variable. The child reports each save once it has
 * returned. The parent reads the last report, loads the queue itself and takes what it finds as
 * the lower limit for the next round.
 */
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/File.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/ChildProcess.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace vesk {
namespace {

const char* const killTestDirectory = "TORVANE_QUEUE_KILL_TEST_DIRECTORY";
constexpr int64_t step = 4096;
constexpr uint32_t token = 4242;

using QueueManagers =
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, ShareManager, ClientManager, ConnectionManager,
                          QueueManager>;

void loadQueue() {
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    QueueManager::getInstance()->loadQueue(loader);
}

// Depends on the configured directory, so call it only once that is set; parent and child must get
// the same path.
std::string fileTarget() { return Util::getPath(Util::UserConfig) + "dl/Kill/file.bin"; }

// The saver of the kill test, run by it as a process of its own that it kills. Says "saved N"
// once the bundle file holding N finished steps is in place.
TEST(QueueKillChild, DISABLED_SavesUntilKilled) {
    const char* directory = std::getenv(killTestDirectory);
    if (!directory)
        GTEST_SKIP() << "run by QueueKillTest.ProcessKilledWhileSavingKeepsTheLastSave";
    Util::initialize(directory);
    QueueManagers managers;
    loadQueue();
    auto* queue = QueueManager::getInstance();
    auto file = queue->findFile(fileTarget());
    ASSERT_TRUE(file);
    // Goes on from the loaded progress: 8192 bytes give 8192 / 4096 + 1 = 3 as the next count.
    // Only the kill ends the loop.
    for (int64_t steps = file->getDownloadedSegments() / step + 1;; ++steps) {
        file->addFinishedSegment(Segment(0, steps * step));
        queue->saveQueue(false);
        // The flush matters: a line left in the buffer would die with the process.
        std::cout << "saved " << steps << std::endl;
    }
}

// Returns none when no line reports a save, so a round without reports keeps the earlier limit.
int64_t lastSaved(const std::string& output, int64_t none) {
    int64_t saved = none;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 6, "saved ") == 0)
            saved = std::stoll(line.substr(6));
    return saved;
}

TEST(QueueKillTest, ProcessKilledWhileSavingKeepsTheLastSave) {
    test::TempConfigDirectory config;
    config.write("Bundles/Bundle" + std::to_string(token) + ".xml",
                 "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
                 "<Bundle Version=\"2\" Target=\"" + config.path() + "dl/Kill/\" Token=\"" + std::to_string(token) +
                 "\" Added=\"1700000000\" Date=\"0\" AddedByAutoSearch=\"0\">\r\n"
                 "\t<Download\t Target=\"" + fileTarget() + "\" Size=\"1073741824\" Added=\"1700000000\" "
                 "TTH=\"LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n"
                 "\t</Download>\r\n"
                 "</Bundle>\r\n");
    ::setenv(killTestDirectory, config.path().c_str(), 1);

    int64_t confirmed = 0;
    for (int round = 0; round < 6; ++round) {
        test::ChildProcess child("/proc/self/exe",
                                 {"--gtest_also_run_disabled_tests",
                                  "--gtest_filter=QueueKillChild.DISABLED_SavesUntilKilled"},
                                 true);
        ASSERT_TRUE(child.waitForOutput("saved ")) << "round " << round << ": " << child.output();
        // Killed at a different moment of its saves each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 11 * round));
        child.killNow();
        confirmed = lastSaved(child.output(), confirmed);

        // Built anew each round, after the child is dead, so the queue comes from the disk and is
        // torn down before the next child starts.
        QueueManagers managers;
        loadQueue();
        auto* queue = QueueManager::getInstance();
        ASSERT_TRUE(queue->findBundle(token)) << "round " << round << ": the bundle was lost";
        auto file = queue->findFile(fileTarget());
        ASSERT_TRUE(file) << "round " << round;
        // More than confirmed is fine: the kill may fall between a save and its report. "saved 7"
        // demands at least 28672 bytes.
        EXPECT_GE(file->getDownloadedSegments(), confirmed * step) << "round " << round << ": a save was lost";
        confirmed = file->getDownloadedSegments() / step;
        for (const auto& name : File::findFiles(config.file("Bundles/"), "*CORRUPTED*", File::TYPE_FILE))
            ADD_FAILURE() << "round " << round << ": " << name;
    }
    // Still 0 would mean that no round had any progress to lose.
    EXPECT_GT(confirmed, 0);
    ::unsetenv(killTestDirectory);
}

} // namespace
} // namespace vesk

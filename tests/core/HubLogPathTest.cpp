#include <torvane/SettingsManager.h>

#include "support/HubClientEnvironment.h"
#include "support/ScriptedAdcHub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = SettingsManager;

// The log files under the directory, waited for until there are at least that many.
std::vector<fs::path> waitForLogFiles(const fs::path& root, size_t count) {
    std::vector<fs::path> found;
    for (int attempt = 0; attempt < 500; ++attempt) {
        found.clear();
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file() && entry.path().extension() == ".log")
                found.push_back(entry.path());
        }
        if (found.size() >= count)
            break;
        std::this_thread::sleep_for(10ms);
    }
    return found;
}

// Names that a hub and its users choose go into log file names; they never lead out of the log
// directory, however many separators and ".." they hold.
TEST(HubLogPathTest, HostileHubAndUserNamesStayInsideTheLogDirectory) {
    test::HubEvents events;
    test::HubClientEnvironment environment;
    const fs::path logs = environment.config.path() + "Logs/";
    S::getInstance()->setStr(S::LogDirectory, logs.string());
    S::getInstance()->setStr(S::Nick, "../me");
    S::getInstance()->setStr(S::LogFileMainChat, "%[hubNI]/%[myNI].log");
    S::getInstance()->setStr(S::LogFileStatus, "%[hubNI]_status.log");
    S::getInstance()->setBool(S::LogMainChat, true);
    S::getInstance()->setBool(S::LogStatusMessages, true);

    test::ScriptedAdcHub hub;
    test::ScriptedAdcHub::Login login;
    login.hubName = "../../escaped/hub";
    login.usersBefore = "BINF AAAC IDVSIPYB4AU7AALNQ2YGKN7XFQSOHMMMDY4XRHIXY NI../x\n";
    hub.login(login).send("BMSG AAAC a\\sline\\sfor\\sthe\\slog");
    environment.connect(hub.url(), events);
    ASSERT_TRUE(events.waitFor(events.chats, "a line for the log"));

    const auto files = waitForLogFiles(environment.config.path(), 2);
    ASSERT_GE(files.size(), 2u);
    const std::string inside = fs::weakly_canonical(logs).string() + "/";
    for (const auto& file : files)
        EXPECT_EQ(fs::weakly_canonical(file).string().rfind(inside, 0), 0u) << file;
    EXPECT_FALSE(fs::exists(logs / ".." / ".." / "escaped"));
}

} // namespace
} // namespace vesk

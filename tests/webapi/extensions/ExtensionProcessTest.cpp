/*
 * Runs real child processes through Extension and checks their command line, environment, end and
 * logs. The fixture's install writes a package and its script, creates the extension and connects
 * it to the recorder and to exitCode; a test then starts it with an engine of its choice. Since
 * the child runs on its own, tests wait for a line in the output log or for a reported exit code
 * before they look further. A requested stop leaves exitCode at -1, while an end without one sets
 * it. The tests need /proc, /bin/sh and /usr/bin/python3.
 */
#include "extensions/Extension.h"

#include "webapi/api/ApiTestEnvironment.h"

#include "api/Session.h"
#include "support/EventNames.h"
#include "support/Eventually.h"
#include "support/FileSizeLimit.h"

#include <torvane/Exception.h>
#include <torvane/File.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

namespace webserver {
namespace {

using nlohmann::json;
using vesk::test::eventually;

// A file that can't be opened reads as an empty string, so waiting loops may call this before the
// log exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The kernel ends each argument with a zero byte, the last one too, so splitting there leaves no
// empty element at the end. A process that is gone gives an empty list.
std::vector<std::string> commandLineOf(pid_t pid) {
    const auto raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::stringstream stream(raw);
    for (std::string argument; std::getline(stream, argument, '\0');)
        arguments.push_back(argument);
    return arguments;
}

class Recorder : public vesk::test::EventNames, public ExtensionListener {
public:
    void on(ExtensionStarted, const Extension*) noexcept override { add("started"); }
    // The suffix appears if the extension still reports itself as running during the callback.
    // Tests expect the bare names, so the running state must be cleared before listeners are told.
    void on(ExtensionStopped, const Extension* extension, bool failed) noexcept override {
        add(std::string(failed ? "failed" : "stopped") + (extension->isRunning() ? " running" : ""));
    }
    void on(StateUpdated, const Extension*) noexcept override { add("state"); }
};

class ExtensionProcessTest : public ::testing::Test {
protected:
    test::ApiTestEnvironment env;
    Recorder recorder;
    // Atomic, so the exit callback may write it from another thread while a test polls. The start
    // value -1 means no exit was reported; exit codes of the scripts lie between 0 and 255.
    std::atomic<int> exitCode{-1};

    // Children such as those sleeping 60 seconds must not outlive the test. The listener goes
    // first, so that stopping reports nothing more to the recorder, and exceptions are swallowed
    // because one leaving a destructor would end the whole test program.
    ~ExtensionProcessTest() override {
        for (const auto& extension : made) {
            extension->removeListener(&recorder);
            try {
                extension->stop();
            } catch (const vesk::Exception&) {
            }
        }
    }

    // An installed extension running the script with the engine.
    ExtensionPtr install(const std::string& script, const std::string& scriptName = "index",
                         bool signalReady = false, const std::string& name = "my-ext") {
        const auto packageDirectory = Extension::getRootPath(name) + "package/";
        vesk::File::ensureDirectory(packageDirectory);
        const json package = {{"name", name},          {"description", "d"}, {"main", scriptName},
                              {"version", "1.0.0"},    {"author", "a"},
                              {"torvane", {{"apiVersion", 1}, {"signalReady", signalReady}}}};
        EXPECT_TRUE(vesk::File::writeFile(packageDirectory + "package.json", package.dump()));
        // The script name is also the package's main entry, so the two must match. Calling install
        // again with the same name replaces these files and puts a new Extension over the same
        // directory.
        EXPECT_TRUE(vesk::File::writeFile(packageDirectory + scriptName, script));
        // The callback holds a bare pointer to the fixture, so the extension must not report an
        // exit after the fixture is gone.
        auto extension = std::make_shared<Extension>(packageDirectory, [this](const Extension*, uint32_t code) {
            exitCode = static_cast<int>(code);
        });
        extension->addListener(&recorder);
        made.push_back(extension);
        return extension;
    }

    // Waits for a line of the output log.
    bool outputHolds(const ExtensionPtr& extension, const std::string& text) {
        // Success proves that the script got as far as printing the text, which tests use to know
        // that its setup is done.
        return eventually([&] { return readFile(extension->getOutputLogPath()).find(text) != std::string::npos; });
    }

    // Waits up to two rounds, as one may be shorter than the poll interval. Set exitCode back to
    // -1 before another start, or the code of the earlier run satisfies this at once.
    bool endsWith(int code) {
        // The exit poll runs every 2.5 s.
        for (int i = 0; i < 2; ++i)
            if (eventually([&] { return exitCode == code; }))
                return true;
        return exitCode == code;
    }

    // Declared last and so destroyed first, while the recorder, exitCode and the server
    // environment that the extensions refer to still exist.
    std::vector<ExtensionPtr> made;
};

TEST_F(ExtensionProcessTest, CommandLineOrderAndDebugAndReadyOptions) {
    // The sleep keeps the process alive while its command line is read from /proc.
    auto extension = install("import time\nprint('up', flush=True)\ntime.sleep(60)\n", "index.py");
    extension->startThrow("/usr/bin/python3", env.server(), {"-u", "-B"});
    ASSERT_TRUE(outputHolds(extension, "up"));
    const auto root = Extension::getRootPath("my-ext");
    const auto token = extension->getSession()->getToken();
    // Engine arguments come before the script path and the extension's own options after it;
    // otherwise the interpreter would not take -u and -B as its own.
    const std::vector<std::string> expected = {"/usr/bin/python3",
                                               "-u",
                                               "-B",
                                               root + "package/index.py",
                                               "--name=my-ext",
                                               "--apiUrl=127.0.0.1:" + std::to_string(env.plainPort) + "/api/v1/",
                                               "--authToken=" + token,
                                               "--logPath=" + root + "logs/",
                                               "--settingsPath=" + root + "settings/",
                                               "--appPid=" + std::to_string(::getpid())};
    EXPECT_EQ(commandLineOf(extension->getPid()), expected);
    EXPECT_EQ(token.size(), 36u);
    // The token has the text form of a version 4 UUID: 36 characters, with the version digit at
    // index 14, after 8 digits, a dash, 4 digits and another dash.
    EXPECT_EQ(token[14], '4');
    // The script prints only "up", so a token in this log would have been put there by the launch
    // itself.
    EXPECT_EQ(readFile(extension->getOutputLogPath()).find(token), std::string::npos);

    env.setSetting(WebServerSettings::EXTENSIONS_DEBUG_MODE, true);
    auto ready = install("", "index.js", true, "ready-ext");
    // Builds the list without starting a process, so the empty script never runs.
    const auto arguments = ready->buildLaunchArguments(env.server(), {});
    // Keeps the iterator arithmetic below within the list. The range covers the third and second
    // argument from the end; the last one is not compared.
    ASSERT_GE(arguments.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(arguments.end() - 3, arguments.end() - 1),
              (std::vector<std::string>{"--debug", "--signalReady"}));
}

// The daemon blocks SIGTERM for its signal thread; the extension must still hear it, and must
// not inherit the daemon's sockets and files.
TEST_F(ExtensionProcessTest, TheChildHasAnEmptyMaskAndTheStandardDescriptorsOnly) {
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // A child inherits the mask of the thread that forks it, and exec keeps it. Without a reset in
    // the child, SigBlk would read 0000000000004000, since SIGTERM is signal 15 and takes bit 14.
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    auto extension = install(
        "import os, time\n"
        "blocked = [l.split()[1] for l in open('/proc/self/status') if l.startswith('SigBlk:')][0]\n"
        "print('fds', sorted(int(f) for f in os.listdir('/proc/self/fd')), 'blocked', blocked, flush=True)\n"
        "time.sleep(60)\n",
        "index.py");
    extension->startThrow("/usr/bin/python3", env.server(), {});
    // Restored before the first ASSERT, which could leave the function early with SIGTERM still
    // blocked in the test's thread.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // listdir holds one descriptor of its own open.
    ASSERT_TRUE(outputHolds(extension, "blocked")) << readFile(extension->getErrorLogPath());
    // An inherited descriptor would add a further number to the list, and a blocked signal would
    // set a bit in the mask.
    EXPECT_NE(readFile(extension->getOutputLogPath()).find("fds [0, 1, 2, 3] blocked 0000000000000000"), std::string::npos)
        << readFile(extension->getOutputLogPath());

    const auto started = std::chrono::steady_clock::now();
    extension->stop();
    // The script installs no handler, so a SIGTERM that reaches it ends it at once and stop has
    // little to wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_FALSE(extension->isRunning());
    EXPECT_EQ(extension->getPid(), 0);
    EXPECT_EQ(extension->getSession(), nullptr);
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"started", "stopped", "state"}));
    // A requested stop is told to listeners only; the exit callback is not called.
    EXPECT_EQ(exitCode, -1);
}

TEST_F(ExtensionProcessTest, AChildThatIgnoresTheStopSignalIsKilled) {
    auto extension = install("trap '' TERM\necho armed\nwhile :; do sleep 0.1; done\n", "index.sh");
    extension->startThrow("/bin/sh", env.server(), {});
    // The script prints this after setting the trap. Stopping earlier could hit the shell while
    // SIGTERM still ends it, and the kill would go untested.
    ASSERT_TRUE(outputHolds(extension, "armed"));
    // Saved before the stop, because getPid gives 0 afterwards and kill(0, 0) would address the
    // test's own process group and succeed.
    const auto pid = extension->getPid();
    extension->stop();
    EXPECT_FALSE(extension->isRunning());
    // Signal 0 only asks whether the process exists. A zombie still counts as existing, so this
    // also shows that the child was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ExtensionProcessTest, ExitCodesOfEndsByThemselves) {
    // A child ended by a signal has no exit code of its own and is reported as 1.
    const std::vector<std::pair<std::string, int>> table = {{"exit 3\n", 3}, {"kill -9 $$\n", 1}, {"exit 0\n", 0}};
    for (const auto& [script, code] : table) {
        SCOPED_TRACE(script);
        exitCode = -1;
        // Each round makes a new extension over the same directory, and one recorder gathers the
        // events of the three runs.
        auto extension = install(script, "index.sh");
        extension->startThrow("/bin/sh", env.server(), {});
        EXPECT_TRUE(endsWith(code));
        // The reported code alone doesn't prove that the running state and the pid have been
        // reset, so these are awaited too.
        EXPECT_TRUE(eventually([&] { return !extension->isRunning() && extension->getPid() == 0; }));
    }
    EXPECT_EQ(recorder.events().back(), "state");
    EXPECT_NE(std::find(recorder.events().begin(), recorder.events().end(), "failed"), recorder.events().end());
}

TEST_F(ExtensionProcessTest, ACommandThatCannotRunEndsWithCodeZeroAndALogLine) {
    const auto engine = Extension::getRootPath("my-ext") + "not-executable";
    auto extension = install("", "index.js");
    // The file is written without execute permission, which gives the "Permission denied" below.
    ASSERT_TRUE(vesk::File::writeFile(engine, "#!/bin/sh\n"));
    // A command that can't be executed does not make startThrow throw. The start counts as done,
    // and the failure arrives later through the exit callback and the error log.
    extension->startThrow(engine, env.server(), {});
    EXPECT_TRUE(extension->isRunning());
    EXPECT_TRUE(endsWith(0));
    EXPECT_EQ(readFile(extension->getErrorLogPath()), "Failed to start the extension my-ext: Permission denied\n");
    // The event says failed although the code is 0, so the code alone doesn't tell this case from
    // a normal end.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"started", "failed", "state"}));

    exitCode = -1;
    extension->startThrow("torvane-no-such-engine", env.server(), {});
    EXPECT_TRUE(endsWith(0));
    // The whole file is compared: the line of the first attempt must have left the log before this
    // start wrote its own.
    EXPECT_EQ(readFile(extension->getErrorLogPath()), "Failed to start the extension my-ext: No such file or directory\n");
}

TEST_F(ExtensionProcessTest, LogsOfThePreviousRunMoveToOld) {
    // The first argument after the script path is the name option, so a run prints "run
    // --name=my-ext".
    auto extension = install("echo run $1\n", "index.sh");
    for (const std::string run : {"one", "two"}) {
        // Both runs end with 0, so without this the second wait would return before the second run
        // is over.
        exitCode = -1;
        extension->startThrow("/bin/sh", env.server(), {});
        ASSERT_TRUE(endsWith(0));
    }
    const auto root = Extension::getRootPath("my-ext");
    EXPECT_NE(readFile(root + "logs/output.log.old").find("run --name=my-ext"), std::string::npos);
    // Both runs print the same single line. Had the second run appended to the existing log, it
    // would hold two lines and differ from the old copy.
    EXPECT_EQ(readFile(root + "logs/output.log"), readFile(root + "logs/output.log.old"));
    std::vector<std::string> names;
    for (const auto& item : extension->getLogs())
        names.push_back(item.name);
    std::sort(names.begin(), names.end());
    // The .old files exist at this point but are not listed.
    EXPECT_EQ(names, (std::vector<std::string>{"error.log", "output.log"}));
}

TEST_F(ExtensionProcessTest, ALogTooLargeToCopyStillMovesToOldAndTheExtensionStarts) {
    auto extension = install("echo run\n", "index.sh");
    const auto root = Extension::getRootPath("my-ext");
    vesk::File::ensureDirectory(root + "logs/");
    // 307200 bytes against a limit of 102400: copying this log would fail, while renaming it
    // writes no file data.
    const std::string previous(300 * 1024, 'x');
    ASSERT_TRUE(vesk::File::writeFile(extension->getOutputLogPath(), previous));
    {
        // Room for the new run's lines, not for a second copy of the last run's log.
        vesk::test::FileSizeLimit full(100 * 1024);
        ASSERT_TRUE(full.active);
        ASSERT_NO_THROW(extension->startThrow("/bin/sh", env.server(), {}));
    }
    ASSERT_TRUE(endsWith(0));
    // Compares the full content, so a copy cut off at the limit would not pass.
    EXPECT_EQ(readFile(root + "logs/output.log.old"), previous);
    EXPECT_EQ(readFile(extension->getOutputLogPath()), "run\n");
}

TEST_F(ExtensionProcessTest, AStartWhoseLogCannotBeMadeLeavesNoSession) {
    auto extension = install("echo run\n", "index.sh");
    // The error log's old copy cannot be deleted, so the start fails after the session was opened.
    vesk::File::ensureDirectory(extension->getErrorLogPath() + ".old/kept/");
    // Confirms the obstacle: a directory that holds another one can't be removed by a plain
    // delete.
    ASSERT_TRUE(vesk::File::isDirectory(extension->getErrorLogPath() + ".old/kept/"));
    try {
        extension->startThrow("/bin/sh", env.server(), {});
        FAIL();
    } catch (const vesk::Exception& e) {
        EXPECT_EQ(e.getError().rfind("Failed to initialize the extension log " + extension->getErrorLogPath(), 0), 0u)
            << e.getError();
    }
    EXPECT_FALSE(extension->isRunning());
    EXPECT_FALSE(extension->getSession());
    // The session is opened before the logs are prepared, so the failure path has to close it in
    // the user list as well as drop it from the extension.
    EXPECT_TRUE(env.users().listSessions().empty()) << "a session whose token no process received stays";
}

TEST_F(ExtensionProcessTest, StartRefusalsAndRepeatedCalls) {
    auto extension = install("sleep 60\n", "index.sh");
    extension->startThrow("/bin/sh", env.server(), {});
    const auto pid = extension->getPid();
    // Starting a running extension does nothing and doesn't throw; the unchanged pid shows that no
    // second child replaced the first.
    extension->startThrow("/bin/sh", env.server(), {});
    EXPECT_EQ(extension->getPid(), pid);
    extension->stop();
    extension->stop();
    // One entry of each kind: neither the repeated start nor the repeated stop reached the
    // listeners.
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"started", "stopped", "state"}));

    // The API test fails before any session or log file.
    const auto packageDirectory = Extension::getRootPath("old-api") + "package/";
    vesk::File::ensureDirectory(packageDirectory);
    vesk::File::writeFile(packageDirectory + "package.json",
                          json({{"name", "old-api"}, {"description", ""}, {"main", "i"}, {"version", "1"}, {"author", ""},
                                {"torvane", {{"apiVersion", 0}}}})
                              .dump());
    auto oldApi = std::make_shared<Extension>(packageDirectory, nullptr);
    // Version 0 is refused by an application at version 1, so older packages fail just as newer
    // ones do.
    EXPECT_THROW(oldApi->startThrow("/bin/sh", env.server(), {}), vesk::Exception);
    EXPECT_EQ(oldApi->getSession(), nullptr);
    // The directories exist even though the start was refused; only the log files and the session
    // come after the API check.
    EXPECT_TRUE(vesk::File::isDirectory(Extension::getRootPath("old-api") + "logs/"));
    EXPECT_TRUE(vesk::File::isDirectory(Extension::getRootPath("old-api") + "settings/"));
    // A size of -1 stands for a file that doesn't exist.
    EXPECT_EQ(vesk::File::getSize(Extension::getRootPath("old-api") + "logs/output.log"), -1);

    Extension remote(nullptr, json({{"name", "r"}, {"description", ""}, {"main", "i"}, {"version", "1"}, {"author", ""},
                                    {"torvane", {{"apiVersion", 1}}}}));
    // For a remote extension a start is silently ignored, while a stop throws.
    EXPECT_NO_THROW(remote.startThrow("/bin/sh", env.server(), {}));
    EXPECT_FALSE(remote.isRunning());
    try {
        remote.stop();
        FAIL();
    } catch (const vesk::Exception& e) {
        EXPECT_EQ(e.getError(), "Remote extensions can't be stopped");
    }

    // Port 0 turns plain HTTP off. The server is restarted with the new setting, because the next
    // refusal needs a running server without that protocol.
    env.setSetting(WebServerSettings::PLAIN_PORT, 0);
    env.stop();
    ASSERT_TRUE(env.start());
    try {
        extension->startThrow("/bin/sh", env.server(), {});
        FAIL();
    } catch (const vesk::Exception& e) {
        EXPECT_EQ(e.getError(), "Extensions require the (plain) HTTP protocol to be enabled");
    }
    // With the server down the text differs from the one above, although the port is still 0: the
    // running state is tested before the protocol.
    env.stop();
    try {
        extension->startThrow("/bin/sh", env.server(), {});
        FAIL();
    } catch (const vesk::Exception& e) {
        EXPECT_EQ(e.getError(), "Web server is not running");
    }
}

} // namespace
} // namespace webserver

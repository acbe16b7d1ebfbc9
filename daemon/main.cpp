#include "Client.h"
#include "CommandLine.h"
#include "ConfigPrompt.h"
#include "Console.h"
#include "CrashHandler.h"
#include "Daemonizer.h"
#include "PidFile.h"
#include "SettingsDirectoryLock.h"
#include "SignalThread.h"

#include <torvane/Exception.h>
#include <torvane/ShutdownSteps.h>
#include <torvane/Util.h>
#include <torvane/Version.h>

#include <cerrno>
#include <clocale>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using torvaned::Client;
using torvaned::CommandLine;
using torvaned::ConfigPrompt;
using torvaned::Console;
using torvaned::CrashHandler;
using torvaned::PidFile;
using torvaned::SettingsDirectoryLock;
using torvaned::SignalThread;
using vesk::Util;

namespace {

const char* const fatalStartPrefix = "\nFATAL: Can't start Torvane Web Client: ";

// A file the daemon opens must not take the number of a closed standard descriptor: detaching
// closes 0, 1 and 2 (which would release the settings directory's lock), and the console writes to
// 1 and 2 (which would land in the pid file).
void openClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lower ones are open, so the new descriptor takes this number.
        if (open("/dev/null", O_RDWR) < 0) {
            return;
        }
    }
}

int runConsoleCommand(const ConfigPrompt::Command& command) {
    CrashHandler::install(false);
    SignalThread::enterConsoleCommand();
    SignalThread::start();
    return command() ? 0 : 1;
}

// Before the pid file is touched: the one of a daemon that runs in the directory stays as it is.
void holdSettingsDirectory(const std::string& pidFilePath) {
    if (const auto inUse = SettingsDirectoryLock::acquire(Util::getPath(Util::UserConfig), pidFilePath)) {
        Console::writeError(fatalStartPrefix + *inUse + "\n");
        _exit(1);
    }
}

void createProcess(bool asDaemon) {
    const auto pidFilePath = PidFile::pathFor(Util::getPath(Util::UserConfig));
    holdSettingsDirectory(pidFilePath);
    if (asDaemon) {
        PidFile::open(pidFilePath);
        torvaned::Daemonizer::detach();
    } else {
        Console::writeLine("Starting.");
        PidFile::open(pidFilePath);
        try {
            PidFile::write(getpid());
        } catch (const vesk::FileException& e) {
            Console::writeError(e.getError());
            _exit(1);
        }
    }
}

// Threads of a half-started core may still use what the normal end would destroy. The detached
// start's launcher gets what the start-up reported before it failed, too.
[[noreturn]] void endAfterFailure(const std::string& message, const Client* client) {
    Console::writeError(message);
    PidFile::remove();
    torvaned::Daemonizer::reportFailure((client ? client->startupFailure() : std::string()) + message);
    _exit(1);
}

// A start-up step that has reported its problem (a hash database that cannot be opened) ends with an
// empty text; the fatal line names that problem all the same. The detached start's launcher gets the
// reported lines anyway.
std::string fatalReason(const std::exception& e, const Client* client) {
    if (*e.what() != '\0' || !client) {
        return e.what();
    }
    return client->lastStartupProblem();
}

void reportStartupFailure(const Client& client) {
    const auto& reason = client.startupFailure();
    torvaned::Daemonizer::reportFailure(reason.empty() ? "The daemon could not start\n" : reason);
}

int runDaemon(bool asDaemon) {
    bool ran = false;
    // Not destroyed after a failure that escapes the start-up (see endAfterFailure).
    std::unique_ptr<Client> client;
    try {
        client = std::make_unique<Client>(asDaemon);
        if (!asDaemon) {
            Console::write(".");
        }
        SignalThread::attachClient(client.get(), asDaemon);
        ran = client->run(torvaned::Daemonizer::reportStarted);
        SignalThread::detachClient();
    } catch (const std::exception& e) {
        endAfterFailure(asDaemon ? std::string("Failed to start: ") + e.what() + "\n"
                                 : fatalStartPrefix + fatalReason(e, client.get()) + "\n",
                        client.get());
    }

    PidFile::remove();
    if (!ran) {
        reportStartupFailure(*client);
    }
    if (vesk::ShutdownSteps::isAbandoned()) {
        // Threads that the shut-down gave up on may still use the objects a normal exit destroys.
        _exit(1);
    }
    // A failed save at the end must not pass for a clean run.
    return ran && client->wasShutDownCleanly() ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    openClosedStandardDescriptors();
    SignalThread::blockSignals();
    Util::setApp(CommandLine::programPath(argc > 0 ? argv[0] : nullptr));
    CommandLine::load(argc, argv);

    if (Util::hasStartupParam("-h") || Util::hasStartupParam("--help")) {
        Console::write(CommandLine::helpText());
        return 0;
    }
    if (Util::hasStartupParam("-v") || Util::hasStartupParam("--version")) {
        Console::writeLine(vesk::fullVersionString);
        return 0;
    }

    Util::initialize(Util::getStartupParam("-c").value_or(std::string()));
    if (auto command = ConfigPrompt::checkArgs()) {
        return runConsoleCommand(command);
    }

    const bool asDaemon = Util::hasStartupParam("-d");
    std::setlocale(LC_ALL, "");
    createProcess(asDaemon);

    CrashHandler::install(asDaemon);
    SignalThread::setPidFileRemover(PidFile::remove);
    SignalThread::start();
    return runDaemon(asDaemon);
}

#include "Client.h"
#include "CommandLine.h"
#include "ConfigPrompt.h"
#include "Console.h"
#include "CrashHandler.h"
#include "Daemonizer.h"
#include "PidFile.h"
#include "SignalThread.h"

#include <torvane/ShutdownSteps.h>
#include <torvane/Util.h>
#include <torvane/Version.h>

#include <clocale>
#include <exception>
#include <memory>
#include <unistd.h>

using torvaned::Client;
using torvaned::CommandLine;
using torvaned::ConfigPrompt;
using torvaned::Console;
using torvaned::CrashHandler;
using torvaned::PidFile;
using torvaned::SignalThread;
using vesk::Util;

namespace {

int runConsoleCommand(const ConfigPrompt::Command& command) {
    CrashHandler::install(false);
    SignalThread::enterConsoleCommand();
    SignalThread::start();
    command();
    return 0;
}

void createProcess(bool asDaemon) {
    const auto pidFilePath = PidFile::pathFor(Util::getPath(Util::UserConfig));
    if (asDaemon) {
        PidFile::open(pidFilePath);
        torvaned::Daemonizer::detach();
    } else {
        Console::writeLine("Starting.");
        PidFile::open(pidFilePath);
        PidFile::write(getpid());
    }
}

// Threads of a half-started core may still use what the normal end would destroy.
[[noreturn]] void endAfterFailure(const std::string& message) {
    Console::writeError(message);
    PidFile::remove();
    _exit(1);
}

int runDaemon(bool asDaemon) {
    bool ran = false;
    try {
        auto client = std::make_unique<Client>(asDaemon);
        if (!asDaemon) {
            Console::write(".");
        }
        SignalThread::attachClient(client.get(), asDaemon);
        ran = client->run();
        SignalThread::detachClient();
    } catch (const std::exception& e) {
        endAfterFailure(asDaemon ? std::string("Failed to start: ") + e.what() + "\n"
                                 : std::string("\nFATAL: Can't start Torvane Web Client: ") + e.what() + "\n");
    }

    PidFile::remove();
    if (vesk::ShutdownSteps::isAbandoned()) {
        // Threads that the shut-down gave up on may still use the objects a normal exit destroys.
        _exit(1);
    }
    return ran ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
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

#include "SignalThread.h"

#include "Client.h"
#include "ConfigPrompt.h"
#include "Console.h"
#include "CrashHandler.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace torvaned {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void ignore(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

} // namespace

void SignalThread::blockSignals() {
    ignore(SIGPIPE);
    ignore(SIGHUP);
    const auto set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalThread::start() {
    std::thread(waitForSignals).detach();
}

void SignalThread::attachClient(Client* newClient, bool asDaemon) {
    std::lock_guard<std::mutex> l(mutex);
    client = newClient;
    foreground = !asDaemon;
    phase = Phase::RUNNING;
}

void SignalThread::detachClient() {
    std::lock_guard<std::mutex> l(mutex);
    client = nullptr;
    phase = Phase::ENDED;
}

void SignalThread::enterConsoleCommand() {
    std::lock_guard<std::mutex> l(mutex);
    phase = Phase::CONSOLE_COMMAND;
}

void SignalThread::setPidFileRemover(void (*remover)()) {
    std::lock_guard<std::mutex> l(mutex);
    removePidFile = remover;
}

void SignalThread::waitForSignals() {
    const auto set = stopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) {
            handle(signal);
        }
    }
}

void SignalThread::handle(int signal) {
    std::lock_guard<std::mutex> l(mutex);
    if (CrashHandler::isCrashing()) {
        // Whoever waits at the crash report wants out; the report has removed the pid file.
        if (phase == Phase::CONSOLE_COMMAND) {
            ConfigPrompt::restoreTerminalEcho();
        }
        CrashHandler::endAfterCrash();
    }
    switch (phase) {
        case Phase::STARTING:
            endAsDefault(signal);
        case Phase::RUNNING:
            client->stop();
            break;
        case Phase::CONSOLE_COMMAND:
            if (signal == SIGINT) {
                ConfigPrompt::restoreTerminalEcho();
                Console::write("\n");
                if (removePidFile) {
                    removePidFile();
                }
                _exit(0);
            }
            break;
        case Phase::ENDED:
            if (foreground) {
                Console::writeLine("Shutdown request ignored, operation in progress");
            }
            break;
    }
}

void SignalThread::endAsDefault(int signal) {
    if (removePidFile) {
        removePidFile();
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

} // namespace torvaned

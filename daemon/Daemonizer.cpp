#include "Daemonizer.h"

#include "Console.h"
#include "PidFile.h"

#include <torvane/Exception.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace torvaned {

namespace {

constexpr unsigned char detachedRunning = 0;
constexpr unsigned char startupFailed = 1;

void report(int readyPipe, unsigned char status) {
    Console::writeAll(readyPipe, reinterpret_cast<const char*>(&status), 1);
}

// Everything the detached process wrote until it closed its end.
std::string readAll(int readyPipe) {
    std::string received;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(readyPipe, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return received;
        }
        received.append(buffer, static_cast<size_t>(got));
    }
}

} // namespace

void Daemonizer::fail(int readyPipe, const char* step, int exitCode) {
    Console::writeError(std::string(step) + ": " + std::strerror(errno) + "\n");
    // No daemon will run to remove it.
    PidFile::remove();
    report(readyPipe, static_cast<unsigned char>(exitCode));
    _exit(exitCode);
}

void Daemonizer::waitForDetached(int readyPipe, int child) {
    // The stop signals are blocked for the signal thread that the launcher never starts: without
    // this, Ctrl-C or a kill could not end a launcher whose daemon takes long to start.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    const auto received = readAll(readyPipe);
    // The intermediate process ends at once; reap it so that it leaves no zombie behind.
    waitpid(child, nullptr, 0);
    if (received.empty()) {
        Console::writeError("The daemon ended during its start-up\n");
        _exit(1);
    }
    const auto status = static_cast<unsigned char>(received.front());
    if (received.size() > 1) {
        Console::writeError(received.substr(1));
    }
    _exit(status);
}

void Daemonizer::finishHandshake(unsigned char status, const std::string& reason) noexcept {
    if (handshakePipe < 0) {
        return;
    }
    report(handshakePipe, status);
    Console::writeAll(handshakePipe, reason.data(), reason.size());
    ::close(handshakePipe);
    handshakePipe = -1;
}

void Daemonizer::reportStarted() noexcept {
    finishHandshake(detachedRunning, std::string());
}

void Daemonizer::reportFailure(const std::string& reason) noexcept {
    finishHandshake(startupFailed, reason);
}

void Daemonizer::detach() {
    int ready[2];
    // Close-on-exec: a program the daemon runs must not keep the launcher waiting.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        Console::writeError(std::string("pipe failed: ") + std::strerror(errno) + "\n");
        PidFile::remove();
        _exit(5);
    }

    auto pid = fork();
    if (pid < 0) {
        fail(ready[1], "First fork failed", 5);
    }
    if (pid > 0) {
        close(ready[1]);
        waitForDetached(ready[0], static_cast<int>(pid));
    }
    close(ready[0]);

    if (setsid() < 0) {
        fail(ready[1], "setsid failed", 6);
    }
    pid = fork();
    if (pid < 0) {
        fail(ready[1], "Second fork failed", 5);
    }
    if (pid > 0) {
        _exit(0);
    }

    if (chdir("/") != 0) {
        fail(ready[1], "chdir failed", 8);
    }
    try {
        PidFile::write(getpid());
    } catch (const vesk::FileException& e) {
        // Told by the launcher, which would otherwise only know that the start-up ended.
        handshakePipe = ready[1];
        reportFailure(e.getError());
        _exit(1);
    }

    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    open("/dev/null", O_RDWR);
    if (dup(STDIN_FILENO) < 0) {
        fail(ready[1], "dup failed for stdout", 9);
    }
    if (dup(STDIN_FILENO) < 0) {
        fail(ready[1], "dup failed for stderr", 10);
    }
    handshakePipe = ready[1];
}

} // namespace torvaned

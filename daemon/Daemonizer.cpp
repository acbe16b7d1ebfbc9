#include "Daemonizer.h"

#include "Console.h"
#include "PidFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace torvaned {

namespace {

constexpr unsigned char detachedReady = 0;

void report(int readyPipe, unsigned char status) {
    while (::write(readyPipe, &status, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

void Daemonizer::fail(int readyPipe, const char* step, int exitCode) {
    Console::writeError(std::string(step) + ": " + std::strerror(errno) + "\n");
    report(readyPipe, static_cast<unsigned char>(exitCode));
    _exit(exitCode);
}

void Daemonizer::waitForDetached(int readyPipe, int child) {
    unsigned char status = 1;
    ssize_t got = 0;
    while ((got = ::read(readyPipe, &status, 1)) < 0 && errno == EINTR) {
    }
    // The intermediate process ends at once; reap it so that it leaves no zombie behind.
    waitpid(child, nullptr, 0);
    _exit(got == 1 ? status : 1);
}

void Daemonizer::detach() {
    int ready[2];
    if (pipe(ready) != 0) {
        Console::writeError(std::string("pipe failed: ") + std::strerror(errno) + "\n");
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
    PidFile::write(getpid());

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
    report(ready[1], detachedReady);
    close(ready[1]);
}

} // namespace torvaned

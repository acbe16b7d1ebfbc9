#ifndef TORVANED_CRASHHANDLER_H
#define TORVANED_CRASHHANDLER_H

#include <string>

namespace torvaned {

// The crash report for SIGSEGV, SIGBUS, SIGFPE and SIGILL and for an exception nobody catches. The
// handler runs inside the signal, so it only writes prepared texts with write(2), formats numbers
// by hand, removes the pid file with unlink(2) and gives back the terminal echo that a password
// prompt took (tcsetattr); install prepares those texts on the main thread.
class CrashHandler {
public:
    CrashHandler() = delete;

    // After the paths and the daemon flag are known; the pid file path may be set later.
    static void install(bool asDaemon);
    static void setPidFilePath(const std::string& path) noexcept;

    // The report and the end of the process; signal 0 stands for the terminate handler.
    [[noreturn]] static void handleCrash(int signal) noexcept;

    // Once a report has begun, the process may only end, with the crash's code: a stop request
    // must not run a shut-down over the crashed state. Callable from any thread.
    static bool isCrashing() noexcept;
    [[noreturn]] static void endAfterCrash() noexcept;
};

} // namespace torvaned

#endif

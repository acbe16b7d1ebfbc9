#ifndef TORVANED_DAEMONIZER_H
#define TORVANED_DAEMONIZER_H

#include <string>

namespace torvaned {

// Detaches the process from its terminal: fork, setsid, fork again, chdir to "/" and standard
// input, output and error on /dev/null. The launcher stays until the detached process reports the
// end of its start-up over a pipe: it ends with 0 once the daemon runs (its id is in the pid file by
// then), and after a failed start-up prints the reason to its standard error and ends with 1, as a
// foreground start would; SIGINT and SIGTERM end it meanwhile, and the daemon goes on starting. A
// detaching step that fails removes the pid file and ends the failing process and the launcher
// with that step's code. detach must run before any thread is started; the reports belong to the
// main thread of the detached process.
class Daemonizer {
public:
    Daemonizer() = delete;

    // Returns in the detached process only.
    static void detach();

    // Both end the handshake; nothing when it is over or there is none (a foreground start).
    static void reportStarted() noexcept;
    static void reportFailure(const std::string& reason) noexcept;

private:
    [[noreturn]] static void fail(int readyPipe, const char* step, int exitCode);
    [[noreturn]] static void waitForDetached(int readyPipe, int child);
    static void finishHandshake(unsigned char status, const std::string& reason) noexcept;

    static inline int handshakePipe = -1;
};

} // namespace torvaned

#endif

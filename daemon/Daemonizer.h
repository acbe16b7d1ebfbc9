#ifndef TORVANED_DAEMONIZER_H
#define TORVANED_DAEMONIZER_H

namespace torvaned {

// Detaches the process from its terminal: fork, setsid, fork again, chdir to "/" and standard
// input, output and error on /dev/null. The launcher stays until the detached process has written
// its id into the open pid file and tells it so over a pipe, then ends with 0, so whoever reads the
// file right after sees the detached process's id; a detaching step that fails ends the failing
// process and the launcher with that step's code. Must run before any thread is started.
class Daemonizer {
public:
    Daemonizer() = delete;

    // Returns in the detached process only.
    static void detach();

private:
    [[noreturn]] static void fail(int readyPipe, const char* step, int exitCode);
    [[noreturn]] static void waitForDetached(int readyPipe, int child);
};

} // namespace torvaned

#endif

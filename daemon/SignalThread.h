#ifndef TORVANED_SIGNALTHREAD_H
#define TORVANED_SIGNALTHREAD_H

#include <mutex>
#include <thread>

namespace torvaned {

class Client;

// Takes SIGINT and SIGTERM on a thread of its own (sigwait), so that a stop request runs as plain
// code instead of inside a signal handler. blockSignals must run on the main thread before any other
// thread exists, so that every thread inherits the mask and only this one receives the two signals.
//
// What a signal does depends on the phase: before a client is attached the process ends as the
// default action would; with a client, its stop request runs; during a console command SIGINT
// restores the terminal and ends the process with 0 and SIGTERM is ignored; once the client is gone
// both are ignored (saying so in the foreground, as the client does during its shut-down); once a
// crash report has begun, either ends the process with the crash's code. The client pointer is
// guarded by the mutex, so a stop request never meets a client that is being destroyed.
class SignalThread {
public:
    // Ignores SIGPIPE and SIGHUP and blocks SIGINT and SIGTERM in the calling thread.
    static void blockSignals();

    static void start();
    static void attachClient(Client* client, bool asDaemon);
    static void detachClient();
    static void enterConsoleCommand();

    // The pid file that the default action and the console command's interrupt remove first.
    static void setPidFileRemover(void (*remover)());

private:
    enum class Phase { STARTING, RUNNING, CONSOLE_COMMAND, ENDED };

    static void waitForSignals();
    static void handle(int signal);
    [[noreturn]] static void endAsDefault(int signal);

    static inline std::mutex mutex;
    static inline Phase phase = Phase::STARTING;
    static inline Client* client = nullptr;
    static inline bool foreground = false;
    static inline void (*removePidFile)() = nullptr;
};

} // namespace torvaned

#endif

#ifndef TORVANE_WEBAPI_SYSTEMACTIONTHREAD_H
#define TORVANE_WEBAPI_SYSTEMACTIONTHREAD_H

#include <torvane/Thread.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace webserver {

// A restart of the web server or the shut-down of the application, run on a thread of its own a
// little after the request that asked for it was answered: stopping the server joins the server's
// threads, so it cannot run on one of them.
//
// Each action keeps itself alive until its run has ended; the holder keeps the latest one, so a
// later request never ends an earlier action that still waits. The holder's mutex guards its
// pointer; a second, process-wide mutex lets one action run at a time and guards whether actions
// are closed. The web server must outlive every action that has not seen them closed.
class SystemActionThread : public vesk::Thread {
public:
    struct Holder {
        std::mutex mutex;
        std::shared_ptr<SystemActionThread> action;
    };

    static constexpr std::chrono::milliseconds delay{500};

    // Throws ThreadException when the thread cannot start; the holder is then left as it was.
    static void schedule(Holder& holder, bool shutdown);
    // Waits for the action that runs and lets no later one run: the application's shut-down calls
    // it before it stops the web server, which a restart must not start again under it.
    static void closeActions();

    SystemActionThread(Holder& holder, bool shutdown) : holder(holder), shutdown(shutdown) {}
    ~SystemActionThread() override;

private:
    int run() override;
    void runAction() const;
    void restartServer() const;
    void shutdownApplication() const;

    Holder& holder;
    const bool shutdown;
    // Set before the thread starts, given up as the run's last step.
    std::shared_ptr<SystemActionThread> self;
};

} // namespace webserver

#endif

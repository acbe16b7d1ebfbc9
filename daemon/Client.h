#ifndef TORVANED_CLIENT_H
#define TORVANED_CLIENT_H

#include "CDMDebug.h"

#include <torvane/ClientManagerListener.h>
#include <torvane/DirectoryListingManagerListener.h>
#include <torvane/DispatcherQueue.h>
#include <torvane/Semaphore.h>
#include <torvane/StartupLoader.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace torvaned {

// The daemon's application object: builds the web server, runs the core start-up with the console's
// callbacks, starts the web server from inside it, waits for a stop request and shuts everything down.
//
// run, startup and shutdown belong to the main thread. stop may come from any thread (the signal
// thread, the web API's system action); it only moves the state on, prints and wakes the main thread
// itself, so that it works whatever state the web server is in (a failed restart leaves its pools
// stopped), and shutdown waits until it has returned. A stop that comes while the start-up still
// runs is kept, and the daemon shuts down as soon as it is up.
//
// Every hub connection that anyone creates (the web API, also while the start-up still runs, and
// the favourites) is connected right after, on a thread of the daemon's own: the creation event
// comes with the hub registry's listener lock held, and connecting takes the hub's locks, which the
// hub holds when it tells the registry of its changes.
//
// A listing that the file-list manager opens for the first time gets its first load here.
class Client : public vesk::ClientManagerListener, public vesk::DirectoryListingManagerListener {
public:
    explicit Client(bool asDaemon);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Start-up, banner, wait, shut-down; onRunning, when given, is called once the start-up has
    // succeeded. False when the start-up failed (after the core, when it was started, has been shut
    // down again): startupFailure then holds what went wrong.
    bool run(const std::function<void()>& onRunning = nullptr);
    bool startup();
    void stop();
    // False when a step of it failed (a save, most of all).
    bool shutdown();
    // Whether the shut-down at the end of a run had no failed step.
    bool wasShutDownCleanly() const noexcept { return shutDownCleanly; }

    // The lines the failed start-up reported, each with its end of line.
    const std::string& startupFailure() const noexcept { return failure; }
    // The last of them, without its end of line.
    const std::string& lastStartupProblem() const noexcept { return lastProblem; }

    void on(vesk::ClientManagerListener::ClientCreated, const vesk::ClientPtr& client) noexcept override;
    void on(vesk::DirectoryListingManagerListener::OpenListing, const ListingPtr& listing,
            const std::string& directory, const std::string& xml) noexcept override;

private:
    static void printLine(const std::string& text) noexcept;
    // Prints a start-up problem and keeps it for startupFailure.
    void reportProblem(const std::string& text);
    void loadModules(vesk::StartupLoader& loader);
    void attachToManagers();
    void stopModules(const std::function<void(const std::string&)>& stepF);
    void printBanner() const;
    void startDebugPrinter();
    static void connectIfRegistered(const vesk::ClientPtr& client) noexcept;

    enum class State { Starting, Running, Stopping };
    // Moves a started daemon on to Running; false, with the main thread's wake-up already given,
    // when a stop came during the start-up.
    bool enterRunning();

    State state = State::Starting;
    // Guards state; held by stop for its whole run.
    std::mutex stopMutex;
    // The core is up and needs its shut-down, also after a failed launch.
    bool coreStarted = false;
    bool launched = false;
    bool shutDownCleanly = false;
    const bool asDaemon;
    std::unique_ptr<CDMDebug> debugPrinter;
    // Runs the connects of created hubs; exists while the daemon listens to the hub registry.
    std::unique_ptr<vesk::DispatcherQueue> connectQueue;
    std::string failure;
    std::string lastProblem;
    vesk::Semaphore semaphore;
};

} // namespace torvaned

#endif

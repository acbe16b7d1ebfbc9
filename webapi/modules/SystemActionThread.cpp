/*
 * Carries out a requested restart or shut-down: schedule gives a new object a reference to itself
 * and starts it, and run waits out the delay, acts unless actions are closed, then clears the
 * holder if it still points to this object. The action mutex stays locked for the whole action,
 * the holder's only for pointer changes, and the two are never held together.
 */
#include "modules/SystemActionThread.h"

#include "server/ServerLog.h"
#include "server/WebServerManager.h"

#include <torvane/TimerManager.h>

namespace webserver {

using vesk::LogMessage;

namespace {

// Never destroyed, as the holder is not: a waiting action may outlive static destruction.
std::mutex& actionMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Guarded by actionMutex.
bool actionsClosed = false;

} // namespace

SystemActionThread::~SystemActionThread() = default;

void SystemActionThread::closeActions() {
    std::lock_guard<std::mutex> l(actionMutex());
    actionsClosed = true;
}

void SystemActionThread::schedule(Holder& holder, bool shutdown) {
    auto action = std::make_shared<SystemActionThread>(holder, shutdown);
    // The self reference must be set before the start, since run ends by moving it out. After a
    // failed start no run does that, so the catch has to break the cycle.
    action->self = action;
    try {
        action->start();
    } catch (...) {
        action->self.reset();
        throw;
    }

    std::lock_guard<std::mutex> l(holder.mutex);
    holder.action = std::move(action);
}

int SystemActionThread::run() {
    vesk::TimerManager::waitFor(delay);
    {
        std::lock_guard<std::mutex> l(actionMutex());
        if (!actionsClosed) {
            ServerLog::runGuarded([this] { runAction(); }, shutdown ? "The shut-down" : "The web server restart");
        }
    }

    // The last reference may be this one: nothing of the object is touched once it is released.
    auto keepAlive = std::move(self);
    std::lock_guard<std::mutex> l(holder.mutex);
    // A later request may have replaced the pointer: a shut-down scheduled while this restart
    // waited stays in the holder. The lock is declared after keepAlive, so it is released before
    // the object can go.
    if (holder.action == keepAlive) {
        holder.action.reset();
    }
    return 0;
}

void SystemActionThread::runAction() const {
    if (shutdown) {
        shutdownApplication();
    } else {
        restartServer();
    }
}

void SystemActionThread::shutdownApplication() const {
    const auto* server = WebServerManager::getInstance();
    if (!server || !server->getShutdownF()) {
        ServerLog::log("The shut-down was asked for, but this process was started without a way to shut it down",
                       LogMessage::SEV_ERROR);
        return;
    }
    // Runs with actionMutex held, so this function must not call closeActions on the same thread,
    // which would wait for itself.
    server->getShutdownF()();
}

void SystemActionThread::restartServer() const {
    auto* server = WebServerManager::getInstance();
    if (!server) {
        return;
    }
    server->stopServer();
    if (!server->startServer(WebServerManager::getDefaultErrorLogger())) {
        ServerLog::log("The web server could not be started again; it stays stopped until the application is "
                       "restarted",
                       LogMessage::SEV_ERROR);
    }
}

} // namespace webserver

/*
 * Passes texts to the core log under one label and turns an exception from guarded work into an
 * error line there, so its callers need no handlers.
 */
#include "server/ServerLog.h"

#include <torvane/LogManager.h>

#include <exception>

namespace webserver {

using vesk::LogManager;
using vesk::LogMessage;

const std::string ServerLog::label = "Web server";

void ServerLog::log(const std::string& text, LogMessage::Severity severity) noexcept {
    if (auto log = LogManager::getInstance()) {
        log->postMessage(text, severity, label);
    }
}

void ServerLog::runGuarded(const std::function<void()>& work, const char* what) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        log(std::string(what) + " failed: " + e.what(), LogMessage::SEV_ERROR);
    } catch (...) {
        // What is not derived from std::exception has no text to add.
        log(std::string(what) + " failed with an unknown error", LogMessage::SEV_ERROR);
    }
}

} // namespace webserver

#ifndef TORVANE_TESTS_CONNECTIVITYTESTBASE_H
#define TORVANE_TESTS_CONNECTIVITYTESTBASE_H

#include "support/LogRecorder.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/LogManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::test {

// Fresh managers of the connectivity set-up and port mapping in a temporary configuration
// directory, with the log's connectivity messages recorded.
class ConnectivityTestBase : public ::testing::Test {
protected:
    ConnectivityTestBase() { LogManager::getInstance()->addListener(&log); }
    ~ConnectivityTestBase() override { LogManager::getInstance()->removeListener(&log); }

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static ConnectivityManager& connectivity() { return *ConnectivityManager::getInstance(); }

    // "label severity text" of each connectivity message so far.
    std::vector<std::string> lines() { return log.lines("Connectivity"); }

    static inline const std::string info = std::to_string(LogMessage::SEV_INFO);
    static inline const std::string warning = std::to_string(LogMessage::SEV_WARNING);
    static inline const std::string error = std::to_string(LogMessage::SEV_ERROR);

    TempConfigDirectory config;
    ScopedInstances<SettingsManager, LogManager, TimerManager, SearchManager, ClientManager, ConnectionManager,
                    ConnectivityManager>
        instances;
    LogRecorder log;
};

} // namespace vesk::test

#endif

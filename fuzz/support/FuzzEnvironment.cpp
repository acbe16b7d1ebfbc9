#include "FuzzEnvironment.h"

#include <torvane/CoreUtil.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>

#include <cstdio>
#include <cstdlib>

namespace vesk::fuzz {

FuzzEnvironment& FuzzEnvironment::get() {
    static FuzzEnvironment environment;
    return environment;
}

FuzzEnvironment::FuzzEnvironment() {
    CoreUtil::init();
    SettingsManager::newInstance();
    SettingsManager::getInstance()->setBool(SettingsManager::LogSystem, false);
    // A log that keeps messages grows with every input, and the fuzzer then hunts for leaks on each.
    SettingsManager::getInstance()->setInt(SettingsManager::LogMessageCache, 0);
    LogManager::newInstance();
}

void FuzzEnvironment::require(bool condition, const std::string& what) {
    if (condition)
        return;
    std::fprintf(stderr, "Expectation failed: %s\n", what.c_str());
    std::abort();
}

} // namespace vesk::fuzz

/*
 * Builds the managers for hub clients at most once per process, as each function does its work in
 * the initialiser of a local static and later calls find it done. The variant without connections
 * builds on the plain one, so a target needs to call just one of them.
 */
#include "HubManagers.h"

#include "FuzzEnvironment.h"

#include "support/HubClientManagers.h"

#include <torvane/ConnectionManager.h>
#include <torvane/SettingsManager.h>

namespace vesk::fuzz {

void makeHubManagers() {
    static const bool made = [] {
        // Creates the SettingsManager that is changed below.
        FuzzEnvironment::get();
        // Kept to the end of the process, like the environment.
        static const auto* managers = new test::HubClientManagers;
        (void)managers;
        auto* settings = SettingsManager::getInstance();
        settings->setBool(SettingsManager::AutoFollow, false);
        settings->setBool(SettingsManager::LogStatusMessages, false);
        settings->setBool(SettingsManager::LogMainChat, false);
        return true;
    }();
    (void)made;
}

void makeHubManagersWithoutConnections() {
    static const bool made = [] {
        makeHubManagers();
        ConnectionManager::getInstance()->shutdown();
        return true;
    }();
    (void)made;
}

} // namespace vesk::fuzz

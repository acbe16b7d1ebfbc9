#include "HubManagers.h"

#include "FuzzEnvironment.h"

#include <torvane/ActivityManager.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

namespace vesk::fuzz {

void makeHubManagers() {
    static const bool made = [] {
        FuzzEnvironment::get();
        TimerManager::newInstance();
        ConnectivityManager::newInstance();
        ClientManager::newInstance();
        CryptoManager::newInstance();
        ShareManager::newInstance();
        QueueManager::newInstance();
        ConnectionManager::newInstance();
        UploadManager::newInstance();
        SearchManager::newInstance();
        ThrottleManager::newInstance();
        ActivityManager::newInstance();
        auto* settings = SettingsManager::getInstance();
        settings->setBool(SettingsManager::AutoFollow, false);
        settings->setBool(SettingsManager::LogStatusMessages, false);
        settings->setBool(SettingsManager::LogMainChat, false);
        return true;
    }();
    (void)made;
}

} // namespace vesk::fuzz

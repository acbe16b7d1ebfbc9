/*
 * Brings the core's managers up in a fixed order and takes them down again. startup writes a
 * marker file, creates the singletons, loads their data and finally runs the tasks gathered in the
 * loader. shutdown stops the threads and connections first, saves the state next and deletes the
 * singletons last. The marker is removed after that deletion, so it stays on disk when a run ends
 * early. Managers reach each other through their global instances, which is why the order of these
 * lists matters.
 */
#include "Startup.h"

#include "ActivityManager.h"
#include "BufferedSocket.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "ConnectivityManager.h"
#include "CoreUtil.h"
#include "CryptoManager.h"
#include "DebugManager.h"
#include "DirectoryListingManager.h"
#include "DownloadManager.h"
#include "Exception.h"
#include "FavoriteManager.h"
#include "IgnoreManager.h"
#include "File.h"
#include "GeoManager.h"
#include "HashManager.h"
#include "HttpConnection.h"
#include "LanguageList.h"
#include "LogManager.h"
#include "PrivateChatManager.h"
#include "QueueManager.h"
#include "RecentManager.h"
#include "ResourceManager.h"
#include "SearchManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "ShutdownSteps.h"
#include "ThrottleManager.h"
#include "TimerManager.h"
#include "TransferInfoManager.h"
#include "UpdateManager.h"
#include "UploadManager.h"
#include "ViewFileManager.h"
#include "Util.h"

namespace vesk {

namespace {

// The hash database's maintenance keeps the trees of queued files. Set before anything can start a
// maintenance run, beside the share's check, and taken back by the queue's shut-down.
void watchQueuedTrees() {
    // The checks are fetched, changed in one member and stored back whole, so any other check
    // already set is kept.
    auto& hashes = *HashManager::getInstance();
    auto checks = hashes.getUsageChecks();
    checks.isFileQueued = [](const TTHValue& root) { return QueueManager::getInstance()->isFileQueued(root); };
    hashes.setUsageChecks(std::move(checks));
}

const std::string runningMarkerName = "RUNNING";
// How often the shut-down looks again at what it waits for.
constexpr std::chrono::milliseconds pollInterval{100};

// shutdown may be given an empty stepF; its announcements are then skipped.
void announce(const StepFunction& stepF, ResourceManager::StringId id) {
    if (stepF) {
        stepF(text(id));
    }
}

// A marker left by an earlier run is kept as it is. Otherwise nothing is written to the new file:
// its existence alone is the signal.
void createRunningMarker() {
    const auto path = runningMarkerPath();
    if (!Util::fileExists(path)) {
        File marker(path, File::WRITE, File::CREATE | File::TRUNCATE);
    }
}

// Only creates the managers; their data is loaded later by loadCore, once every instance exists.
// The string table's manager comes first here and goes last in deleteSingletons, so it outlives
// all the others.
void createSingletons() {
    ResourceManager::newInstance();
    SettingsManager::newInstance();
    CoreUtil::init();
    LogManager::newInstance();
    TimerManager::newInstance();
    HashManager::newInstance();
    CryptoManager::newInstance();
    SearchManager::newInstance();
    ShareManager::newInstance();
    ClientManager::newInstance();
    ConnectionManager::newInstance();
    PrivateChatManager::newInstance();
    DownloadManager::newInstance();
    UploadManager::newInstance();
    ThrottleManager::newInstance();
    QueueManager::newInstance();
    FavoriteManager::newInstance();
    ConnectivityManager::newInstance();
    DirectoryListingManager::newInstance();
    DebugManager::newInstance();
    GeoManager::newInstance();
    UpdateManager::newInstance();
    ViewFileManager::newInstance();
    ActivityManager::newInstance();
    RecentManager::newInstance();
    IgnoreManager::newInstance();
    TransferInfoManager::newInstance();
}

// Not the exact mirror of createSingletons: the timer, for example, is created after the settings
// and the log, yet is deleted after both. A new manager needs a place chosen in each list.
void deleteSingletons() {
    TransferInfoManager::deleteInstance();
    IgnoreManager::deleteInstance();
    RecentManager::deleteInstance();
    ActivityManager::deleteInstance();
    ViewFileManager::deleteInstance();
    UpdateManager::deleteInstance();
    GeoManager::deleteInstance();
    ConnectivityManager::deleteInstance();
    DebugManager::deleteInstance();
    CryptoManager::deleteInstance();
    ThrottleManager::deleteInstance();
    DirectoryListingManager::deleteInstance();
    QueueManager::deleteInstance();
    DownloadManager::deleteInstance();
    UploadManager::deleteInstance();
    PrivateChatManager::deleteInstance();
    ConnectionManager::deleteInstance();
    SearchManager::deleteInstance();
    FavoriteManager::deleteInstance();
    ClientManager::deleteInstance();
    ShareManager::deleteInstance();
    HashManager::deleteInstance();
    LogManager::deleteInstance();
    SettingsManager::deleteInstance();
    TimerManager::deleteInstance();
    ResourceManager::deleteInstance();
}

// Trades a HashException for an Exception without a text, so the caller has nothing to report a
// second time. Neither loadCore nor startup catches it, so start-up ends there with the marker
// still on disk.
void startHashing(StartupLoader& loader) {
    try {
        HashManager::getInstance()->startHashing(loader);
    } catch (const HashException&) {
        // The hash store has told the user what went wrong.
        throw Exception();
    }
}

// The settings are loaded first because the later steps read them: the wizard flag, the language
// file and the country lookup.
void loadCore(StartupLoader& loader, const std::function<void()>& runWizard) {
    auto settings = SettingsManager::getInstance();
    settings->load(loader.messageF);
    UploadManager::getInstance()->setFreeSlotMatcher();
    FavoriteManager::getInstance()->load();
    LanguageList::init();

    // The flag is cleared only after the wizard returns. If it throws, or if no wizard was passed
    // in, the flag stays set and the next start can run it.
    if (settings->getBool(SettingsManager::WizardRunNew) && runWizard) {
        runWizard();
        settings->setBool(SettingsManager::WizardRunNew, false);
    }
    // Read after the wizard, so a language file chosen there already applies to the steps
    // announced below.
    const auto languageFile = settings->getStr(SettingsManager::LanguageFile);
    if (!languageFile.empty()) {
        ResourceManager::getInstance()->loadStringTable(languageFile);
    }

    CryptoManager::getInstance()->setupCertificates();

    loader.stepF(text(ResourceManager::HashDatabase));
    startHashing(loader);

    loader.stepF(text(ResourceManager::DownloadQueue));
    QueueManager::getInstance()->loadQueue(loader);
    // Has to stay between these two loads: the queue is filled by now, so the check can answer for
    // the files in it, and the share has not started yet.
    watchQueuedTrees();

    loader.stepF(text(ResourceManager::SharedFiles));
    ShareManager::getInstance()->startup(loader);
    IgnoreManager::getInstance()->load();
    RecentManager::getInstance()->load();

    if (settings->getBool(SettingsManager::GetUserCountry)) {
        loader.stepF(text(ResourceManager::CountryInformation));
        GeoManager::getInstance()->openDatabase();
    }
    // Comes last, so that whatever the network brings in finds the queue, the share and the ignore
    // list loaded.
    loader.stepF(text(ResourceManager::Connectivity));
    ConnectivityManager::getInstance()->startupConnectivity(loader);
}

} // namespace

// The name is appended without a separator, so the user data path has to end with one. Start-up
// and shut-down both take the path from here and so agree on the file.
std::string runningMarkerPath() {
    return Util::getPath(Util::UserData) + runningMarkerName;
}

// runWizard, moduleInit and moduleLoad may be empty and are then skipped. Modules are initialised
// when the managers exist but hold no loaded data, and loaded once the core's own data is in
// place.
void startup(const StepFunction& stepF, MessageFunction messageF, const std::function<void()>& runWizard,
             ProgressFunction progressF, const std::function<void()>& moduleInit,
             const ModuleLoadFunction& moduleLoad) {
    createRunningMarker();
    createSingletons();
    if (moduleInit) {
        moduleInit();
    }

    StartupLoader loader(stepF, progressF, messageF);
    loadCore(loader, runWizard);

    if (moduleLoad) {
        moduleLoad(loader);
    }
    // These wait until the modules are loaded too, so a task can rely on both. They run one after
    // another on the calling thread; one that throws leaves the rest undone.
    for (const auto& task : loader.postLoadTasks) {
        task();
    }
}

// Returns true only when the shut-down reached its end and no step failed. The deadlines bound the
// steps that wait for other threads.
bool shutdown(const StepFunction& stepF, const ProgressFunction& progressF, const ModuleStopFunction& moduleStop,
              const std::function<void()>& moduleDestroy, const ShutdownDeadlines& deadlines) {
    ShutdownSteps steps(stepF);

    // Goes first, so that no timer event starts new work in managers that are being stopped.
    steps.runBounded("Stopping the timer", [] { TimerManager::getInstance()->shutdown(); }, deadlines.timer);
    // Done ahead of the share's own shut-down, which then need not sit out a long refresh within
    // its deadline.
    steps.run("Aborting the share refreshes", [] { ShareManager::getInstance()->abortRefresh(); });

    announce(stepF, ResourceManager::SavingHashData);
    // The bounded steps capture progressF by copy and so do not depend on this call's parameter.
    // The module step below captures by reference, as it runs without a deadline.
    steps.runBounded("Stopping the hashers", [progressF] { HashManager::getInstance()->shutdownHashing(progressF); },
                     deadlines.hashers);

    announce(stepF, ResourceManager::SavingShare);
    steps.runBounded("Saving the share cache", [progressF] { ShareManager::getInstance()->shutdown(progressF); },
                     deadlines.share);

    // The daemon has stopped them already; without that, datagrams would reach managers being deleted.
    steps.run("Stopping the listeners", [] { ConnectivityManager::getInstance()->stopListeners(); });
    steps.run("Closing the port mappings", [] { ConnectivityManager::getInstance()->closeMappings(); });
    steps.run("Closing the country database", [] { GeoManager::getInstance()->closeDatabase(); });

    announce(stepF, ResourceManager::ClosingConnections);
    steps.runBounded("Closing connections", [progressF] { ConnectionManager::getInstance()->shutdown(progressF); },
                     deadlines.sockets);
    // An outside server answers at its own pace, and a web client's proxied download may wait on one.
    steps.run("Ending the HTTP requests", [] { HttpConnection::abortAll(); });
    // The count is looked at every 100 ms, so the last close may be noticed up to about that much
    // late. It follows both steps that end connections, since the count could not be expected to
    // fall to zero before them.
    steps.waitUntil("Waiting for the connections to close", [] { return BufferedSocket::liveCount == 0; },
                    pollInterval, deadlines.sockets);

    announce(stepF, ResourceManager::SavingSettings);
    if (moduleStop) {
        steps.run("Stopping the modules", [&] { moduleStop(stepF, progressF); });
    }
    // The share waited for a maintenance run, but a module may have started one since; it asks the
    // queue about the trees it walks, so nothing may be deleted under it. With the modules stopped,
    // nothing can start another one.
    steps.waitUntil("Waiting for the hash database maintenance",
                    [] { return !HashManager::getInstance()->isOptimizerRunning(); }, pollInterval,
                    deadlines.maintenance);
    // Saving starts once connections and maintenance have been waited for, so that the saved state
    // is no longer changing. The settings come last, which lets them include changes made by the
    // saves before them.
    steps.run("Saving the queue", [] { QueueManager::getInstance()->shutdown(); });
    steps.run("Saving the recent entries", [] { RecentManager::getInstance()->saveIfDirty(); });
    steps.run("Saving the ignore list", [] { IgnoreManager::getInstance()->save(); });
    steps.run("Saving the favourites", [] { FavoriteManager::getInstance()->shutdown(); });
    steps.run("Saving the settings", [] {
        // The save reports its cause to the log; the shut-down must not pass for a clean one.
        if (!SettingsManager::getInstance()->save())
            throw Exception("the settings file could not be written");
    });

    announce(stepF, ResourceManager::ShuttingDown);
    // Work that was given up on may still be running and using the managers. Deleting them would
    // pull them from under it, so they are left in place, and so is the marker.
    if (ShutdownSteps::isAbandoned()) {
        return false;
    }
    // Modules go before the core, as they may still use its managers while being destroyed.
    if (moduleDestroy) {
        steps.run("Destroying the modules", moduleDestroy);
    }
    steps.run("Deleting the core", deleteSingletons);
    steps.run("Removing the running marker", [] { File::deleteFile(runningMarkerPath()); });
    return !steps.hasFailed();
}

} // namespace vesk

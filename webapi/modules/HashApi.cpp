#include "modules/HashApi.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"

#include <torvane/HashManager.h>
#include <torvane/SettingsManager.h>

#include <utility>

namespace webserver {

using vesk::HashManager;

HashApi::HashApi(Session* session)
    : SubscribableApiModule(session, Access::SETTINGS_VIEW,
                            {"hash_database_status", "hash_statistics", "hasher_directory_finished", "hasher_finished"}),
      timer(createTimer([this] { onTimer(); }, STATISTICS_INTERVAL_MILLIS)) {
    HashManager::getInstance()->addListener(this);

    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {literal("database_status")}, &HashApi::handleGetDbStatus);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("optimize_database")}, &HashApi::handleOptimize);
    addHandler(Access::SETTINGS_VIEW, ApiRequest::METHOD_GET, {literal("stats")}, &HashApi::handleGetStats);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("pause")}, &HashApi::handlePause);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("resume")}, &HashApi::handleResume);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("stop")}, &HashApi::handleStop);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {literal("rename_path")}, &HashApi::handleRenamePath);

    timer->start(false);
}

HashApi::~HashApi() {
    timer->stop(true);
    HashManager::getInstance()->removeListener(this);
}

// ---- Statistics ----

json HashApi::serializeHashStatistics() {
    const auto stats = HashManager::getInstance()->getHashingStats();
    return {
        {"hash_speed", stats.speed},
        {"hash_bytes_left", stats.bytesLeft},
        {"hash_files_left", static_cast<unsigned>(stats.filesLeft)},
        {"hash_bytes_added", stats.bytesAdded},
        {"hash_files_added", static_cast<unsigned>(stats.filesAdded)},
        {"hashers", stats.hashersRunning},
        {"pause_forced", stats.isPaused},
        {"max_hash_speed", vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::MaxHashSpeed)},
    };
}

json HashApi::serializeDbStatus(bool maintenanceRunning) {
    int64_t fileIndexSize = 0;
    int64_t hashStoreSize = 0;
    HashManager::getInstance()->getDatabaseSizes(fileIndexSize, hashStoreSize);
    return {
        {"maintenance_running", maintenanceRunning},
        {"file_index_size", fileIndexSize},
        {"hash_store_size", hashStoreSize},
    };
}

void HashApi::onTimer() {
    if (!getSubscriptionState("hash_statistics")) {
        return;
    }
    auto statistics = serializeHashStatistics();
    if (statistics == previousStats) {
        return;
    }
    sendEvent("hash_statistics", Serializer::diffObjects(statistics, previousStats));
    previousStats = std::move(statistics);
}

// ---- Routes ----

int HashApi::handleGetDbStatus(ApiRequest& request) {
    request.setResponseData(serializeDbStatus(HashManager::getInstance()->isOptimizerRunning()));
    return 200;
}

int HashApi::handleOptimize(ApiRequest& request) {
    const auto verify = JsonFields::parseBool("verify", JsonFields::lookupField("verify", request.getRequestBody(), true),
                                              false);
    // Checked and started in one step, so that of two requests at once only one starts a run.
    if (!HashManager::getInstance()->startOptimizer(verify)) {
        throw RequestException(400, "Database maintenance is running already");
    }
    return 204;
}

int HashApi::handleGetStats(ApiRequest& request) {
    request.setResponseData(serializeHashStatistics());
    return 200;
}

int HashApi::handlePause(ApiRequest&) {
    HashManager::getInstance()->pauseHashers();
    return 204;
}

int HashApi::handleResume(ApiRequest&) {
    HashManager::getInstance()->resumeHashers(false);
    return 204;
}

int HashApi::handleStop(ApiRequest&) {
    HashManager::getInstance()->stopAllHashers();
    return 204;
}

int HashApi::handleRenamePath(ApiRequest& request) {
    const auto& body = request.getRequestBody();
    const auto oldPath = JsonFields::parseString("old_path", JsonFields::lookupField("old_path", body, true), true);
    const auto newPath = JsonFields::parseString("new_path", JsonFields::lookupField("new_path", body, true), true);
    HashManager::getInstance()->renameIndexedPath(oldPath, newPath);
    return 204;
}

// ---- Hasher and optimiser events ----

void HashApi::on(vesk::HashManagerListener::MaintenanceStarted) noexcept {
    sendIfSubscribed("hash_database_status", [] { return serializeDbStatus(true); });
}

void HashApi::on(vesk::HashManagerListener::MaintenanceFinished) noexcept {
    sendIfSubscribed("hash_database_status", [] { return serializeDbStatus(false); });
}

void HashApi::on(vesk::HashManagerListener::DirectoryHashed, const std::string& directory, int files, int64_t bytes,
                 int64_t milliseconds, int hasherId) noexcept {
    sendIfSubscribed("hasher_directory_finished", [&] {
        return json{{"path", directory}, {"size", bytes}, {"files", files}, {"duration", milliseconds},
                    {"hasher_id", hasherId}};
    });
}

void HashApi::on(vesk::HashManagerListener::HasherFinished, int directories, int files, int64_t bytes,
                 int64_t milliseconds, int hasherId) noexcept {
    sendIfSubscribed("hasher_finished", [&] {
        return json{{"size", bytes}, {"files", files}, {"directories", directories}, {"duration", milliseconds},
                    {"hasher_id", hasherId}};
    });
}

} // namespace webserver

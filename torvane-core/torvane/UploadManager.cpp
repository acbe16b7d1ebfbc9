#include "UploadManager.h"

#include "ClientManager.h"
#include "ConnectionManager.h"
#include "ConnectionQueueItem.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "StringMatch.h"
#include "TimerManager.h"
#include "Upload.h"
#include "User.h"
#include "UserConnection.h"

#include <algorithm>
#include <thread>

namespace vesk {

namespace {

constexpr uint8_t MAX_DELAY_SECONDS = 10;
constexpr uint64_t NOTIFICATION_LIFETIME_MS = 90000;
constexpr int ABORT_ATTEMPTS = 20;
constexpr auto ABORT_INTERVAL = std::chrono::milliseconds(250);
constexpr auto SHUTDOWN_POLL_INTERVAL = std::chrono::milliseconds(100);

SettingsManager& settings() { return *SettingsManager::getInstance(); }

void logTransfers(const std::string& text, LogMessage::Severity severity) {
    LogManager::getInstance()->postMessage(text, severity, ResourceManager::getString(ResourceManager::MenuTransfers));
}

std::string nicksOf(const UserPtr& user) {
    const auto nicks = ClientManager::getInstance()->getNicks(user->getCID(), true);
    if (nicks.size() == 1)
        return nicks.front();
    std::string joined = "[";
    for (size_t i = 0; i < nicks.size(); ++i)
        joined += (i > 0 ? ", " : "") + nicks[i];
    return joined + "]";
}

} // namespace

UploadManager::UploadManager() {
    if (auto* clients = ClientManager::getInstance())
        clients->addListener(this);
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
}

UploadManager::~UploadManager() {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    if (auto* clients = ClientManager::getInstance())
        clients->removeListener(this);
    {
        WLock l(cs);
        uploadQueue.clear();
    }
    // The connections close before this; their failures remove the uploads.
    const auto deadline = std::chrono::steady_clock::now() + shutdownDeadline;
    for (;;) {
        {
            RLock l(cs);
            if (uploads.empty())
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(SHUTDOWN_POLL_INTERVAL);
    }
}

void UploadManager::setFreeSlotMatcher() {
    auto matcher = std::make_shared<StringMatch>();
    matcher->pattern = settings().getStr(SettingsManager::FreeSlotsExtensions);
    matcher->setMethod(StringMatch::WILDCARD);
    matcher->prepare();
    std::lock_guard<std::mutex> l(matcherCS);
    freeSlotMatcher = std::move(matcher);
}

size_t UploadManager::getUploadCount() const {
    RLock l(cs);
    return uploads.size();
}

size_t UploadManager::getRunningBundleCount() const {
    RLock l(cs);
    return static_cast<size_t>(std::count_if(bundles.begin(), bundles.end(),
                                             [](const auto& entry) { return entry.second->getSpeed() != 0; }));
}

void UploadManager::abortUpload(const std::string& path, bool wait) {
    const auto disconnectUploads = [this, &path] {
        RLock l(cs);
        bool found = false;
        for (const auto* list : {&delayedUploads, &uploads}) {
            for (auto* upload : *list) {
                if (upload->getPath() == path) {
                    upload->getUserConnection().disconnect(true);
                    found = true;
                }
            }
        }
        return found;
    };
    if (!disconnectUploads() || !wait)
        return;
    const auto hasUploads = [this, &path] {
        RLock l(cs);
        const auto samePath = [&path](const Upload* upload) { return upload->getPath() == path; };
        return std::any_of(uploads.begin(), uploads.end(), samePath) ||
               std::any_of(delayedUploads.begin(), delayedUploads.end(), samePath);
    };
    for (int attempt = 0; attempt < ABORT_ATTEMPTS; ++attempt) {
        std::this_thread::sleep_for(ABORT_INTERVAL);
        if (!hasUploads())
            return;
    }
    logTransfers("Aborting an upload " + path + " timed out", LogMessage::SEV_ERROR);
}

void UploadManager::on(TimerManagerListener::Second, uint64_t) noexcept {
    {
        WLock l(cs);
        ageDelayedUploads();
        const auto tickedBundles = tickBundles();
        UploadList ticked;
        for (auto* upload : uploads) {
            if (upload->getPos() > 0) {
                ticked.push_back(upload);
                upload->tick();
            }
        }
        if (!ticked.empty())
            fire(UploadManagerListener::Tick(), ticked);
        if (!tickedBundles.empty())
            fire(UploadManagerListener::BundleTick(), tickedBundles);
    }
    offerFreeSlots();
    fire(UploadManagerListener::QueueTick());
}

// The caller holds cs.
void UploadManager::ageDelayedUploads() {
    for (auto i = delayedUploads.begin(); i != delayedUploads.end();) {
        Upload* upload = *i;
        if (upload->delayOneSecond() <= MAX_DELAY_SECONDS) {
            ++i;
            continue;
        }
        if (upload->isUnfinishedChunk())
            logUpload(*upload);
        delete upload;
        i = delayedUploads.erase(i);
    }
}

// The caller holds cs.
UploadBundleList UploadManager::tickBundles() {
    UploadBundleList ticked;
    for (auto i = bundles.begin(); i != bundles.end();) {
        const auto& bundle = i->second;
        if (bundle->getUploads().empty()) {
            if (bundle->countIdleSecond() > MAX_DELAY_SECONDS) {
                ConnectionManager::getInstance()->tokens.removeToken(bundle->getToken());
                i = bundles.erase(i);
                continue;
            }
        } else if (bundle->countSpeed() != 0) {
            ticked.push_back(bundle);
        }
        ++i;
    }
    return ticked;
}

void UploadManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    std::vector<UserPtr> expired;
    std::vector<UserPtr> kicked;
    {
        WLock l(cs);
        expired = expireGrantedSlots(tick);
        expireNotifications(tick);
        if (settings().getBool(SettingsManager::AutoKick))
            kicked = findUsersToKick();
    }
    for (const auto& user : kicked)
        kickUser(user);
    for (const auto& user : expired)
        fire(UploadManagerListener::GrantedSlotChanged(), user);
}

// The caller holds cs.
std::vector<UserPtr> UploadManager::expireGrantedSlots(uint64_t tick) {
    std::vector<UserPtr> expired;
    for (auto i = grantedSlots.begin(); i != grantedSlots.end();) {
        if (i->second != 0 && i->second < tick) {
            expired.push_back(i->first);
            i = grantedSlots.erase(i);
        } else {
            ++i;
        }
    }
    return expired;
}

// The caller holds cs.
void UploadManager::expireNotifications(uint64_t tick) {
    for (auto i = notifiedUsers.begin(); i != notifiedUsers.end();) {
        if (i->second + NOTIFICATION_LIFETIME_MS < tick) {
            removeQueuedUser(i->first, false);
            i = notifiedUsers.erase(i);
        } else {
            ++i;
        }
    }
}

// The caller holds cs. An upload is kicked when its user is seen offline at two minute ticks in a row.
std::vector<UserPtr> UploadManager::findUsersToKick() {
    std::vector<UserPtr> kicked;
    const bool spareFavorites = settings().getBool(SettingsManager::AutoKickNoFavs);
    for (auto* upload : uploads) {
        const UserPtr user = upload->getUser();
        if (user->isSet(User::ONLINE)) {
            upload->unsetFlag(Upload::FLAG_PENDING_KICK);
        } else if (upload->isSet(Upload::FLAG_PENDING_KICK)) {
            kicked.push_back(user);
        } else if (!spareFavorites || !user->isSet(User::FAVORITE)) {
            upload->setFlag(Upload::FLAG_PENDING_KICK);
        }
    }
    return kicked;
}

void UploadManager::kickUser(const UserPtr& user) {
    logTransfers(ResourceManager::getString(ResourceManager::DisconnectedUser) + " " + nicksOf(user),
                 LogMessage::SEV_INFO);
    ConnectionManager::getInstance()->disconnectUser(user, ConnectionQueueItem::CONNECTION_TYPE_UPLOAD);
}

} // namespace vesk

// Download connections: what each fetches next, idle ones, running bundles, refusals and the
// second tick. The bytes themselves are in DownloadManagerData.cpp.
#include "DownloadManager.h"

#include "AdcCommand.h"
#include "Bundle.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "Download.h"
#include "FavoriteManager.h"
#include "LogManager.h"
#include "MerkleCheckOutputStream.h"
#include "QueueItem.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "Socket.h"
#include "Thread.h"
#include "TimerManager.h"
#include "UserConnection.h"

#include <algorithm>
#include <map>

namespace vesk {

namespace {

// The destructor looks at the download list this often, so its 10000 ms deadline allows about a
// hundred looks.
constexpr uint64_t SHUTDOWN_POLL_MS = 100;
// A download must have run this long before its user can be marked as fast.
constexpr uint64_t FAST_USER_MIN_MS = 7000;

int getInt(SettingsManager::IntSetting key) { return SettingsManager::getInstance()->getInt(key); }

// The timer reads its tick before its listeners run, so a download made since is judged by a tick
// older than its own: it has run for no time yet.
uint64_t msSince(uint64_t since, uint64_t tick) { return tick > since ? tick - since : 0; }

// The small-slot flag wins: a connection with both flags counts as SLOT_SMALL, and FLAG_MCN1 alone
// gives SLOT_MCN_NORMAL.
DownloadSlotKind slotKindOf(const UserConnection& connection) {
    if (connection.isSet(UserConnection::FLAG_SMALL_SLOT))
        return SLOT_SMALL;
    return connection.isSet(UserConnection::FLAG_MCN1) ? SLOT_MCN_NORMAL : SLOT_ANY;
}

// The cast is unchecked, so it relies on the connection's transfer being a Download. A connection
// without a transfer gives null, which callers have to test for.
Download* downloadOf(const UserConnection& connection) {
    return static_cast<Download*>(connection.getTransfer());
}

// Removes every entry equal to the item and does nothing when there is none, so callers need not
// know whether it is listed. The caller holds cs exclusively.
template <class List, class Item>
void eraseFrom(List& list, const Item& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

} // namespace

DownloadManager::DownloadManager() {
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
}

// Leaves the timer first, then waits for the connection threads to empty the list through
// removeDownload. At the deadline the remaining entries are only logged, not destroyed, because
// the queue owns them.
DownloadManager::~DownloadManager() {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    const uint64_t deadline = TimerManager::getTick() + SHUTDOWN_DEADLINE_MS;
    for (;;) {
        {
            // The lock lives only in this inner block. Held across the sleep, it would keep
            // removeDownload from taking the very entries out that the loop waits for.
            WLock l(cs);
            if (downloads.empty())
                return;
        }
        if (TimerManager::getTick() >= deadline) {
            LogManager::getInstance()->postMessage("Downloads still running at shut-down were left behind",
                                                   LogMessage::SEV_WARNING, std::string());
            return;
        }
        Thread::sleep(SHUTDOWN_POLL_MS);
    }
}

// ---- Taking connections and choosing their next download ----

void DownloadManager::addConnection(UserConnection* connection) {
    // Both features are required. A peer lacking either is flagged, taken out of the queue as a
    // source and disconnected before any download is chosen for it.
    if (!connection->isSet(UserConnection::FLAG_SUPPORTS_ADCGET) ||
        !connection->isSet(UserConnection::FLAG_SUPPORTS_TTHF)) {
        const auto user = connection->getUser();
        user->setFlag(User::UNSUPPORTED_CLIENT);
        QueueManager::getInstance()->removeSourceFromQueue(user, QueueItem::Source::FLAG_NO_TTHF, nullptr);
        connection->disconnect();
        return;
    }
    // Removing before adding leaves one registration when the same connection is handed in again.
    // Listening must start before checkDownloads, which may already send a request whose answer
    // arrives as an event.
    connection->removeListener(this);
    connection->addListener(this);
    checkDownloads(connection);
}

// Decides what a connection does next: it is closed, parked or given a request. It runs for new
// and revived connections, after a completed download and after a refused file or tree. It takes
// cs through its helpers, so the caller must not hold it.
void DownloadManager::checkDownloads(UserConnection* connection) {
    const auto slotKind = slotKindOf(*connection);
    const auto user = connection->getUser();
    // The connection's own hub is added to those the client manager reports, so it counts as
    // online even if the user is not listed there.
    auto hubs = ClientManager::getInstance()->getHubSet(user->getCID());
    hubs.insert(connection->getHubUrl());
    OrderedStringSet onlineHubs(hubs.begin(), hubs.end());
    QueueManager::BundleTokens running;
    getRunningBundles(running);

    auto* queue = QueueManager::getInstance();
    std::string error;
    const bool startable = queue->hasDownload(user, running, onlineHubs, slotKind, connection->getSpeed(), error);
    // Only a connection that has just carried data is still in STATE_RUNNING and worth keeping for
    // reuse. A new one, a revived one or one whose request was refused (still STATE_SND) is closed
    // when the queue has nothing for it.
    if (!startable && connection->getState() != UserConnection::STATE_RUNNING) {
        if (!connection->getLastBundle().empty())
            removeRunningUser(connection, false);
        removeConnection(connection);
        return;
    }

    Download* download = nullptr;
    std::string newUrl;
    if (startable)
        download = queue->getDownload(*connection, running, onlineHubs, error, newUrl, slotKind);
    // Reached without a download in two ways: the connection has carried data and nothing is
    // startable, or hasDownload said yes but getDownload gave nothing after all. Either way the
    // queue's error text goes along to the listeners.
    if (!download) {
        park(connection, error);
        return;
    }
    requestDownload(connection, download, newUrl);
}

void DownloadManager::park(UserConnection* connection, const std::string& error) {
    // Clearing the flag lets startData register the connection with addRunningMCN again when it
    // next carries a file or partial list.
    connection->unsetFlag(UserConnection::FLAG_MCN_REQUESTED);
    if (!error.empty())
        fire(DownloadManagerListener::Status(), connection, error);
    // A second idle connection that could serve the same requests is surplus, so this one is
    // closed. The question must come before the connection joins idlers, or it would find itself.
    if (checkIdle(connection->getUser(), connection->isSet(UserConnection::FLAG_SMALL_SLOT), true)) {
        connection->disconnect(true);
        return;
    }
    connection->setState(UserConnection::STATE_IDLE);
    if (!connection->getLastBundle().empty())
        removeRunningUser(connection, false);
    // cs is taken only now because checkIdle and removeRunningUser lock it themselves and it is
    // not recursive.
    WLock l(cs);
    idlers.push_back(connection);
}

void DownloadManager::requestDownload(UserConnection* connection, Download* download, const std::string& newUrl) {
    std::string sid;
    const auto user = connection->getUser();
    if (!user->isSet(User::NMDC)) {
        std::string hubUrl = newUrl;
        sid = ClientManager::getInstance()->findMySID(user, hubUrl, false);
    }
    // The state must be STATE_SND before the command leaves, since the handlers of the answer and
    // of refusals accept them only in that state.
    connection->setState(UserConnection::STATE_SND);
    if (connection->isSet(UserConnection::FLAG_SUPPORTS_XML_BZLIST) && download->getType() == Transfer::TYPE_FULL_LIST)
        download->setFlag(Download::FLAG_XML_BZLIST);
    // Listed before sending, so the download is already counted while the peer has not answered,
    // and a quick failure finds it in the lists.
    addDownload(download);
    // The SID goes along only when needed. If the queue names the hub already in use, it is
    // cleared; if it names another hub, the connection moves there and the SID is kept; with an
    // empty newUrl the hub stays and the SID found above is sent as it is.
    if (newUrl == connection->getHubUrl())
        sid.clear();
    else if (!newUrl.empty())
        connection->setHubUrl(newUrl);

    fire(DownloadManagerListener::Requesting(), download, !sid.empty());
    connection->send(download->getCommand(connection->isSet(UserConnection::FLAG_SUPPORTS_ZLIB_GET), sid));
}

// ---- Idle connections ----

bool DownloadManager::checkIdle(const UserPtr& user, bool smallSlot, bool reportOnly) {
    RLock l(cs);
    // A connection without FLAG_MCN1 serves both kinds of request. With it, the slot kind must
    // match: an idle small-slot connection does not answer a search with smallSlot false.
    const auto found = std::find_if(idlers.begin(), idlers.end(), [&](const UserConnection* connection) {
        return connection->getUser() == user &&
               (!connection->isSet(UserConnection::FLAG_MCN1) ||
                connection->isSet(UserConnection::FLAG_SMALL_SLOT) == smallSlot);
    });
    if (found == idlers.end())
        return false;
    // The work is posted rather than done here, because revive takes cs exclusively while this
    // method holds it shared, and because checkDownloads belongs on the connection's own thread.
    if (!reportOnly && (*found)->getSocket()) {
        auto* connection = *found;
        connection->callAsync([this, connection] { revive(connection); });
    }
    return true;
}

void DownloadManager::revive(UserConnection* connection) {
    {
        WLock l(cs);
        // Several revivals may be posted before the first one runs, or the connection may have
        // failed meanwhile. Whoever finds it in idlers takes it out and goes on; later calls
        // return, so one idle spell leads to one checkDownloads.
        const auto found = std::find(idlers.begin(), idlers.end(), connection);
        if (found == idlers.end())
            return;
        idlers.erase(found);
    }
    checkDownloads(connection);
}

void DownloadManager::removeIdler(UserConnection* connection) {
    WLock l(cs);
    eraseFrom(idlers, connection);
}

// ---- Running users and bundles ----

void DownloadManager::startBundle(UserConnection* connection, const std::shared_ptr<Bundle>& bundle) {
    const std::string token = std::to_string(bundle->getToken());
    // Consecutive downloads from the same bundle leave the user registered, so nothing is
    // announced or restarted between them.
    if (connection->getLastBundle() == token)
        return;
    // The old bundle must be left first, since removeRunningUser finds it by the token that is
    // overwritten below. Going from bundle 7 to 9, the user leaves 7, joins 9, and only then is
    // "9" stored.
    if (!connection->getLastBundle().empty())
        removeRunningUser(connection, false);
    {
        WLock l(cs);
        // The bundle is listed and its start time set only when addRunningUser returns true;
        // otherwise it keeps the start it has.
        if (bundle->addRunningUser(*connection)) {
            bundle->setStart(TimerManager::getTick());
            runningBundles[bundle->getToken()] = bundle;
        }
    }
    connection->setLastBundle(token);
}

// Takes the connection out of the bundle named by its last token and, if the bundle says so,
// unlists that bundle and reports it as waiting. The token is cleared at the end even when no
// bundle was found, so a second call has nothing to undo.
void DownloadManager::removeRunningUser(UserConnection* connection, bool sendRemoved) {
    const std::string token = connection->getLastBundle();
    {
        WLock l(cs);
        uint32_t key = 0;
        // std::stoul throws on an empty or non-numeric token, and this is reached from noexcept
        // handlers, so the exception must end here.
        try {
            key = static_cast<uint32_t>(std::stoul(token));
        } catch (const std::exception&) {
            key = 0;
        }
        const auto found = runningBundles.find(key);
        if (found != runningBundles.end() && found->second->removeRunningUser(*connection, sendRemoved)) {
            // This copy of the shared pointer keeps the bundle alive for the event after its map
            // entry is erased.
            const auto bundle = found->second;
            runningBundles.erase(found);
            // Fired with cs held exclusively, so a listener must not call back into methods that
            // take cs.
            fire(DownloadManagerListener::BundleWaiting(), bundle);
        }
    }
    connection->setLastBundle(std::string());
}

void DownloadManager::getRunningBundles(std::set<uint32_t>& out) const {
    RLock l(cs);
    for (const auto& [token, bundle] : runningBundles) {
        const auto& running = bundle->getDownloads();
        // Bundles with no download at the moment, or of highest priority, do not use up the limit.
        if (running.empty() || bundle->getPriority() == Priority::HIGHEST)
            continue;
        // One ordinary download is enough to count the bundle: with three downloads of which two
        // have FLAG_HIGHEST_PRIO it counts, with all three flagged it does not.
        const bool countsAgainstLimit = std::any_of(running.begin(), running.end(), [](const Download* download) {
            return !download->isSet(Download::FLAG_HIGHEST_PRIO);
        });
        if (countsAgainstLimit)
            out.insert(token);
    }
}

void DownloadManager::sendBundleUpdate(const std::shared_ptr<Bundle>& bundle) {
    RLock l(cs);
    bundle->sendUBDUpdates();
}

// ---- Counters ----

int64_t DownloadManager::sumAverageSpeeds() const {
    // Takes no lock itself, because the second tick calls it with cs already held;
    // getRunningAverage is the locking way in.
    int64_t total = 0;
    for (const auto* download : downloads)
        total += download->getAverageSpeed();
    return total;
}

int64_t DownloadManager::getRunningAverage() const {
    RLock l(cs);
    return sumAverageSpeeds();
}

size_t DownloadManager::getDownloadCount() const {
    RLock l(cs);
    return downloads.size();
}

size_t DownloadManager::getRegularDownloadCount() const {
    RLock l(cs);
    return static_cast<size_t>(std::count_if(downloads.begin(), downloads.end(), [](const Download* download) {
        return !download->getUserConnection().isSet(UserConnection::FLAG_SMALL_SLOT);
    }));
}

size_t DownloadManager::getBundleDownloadCount(const std::shared_ptr<Bundle>& bundle) const {
    RLock l(cs);
    return bundle->getDownloads().size();
}

size_t DownloadManager::getRunningBundleCount() const {
    // A listed bundle whose speed is zero is not counted, so the result can be lower than the size
    // of runningBundles.
    RLock l(cs);
    return static_cast<size_t>(std::count_if(runningBundles.begin(), runningBundles.end(),
                                             [](const auto& entry) { return entry.second->getSpeed() != 0; }));
}

// Nothing is unlisted here. The downloads leave the lists when the closing connection's failure
// reaches failDownload, which needs cs exclusively.
void DownloadManager::disconnectFileDownloads(const std::shared_ptr<QueueItemBase>& item, const UserPtr& user) {
    RLock l(cs);
    for (const auto* download : item->getDownloads()) {
        if (!user || download->getUser() == user)
            download->getUserConnection().disconnect(true);
    }
}

void DownloadManager::abortDownload(const std::string& target, const UserPtr& user) {
    RLock l(cs);
    // The loop does not stop at the first match, since several users can be downloading the same
    // target at once.
    for (const auto* download : downloads) {
        if (download->getPath() == target && (!user || download->getUser() == user))
            download->getUserConnection().disconnect(true);
    }
}

// ---- Returning downloads and dropping connections ----

void DownloadManager::addDownload(Download* download) {
    // Both lists change under one exclusive lock, so the tick and the counters never see a
    // download in its bundle but not in the manager's list.
    WLock l(cs);
    downloads.push_back(download);
    if (download->getBundle())
        download->getBundle()->addDownload(download);
}

// Must run before the download goes back to the queue, which may destroy it: afterwards neither
// the tick nor a counter can reach the pointer. The flush happens before cs is taken, so slow
// output does not hold up the other threads.
void DownloadManager::removeDownload(Download* download) {
    if (download->getOutput() && download->getActual() > 0) {
        try {
            download->getOutput()->flush();
        } catch (const std::exception&) {
            // The download is being given back already; the queue keeps only verified blocks.
        }
        // Runs after a failed flush too, so the count of what was received is cut back to verified
        // data either way.
        download->keepVerifiedOnly();
    }
    WLock l(cs);
    if (download->getBundle())
        download->getBundle()->removeDownload(download);
    eraseFrom(downloads, download);
}

void DownloadManager::removeConnection(UserConnection* connection) {
    // Without this manager listening, the connection's failure would not take it out of idlers.
    removeIdler(connection);
    // Listening ends before the disconnect, so the closing does not come back as a Failed event
    // and run the failure path again.
    connection->removeListener(this);
    connection->disconnect();
}

// Common end of a failed download and its connection. The order matters: unlist, tell the
// listeners while the download still exists, then give it to the queue, after which it must not be
// touched. Without a download only the connection is cleaned up. rotateQueue is passed on to the
// queue; size and data errors set it, lost connections and full slots do not.
void DownloadManager::failDownload(UserConnection* connection, const std::string& reason, bool rotateQueue) {
    if (auto* download = downloadOf(*connection)) {
        removeDownload(download);
        fire(DownloadManagerListener::Failed(), download, reason);
        QueueManager::getInstance()->putDownload(download, false, false, rotateQueue);
    }
    if (!connection->getLastBundle().empty())
        removeRunningUser(connection, false);
    removeConnection(connection);
}

// ---- Refusals and failures of the peer ----

void DownloadManager::on(UserConnectionListener::Failed, UserConnection* connection,
                         const std::string& error) noexcept {
    // Done first, so that a revival already posted finds the connection gone from idlers and
    // returns.
    removeIdler(connection);
    // A wrong block sent just before the connection ended may still have been under check.
    auto* download = downloadOf(*connection);
    // Waits for block checks still running. If one finds a mismatch, that replaces the
    // connection's own error, so the peer is removed as a source instead of merely being reported
    // as disconnected.
    if (download && settlesInconsistent(*download)) {
        failOnDataError(connection, FileException(text(ResourceManager::TthInconsistency),
                                                  MerkleCheckOutputStream::INCONSISTENCY));
        return;
    }
    failDownload(connection, error, false);
}

void DownloadManager::on(UserConnectionListener::ProtocolError, UserConnection* connection,
                         const std::string& error) noexcept {
    removeIdler(connection);
    failDownload(connection, error, false);
}

void DownloadManager::on(UserConnectionListener::MaxedOut, UserConnection* connection,
                         const std::string& queuePosition) noexcept {
    noSlots(connection, queuePosition);
}

void DownloadManager::noSlots(UserConnection* connection, const std::string& queuePosition) {
    // Full slots can only answer a request that is still open. In any other state the message is
    // out of place and the connection is closed.
    if (connection->getState() != UserConnection::STATE_SND) {
        connection->disconnect();
        return;
    }
    std::string reason = text(ResourceManager::NoSlotsAvailable);
    // With position "3" the reason ends in the translated word for queued, a colon and 3; without
    // a position it stays the plain text.
    if (!queuePosition.empty())
        reason += " - " + text(ResourceManager::Queued) + ": " + queuePosition;
    failDownload(connection, reason, false);
}

void DownloadManager::on(UserConnectionListener::FileNotAvailable, UserConnection* connection) noexcept {
    if (downloadOf(*connection))
        fileNotAvailable(connection, false, std::string());
    else
        connection->disconnect(true);
}

void DownloadManager::on(UserConnectionListener::AdcSta, UserConnection* connection,
                         const AdcCommand& command) noexcept {
    const auto& parameters = command.getParameters();
    // The first parameter is one severity digit and a two-digit code, the second a description.
    // "151" is severity 1 with code 51, a missing file; "051" is ignored as a success; "251"
    // closes the connection.
    if (parameters.size() < 2 || parameters[0].size() != 3) {
        connection->disconnect();
        return;
    }
    const char severity = parameters[0][0];
    if (severity == '0')
        return;
    if (severity != '1') {
        connection->disconnect();
        return;
    }
    const std::string code = parameters[0].substr(1);
    if (code == "51") {
        fileNotAvailable(connection, false, parameters[1]);
    } else if (code == "53") {
        std::string queuePosition;
        // The search starts at index 2, behind the status code and the description.
        command.getParam("QP", 2, queuePosition);
        noSlots(connection, queuePosition);
    } else if (code == "60") {
        fileNotAvailable(connection, true, std::string());
    } else if (code == "61") {
        const auto* download = downloadOf(*connection);
        // The queue is rotated unless the failed download is a file list.
        failDownload(connection, text(ResourceManager::UnknownUser), !download || !download->isFileList());
    }
}

// Handles a refusal of one file, tree or list. Unlike failDownload it keeps the connection and
// ends in checkDownloads, so the same peer can be asked for something else at once.
void DownloadManager::fileNotAvailable(UserConnection* connection, bool noAccess, const std::string& message) {
    auto* download = downloadOf(*connection);
    if (connection->getState() != UserConnection::STATE_SND || !download) {
        connection->disconnect();
        return;
    }
    removeDownload(download);
    if (!connection->getLastBundle().empty())
        removeRunningUser(connection, false);

    const bool isTree = download->getType() == Transfer::TYPE_TREE;
    std::string reason;
    if (noAccess) {
        reason = text(ResourceManager::NoFileAccess);
    } else {
        reason = text(isTree ? ResourceManager::NoFullTree : ResourceManager::FileNotAvailable);
        // The peer's own message is added only if it says more than the standard refusal text. For
        // a partial list from an NMDC peer the hint about missing support takes its place.
        if (download->getType() == Transfer::TYPE_PARTIAL_LIST && connection->isSet(UserConnection::FLAG_NMDC))
            reason += " / " + text(ResourceManager::NoPartialSupport);
        else if (!message.empty() && message != UserConnection::FILE_NOT_AVAILABLE)
            reason += " (" + message + ")";
    }
    fire(DownloadManagerListener::Failed(), download, reason);

    auto* queue = QueueManager::getInstance();
    // Lack of access leaves the user as a source and is only passed on to putDownload. A refused
    // tree is recorded as FLAG_NO_TREE, distinct from a missing file. This comes before
    // putDownload because the path is read from the download.
    if (!noAccess) {
        queue->removeFileSource(download->getPath(), connection->getUser(),
                                isTree ? QueueItem::Source::FLAG_NO_TREE : QueueItem::Source::FLAG_FILE_NOT_AVAILABLE,
                                false);
    }
    queue->putDownload(download, false, noAccess, false);
    checkDownloads(connection);
}

// ---- Second tick ----

void DownloadManager::on(TimerManagerListener::Second, uint64_t tick) noexcept {
    // These are filled under cs and worked off after it is released, so calls into other managers
    // do not run with the lock held.
    std::map<UserPtr, int64_t> userSpeeds;
    Bundle::UbnList ubnCommands;
    std::vector<SlowSource> slowSources;
    {
        RLock l(cs);
        std::vector<std::shared_ptr<Bundle>> tickedBundles;
        for (const auto& [token, bundle] : runningBundles) {
            if (bundle->sendUBN(ubnCommands))
                tickedBundles.push_back(bundle);
        }

        std::vector<Download*> tickedDownloads;
        for (auto* download : downloads) {
            const int64_t speed = download->getAverageSpeed();
            // A download that has received nothing adds no speed and is not reported. Speeds are
            // summed per user: two connections at 300 and 200 bytes per second give 500.
            if (download->getPos() > 0) {
                userSpeeds[download->getUser()] += speed;
                tickedDownloads.push_back(download);
                download->tick();
            }
            // Bundle, path and user are copied, because the download itself may be handed back and
            // destroyed once cs is released.
            if (checkSlowSource(download, speed, tick))
                slowSources.push_back({download->getBundle(), download->getPath(), download->getUser()});
            checkFastUser(download, speed, tick);
        }

        updateTotals(tick);
        // Listeners get raw pointers, which stay valid because removeDownload needs cs exclusively
        // before a download can go back to the queue. They must not take cs exclusively
        // themselves.
        if (!tickedDownloads.empty())
            fire(DownloadManagerListener::Tick(), tickedDownloads);
        if (!tickedBundles.empty())
            fire(DownloadManagerListener::BundleTick(), tickedBundles, tick);
    }

    for (const auto& [user, speed] : userSpeeds)
        user->setSpeed(speed);
    for (auto& [cid, command] : ubnCommands)
        ClientManager::getInstance()->sendAdcCommand(command, cid, false, false, std::string(), std::string());
    for (const auto& slow : slowSources)
        QueueManager::getInstance()->handleSlowDisconnect(slow.user, slow.path, slow.bundle);
}

bool DownloadManager::checkSlowSource(Download* download, int64_t speed, uint64_t tick) {
    const auto& bundle = download->getBundle();
    // Slow sources are dropped only in bundles that ask for it, after the data has started, and
    // while enough users are running. A negative minimum counts as 0.
    if (!bundle || !bundle->isSet(Bundle::FLAG_DROP_SLOW_SOURCES) || download->getStart() == 0 ||
        bundle->getRunningUserCount() < static_cast<size_t>(std::max(0, getInt(SettingsManager::DisconnectMinSources))))
        return false;
    // The setting is in MiB and the file must be larger: with 50, a file of exactly 52428800 bytes
    // is left alone.
    if (download->getTigerTree().getFileSize() <= static_cast<int64_t>(getInt(SettingsManager::DisconnectFileSize)) *
                                                      1048576)
        return false;
    // The setting is in KiB per second, so 5 means 5120 bytes. Reaching it restarts the waiting
    // time, so only an unbroken slow spell counts.
    if (speed >= static_cast<int64_t>(getInt(SettingsManager::DisconnectSpeed)) * 1024) {
        download->setLastTick(tick);
        return false;
    }
    const uint64_t limit = static_cast<uint64_t>(getInt(SettingsManager::DisconnectTime)) * 1000;
    // With a limit of 20 seconds and the last good tick at 100000, tick 120000 is not yet over the
    // limit, while 121000 is. The queue is asked last, and only then.
    return msSince(download->getLastTick(), tick) > limit && QueueManager::getInstance()->checkDropSlowSource(download);
}

void DownloadManager::checkFastUser(const Download* download, int64_t speed, uint64_t tick) const {
    const int favoriteSpeed = getInt(SettingsManager::FavDownloadSpeed);
    // A setting of 0 or less turns the marking off. With 100 the speed must exceed 102400 bytes
    // per second, and users who are already favorites are left as they are.
    if (favoriteSpeed <= 0 || speed <= static_cast<int64_t>(favoriteSpeed) * 1024 ||
        msSince(download->getStart(), tick) <= FAST_USER_MIN_MS || download->getUser()->isSet(User::FAVORITE))
        return;
    auto* favorites = FavoriteManager::getInstance();
    if (!favorites)
        return;
    favorites->addFavoriteUser(download->getHintedUser());
    favorites->setUserDescription(download->getUser(),
                                  "!fast user! (" + std::to_string(sumAverageSpeeds() / 1000) + "KB/s)");
}

void DownloadManager::updateTotals(uint64_t tick) {
    // Each counter is read once. Bytes moved during this call then fall into the next tick's
    // difference and are neither lost nor counted twice.
    const auto received = static_cast<int64_t>(Socket::bytesReceived.load());
    const auto sent = static_cast<int64_t>(Socket::bytesSent.load());
    const auto elapsed = static_cast<int64_t>(lastUpdate == 0 ? tick - 1000 : tick - lastUpdate);
    // 3000000 new bytes in 1500 ms give 2000000 bytes per second. The test for elapsed time avoids
    // a division by zero.
    lastDownSpeed = elapsed > 0 ? (received - lastDownBytes) * 1000 / elapsed : 0;
    lastUpSpeed = elapsed > 0 ? (sent - lastUpBytes) * 1000 / elapsed : 0;
    auto* settings = SettingsManager::getInstance();
    // Only the growth since the last tick is added: with a stored total of 500, a counter at 120
    // and a last value of 100, the new total is 520.
    settings->setInt64(SettingsManager::TotalUpload,
                       settings->getInt64(SettingsManager::TotalUpload) + sent - lastUpBytes);
    settings->setInt64(SettingsManager::TotalDownload,
                       settings->getInt64(SettingsManager::TotalDownload) + received - lastDownBytes);
    // Stored last, since the speeds and totals above are all differences from the previous values.
    lastUpdate = tick;
    lastUpBytes = sent;
    lastDownBytes = received;
}

} // namespace vesk

/*
 * Sets the priorities of bundles and files and calculates them for items with the automatic flag.
 * Direct requests and calculated results meet in changeBundlePriority and changeFilePriority,
 * where onlyAutomatic tells them apart. Both change the queues under the write side of queueLock,
 * and fire events and touch connections after releasing it. The calculation therefore collects its
 * changes under the read side and applies them once that is released. A single-file bundle shares
 * priority and flag with its file, so requests for the file go to the bundle. lastAutoPrio spaces
 * the calculations, and zero lets the next one run at once.
 */
#include "QueueManager.h"

#include "ConnectionManager.h"
#include "DownloadManager.h"
#include "SettingsManager.h"
#include "TimerManager.h"

#include <algorithm>
#include <ctime>
#include <numeric>
#include <utility>
#include <vector>

namespace vesk {

namespace {

int getInt(SettingsManager::IntSetting key) { return SettingsManager::getInstance()->getInt(key); }
bool getBool(SettingsManager::BoolSetting key) { return SettingsManager::getInstance()->getBool(key); }

// Values of the AutoprioType setting. BALANCED ranks candidates against each other, PROGRESS
// judges each item by itself, and DISABLED ends the calculation before it looks at the queue.
constexpr int AUTOPRIO_DISABLED = 0;
constexpr int AUTOPRIO_BALANCED = 1;
constexpr int AUTOPRIO_PROGRESS = 2;

bool isPaused(Priority priority) { return priority == Priority::PAUSED || priority == Priority::PAUSED_FORCE; }

// Changes are gathered here before they are applied, because applying one takes queueLock for
// writing and may not happen inside a loop that holds it for reading.
template <typename Item>
using PriorityChanges = std::vector<std::pair<Item, Priority>>;

// The balanced ranking of one candidate set, applied to the items whose priority changes.
template <typename Item>
void collectBalancedChanges(const std::vector<std::pair<Item, QueueManager::BalanceInfo>>& candidates,
                            PriorityChanges<Item>& changes) {
    std::vector<QueueManager::BalanceInfo> infos;
    infos.reserve(candidates.size());
    for (const auto& candidate : candidates)
        infos.push_back(candidate.second);
    const auto ranked = QueueManager::rankBalanced(infos);
    // Bounded by the ranking and not by the candidates: an empty ranking means that nothing
    // changes. Otherwise both have the same order and length, so one index serves for both.
    for (size_t i = 0; i < ranked.size(); ++i) {
        if (ranked[i] != candidates[i].first->getPriority())
            changes.emplace_back(candidates[i].first, ranked[i]);
    }
}

} // namespace

// ---- Setting priorities ----

void QueueManager::setBundlePriority(const BundlePtr& bundle, Priority priority, bool keepAutoPrio,
                                     int64_t resumeTime) {
    changeBundlePriority(bundle, priority, keepAutoPrio, resumeTime, false);
}

// Does the work for requests and for the calculation. With onlyAutomatic the change is dropped if
// the automatic flag was switched off after the value was calculated. Without keepAutoPrio a new
// priority switches the flag off, so that the next calculation does not override it.
void QueueManager::changeBundlePriority(const BundlePtr& bundle, Priority priority, bool keepAutoPrio,
                                        int64_t resumeTime, bool onlyAutomatic) {
    // A bundle under recheck keeps its forced pause: recheckBundle sets this status after pausing
    // and takes it back before it restores the priority.
    if (!bundle || bundle->getStatus() == Bundle::STATUS_RECHECK)
        return;
    // DEFAULT is not stored as a priority here but asks for the automatic one. The call toggles,
    // so it is made only while the flag is off. It takes queueLock itself and has to come before
    // the lock below.
    if (priority == Priority::DEFAULT) {
        if (!bundle->getAutoPriority() && !bundle->isDownloaded())
            toggleBundleAutoPriority(bundle);
        return;
    }

    Priority oldPriority;
    QueueItemPtr singleFile;
    {
        WLock l(queueLock);
        // A bundle found before its removal would come back into the user and search queues.
        if (bundle->isDownloaded() || bundleQueue.findBundle(bundle->getToken()) != bundle)
            return;
        if (onlyAutomatic && !bundle->getAutoPriority())
            return;
        oldPriority = bundle->getPriority();
        // An equal priority with a new resume time updates just that time. The search and user
        // queues and the automatic flag stay as they are.
        if (oldPriority == priority) {
            if (bundle->getResumeTime() == resumeTime)
                return;
            bundle->setResumeTime(resumeTime);
        } else {
            // The bundle leaves the search queue under its old priority and enters it again under
            // the new one, so the priority has to change between these two calls.
            bundleQueue.removeSearchPrio(bundle);
            userQueue.setBundlePriority(bundle, priority);
            bundleQueue.addSearchQueue(bundle);
            if (!keepAutoPrio)
                bundle->setAutoPriority(false);
            bundle->setResumeTime(resumeTime);
            // A file being removed has left the store and its sources' queues before its bundle:
            // given the priority, it would go back into them.
            if (bundle->isFileBundle() && !bundle->getQueuedFiles().empty() &&
                isQueued(bundle->getQueuedFiles().front())) {
                singleFile = bundle->getQueuedFiles().front();
                // The file repeats the priority and flag of its bundle, including a flag that was
                // cleared just above.
                userQueue.setFilePriority(singleFile, priority);
                singleFile->setAutoPriority(bundle->getAutoPriority());
            }
        }
    }

    if (singleFile)
        fire(QueueManagerListener::ItemPriority(), singleFile);
    // Fired with queueLock released, so a listener that reads the queue does not run into the
    // write lock held above.
    fire(QueueManagerListener::BundlePriority(), bundle);
    bundle->setDirty();
    // Only the resume time changed, so the connections need no attention.
    if (oldPriority == priority)
        return;
    // A forced pause cuts running downloads, while a plain PAUSED cuts none here. Sources are
    // connected just for a bundle coming from LOWEST or below; a step such as LOW to HIGH makes no
    // connection attempts.
    if (priority == Priority::PAUSED_FORCE)
        DownloadManager::getInstance()->disconnectFileDownloads(bundle, UserPtr());
    else if (oldPriority <= Priority::LOWEST)
        connectBundleSources(bundle);
}

void QueueManager::setFilePriority(const QueueItemPtr& file, Priority priority, bool keepAutoPrio) {
    changeFilePriority(file, priority, keepAutoPrio, false);
}

// File counterpart of changeBundlePriority, with the same meaning of keepAutoPrio and
// onlyAutomatic. It has no resume time, as that belongs to the bundle.
void QueueManager::changeFilePriority(const QueueItemPtr& file, Priority priority, bool keepAutoPrio,
                                      bool onlyAutomatic) {
    if (!file)
        return;
    BundlePtr bundle;
    {
        // The bundle pointer is copied under the lock because requeueFinishedFiles resets and sets
        // it under the write side.
        RLock l(queueLock);
        bundle = file->getBundle();
    }
    // File lists and viewed files stay at the highest priority.
    if (!bundle)
        return;
    // Before the automatic case: the file's own flag may differ from its bundle's, and switching it
    // would turn the bundle's automatic priority off.
    if (bundle->isFileBundle()) {
        changeBundlePriority(bundle, priority, false, 0, onlyAutomatic);
        return;
    }
    // setFileAutoPriority toggles, so calling it with the flag already on would switch it off.
    if (priority == Priority::DEFAULT) {
        if (!file->getAutoPriority())
            setFileAutoPriority(file->getTarget());
        return;
    }

    std::vector<HintedUser> users;
    bool running = false;
    bool changed = false;
    {
        WLock l(queueLock);
        // A file found before its removal would come back into the queues of its sources.
        if (!isQueued(file) || (onlyAutomatic && !file->getAutoPriority()))
            return;
        // An equal priority or a downloaded file leaves the queues and the flag untouched.
        // Listeners are still told below, but no connection is opened or cut.
        changed = file->getPriority() != priority && !file->isDownloaded();
        if (changed) {
            // Read before the new priority is stored, since afterwards the old pause could no
            // longer be seen.
            const bool wakes = file->isPausedPrio() && !bundle->isPausedPrio();
            // HIGHEST lets a file run although its bundle is paused, but not under a forced pause.
            // A file going from LOW to HIGHEST in a PAUSED bundle was not paused itself, so only
            // this condition gets its sources connected.
            const bool runsInPausedBundle =
                priority == Priority::HIGHEST && bundle->getPriority() != Priority::PAUSED_FORCE;
            if (wakes || runsInPausedBundle)
                file->getOnlineUsers(users);
            running = !file->getDownloads().empty();
            if (!keepAutoPrio)
                file->setAutoPriority(false);
            userQueue.setFilePriority(file, priority);
        }
    }

    fire(QueueManagerListener::ItemPriority(), file);
    bundle->setDirty();
    if (!changed)
        return;
    // The test of the new priority matters when a file goes from PAUSED_FORCE to PAUSED in a
    // running bundle: its users were collected as if it woke up, yet it must not be connected.
    if (priority == Priority::PAUSED_FORCE && running) {
        DownloadManager::getInstance()->abortDownload(file->getTarget(), UserPtr());
    } else if (!file->isPausedPrio()) {
        for (const auto& user : users)
            ConnectionManager::getInstance()->getDownloadConnection(user, false);
    }
}

void QueueManager::setAllBundlesPriority(Priority priority) {
    std::vector<BundlePtr> bundles;
    {
        // The bundles are copied out first because setBundlePriority takes the write lock, which
        // would deadlock under this read lock.
        RLock l(queueLock);
        for (const auto& [token, bundle] : bundleQueue.getBundles())
            bundles.push_back(bundle);
    }
    for (const auto& bundle : bundles)
        setBundlePriority(bundle, priority, false, 0);
}

// ---- Automatic priority flags ----

void QueueManager::toggleBundleAutoPriority(const BundlePtr& bundle) {
    {
        WLock l(queueLock);
        // The flag is flipped for the bundle and copied to its single file in one locked step, so
        // nobody sees the two disagree in between.
        bundle->setAutoPriority(!bundle->getAutoPriority());
        if (bundle->isFileBundle() && !bundle->getQueuedFiles().empty())
            bundle->getQueuedFiles().front()->setAutoPriority(bundle->getAutoPriority());
    }
    // A paused bundle is moved to LOW so that it can download. keepAutoPrio is true there because
    // the flag was flipped just now and must not be cleared again. That call fires BundlePriority
    // itself, hence the else.
    if (bundle->isPausedPrio())
        setBundlePriority(bundle, Priority::LOW, true, 0);
    else
        fire(QueueManagerListener::BundlePriority(), bundle);
    // Makes the next calculateAutoPriorities run without waiting for its interval.
    lastAutoPrio = 0;
    bundle->setDirty();
}

void QueueManager::toggleBundleAutoPriority(uint32_t bundleToken) {
    // An unknown token or a bundle that is already downloaded is ignored.
    auto bundle = findBundle(bundleToken);
    if (bundle && !bundle->isDownloaded())
        toggleBundleAutoPriority(bundle);
}

void QueueManager::setFileAutoPriority(const std::string& target) {
    QueueItemPtr file;
    BundlePtr bundle;
    {
        RLock l(queueLock);
        file = fileQueue.findFile(target);
        if (file)
            bundle = file->getBundle();
    }
    // Covers both an unknown target and a file that belongs to no bundle.
    if (!bundle)
        return;
    // The flag of a single file follows its bundle, so the toggle is made there and copied back to
    // the file.
    if (bundle->isFileBundle()) {
        toggleBundleAutoPriority(bundle->getToken());
        return;
    }

    bool enabled;
    Priority progress;
    {
        WLock l(queueLock);
        file->setAutoPriority(!file->getAutoPriority());
        enabled = file->getAutoPriority();
        // Its finished segments change under the lock as downloads end.
        progress = file->calculateAutoPriority();
    }
    fire(QueueManagerListener::ItemPriority(), file);
    bundle->setDirty();
    // Switching the flag off leaves the current priority in place.
    if (!enabled)
        return;
    // In progress mode the calculated value applies at once. In the other modes only a paused file
    // is touched, as LOW lets it run; ranking it is left to the periodic calculation. keepAutoPrio
    // is true so that the flag just set survives.
    if (getInt(SettingsManager::AutoprioType) == AUTOPRIO_PROGRESS)
        setFilePriority(file, progress, true);
    else if (file->isPausedPrio())
        setFilePriority(file, Priority::LOW, true);
}

// ---- Automatic calculation ----

std::vector<Priority> QueueManager::rankBalanced(const std::vector<BalanceInfo>& candidates) {
    // Results are written by candidate index, so the returned list lines up with the input. Low
    // scores rank first: a candidate with little speed and few sources gets HIGH, the well
    // supplied ones sink towards LOW.
    std::vector<Priority> ranked(candidates.size());
    if (candidates.empty())
        return ranked;
    int64_t maxSpeed = 0;
    double maxSources = 0;
    for (const auto& [speed, sources] : candidates) {
        maxSpeed = std::max(maxSpeed, speed);
        maxSources = std::max(maxSources, sources);
    }
    // Speed and sources each give up to 100 points relative to the best candidate. With maxima of
    // 500 and 20, a candidate with speed 250 and 5 sources gets 50 + 25 = 75. A maximum of zero
    // gives a factor of zero instead of a division by zero.
    const double speedFactor = maxSpeed > 0 ? 100.0 / static_cast<double>(maxSpeed) : 0.0;
    const double sourceFactor = maxSources > 0 ? 100.0 / maxSources : 0.0;

    std::vector<double> points;
    points.reserve(candidates.size());
    for (const auto& [speed, sources] : candidates)
        points.push_back(static_cast<double>(speed) * speedFactor + sources * sourceFactor);
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted and not the scores, so each result finds its way back to its candidate.
    std::stable_sort(order.begin(), order.end(), [&points](size_t a, size_t b) { return points[a] < points[b]; });

    // A copy, because sorting points itself would break its match with the candidate indices.
    std::vector<double> distinct(points);
    std::sort(distinct.begin(), distinct.end());
    const auto unique = static_cast<int>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());

    // Too few distinct values to rank: every candidate keeps what it has, which callers see as no change.
    if (unique < 2)
        return {};
    // Two distinct scores need the exception: 2 / 3 is 0, and with a group of zero even the first
    // candidate would drop below HIGH.
    const int group = unique == 2 ? 1 : unique / 3;

    auto prio = static_cast<int>(Priority::HIGH);
    int count = 0;
    // Scores end at about 200, so the first candidate cannot equal this start value.
    double last = 999.0;
    // Six different scores give a group of two: the two lowest get HIGH, the next two one step
    // less, and so on until LOW, where prio stops falling and takes all that remain.
    for (const auto index : order) {
        // Equal scores share a priority but still use up places in the group. With a group of two,
        // scores beginning 10, 10, 20 give HIGH, HIGH and one step less, because the second 10
        // filled the group.
        if (points[index] == last) {
            if (count < group)
                ++count;
        } else {
            if (count == group && prio != static_cast<int>(Priority::LOW)) {
                --prio;
                count = 1;
            } else {
                ++count;
            }
            last = points[index];
        }
        ranked[index] = static_cast<Priority>(prio);
    }
    return ranked;
}

// Ranks all automatic bundles as one set and the files of each bundle as a set of their own, so a
// file competes only with files of its bundle. Scores are copied under the lock and ranked after
// it is released.
void QueueManager::calculateBalancedPriorities() {
    std::vector<std::pair<BundlePtr, BalanceInfo>> bundles;
    std::vector<std::vector<std::pair<QueueItemPtr, BalanceInfo>>> fileSets;
    const bool filesToo = getBool(SettingsManager::QIAutoPrio);
    {
        RLock l(queueLock);
        for (const auto& [token, bundle] : bundleQueue.getBundles()) {
            if (bundle->isDownloaded())
                continue;
            if (bundle->getAutoPriority())
                bundles.emplace_back(bundle, bundle->getPrioInfo());
            // Done whether or not the bundle itself is automatic, as files have their own flag.
            if (filesToo) {
                const auto info = bundle->getFileBalanceInfo();
                fileSets.emplace_back(info.begin(), info.end());
            }
        }
    }

    PriorityChanges<BundlePtr> bundleChanges;
    collectBalancedChanges(bundles, bundleChanges);
    for (const auto& [bundle, priority] : bundleChanges)
        changeBundlePriority(bundle, priority, true, 0, true);

    PriorityChanges<QueueItemPtr> fileChanges;
    for (const auto& set : fileSets)
        collectBalancedChanges(set, fileChanges);
    for (const auto& [file, priority] : fileChanges)
        changeFilePriority(file, priority, true, true);
}

void QueueManager::calculateAutoPriorities(uint64_t tick) {
    const int mode = getInt(SettingsManager::AutoprioType);
    if (mode == AUTOPRIO_DISABLED)
        return;
    // Read once, so that the test for zero and the sum use the same value. The interval is
    // multiplied by 1000 to match the tick: with an interval of 30 and a last run at 100000, calls
    // before 130000 return.
    const uint64_t last = lastAutoPrio;
    if (last != 0 && tick < last + static_cast<uint64_t>(getInt(SettingsManager::AutoprioInterval)) * 1000)
        return;

    PriorityChanges<BundlePtr> bundleChanges;
    PriorityChanges<QueueItemPtr> fileChanges;
    if (mode == AUTOPRIO_PROGRESS) {
        const bool filesToo = getBool(SettingsManager::QIAutoPrio);
        RLock l(queueLock);
        for (const auto& [token, bundle] : bundleQueue.getBundles()) {
            if (bundle->isDownloaded() || !bundle->getAutoPriority())
                continue;
            const auto progress = bundle->calculateProgressPriority();
            if (progress != bundle->getPriority())
                bundleChanges.emplace_back(bundle, progress);
        }
        if (filesToo) {
            fileQueue.forEachFile([&fileChanges](const QueueItemPtr& file) {
                const auto& bundle = file->getBundle();
                // Files without a running download keep their priority, a paused file is not woken
                // by its progress, and a single-file bundle was already handled in the loop above.
                if (file->getDownloads().empty() || !file->getAutoPriority() || !bundle || bundle->isFileBundle() ||
                    isPaused(file->getPriority()))
                    return;
                const auto progress = file->calculateAutoPriority();
                if (progress != file->getPriority())
                    fileChanges.emplace_back(file, progress);
            });
        }
    }

    // Called with the read lock already released, because the balanced calculation takes queueLock
    // itself.
    if (mode == AUTOPRIO_BALANCED) {
        calculateBalancedPriorities();
    } else {
        for (const auto& [bundle, priority] : bundleChanges)
            changeBundlePriority(bundle, priority, true, 0, true);
        for (const auto& [file, priority] : fileChanges)
            changeFilePriority(file, priority, true, true);
    }
    lastAutoPrio = tick;
}

// ---- Resuming ----

void QueueManager::checkResumeBundles() {
    // Gathered first, since both the status change and the new priority need the write lock.
    std::vector<BundlePtr> resumable;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    {
        RLock l(queueLock);
        for (const auto& [token, bundle] : bundleQueue.getBundles()) {
            if (bundle->isDownloaded())
                continue;
            // Zero means that no resume time is set. Times are in seconds, and the bundle is due
            // once the set second has passed.
            const bool resumeDue = bundle->getResumeTime() > 0 && bundle->getResumeTime() < now;
            // A bundle stopped by an error resumes when its target has room for the rest: with a
            // size of 10 GiB and 7 GiB downloaded, 3 GiB must be free.
            const bool diskFreed = bundle->getStatus() == Bundle::STATUS_DOWNLOAD_ERROR &&
                                   getTargetFreeSpace(bundle->getTarget()) >=
                                       bundle->getSize() - bundle->getDownloadedBytes();
            if (resumeDue || diskFreed)
                resumable.push_back(bundle);
        }
    }
    for (const auto& bundle : resumable) {
        bool requeued = false;
        {
            // Tested again under the lock: a download may have changed the status meanwhile.
            WLock l(queueLock);
            requeued = bundle->getStatus() == Bundle::STATUS_DOWNLOAD_ERROR;
            if (requeued)
                storeBundleStatus(bundle, Bundle::STATUS_QUEUED);
        }
        if (requeued)
            fire(QueueManagerListener::BundleStatus(), bundle);
        // For a bundle without the automatic flag, DEFAULT switches the flag on, and the toggle
        // then lifts a paused bundle to LOW and clears its resume time.
        setBundlePriority(bundle, Priority::DEFAULT, false, 0);
    }
}

} // namespace vesk

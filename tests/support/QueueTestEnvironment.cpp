/*
 * Sets up the managers around a download queue and records what they report. The queue events, the
 * requested download connections and the log messages go into separate recorders; the two defined
 * here guard their lists with a mutex and hand out copies, so a test can read while other threads
 * still add. The queue can be replaced in the middle of a test, and the event recorder then moves
 * to the new manager.
 */
#include "support/QueueTestEnvironment.h"

#include <torvane/Bundle.h>
#include <torvane/ConnectionQueueItem.h>
#include <torvane/StartupLoader.h>

#include <algorithm>

namespace vesk::test {

TTHValue makeTTH(uint8_t seed) {
    uint8_t bytes[TTHValue::BYTES] = {};
    // Seed 1 gives the bytes 7, 8, 9 and so on, seed 2 gives 14, 15, 16. Since 7 is odd, the first
    // byte differs for all 256 seeds.
    for (size_t i = 0; i < TTHValue::BYTES; ++i)
        bytes[i] = static_cast<uint8_t>(seed * 7 + i);
    return TTHValue(bytes);
}

void QueueEventRecorder::on(ItemAdded, const QueueItemPtr& file) noexcept { record("itemAdded " + file->getTarget()); }
void QueueEventRecorder::on(ItemFinished, const QueueItemPtr& file, const std::string& /*directory*/,
                            const HintedUser& /*user*/, int64_t /*averageSpeed*/) noexcept {
    record("itemFinished " + file->getTarget());
}
void QueueEventRecorder::on(ItemRemoved, const QueueItemPtr& file, bool finished) noexcept {
    // A finished removal gives a different line from a plain one, so looking for "itemRemoved "
    // and the target does not find it.
    record(std::string(finished ? "itemRemoved finished " : "itemRemoved ") + file->getTarget());
}
void QueueEventRecorder::on(ItemSources, const QueueItemPtr& file) noexcept {
    record("itemSources " + file->getTarget());
}
void QueueEventRecorder::on(ItemStatus, const QueueItemPtr& file) noexcept {
    record("itemStatus " + file->getTarget());
}
void QueueEventRecorder::on(ItemTick, const QueueItemPtr& file) noexcept { record("itemTick " + file->getTarget()); }
void QueueEventRecorder::on(SourceFilesUpdated, const UserPtr&) noexcept { record("sourceFilesUpdated"); }
void QueueEventRecorder::on(BundleSources, const BundlePtr& bundle) noexcept {
    record("bundleSources " + bundle->getName());
}
void QueueEventRecorder::on(BundleContent, const BundlePtr& bundle) noexcept {
    record("bundleContent " + bundle->getName());
}
void QueueEventRecorder::on(BundlePriority, const BundlePtr& bundle) noexcept {
    record("bundlePriority " + bundle->getName());
}
void QueueEventRecorder::on(BundleAdded, const BundlePtr& bundle) noexcept {
    record("bundleAdded " + bundle->getName());
}
void QueueEventRecorder::on(BundleStatus, const BundlePtr& bundle) noexcept {
    record("bundleStatus " + bundle->getName());
}

void QueueEventRecorder::on(BundleRemoved, const BundlePtr& bundle) noexcept {
    record("bundleRemoved " + bundle->getName());
}

bool QueueEventRecorder::has(const std::string& event) {
    std::lock_guard<std::mutex> l(cs);
    // Matches the whole line, name and argument, and not a part of it.
    return std::find(recorded.begin(), recorded.end(), event) != recorded.end();
}

std::vector<std::string> QueueEventRecorder::events() {
    std::lock_guard<std::mutex> l(cs);
    return recorded;
}

void QueueEventRecorder::clear() {
    std::lock_guard<std::mutex> l(cs);
    recorded.clear();
}

void QueueEventRecorder::record(const std::string& event) {
    std::lock_guard<std::mutex> l(cs);
    recorded.push_back(event);
}

void DownloadItemRecorder::on(Added, const ConnectionQueueItem* item) noexcept {
    // The connection manager reports other kinds of connection here too; they are left out.
    if (item->getConnType() != ConnectionQueueItem::CONNECTION_TYPE_DOWNLOAD)
        return;
    const auto type = item->getDownloadType();
    std::lock_guard<std::mutex> l(cs);
    // The values are taken while the item is at hand, so a request can be read without going back
    // to the item. Both small types count as a small slot.
    recorded.push_back({item->getHintedUser(),
                        type == ConnectionQueueItem::TYPE_SMALL || type == ConnectionQueueItem::TYPE_MCN_SMALL,
                        item->getToken()});
}

std::vector<DownloadItemRecorder::Request> DownloadItemRecorder::requests() {
    std::lock_guard<std::mutex> l(cs);
    return recorded;
}

QueueTestEnvironment::QueueTestEnvironment() {
    // The log and connection recorders listen before the queue loads, so messages logged during
    // loading are caught.
    LogManager::getInstance()->addListener(&log);
    ConnectionManager::getInstance()->addListener(&downloadItems);
    loadQueue();
}

void QueueTestEnvironment::loadQueue() {
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    queue().loadQueue(loader);
    // Added only after loading, so events fired while the queue is read are not recorded.
    queue().addListener(&events);
}

void QueueTestEnvironment::restartQueue() {
    // The new manager starts without this listener, and loadQueue adds it again. Events recorded
    // so far are kept; call clear to drop them. References obtained from queue() before the
    // restart are no longer valid.
    queue().removeListener(&events);
    QueueManager::deleteInstance();
    QueueManager::newInstance();
    loadQueue();
}

QueueTestEnvironment::~QueueTestEnvironment() {
    // The recorders are declared after the managers and so are destroyed before them; each must be
    // taken off first, or a manager would keep a pointer to a dead listener.
    queue().removeListener(&events);
    ConnectionManager::getInstance()->removeListener(&downloadItems);
    LogManager::getInstance()->removeListener(&log);
}

std::vector<std::string> QueueTestEnvironment::queueLog() {
    std::vector<std::string> texts;
    for (const auto& message : log.received()) {
        // The label must be exactly "Queue"; messages from other parts of the core are skipped,
        // and the rest keep the recorder's order.
        if (message->getLabel() == "Queue")
            texts.push_back(message->getText());
    }
    return texts;
}

} // namespace vesk::test

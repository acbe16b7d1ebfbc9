/*
 * Limits transfers by letting them spend tokens, one per byte, that the timer's Second event sets
 * anew. A throttled call reads the limit in force and the count of running transfers; with no
 * limit or none running it goes straight to the socket. Otherwise it takes the mutex of its
 * direction, and on an empty bucket it waits once and returns without transferring, leaving the
 * retry to the caller. Reads pay afterwards for the bytes received, writes pay in advance for the
 * bytes offered.
 */
#include "ThrottleManager.h"

#include "DownloadManager.h"
#include "Socket.h"
#include "Thread.h"
#include "TimerManager.h"
#include "UploadManager.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

namespace vesk {

namespace {

constexpr int maxLimit = 1048576;
constexpr auto tokenWait = std::chrono::milliseconds(250);

// A second's bytes of a limit; the buckets hold an int, which 2 GiB/s and more would pass.
int bucketOf(int limitKiB) {
    return static_cast<int>(std::min<int64_t>(static_cast<int64_t>(limitKiB) * 1024, std::numeric_limits<int>::max()));
}

// A negative limit (a settings file may hold one) is never refilled, so it counts as none, as 0 does.
bool isLimited(int limitKiB) {
    return limitKiB > 0;
}

// Bytes per call for one of the running transfers; at least one, as a call of none would read as a
// closed connection or write nothing for good.
int64_t shareOf(int limitKiB, size_t running) {
    // running must not be 0, which the callers check first. A limit of 100 KiB/s over 4 transfers
    // gives 102400 / 4 = 25600 bytes.
    return std::max<int64_t>(1, static_cast<int64_t>(limitKiB) * 1024 / static_cast<int64_t>(running));
}

} // namespace

ThrottleManager::ThrottleManager() {
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
}

ThrottleManager::~ThrottleManager() {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    {
        std::lock_guard<std::mutex> l(downMutex);
        downCondition.notify_all();
    }
    std::lock_guard<std::mutex> l(upMutex);
    upCondition.notify_all();
}

bool ThrottleManager::timeWindowActive() {
    const auto& settings = *SettingsManager::getInstance();
    if (!settings.getBool(SettingsManager::TimeDependentThrottle))
        return false;

    const time_t now = std::time(nullptr);
    tm local {};
    if (!localtime_r(&now, &local))
        return false;

    const int hour = local.tm_hour;
    const int start = settings.getInt(SettingsManager::BandwidthLimitStart);
    const int end = settings.getInt(SettingsManager::BandwidthLimitEnd);
    if (start < end)
        return hour >= start && hour < end;
    // A window over midnight: 22 to 6 holds at 23 and at 5, but not at 6, as the end hour is
    // excluded. Equal hours fall through and make no window.
    if (start > end)
        return hour >= start || hour < end;
    return false;
}

SettingsManager::IntSetting ThrottleManager::selectLimitSetting(SettingsManager::IntSetting setting) {
    // Only the two primary limits have an alternative for the time window; other settings come
    // back as given.
    if (setting != SettingsManager::MaxDownloadSpeedPrimary && setting != SettingsManager::MaxUploadSpeedPrimary)
        return setting;
    if (!timeWindowActive())
        return setting;
    return setting == SettingsManager::MaxDownloadSpeedPrimary ? SettingsManager::MaxDownloadSpeedRealTime
                                                               : SettingsManager::MaxUploadSpeedTime;
}

int ThrottleManager::getDownloadLimit() const {
    return SettingsManager::getInstance()->getInt(selectLimitSetting(SettingsManager::MaxDownloadSpeedPrimary));
}

int ThrottleManager::getUploadLimit() const {
    return SettingsManager::getInstance()->getInt(selectLimitSetting(SettingsManager::MaxUploadSpeedPrimary));
}

size_t ThrottleManager::runningDownloads() {
    const auto* downloads = DownloadManager::getInstance();
    return downloads ? downloads->getDownloadCount() : 0;
}

size_t ThrottleManager::runningUploads() {
    const auto* uploads = UploadManager::getInstance();
    return uploads ? uploads->getUploadCount() : 0;
}

void ThrottleManager::on(TimerManagerListener::Second, uint64_t) noexcept {
    const int down = bucketOf(getDownloadLimit());
    const int up = bucketOf(getUploadLimit());
    // Without a limit the bucket is left as it is, since unlimited calls do not look at it.
    if (down > 0) {
        std::lock_guard<std::mutex> l(downMutex);
        downTokens = down;
        downCondition.notify_all();
    }
    if (up > 0) {
        std::lock_guard<std::mutex> l(upMutex);
        upTokens = up;
        upCondition.notify_all();
    }
}

int ThrottleManager::throttledRead(Socket& socket, void* buffer, size_t length) {
    const size_t running = runningDownloads();
    const int limit = getDownloadLimit();
    if (running == 0 || !isLimited(limit))
        return socket.read(buffer, length);

    std::unique_lock<std::mutex> l(downMutex);
    if (downTokens <= 0) {
        // The result is -1 even when a refill ends the wait early; the next call works out its
        // share from the limit and count of that moment.
        downCondition.wait_for(l, tokenWait);
        return -1;
    }
    // The read asks for no more than the bucket holds: with a share of 25600, a length of 65536
    // and 10000 tokens left, it asks for 10000 bytes.
    const auto size = static_cast<size_t>(std::min<int64_t>({shareOf(limit, running), static_cast<int64_t>(length),
                                                             static_cast<int64_t>(downTokens)}));
    // The lock stays held over the read, because the cost is known only from its result; another
    // reader could otherwise spend the same tokens.
    const int result = socket.read(buffer, size);
    if (result > 0)
        downTokens -= result;
    l.unlock();
    Thread::yield();
    return result;
}

template <class Send>
int ThrottleManager::throttledSend(size_t& length, const Send& send) {
    const size_t running = runningUploads();
    const int limit = getUploadLimit();
    if (running == 0 || !isLimited(limit))
        return send(length);

    std::unique_lock<std::mutex> l(upMutex);
    if (upTokens <= 0) {
        upCondition.wait_for(l, tokenWait);
        length = 0;
        return 0;
    }
    length = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(length), static_cast<int64_t>(upTokens),
                                                   shareOf(limit, running)}));
    // Paid before the send, so the lock need not be held while the socket works and other uploads
    // cannot spend the same tokens.
    upTokens -= static_cast<int>(length);
    l.unlock();
    const int result = send(length);
    Thread::yield();
    return result;
}

int ThrottleManager::throttledWrite(Socket& socket, const void* buffer, size_t& length) {
    return throttledSend(length, [&](size_t allowed) { return socket.write(buffer, allowed); });
}

int ThrottleManager::throttledWriteFromFile(Socket& socket, int fileDescriptor, size_t& length) {
    return throttledSend(length, [&](size_t allowed) { return socket.writeFromFile(fileDescriptor, allowed); });
}

void ThrottleManager::setSetting(SettingsManager::IntSetting setting, int value) {
    // 1048576 itself is kept and 1048577 becomes 0; negative values are stored unchanged, and
    // isLimited counts them as no limit.
    SettingsManager::getInstance()->setInt(setting, value > maxLimit ? 0 : value);
}

} // namespace vesk

#ifndef TORVANE_THROTTLEMANAGER_H
#define TORVANE_THROTTLEMANAGER_H

#include "SettingsManager.h"
#include "Singleton.h"
#include "TimerManagerListener.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vesk {

class Socket;

// The transfer speed limits in force, in KiB/s (0 or less: no limit); during the daily time window the
// alternative limits apply. Throttled transfers draw on two token buckets, downloads and uploads,
// refilled from the limits on every second of the timer; a transfer takes at most its share of
// the limit (the limit divided by the running transfers of its direction) per call.
//
// Any number of socket threads read and write through it while the timer thread refills. Each
// direction has its own mutex and condition: downloads and uploads never wait on each other.
// A throttled call waits at most 250 ms for tokens, so its socket thread keeps serving its tasks.
class ThrottleManager : public Singleton<ThrottleManager>, private TimerManagerListener {
public:
    // Refilled by the timer when there is one.
    ThrottleManager();
    // Wakes every transfer still waiting for tokens.
    ~ThrottleManager() override;

    static SettingsManager::IntSetting selectLimitSetting(SettingsManager::IntSetting setting);

    int getDownloadLimit() const;
    int getUploadLimit() const;

    // Values above 1048576 KiB/s are stored as no limit.
    void setSetting(SettingsManager::IntSetting setting, int value);

    // The socket's read result, or -1 when the download bucket is empty (try again later).
    int throttledRead(Socket& socket, void* buffer, size_t length);
    // The socket's write result for the length, which may be shortened (and is written back),
    // or 0 with the length set to 0 when the upload bucket is empty (try again).
    int throttledWrite(Socket& socket, const void* buffer, size_t& length);
    // The same for bytes that the socket sends straight from a file (Socket::writeFromFile).
    int throttledWriteFromFile(Socket& socket, int fileDescriptor, size_t& length);

    // The timer's second: the buckets start the second full, whatever was left of the last one.
    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;

private:
    template <class Send>
    int throttledSend(size_t& length, const Send& send);
    static bool timeWindowActive();
    static size_t runningDownloads();
    static size_t runningUploads();

    int downTokens = 0;
    std::condition_variable downCondition;
    std::mutex downMutex;
    int upTokens = 0;
    std::condition_variable upCondition;
    std::mutex upMutex;
};

} // namespace vesk

#endif

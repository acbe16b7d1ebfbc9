#ifndef TORVANE_QUEUEITEMBASE_H
#define TORVANE_QUEUEITEMBASE_H

#include "Flags.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

class Download;

// Priority of queued files and bundles.
enum class Priority : int8_t {
    DEFAULT = -1,
    PAUSED_FORCE = 0,
    PAUSED = 1,
    LOWEST = 2,
    LOW = 3,
    NORMAL = 4,
    HIGH = 5,
    HIGHEST = 6,
    LAST
};

// What bundles and queued files have in common. Guarded by the queue manager's lock, except the
// downloads list, which the download side changes under its own, and the flags, which download
// threads read without the queue's lock. Never destroyed through a base pointer: both kinds live in
// the shared pointers that made them.
class QueueItemBase : public AtomicFlags {
public:
    using DownloadList = std::vector<Download*>;

    QueueItemBase(std::string target, int64_t size, Priority priority, int64_t timeAdded, uint32_t token,
                  Flags::MaskType flags)
        : AtomicFlags(flags), token(token), timeAdded(timeAdded), size(size), target(std::move(target)),
          priority(priority) {}

    virtual bool isPausedPrio() const noexcept {
        const Priority current = priority;
        return current == Priority::PAUSED_FORCE || current == Priority::PAUSED;
    }

    // Percent of the size; 0 while the size is not above 0.
    double getPercentage(int64_t downloaded) const noexcept {
        const int64_t total = size;
        return total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
    }

    // The automatic priority by progress: low below 30 %, normal below 60 %, high from there and
    // while the size gives no progress.
    Priority getProgressPriority(int64_t downloaded) const noexcept;

    // "None", or "<online>/<total> online".
    static std::string formatSourceCount(size_t online, size_t total);

    std::string getStringToken() const { return std::to_string(token); }

    Priority getPriority() const noexcept { return priority; }
    void setPriority(Priority value) noexcept { priority = value; }
    bool getAutoPriority() const noexcept { return autoPriority; }
    void setAutoPriority(bool value) noexcept { autoPriority = value; }
    int64_t getTimeAdded() const noexcept { return timeAdded; }
    void setTimeAdded(int64_t value) noexcept { timeAdded = value; }
    int64_t getTimeFinished() const noexcept { return timeFinished; }
    void setTimeFinished(int64_t value) noexcept { timeFinished = value; }
    const DownloadList& getDownloads() const noexcept { return downloads; }
    DownloadList& getDownloads() noexcept { return downloads; }
    int64_t getSize() const noexcept { return size; }
    void setSize(int64_t value) noexcept { size = value; }
    uint32_t getToken() const noexcept { return token; }
    const std::string& getTarget() const noexcept { return target; }

protected:
    // A localised "... (%.01f%%)" text filled with the percentage.
    static std::string formatPercent(int textId, double percent);

    ~QueueItemBase() = default;
    QueueItemBase(const QueueItemBase&) = delete;
    QueueItemBase& operator=(const QueueItemBase&) = delete;

    // Ordered so that the small fields fill the gaps: a queue holds many items.
    uint32_t token;
    int64_t timeAdded;
    int64_t timeFinished = 0;
    DownloadList downloads;
    // Views read the size and both priority fields without the queue's lock, and waits the priority.
    std::atomic<int64_t> size;
    std::string target;
    std::atomic<Priority> priority;
    std::atomic<bool> autoPriority{false};
};

} // namespace vesk

#endif

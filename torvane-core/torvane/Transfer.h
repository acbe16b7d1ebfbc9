#ifndef TORVANE_TRANSFER_H
#define TORVANE_TRANSFER_H

#include "CriticalSection.h"
#include "HintedUser.h"
#include "MerkleTree.h"
#include "Segment.h"
#include "Util.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>

namespace vesk {

class UserConnection;

// What a download and an upload share: what moves (path, TTH, segment, type), how far it has got,
// when it started and a window of position samples for the running speed.
//
// Threads: only the connection's socket thread moves pos, actual and start; they are atomics since
// the timer and API threads read them. cs guards the segment and the samples: the queue marks a
// running download's segment overlapped under its own lock while the socket thread reads it. The
// connection outlives the transfer.
class Transfer {
public:
    enum Type { TYPE_FILE = 0, TYPE_FULL_LIST = 1, TYPE_PARTIAL_LIST = 2, TYPE_TREE = 3, TYPE_LAST };
    // The wire name of each type: the first parameter of GET and SND.
    static const std::string names[TYPE_LAST];
    static const std::string USER_LIST_NAME;
    static const std::string USER_LIST_NAME_BZ;

    Transfer(UserConnection& connection, std::string path, const TTHValue& tth);
    virtual ~Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const std::string& getPath() const noexcept { return path; }
    const TTHValue& getTTH() const noexcept { return tth; }
    Segment getSegment() const;
    void setSegment(const Segment& value);
    void setSegmentSize(int64_t size);
    void setSegmentOverlapped(bool overlapped);
    Type getType() const noexcept { return type; }
    void setType(Type value) noexcept { type = value; }
    bool isFileList() const noexcept { return type == TYPE_FULL_LIST || type == TYPE_PARTIAL_LIST; }
    // Tick in milliseconds at which data started to flow; 0 until then.
    uint64_t getStart() const noexcept { return start; }
    void setStart(uint64_t tick) noexcept { start = tick; }

    // File bytes moved, counted from the segment start, and the bytes on the socket for them.
    int64_t getPos() const noexcept { return pos; }
    int64_t getActual() const noexcept { return actual; }
    void addPos(int64_t bytes, int64_t actualBytes) noexcept;
    void resetPos();
    // pos no further than bytes.
    void limitPos(int64_t bytes) noexcept;

    // Records the position now.
    void tick();
    // Bytes per second over the sample window; 0 with fewer than two samples or no time between.
    int64_t getAverageSpeed() const;
    // Of the segment, at the average speed; 0 while it is not known.
    int64_t getSecondsLeft() const;

    UserConnection& getUserConnection() const noexcept { return userConnection; }
    UserPtr getUser() const;
    HintedUser getHintedUser() const;
    std::string getConnectionToken() const;

    // Log parameters, computed when a format uses them; the map must be expanded while this
    // transfer and the source connection exist.
    void getParams(const UserConnection& source, ParameterMap& params) const;
    // "M" for an MCN connection; "S" (trusted) or "U" over TLS.
    virtual void appendFlags(std::set<std::string>& flags) const;

private:
    using Sample = std::pair<uint64_t, int64_t>;

    const std::string path;
    Segment segment{0, -1};
    Type type = TYPE_FILE;
    std::atomic<uint64_t> start{0};
    std::deque<Sample> samples;
    mutable SharedMutex cs;
    const TTHValue tth;
    std::atomic<int64_t> actual{0};
    std::atomic<int64_t> pos{0};
    UserConnection& userConnection;
};

} // namespace vesk

#endif

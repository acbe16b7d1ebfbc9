#ifndef TORVANE_DOWNLOAD_H
#define TORVANE_DOWNLOAD_H

#include "HintedUser.h"
#include "Segment.h"

#include <cstdint>
#include <string>

namespace vesk {

// A running download as far as the queue reads it until the transfers are built: its kind, its
// segment and progress, and the connection it runs on. The transfer side owns it and moves its
// counters; the queue only reads them.
class Download {
public:
    enum Type { TYPE_FILE = 0, TYPE_FULL_LIST = 1, TYPE_PARTIAL_LIST = 2, TYPE_TREE = 3 };

    Download(HintedUser user, std::string connectionToken, Type type = TYPE_FILE)
        : user(std::move(user)), connectionToken(std::move(connectionToken)), type(type) {}

    Type getType() const noexcept { return type; }
    bool isFileList() const noexcept { return type == TYPE_FULL_LIST || type == TYPE_PARTIAL_LIST; }

    const Segment& getSegment() const noexcept { return segment; }
    void setSegment(const Segment& value) noexcept { segment = value; }

    // File bytes written into the current segment.
    int64_t getPos() const noexcept { return pos; }
    void setPos(int64_t value) noexcept { pos = value; }
    // Bytes on the wire for them.
    int64_t getActual() const noexcept { return actual; }
    void setActual(int64_t value) noexcept { actual = value; }

    // Tick in milliseconds; 0 until the transfer starts.
    uint64_t getStart() const noexcept { return start; }
    void setStart(uint64_t tick) noexcept { start = tick; }

    int64_t getAverageSpeed() const noexcept { return averageSpeed; }
    void setAverageSpeed(int64_t bytesPerSecond) noexcept { averageSpeed = bytesPerSecond; }
    // Seconds until the current segment is done at the average speed; 0 while it is unknown.
    int64_t getSecondsLeft() const noexcept {
        return averageSpeed > 0 ? (segment.getSize() - pos) / averageSpeed : 0;
    }

    const UserPtr& getUser() const noexcept { return user.user; }
    const HintedUser& getHintedUser() const noexcept { return user; }
    const std::string& getConnectionToken() const noexcept { return connectionToken; }

private:
    HintedUser user;
    std::string connectionToken;
    Type type;
    Segment segment;
    int64_t pos = 0;
    int64_t actual = 0;
    uint64_t start = 0;
    int64_t averageSpeed = 0;
};

} // namespace vesk

#endif

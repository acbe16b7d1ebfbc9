#ifndef TORVANE_DOWNLOAD_H
#define TORVANE_DOWNLOAD_H

#include "Flags.h"
#include "HintedUser.h"
#include "MerkleTree.h"
#include "Segment.h"
#include "Util.h"

#include <cstdint>
#include <string>

namespace vesk {

// A running download as far as the queue reads it until the transfers are built: its kind, its
// segment and progress, what it writes to, and the connection it runs on. The transfer side owns
// it and moves its counters; the queue only reads them, and destroys it when it is handed back.
class Download : public Flags {
public:
    enum Type { TYPE_FILE = 0, TYPE_FULL_LIST = 1, TYPE_PARTIAL_LIST = 2, TYPE_TREE = 3 };
    enum DownloadFlags : Flags::MaskType {
        FLAG_SLOW_USER = 0x8,
        FLAG_XML_BZLIST = 0x10,
        FLAG_TTHLIST = 0x400,
    };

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

    // The queued file's target.
    const std::string& getPath() const noexcept { return path; }
    void setPath(const std::string& value) { path = value; }
    // What a file or a full list is written to while it arrives; empty otherwise.
    const std::string& getTempTarget() const noexcept { return tempTarget; }
    void setTempTarget(const std::string& value) { tempTarget = value; }
    // The remote directory a list was asked for.
    const std::string& getListDirectory() const noexcept { return listDirectory; }
    void setListDirectory(const std::string& value) { listDirectory = value; }
    // The received text of a partial or TTH list.
    const std::string& getListText() const noexcept { return listText; }
    void setListText(const std::string& value) { listText = value; }
    // The tree a file is checked against, or the one a tree download collects.
    TigerTree& getTigerTree() noexcept { return tree; }
    const TigerTree& getTigerTree() const noexcept { return tree; }

    // The fields of a download log line.
    void getParams(ParameterMap& params) const;

    const UserPtr& getUser() const noexcept { return user.user; }
    const HintedUser& getHintedUser() const noexcept { return user; }
    const std::string& getConnectionToken() const noexcept { return connectionToken; }

private:
    HintedUser user;
    std::string connectionToken;
    Type type;
    std::string path;
    std::string tempTarget;
    std::string listDirectory;
    std::string listText;
    TigerTree tree;
    Segment segment;
    int64_t pos = 0;
    int64_t actual = 0;
    uint64_t start = 0;
    int64_t averageSpeed = 0;
};

} // namespace vesk

#endif

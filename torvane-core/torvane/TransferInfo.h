#ifndef TORVANE_TRANSFERINFO_H
#define TORVANE_TRANSFERINFO_H

#include "CriticalSection.h"
#include "HintedUser.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vesk {

// What the transfer list shows of one connection item: waiting, running, finished or failed, with
// its latest figures. Keyed by the item's token, which is also its connection's.
//
// Threads: the connection, timer and API threads read and write it; cs guards the fields. token,
// download and id are fixed at construction.
class TransferInfo {
public:
    enum UpdateFlags : int {
        STATE = 0x1,
        TARGET = 0x2,
        TYPE = 0x4,
        SIZE = 0x8,
        STATUS = 0x10,
        BYTES_TRANSFERRED = 0x40,
        USER = 0x80,
        TIME_STARTED = 0x100,
        SPEED = 0x200,
        SECONDS_LEFT = 0x400,
        IP = 0x800,
        FLAGS = 0x1000,
        ENCRYPTION = 0x2000,
        QUEUE_ID = 0x4000,
    };
    enum ItemState { STATE_WAITING = 0, STATE_FAILED = 1, STATE_RUNNING = 2, STATE_FINISHED = 3 };
    // Before a transfer has run: none of the transfer types.
    static constexpr int TYPE_NONE = 4;

    struct Fields {
        int64_t timeLeft = -1;
        int64_t size = -1;
        std::string encryption;
        std::string ip;
        std::string target;
        std::string statusString;
        std::string bundle;
        std::set<std::string> flags;
        int type = TYPE_NONE;
        uint64_t started = 0;
        int64_t bytesTransferred = -1;
        int64_t speed = 0;
        int state = STATE_WAITING;
        uint32_t queueItemId = 0;
        HintedUser user;
    };

    TransferInfo(const HintedUser& user, bool download, std::string token, uint32_t id);
    TransferInfo(const TransferInfo&) = delete;
    TransferInfo& operator=(const TransferInfo&) = delete;

    const std::string& getToken() const noexcept { return token; }
    bool isDownload() const noexcept { return download; }
    uint32_t getId() const noexcept { return id; }

    // A consistent copy of every field.
    Fields getFields() const;
    // What the reader takes from the fields, read with them locked; it must not call back into the
    // record. Cheaper than a copy of every field for one value.
    template <class Reader>
    auto read(Reader&& reader) const {
        Lock l(cs);
        return reader(fields);
    }
    // Runs the change with the fields locked; it must not call back into the record.
    template <class Change>
    void change(Change&& apply) {
        Lock l(cs);
        apply(fields);
    }

private:
    mutable CriticalSection cs;
    Fields fields;
    const bool download;
    const uint32_t id;
    const std::string token;
};

using TransferInfoPtr = std::shared_ptr<TransferInfo>;
using TransferInfoList = std::vector<TransferInfoPtr>;

} // namespace vesk

#endif

#ifndef TORVANE_EXPECTEDCONNECTIONS_H
#define TORVANE_EXPECTEDCONNECTIONS_H

#include "CriticalSection.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace vesk {

// The incoming connections that a hub asked a peer to open to us: an ADC token with (the peer's
// CID, hub URL), or an NMDC nick in the hub's encoding with (own nick, hub URL). Safe from any thread.
//
// A hub may ask for connections without end and a peer may never come, so entries last only
// EXPIRY_MS and at most MAX_ENTRIES are kept; a peer that comes at all comes within seconds.
class ExpectedConnections {
public:
    using Entry = std::pair<std::string, std::string>;

    static constexpr uint64_t EXPIRY_MS = 60 * 1000;
    static constexpr size_t MAX_ENTRIES = 1000;

    // An entry already there stays unless it expired; the same entry added again counts from then.
    // When the table is full, the oldest entry makes room.
    void add(const std::string& key, const std::string& first, const std::string& second);
    // Takes the entry out; two empty texts when there is none or it expired.
    Entry remove(const std::string& key);
    Entry find(const std::string& key) const;

private:
    struct Expected {
        Entry entry;
        uint64_t added;
    };
    using Map = std::unordered_map<std::string, Expected>;

    static bool isExpired(const Expected& expected, uint64_t now);
    // Callers hold cs.
    void makeRoom(uint64_t now);

    mutable CriticalSection cs;
    Map expected;
};

} // namespace vesk

#endif

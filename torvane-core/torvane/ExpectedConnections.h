#ifndef TORVANE_EXPECTEDCONNECTIONS_H
#define TORVANE_EXPECTEDCONNECTIONS_H

#include "CriticalSection.h"

#include <string>
#include <unordered_map>
#include <utility>

namespace vesk {

// The incoming connections that a hub asked a peer to open to us: an ADC token with (the peer's
// CID, hub URL), or an NMDC nick with (own nick, hub URL). Safe from any thread.
class ExpectedConnections {
public:
    using Entry = std::pair<std::string, std::string>;

    // An entry already there stays.
    void add(const std::string& key, const std::string& first, const std::string& second);
    // Takes the entry out; two empty texts when there is none.
    Entry remove(const std::string& key);
    Entry find(const std::string& key) const;

private:
    mutable CriticalSection cs;
    std::unordered_map<std::string, Entry> expected;
};

} // namespace vesk

#endif

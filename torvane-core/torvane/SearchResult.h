#ifndef TORVANE_SEARCHRESULT_H
#define TORVANE_SEARCHRESULT_H

#include "HintedUser.h"
#include "MerkleTree.h"
#include "Util.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

class Client;

// One hit of the own share, as the answers to searches carry it: a file or a directory with its
// path (ADC form, '/' separators, a directory ending in '/'), size, TTH and the own slots at the
// time it was made. Immutable after construction; shared between threads by pointer.
class SearchResult {
public:
    enum Types { TYPE_FILE, TYPE_DIRECTORY };

    // A result of the own share: the own user, the upload slots of now.
    SearchResult(Types type, int64_t size, const std::string& path, const TTHValue& tth, int64_t date,
                 const DirectoryContentInfo& content);

    // The NMDC reply to a search received on the hub, in the hub's encoding: "$SR nick path<0x05>size
    // free/total<0x05>TTH:root (hub ip:port)|", without the size for a directory.
    std::string toSR(const Client& hub) const;

    Types getType() const noexcept { return type; }
    int64_t getSize() const noexcept { return size; }
    const std::string& getPath() const noexcept { return path; }
    const TTHValue& getTTH() const noexcept { return tth; }
    int64_t getDate() const noexcept { return date; }
    const DirectoryContentInfo& getContent() const noexcept { return content; }
    uint8_t getTotalSlots() const noexcept { return totalSlots; }
    uint8_t getFreeSlots() const noexcept { return freeSlots; }
    const HintedUser& getUser() const noexcept { return user; }
    uint64_t getId() const noexcept { return id; }

private:
    const Types type;
    const int64_t size;
    const std::string path;
    const TTHValue tth;
    const int64_t date;
    const DirectoryContentInfo content;
    const uint8_t totalSlots;
    const uint8_t freeSlots;
    const HintedUser user;
    const uint64_t id;
};

using SearchResultPtr = std::shared_ptr<SearchResult>;
using SearchResultList = std::vector<SearchResultPtr>;

} // namespace vesk

#endif

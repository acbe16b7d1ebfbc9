#ifndef TORVANE_MAGNETLINK_H
#define TORVANE_MAGNETLINK_H

#include "DupeType.h"
#include "MerkleTree.h"
#include "User.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// A "magnet:?" link that names a file by its TTH, name and size. Only links carrying all three are
// taken by parse; the constructor reads whatever parameters there are.
class MagnetLink {
public:
    // Reads the parameters without judging them; the first eight characters ("magnet:?") are skipped.
    MagnetLink(const std::string& link, const UserPtr& user);

    // "magnet:?xt=urn:tree:tiger:<TTH>", "&xl=<size>" unless the size is unknown (negative), then "&dn=<name>".
    static std::string makeLink(const TTHValue& tth, const std::string& name, int64_t size);

    // Nothing unless the link has a name, a size and a 39-character base32 TTH.
    static std::optional<MagnetLink> parse(const std::string& link, const UserPtr& user);

    const std::string& getName() const noexcept { return name; }
    const std::string& getHash() const noexcept { return hash; }
    int64_t getSize() const noexcept { return size; }
    const UserPtr& getUser() const noexcept { return user; }
    TTHValue getTTH() const { return TTHValue(hash); }
    // A file shared temporarily with the link's user (or with everybody) counts as shared.
    DupeType getDupeType() const;

private:
    std::string name;
    std::string hash;
    int64_t size = -1;
    // Whom the link came from: a file shared temporarily with that user counts as shared.
    UserPtr user;
};

} // namespace vesk

#endif

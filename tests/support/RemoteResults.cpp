/*
 * Builds search results and users as if they came from other peers; a result without a user gets a
 * new one with a random CID.
 */
#include "support/RemoteResults.h"

#include <torvane/CID.h>
#include <torvane/User.h>

namespace vesk::test {

SearchResultPtr RemoteResult::make() const {
    const auto type = !path.empty() && path.back() == '/' ? SearchResult::TYPE_DIRECTORY : SearchResult::TYPE_FILE;
    return std::make_shared<SearchResult>(HintedUser(user ? user : makeRemoteUser(), hubUrl), type, totalSlots,
                                          freeSlots, size, path, "127.0.0.9", tth, token, date, "100", content);
}

UserPtr makeRemoteUser(bool nmdc) {
    UserPtr user(new User(CID::generate()));
    if (nmdc)
        user->setFlag(User::NMDC);
    return user;
}

TTHValue numberedTth(int number) {
    TTHValue tth;
    // Only the low 16 bits count: 258 gives the bytes 2 and 1, and 65536 gives the same as 0.
    tth.data[0] = static_cast<uint8_t>(number);
    tth.data[1] = static_cast<uint8_t>(number >> 8);
    return tth;
}

} // namespace vesk::test

#ifndef TORVANE_CONNECTIONTOKENS_H
#define TORVANE_CONNECTIONTOKENS_H

#include "SpinLock.h"

#include <string>
#include <unordered_map>

namespace vesk {

// Tokens in use with their connection type (0 download, 1 upload, 2 private chat), so that no two
// connections, bundles or chats share one. Safe from any thread; the spin lock guards the map and
// is never held while calling out.
class ConnectionTokens {
public:
    std::string createToken(int type);
    // False, and no change, when the token is already in use.
    bool addToken(const std::string& token, int type);
    void removeToken(const std::string& token);
    bool hasToken(const std::string& token, int type) const;

private:
    mutable SpinLock lock;
    std::unordered_map<std::string, int> tokens;
};

} // namespace vesk

#endif

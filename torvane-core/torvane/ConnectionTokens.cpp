#include "ConnectionTokens.h"

#include "Util.h"

namespace vesk {

std::string ConnectionTokens::createToken(int type) {
    for (;;) {
        // Tokens name connections to peers: they must not be predictable from the shared generator.
        std::string token = std::to_string(Util::randSecure());
        if (addToken(token, type))
            return token;
    }
}

bool ConnectionTokens::addToken(const std::string& token, int type) {
    SpinLockGuard guard(lock);
    return tokens.emplace(token, type).second;
}

void ConnectionTokens::removeToken(const std::string& token) {
    SpinLockGuard guard(lock);
    tokens.erase(token);
}

bool ConnectionTokens::hasToken(const std::string& token, int type) const {
    SpinLockGuard guard(lock);
    auto it = tokens.find(token);
    return it != tokens.end() && it->second == type;
}

} // namespace vesk

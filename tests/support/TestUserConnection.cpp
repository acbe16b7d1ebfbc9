/*
 * Builds a UserConnection and sets by hand the user, hub URL, token and flags that the tests need,
 * then passes ownership to the caller.
 */
#include "support/TestUserConnection.h"

namespace vesk::test {

std::unique_ptr<UserConnection> makeUserConnection(const HintedUser& user, const std::string& token,
                                                   Flags::MaskType flags) {
    auto connection = std::make_unique<UserConnection>(false);
    connection->setUser(user.user);
    connection->setHubUrl(user.hint);
    connection->setToken(token);
    connection->setFlag(flags);
    return connection;
}

} // namespace vesk::test

#ifndef TORVANE_TESTS_TESTUSERCONNECTION_H
#define TORVANE_TESTS_TESTUSERCONNECTION_H

#include <torvane/HintedUser.h>
#include <torvane/UserConnection.h>

#include <memory>
#include <string>

namespace vesk::test {

// A connection to the user through its hub with the token and flags, without a socket: what the
// queue and the transfers read of a connection whose handshake is done.
std::unique_ptr<UserConnection> makeUserConnection(const HintedUser& user, const std::string& token,
                                                   Flags::MaskType flags = 0);

} // namespace vesk::test

#endif

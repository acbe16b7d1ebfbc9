#ifndef TORVANE_HINTEDUSER_H
#define TORVANE_HINTEDUSER_H

#include "User.h"

#include <string>
#include <utility>

namespace vesk {

// A user with the URL of the hub through which it is to be reached.
struct HintedUser {
    HintedUser() = default;
    HintedUser(UserPtr user, std::string hint) : user(std::move(user)), hint(std::move(hint)) {}

    UserPtr user;
    std::string hint;
};

} // namespace vesk

#endif

/*
 * Implements an account: its password in stored form, and its permissions as a bit set indexed by
 * the Access enum. Passwords are derived before the mutex is taken and compared on a copy, so the
 * slow work blocks no other thread. Permission names are translated through one table whose order
 * must match the enum, both for route checks and for the users file.
 */
#include "api/WebUser.h"

#include "api/PasswordHash.h"

#include <torvane/StringTokenizer.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <bitset>
#include <utility>

namespace webserver {

namespace {

// Entry i names the Access with value i, so a new permission needs its name at the same position.
// The names are written to the users file; after a renaming, the old name there would be skipped
// as unknown and the right lost.
const std::array<std::string, WebUser::PERMISSION_COUNT> accessNames = {
    "admin",           "search",           "download",          "transfers",
    "events_view",     "events_edit",      "queue_view",        "queue_edit",
    "favorite_hubs_view", "favorite_hubs_edit", "settings_view", "settings_edit",
    "filesystem_view", "filesystem_edit",  "hubs_view",         "hubs_edit",
    "hubs_send",       "private_chat_view", "private_chat_edit", "private_chat_send",
    "filelists_view",  "filelists_edit",   "view_file_view",    "view_file_edit",
};

// Valid for real permissions only: ANY and NONE are negative and would shift out of range.
// QUEUE_EDIT has the value 7 and gives 128.
uint32_t bitOf(Access access) {
    return uint32_t{1} << static_cast<size_t>(access);
}

// An empty password stays empty, which saves the derivation for accounts that get their stored
// form later or have no password.
std::string storedFormOf(const std::string& password) {
    return password.empty() ? std::string() : PasswordHash::derive(password);
}

} // namespace

WebUser::WebUser(std::string userName, const std::string& password, bool isAdmin)
    : userName(std::move(userName)), permissions(isAdmin ? bitOf(Access::ADMIN) : 0),
      password(storedFormOf(password)) {}

void WebUser::assignPassword(const std::string& newPassword) {
    auto stored = storedFormOf(newPassword);
    std::lock_guard<std::mutex> l(passwordMutex);
    password = std::move(stored);
}

// Sorts the value by its form: a stored form is kept as it is, and anything else is treated as
// plain text and derived.
bool WebUser::loadStoredPassword(const std::string& stored) {
    // A damaged derived form is kept too: it matches nothing, where taken as a password its text,
    // which anyone who reads the file knows, would log in.
    if (PasswordHash::hasDerivedScheme(stored) || PasswordHash::isLegacy(stored)) {
        std::lock_guard<std::mutex> l(passwordMutex);
        password = stored;
        return false;
    }
    assignPassword(stored);
    return true;
}

bool WebUser::replaceStoredPassword(const std::string& expected, const std::string& newPassword) {
    auto stored = storedFormOf(newPassword);
    std::lock_guard<std::mutex> l(passwordMutex);
    // Comparison and replacement happen under one lock, so a password set while the new one was
    // being derived wins and false is returned.
    if (password != expected) {
        return false;
    }
    password = std::move(stored);
    return true;
}

bool WebUser::matchPassword(const std::string& offered) const {
    return PasswordHash::verify(getStoredPassword(), offered);
}

std::string WebUser::getStoredPassword() const {
    std::lock_guard<std::mutex> l(passwordMutex);
    return password;
}

// ANY passes for everyone, while NONE and LAST fall outside the range and are refused even to an
// administrator. Otherwise the permission's own bit or the admin bit is enough: an administrator's
// set of 1, asked for QUEUE_EDIT, gives 1 & (128 | 1) = 1.
bool WebUser::isAllowed(Access access) const noexcept {
    if (access == Access::ANY) {
        return true;
    }
    const auto index = static_cast<int>(access);
    if (index < 0 || index >= static_cast<int>(PERMISSION_COUNT)) {
        return false;
    }
    return (permissions & (bitOf(access) | bitOf(Access::ADMIN))) != 0;
}

// Counts the bits that are set, so an administrator without further permissions counts as 1.
int WebUser::countPermissions() const noexcept {
    return static_cast<int>(std::bitset<32>(permissions).count());
}

WebUser::AccessList WebUser::getPermissionList() const {
    // One read of the atomic set, so the list cannot mix an old set with a new one.
    const uint32_t granted = permissions;
    AccessList list;
    for (size_t i = 0; i < PERMISSION_COUNT; ++i) {
        if ((granted & bitOf(static_cast<Access>(i))) != 0) {
            list.push_back(static_cast<Access>(i));
        }
    }
    return list;
}

void WebUser::clearPermissions() noexcept {
    permissions = 0;
}

void WebUser::setPermissions(const std::vector<std::string>& names) {
    // Built first and stored at once: a check meanwhile sees the old set or the new one, never none.
    uint32_t granted = 0;
    for (const auto& name : names) {
        const auto access = accessFromName(name);
        if (access != Access::LAST) {
            granted |= bitOf(access);
        }
    }
    permissions = granted;
}

void WebUser::setPermissionsFromText(const std::string& text) {
    setPermissions(vesk::StringTokenizer(text, ',').getTokens());
}

Access WebUser::accessFromName(const std::string& name) {
    const auto i = std::find(accessNames.begin(), accessNames.end(), name);
    // For an unknown name the distance is the size of the table, 24, which is Access::LAST.
    return static_cast<Access>(i - accessNames.begin());
}

const std::string& WebUser::accessToName(Access access) {
    // Throws std::out_of_range for LAST and for the negative values, which turn into huge indexes.
    return accessNames.at(static_cast<size_t>(access));
}

std::vector<std::string> WebUser::accessListToNames(const AccessList& list) {
    std::vector<std::string> names;
    for (auto access : list) {
        names.push_back(accessToName(access));
    }
    return names;
}

bool WebUser::isValidUsername(const std::string& name) {
    static const boost::regex pattern("\\w+");
    // The whole name has to match, so an empty name or one with a space or a colon is refused.
    return boost::regex_match(name, pattern);
}

} // namespace webserver

#include "DbHandler.h"

#include "Utf8.h"
#include "Util.h"

namespace vesk {

// Only the separator is added: cleaning would rename a directory whose name ends in a dot, and the
// database would then be opened apart from the directory that the hash store made for it.
DbHandler::DbHandler(const std::string& path, const std::string& friendlyName)
    : path(Util::ensureTrailingSlash(path)), friendlyName(friendlyName) {}

std::string DbHandler::getNameLower() const {
    return Utf8::toLower(friendlyName);
}

} // namespace vesk

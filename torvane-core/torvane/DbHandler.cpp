#include "DbHandler.h"

#include "Utf8.h"
#include "Util.h"

namespace vesk {

DbHandler::DbHandler(const std::string& path, const std::string& friendlyName)
    : path(Util::validatePath(path, true)), friendlyName(friendlyName) {}

std::string DbHandler::getNameLower() const {
    return Utf8::toLower(friendlyName);
}

} // namespace vesk

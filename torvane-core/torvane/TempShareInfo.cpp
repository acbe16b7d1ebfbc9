/*
 * Fills the record of one offered file, drawing its id from Util::rand() and stamping it with the
 * current time.
 */
#include "TempShareInfo.h"

#include "Util.h"

#include <ctime>

namespace vesk {

TempShareInfo::TempShareInfo(const std::string& name, const std::string& path, int64_t size, const TTHValue& tth,
                             const UserPtr& user)
    : id(static_cast<int>(Util::rand())), name(name), user(user), path(path), size(size), tth(tth),
      timeAdded(static_cast<int64_t>(std::time(nullptr))) {}

} // namespace vesk

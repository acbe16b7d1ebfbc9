#include "SystemUtil.h"

#include <unistd.h>

namespace vesk {

std::string SystemUtil::getHostname() {
    char name[128] = {};
    // The last byte stays NUL, also when the name was cut.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return std::string();
    }
    return name;
}

} // namespace vesk

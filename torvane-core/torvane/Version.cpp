#include "Version.h"

#include <sys/utsname.h>

namespace vesk {

const std::string& appShortName() {
    static const std::string name = "Rozuvoro";
    return name;
}

const std::string& versionText() {
    static const std::string version = "2.12.1";
    return version;
}

const std::string& appIdentifier() {
    static const std::string identifier = "torvane-webui";
    return identifier;
}

int buildNumber() {
    return 0;
}

VersionType versionTypeOf(const std::string& version) {
    if (version.size() < 5)
        return VERSION_STABLE;
    switch (version[4]) {
    case 'a':
        return VERSION_ALPHA;
    case 'b':
        return VERSION_BETA;
    default:
        return VERSION_STABLE;
    }
}

VersionType versionType() {
    return versionTypeOf(versionText());
}

std::string architectureText() {
    utsname names {};
    if (uname(&names) != 0)
        return "(unknown architecture)";
    return names.machine;
}

const std::string fullVersionString = appShortName() + " " + versionText();
const std::string fullVersionStringWithArch = fullVersionString + " " + architectureText();

} // namespace vesk

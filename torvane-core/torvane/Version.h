#ifndef TORVANE_VERSION_H
#define TORVANE_VERSION_H

#include <string>

namespace vesk {

// The one place that names the application and its version.

enum VersionType {
    VERSION_STABLE = 0,
    VERSION_BETA = 1,
    VERSION_ALPHA = 2
};

const std::string& appShortName();
const std::string& versionText();
const std::string& appIdentifier();
int buildNumber();

// The type a version text stands for: its fifth character 'a' marks an alpha, 'b' a beta.
VersionType versionTypeOf(const std::string& version);
VersionType versionType();

// The kernel's machine name, or "(unknown architecture)".
std::string architectureText();

// Built once before the entry function runs.
extern const std::string fullVersionString;
extern const std::string fullVersionStringWithArch;

} // namespace vesk

#endif

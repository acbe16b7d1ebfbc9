#ifndef TORVANE_SYSTEMUTIL_H
#define TORVANE_SYSTEMUTIL_H

#include <string>

namespace vesk {

// Facts about the machine that the API reports and that depend on the operating system.
class SystemUtil {
public:
    SystemUtil() = delete;

    // At most 127 characters; empty when the system cannot tell.
    static std::string getHostname();
    static std::string getPlatform() { return "linux"; }
};

} // namespace vesk

#endif

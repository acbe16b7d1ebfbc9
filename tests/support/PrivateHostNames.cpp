#include "support/PrivateHostNames.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vesk::test {

namespace {

const char* const hostsPath = "/etc/hosts";

// A file beside the others in the temporary directory, holding the text; empty on failure.
std::string writeTemporary(const std::string& text) {
    char path[] = "/tmp/torvane-hosts-XXXXXX";
    const int descriptor = ::mkstemp(path);
    if (descriptor < 0)
        return {};
    const bool written = ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(descriptor);
    if (!written) {
        ::unlink(path);
        return {};
    }
    return path;
}

} // namespace

bool addPrivateHostNames(const std::string& lines) {
    // Read apart from the appending: streaming an empty file would stop the stream.
    std::ostringstream machine;
    if (std::ifstream hosts{hostsPath})
        machine << hosts.rdbuf();
    const std::string file = writeTemporary(machine.str() + "\n" + lines);
    if (file.empty())
        return false;
    // Private first, so that the bind mount below never reaches the machine's own namespace.
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(file.c_str(), hostsPath, nullptr, MS_BIND, nullptr) == 0;
    // The mount keeps the file's contents for as long as it stands.
    ::unlink(file.c_str());
    return mounted;
}

} // namespace vesk::test

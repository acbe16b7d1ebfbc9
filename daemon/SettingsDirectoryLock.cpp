#include "SettingsDirectoryLock.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace torvaned {

namespace {

// The id in the pid file when it names a process that still runs; 0 otherwise.
long runningProcessFrom(const std::string& pidFilePath) {
    std::ifstream file(pidFilePath);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
        return 0;
    }
    const long pid = std::stol(text);
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
        return 0;
    }
    return pid;
}

} // namespace

std::optional<std::string> SettingsDirectoryLock::acquire(const std::string& directory,
                                                          const std::string& pidFilePath) {
    if (descriptor >= 0) {
        return std::nullopt;
    }
    const int opened = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) {
        return std::nullopt;
    }
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(opened);
        if (held) {
            return describeHolder(directory, pidFilePath);
        }
        return std::nullopt;
    }
    descriptor = opened;
    return std::nullopt;
}

std::string SettingsDirectoryLock::describeHolder(const std::string& directory, const std::string& pidFilePath) {
    const auto pid = runningProcessFrom(pidFilePath);
    return "The settings directory " + directory + " is in use by another process" +
           (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string());
}

} // namespace torvaned

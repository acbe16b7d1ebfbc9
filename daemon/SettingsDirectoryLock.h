#ifndef TORVANED_SETTINGSDIRECTORYLOCK_H
#define TORVANED_SETTINGSDIRECTORYLOCK_H

#include <optional>
#include <string>

namespace torvaned {

// Keeps a second daemon, or a console command that rewrites the settings, off a settings directory
// that a daemon uses: an exclusive lock on the directory itself, taken before the pid file is
// touched and held until the process ends. The lock belongs to the open directory, so the forks of
// a detaching start keep it; programs that the daemon runs do not inherit it. Main thread only.
class SettingsDirectoryLock {
public:
    SettingsDirectoryLock() = delete;

    // Takes the lock for the rest of the process. When another process holds it: the reason, naming
    // that process when the pid file tells it. A file system without locks lets the start go on.
    static std::optional<std::string> acquire(const std::string& directory, const std::string& pidFilePath);

private:
    static std::string describeHolder(const std::string& directory, const std::string& pidFilePath);

    static inline int descriptor = -1;
};

} // namespace torvaned

#endif

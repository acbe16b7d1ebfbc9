#ifndef TORVANED_PIDFILE_H
#define TORVANED_PIDFILE_H

#include <torvane/File.h>

#include <memory>
#include <string>

namespace torvaned {

// The file that holds the id of the process that runs the daemon. It is opened by the launcher (so
// that a failure stops it before anything detaches), written by the process that runs the daemon,
// kept open while it runs and removed by it at the end. Main thread only.
class PidFile {
public:
    PidFile() = delete;

    // The -p value made absolute, else torvaned.pid in the settings directory.
    static std::string pathFor(const std::string& settingsDirectory);

    // Creates the file, or empties one that no other process holds; prints "Failed to create PID
    // file" and ends the process with 1 when it cannot, leaving the file of a daemon that runs as it is.
    static void open(const std::string& path);
    // The decimal id, without an end of line. When it cannot be written (a full disk) the file is
    // removed, so that no empty one stays, and a FileException carries the line to print.
    static void write(long pid);
    // Closes and deletes the file that this process opened; nothing when there is none.
    static void remove() noexcept;

private:
    static std::string failureText(const std::string& path, const std::string& error);
    [[noreturn]] static void fail(const std::string& path, const std::string& error);

    static inline std::unique_ptr<vesk::File> file;
    static inline std::string openedPath;
};

} // namespace torvaned

#endif

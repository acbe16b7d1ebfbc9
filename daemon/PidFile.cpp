#include "PidFile.h"

#include "Console.h"
#include "CrashHandler.h"

#include <torvane/Exception.h>
#include <torvane/Util.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

namespace torvaned {

using vesk::File;
using vesk::Util;

namespace {

std::string currentDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? Util::ensureTrailingSlash(buffer) : std::string();
}

// The lock belongs to the open file, so the forks of a detaching start share it and it ends with
// the last of them. A file system without locks lets the start go on.
bool isHeldElsewhere(File& opened) {
    size_t unused = 0;
    return ::flock(opened.directDescriptor(unused), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Taken over only when empty or holding an id: the file is emptied now and deleted at the end, so a
// path that names some other file by mistake would lose it.
bool holdsSomethingElse(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char buffer[32];
    file.read(buffer, sizeof(buffer));
    const std::string text(buffer, static_cast<size_t>(file.gcount()));
    if (text.size() == sizeof(buffer)) {
        return true;
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    return end != std::string::npos && text.find_first_not_of("0123456789") <= end;
}

} // namespace

std::string PidFile::pathFor(const std::string& settingsDirectory) {
    const auto option = Util::getStartupParam("-p");
    if (!option || option->empty()) {
        return settingsDirectory + "torvaned.pid";
    }
    // The daemon leaves its working directory when it detaches, so a relative path is taken from the
    // directory it was started in.
    return File::makeAbsolutePath(currentDirectory(), *option);
}

std::string PidFile::failureText(const std::string& path, const std::string& error) {
    return "Failed to create PID file " + path + ": " + error + "\n";
}

void PidFile::fail(const std::string& path, const std::string& error) {
    Console::writeError(failureText(path, error));
    _exit(1);
}

void PidFile::open(const std::string& path) {
    try {
        // Emptied only once it is ours: the file of a daemon that runs keeps its id, and a start that
        // fails must not remove it.
        auto opened = std::make_unique<File>(path, File::WRITE, File::CREATE);
        if (isHeldElsewhere(*opened)) {
            fail(path, "In use by another process");
        }
        if (holdsSomethingElse(path)) {
            fail(path, "The file exists and holds no process id");
        }
        opened->setEOF();
        file = std::move(opened);
        openedPath = path;
        CrashHandler::setPidFilePath(path);
    } catch (const vesk::FileException& e) {
        fail(path, e.getError());
    }
}

void PidFile::write(long pid) {
    try {
        const auto text = std::to_string(pid);
        file->write(text.data(), text.size());
    } catch (const vesk::FileException& e) {
        const auto text = failureText(openedPath, e.getError());
        remove();
        throw vesk::FileException(text);
    }
}

void PidFile::remove() noexcept {
    file.reset();
    if (!openedPath.empty()) {
        File::deleteFile(openedPath);
        openedPath.clear();
        CrashHandler::setPidFilePath({});
    }
}

} // namespace torvaned

#include "PidFile.h"

#include "Console.h"
#include "CrashHandler.h"

#include <torvane/Exception.h>
#include <torvane/Util.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace torvaned {

using vesk::File;
using vesk::Util;

namespace {

std::string currentDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? Util::ensureTrailingSlash(buffer) : std::string();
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

void PidFile::fail(const std::string& path, const std::string& error) {
    Console::writeError("Failed to create PID file " + path + ": " + error + "\n");
    _exit(1);
}

void PidFile::open(const std::string& path) {
    try {
        auto opened = std::make_unique<File>(path, File::WRITE, File::CREATE | File::TRUNCATE);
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
        fail(openedPath, e.getError());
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

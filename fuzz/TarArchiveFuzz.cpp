// Extraction of hostile tar archives: nothing is written outside the destination, only regular
// files and directories are made, and a bad archive ends in an Exception, never a crash.
#include "support/FuzzEnvironment.h"

#include "extensions/TarFile.h"

#include <torvane/Exception.h>
#include <torvane/File.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

using vesk::File;
using vesk::fuzz::FuzzEnvironment;

// Checks every entry below the directory and removes it.
void checkAndClear(const std::string& directory, bool insideDestination) {
    DIR* handle = ::opendir(directory.c_str());
    if (!handle)
        return;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const auto path = directory + name;
        struct stat status {};
        FuzzEnvironment::require(::lstat(path.c_str(), &status) == 0, "an entry can be examined");
        if (!insideDestination) {
            FuzzEnvironment::require(name == "out" || name == "archive.tar", "nothing lands outside the destination");
            if (name == "out")
                checkAndClear(path + "/", true);
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            checkAndClear(path + "/", true);
            ::rmdir(path.c_str());
        } else {
            FuzzEnvironment::require(S_ISREG(status.st_mode), "only regular files are made");
            File::deleteFile(path);
        }
    }
    ::closedir(handle);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& directory = FuzzEnvironment::get().directory();
    const auto sandbox = directory.file("sandbox/");
    File::ensureDirectory(sandbox + "out/");
    directory.write("sandbox/archive.tar", std::string(reinterpret_cast<const char*>(data), size));
    try {
        webserver::TarFile(sandbox + "archive.tar").extract(sandbox + "out/");
    } catch (const vesk::Exception&) {
        // A refused archive is a normal outcome.
    }
    checkAndClear(sandbox, false);
    return 0;
}

#ifndef TORVANE_WEBAPI_TARFILE_H
#define TORVANE_WEBAPI_TARFILE_H

#include "extensions/TarArchive.h"

#include <string>

namespace webserver {

// One tar archive opened for reading, whose files are written below a directory. Only regular
// files are ever created: a hard link to a file unpacked before it shares that file's data,
// symbolic links, devices and the like become plain files of their own data, and entries whose
// path would leave the destination or is not UTF-8 are skipped.
class TarFile {
public:
    // Throws Exception with the archive library's text when the archive cannot be opened.
    explicit TarFile(const std::string& path);
    ~TarFile();
    TarFile(const TarFile&) = delete;
    TarFile& operator=(const TarFile&) = delete;

    // The destination ends with "/". Throws Exception (or FileException from writing); files
    // written before a failure stay, cleaning up is the caller's task.
    void extract(const std::string& destination);

    // A path that begins with "/" or holds a ".." component.
    static bool leavesDestination(const std::string& path) noexcept;
    // The record of the key ("path", "linkpath") in a pax extended header, or the empty text.
    static std::string paxRecord(const std::string& records, const std::string& key);

private:
    std::string readEntryData(const TarHeader& header);
    static bool linkToUnpacked(const std::string& destination, const std::string& linkName, const std::string& target);

    TarArchive archive;
};

} // namespace webserver

#endif

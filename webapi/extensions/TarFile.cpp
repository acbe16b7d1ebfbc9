#include "extensions/TarFile.h"

#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/Utf8.h>
#include <torvane/Util.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace webserver {

namespace {

constexpr uint32_t HardLinkType = '1';
constexpr uint32_t DirectoryType = '5';
constexpr uint32_t GnuLongNameType = 'L';
constexpr uint32_t GnuLongLinkType = 'K';
constexpr uint32_t PaxHeaderType = 'x';
constexpr uint32_t PaxGlobalHeaderType = 'g';

void check(int result) {
    if (result != Success)
        throw vesk::Exception(TarArchive::errorText(result));
}

// The data of a GNU long name entry, cut at its terminating NUL.
std::string cutAtNul(const std::string& text) {
    return text.substr(0, std::strlen(text.c_str()));
}

bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Also true for two spellings of one name, such as "package/a" and "./package/a".
bool isSameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Each directory on a path costs the system a look-up of every one before it, so the way is made
// only when the file's own directory is missing, not again for every file in it.
void ensureParentDirectory(const std::string& path) {
    if (!vesk::File::isDirectory(path.substr(0, path.rfind('/') + 1)))
        vesk::File::ensureDirectory(path);
}

} // namespace

// A hard link entry has no data of its own: it shares that of a file unpacked before it. Only a
// regular file below the destination is linked to; without one the entry stays an empty file.
bool TarFile::linkToUnpacked(const std::string& destination, const std::string& linkName, const std::string& target) {
    if (linkName.empty() || leavesDestination(linkName) || !vesk::Utf8::isValid(linkName))
        return false;
    const auto source = destination + linkName;
    if (!isRegularFile(source))
        return false;
    // The name is that file already; unlinking it could delete the only copy of the data.
    if (isSameFile(source, target))
        return true;
    ensureParentDirectory(target);
    // A file unpacked earlier under the link's name is replaced, as a later entry replaces it.
    ::unlink(target.c_str());
    return ::link(source.c_str(), target.c_str()) == 0;
}

TarFile::TarFile(const std::string& path) {
    check(archive.open(path, "r"));
}

TarFile::~TarFile() {
    archive.close();
}

bool TarFile::leavesDestination(const std::string& path) noexcept {
    if (!path.empty() && path.front() == '/')
        return true;
    size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        if (slash == std::string::npos)
            return false;
        start = slash + 1;
    }
}

std::string TarFile::paxRecord(const std::string& records, const std::string& key) {
    // Each record is "<length> <key>=<value>\n", the length counting the whole record.
    std::string path;
    size_t offset = 0;
    while (offset < records.size()) {
        const auto space = records.find(' ', offset);
        if (space == std::string::npos || space == offset || space - offset > 9)
            break;
        size_t length = 0;
        for (size_t i = offset; i < space; ++i) {
            if (records[i] < '0' || records[i] > '9')
                return path;
            length = length * 10 + static_cast<size_t>(records[i] - '0');
        }
        if (length <= space - offset + 1 || length > records.size() - offset ||
            records[offset + length - 1] != '\n')
            break;
        const auto record = records.substr(space + 1, offset + length - 1 - (space + 1));
        const auto equals = record.find('=');
        if (equals != std::string::npos && record.compare(0, equals, key) == 0 && equals == key.size())
            path = cutAtNul(record.substr(equals + 1));
        offset += length;
    }
    return path;
}

std::string TarFile::readEntryData(const TarHeader& header) {
    // Checked before allocating, so a forged size cannot claim more memory than the archive holds.
    if (header.size > archive.bytesLeft() || archive.bytesLeft() - header.size < TarArchive::RecordSize)
        check(ReadFailed);
    std::string data(header.size, '\0');
    check(archive.readData(data.data(), data.size()));
    return data;
}

void TarFile::extract(const std::string& destination) {
    // A GNU long name or pax path names the entry that follows it, a GNU long link name or pax
    // link path its link.
    std::string longName;
    std::string longLinkName;
    for (;; check(archive.next())) {
        TarHeader header;
        const int result = archive.readHeader(header);
        if (result == NullRecord)
            return;
        check(result);

        if (header.type == GnuLongNameType) {
            longName = cutAtNul(readEntryData(header));
            continue;
        }
        if (header.type == PaxHeaderType) {
            const auto records = readEntryData(header);
            longName = paxRecord(records, "path");
            longLinkName = paxRecord(records, "linkpath");
            continue;
        }
        if (header.type == GnuLongLinkType) {
            longLinkName = cutAtNul(readEntryData(header));
            continue;
        }
        if (header.type == PaxGlobalHeaderType)
            continue;

        const auto name = longName.empty() ? header.name : longName;
        const auto linkName = longLinkName.empty() ? header.linkName : longLinkName;
        longName.clear();
        longLinkName.clear();
        // A name that is not UTF-8 could be neither moved into place nor removed with the rest.
        if (header.type == DirectoryType || name == "pax_global_header" || leavesDestination(name) ||
            !vesk::Utf8::isValid(name))
            continue;

        const auto data = readEntryData(header);
        const auto target = destination + name;
        // No file of such a path can be made, and making the directories on its way would take time
        // in the square of its length; a long name entry can be as large as the archive.
        if (target.size() >= PATH_MAX)
            throw vesk::FileException(vesk::Util::translateError(ENAMETOOLONG));
        if (header.type == HardLinkType && linkToUnpacked(destination, linkName, target))
            continue;
        ensureParentDirectory(target);
        // A later entry of a name replaces it: written through, it would change a file linked to it.
        ::unlink(target.c_str());
        vesk::File file(target, vesk::File::WRITE, vesk::File::CREATE | vesk::File::TRUNCATE);
        if (!data.empty())
            file.write(data.data(), data.size());
    }
}

} // namespace webserver

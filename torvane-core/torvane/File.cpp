#include "File.h"

#include "FileFindIter.h"
#include "Util.h"

#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vesk {

namespace {

constexpr size_t CopyBufferSize = 64 * 1024;
// Room for one line of the mount table.
constexpr size_t MountEntryBufferSize = 16 * 1024;

[[noreturn]] void throwError(int error) {
    throw FileException(Util::translateError(error));
}

[[noreturn]] void throwLastError() {
    throwError(errno);
}

int openFlags(int access, int mode) {
    int flags = access == File::READ ? O_RDONLY : access == File::WRITE ? O_WRONLY : O_RDWR;
    if (mode & File::CREATE)
        flags |= O_CREAT;
    if (mode & File::TRUNCATE)
        flags |= O_TRUNC;
    if (mode & File::EXCLUSIVE)
        flags |= O_EXCL;
    return flags | O_CLOEXEC;
}

bool statPath(const std::string& path, struct stat& info) noexcept {
    return ::stat(path.c_str(), &info) == 0;
}

bool isLink(const std::string& path) noexcept {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The size of the link itself, whatever it points to (or whether it points anywhere).
int64_t linkSize(const std::string& path) noexcept {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

} // namespace

File::File(const std::string& path, int access, int mode, int bufferHint)
    : File(path, access, mode, bufferHint, (mode & PRIVATE) != 0 ? 0600 : 0666) {}

File::File(const std::string& path, int access, int mode, int bufferHint, int permissions) {
    int flags = openFlags(access, mode);
    if (bufferHint == BUFFER_DIRECT)
        flags |= O_DIRECT;
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (fd == -1)
        throwLastError();
    if (bufferHint == BUFFER_DIRECT)
        return;
    const int error = posix_fadvise(fd, 0, 0, bufferHint);
    if (error != 0) {
        // The destructor will not run for a constructor that throws.
        ::close(fd);
        fd = -1;
        throwError(error);
    }
}

File::~File() {
    if (fd != -1)
        ::close(fd);
}

size_t File::read(void* buffer, size_t& length) {
    ssize_t count;
    do {
        count = ::read(fd, buffer, length);
    } while (count == -1 && errno == EINTR);
    if (count == -1)
        throwLastError();
    length = static_cast<size_t>(count);
    return length;
}

size_t File::write(const void* buffer, size_t length) {
    const auto* bytes = static_cast<const char*>(buffer);
    size_t remaining = length;
    while (remaining > 0) {
        const ssize_t count = ::write(fd, bytes, remaining);
        if (count == -1) {
            if (errno == EINTR)
                continue;
            throwLastError();
        }
        bytes += count;
        remaining -= static_cast<size_t>(count);
    }
    return length;
}

size_t File::flush(bool force) {
    if (force && fd != -1 && ::fsync(fd) == -1)
        throwLastError();
    return 0;
}

void File::setPos(int64_t position) noexcept {
    ::lseek(fd, position, SEEK_SET);
}

int64_t File::setEndPos(int64_t offset) noexcept {
    return ::lseek(fd, offset, SEEK_END);
}

int64_t File::getFileSize() const noexcept {
    struct stat info;
    return ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

uint64_t File::getLastModifiedTime() const noexcept {
    struct stat info;
    // Whole, as for a path: the share compares the two, and a time cut short never matches again.
    return ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_mtime) : 0;
}

void File::setEOF() {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const int result = end < position ? extendFile(position) : ::ftruncate(fd, position);
    const int error = errno;
    ::lseek(fd, position, SEEK_SET);
    if (result == -1)
        throwError(error);
}

int File::extendFile(int64_t length) noexcept {
    const char zero = 0;
    if (::lseek(fd, length, SEEK_SET) == -1 || ::write(fd, &zero, 1) == -1)
        return -1;
    return ::ftruncate(fd, length);
}

void File::setSize(int64_t size) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    setPos(size);
    setEOF();
    setPos(position);
}

std::string File::read(size_t count) {
    std::string text(count, '\0');
    size_t length = count;
    text.resize(read(&text[0], length));
    return text;
}

std::string File::readFromEnd(size_t count) {
    const int64_t size = getFileSize();
    if (size > static_cast<int64_t>(count))
        setPos(size - static_cast<int64_t>(count));
    return read(count);
}

std::string File::read() {
    setPos(0);
    const int64_t size = getFileSize();
    if (size <= 0)
        return std::string();
    return read(static_cast<size_t>(size));
}

int64_t File::getSize(const std::string& path) noexcept {
    struct stat info;
    return statPath(path, info) ? static_cast<int64_t>(info.st_size) : -1;
}

uint64_t File::getLastModified(const std::string& path) noexcept {
    struct stat info;
    return statPath(path, info) ? static_cast<uint64_t>(info.st_mtime) : 0;
}

int64_t File::getDeviceId(const std::string& path) noexcept {
    struct stat info;
    return statPath(path, info) ? static_cast<int64_t>(info.st_dev) : -1;
}

int64_t File::getBlockSize(const std::string& path) noexcept {
    struct stat info;
    return statPath(path, info) ? static_cast<int64_t>(info.st_blksize) : 4096;
}

int64_t File::getFreeSpace(const std::string& path) noexcept {
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0)
        return -1;
    return static_cast<int64_t>(info.f_frsize) * static_cast<int64_t>(info.f_bavail);
}

bool File::isDirectory(const std::string& path) noexcept {
    struct stat info;
    return statPath(path, info) && S_ISDIR(info.st_mode);
}

bool File::isSpecialFile(const std::string& path) noexcept {
    struct stat info;
    return statPath(path, info) && !S_ISREG(info.st_mode);
}

bool File::isHiddenPath(const std::string& path) noexcept {
    return path.find("/.") != std::string::npos;
}

bool File::isAbsolute(const std::string& path) noexcept {
    return path.size() > 1 && path[0] == '/';
}

std::string File::makeAbsolutePath(const std::string& base, const std::string& path) {
    return isAbsolute(path) ? path : base + path;
}

std::string File::makeAbsolutePath(const std::string& path) {
    return makeAbsolutePath(Util::getAppDirectory(), path);
}

bool File::deleteFile(const std::string& path) noexcept {
    return ::unlink(path.c_str()) == 0;
}

void File::deleteFileThrow(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        throwLastError();
}

bool File::deleteFileEx(const std::string& path, int attempts) noexcept {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (deleteFile(path))
            return true;
        if (errno == ENOENT)
            return false;
        ::usleep(1000000);
    }
    return false;
}

bool File::removeDirectory(const std::string& path) noexcept {
    return ::rmdir(path.c_str()) == 0;
}

void File::renameFile(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) == 0)
        return;
    if (errno != EXDEV)
        throwLastError();
    // The copy is made beside the target and renamed over it, so that a copy cut short (a full
    // disk) leaves an existing target as it was. Short and hidden, with an extension the share
    // skips, it neither runs past the name limit nor shows up meanwhile.
    const std::string staged = target.substr(0, target.rfind('/') + 1) + "." + std::to_string(Util::rand()) + ".tmp";
    copyFile(source, staged, CREATE | EXCLUSIVE);
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        const int error = errno;
        deleteFile(staged);
        throwError(error);
    }
    try {
        deleteFileThrow(source);
    } catch (const FileException&) {
        // The copy stays beside a source that cannot be removed.
    }
}

void File::copyFile(const std::string& source, const std::string& target) {
    copyFile(source, target, CREATE | TRUNCATE);
}

int File::copyPermissions() const noexcept {
    struct stat info;
    // Unknown, the copy stays its owner's alone.
    if (::fstat(fd, &info) != 0)
        return 0600;
    return static_cast<int>(info.st_mode & 0066) | 0600;
}

void File::copyFile(const std::string& source, const std::string& target, int targetMode) {
    std::unique_ptr<char[]> buffer(new char[CopyBufferSize]);
    File in(source, READ, 0, BUFFER_NORMAL);
    // Created open to all, a copy of a settings file would show its passwords to every local user.
    File out(target, WRITE, targetMode, BUFFER_NORMAL, in.copyPermissions());
    try {
        for (;;) {
            size_t length = CopyBufferSize;
            if (in.read(buffer.get(), length) == 0)
                break;
            out.write(buffer.get(), length);
        }
    } catch (const FileException&) {
        // A cut-off copy (a full disk) would pass for the whole file.
        deleteFile(target);
        throw;
    }
}

int File::ensureDirectory(const std::string& path) noexcept {
    int result = 0;
    // The prefix grows in one buffer: a copy per prefix would take time growing with the square of
    // a long path's length.
    std::string prefix;
    prefix.reserve(path.size());
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        prefix.append(path, prefix.size(), slash + 1 - prefix.size());
        result = ::mkdir(prefix.c_str(), 0777) == 0 ? 0 : errno;
        // Every longer prefix holds the same overlong name or length, and would fail alike.
        if (result == ENAMETOOLONG)
            break;
    }
    return result;
}

namespace {

// A trailing empty or "." name names the directory before it again, whose mkdir, made a moment
// before, would then only report that it exists.
std::string withoutTrailingRepeats(std::string path) {
    for (;;) {
        if (path.size() >= 2 && path.compare(path.size() - 2, 2, "//") == 0)
            path.pop_back();
        else if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/./") == 0)
            path.erase(path.size() - 2);
        else
            return path;
    }
}

} // namespace

bool File::createDirectory(const std::string& directory) {
    const std::string path = withoutTrailingRepeats(directory);
    const int result = ensureDirectory(path);
    // mkdir answers a file of that name as it answers a directory, and a file is none to use.
    if (result == EEXIST && isDirectory(path.substr(0, path.rfind('/') + 1)))
        return false;
    if (result != 0)
        throwError(result);
    return true;
}

void File::createPrivateDirectory(const std::string& directory) noexcept {
    if (isDirectory(directory))
        return;
    ensureDirectory(directory.substr(0, directory.size() - 1));
    ::mkdir(directory.c_str(), 0700);
}

bool File::writeFile(const std::string& path, const std::string& text) noexcept {
    try {
        File file(path, WRITE, CREATE | TRUNCATE, BUFFER_NORMAL);
        if (!text.empty())
            file.write(text.data(), text.size());
        return true;
    } catch (...) {
        return false;
    }
}

// ---- Directory walks and volumes ----

namespace {

// Walks that recurse must not leave the tree through a link to a directory.
bool isRealDirectory(const FileFindIter::DirData& entry) noexcept {
    return !entry.isLink() && entry.isDirectory();
}

// A failed removal names the entry, as a walk's caller cannot tell which one failed.
void deleteFileNamed(const std::string& path) {
    try {
        File::deleteFileThrow(path);
    } catch (const FileException& e) {
        throw FileException(e.getError() + "(" + path + ")");
    }
}

// Undoes the octal escapes that the mount table uses for white space and backslashes.
std::string decodeMountPath(std::string path) {
    Util::replaceAll("\\040", " ", path);
    Util::replaceAll("\\011", "\t", path);
    Util::replaceAll("\\012", "\n", path);
    Util::replaceAll("\\134", "\\", path);
    return path;
}

} // namespace

void File::forEachFile(const std::string& path, const std::string& pattern,
                       const FileCallback& callback, bool skipHidden) {
    for (FileFindIter i(path, pattern), end; i != end; ++i) {
        if (skipHidden && i->isHidden())
            continue;
        callback(FilesystemItem{i->getFileName(), i->getSize(), i->isDirectory()});
    }
}

std::vector<std::string> File::findFiles(const std::string& path, const std::string& pattern,
                                         int flags) {
    std::vector<std::string> paths;
    if (!(flags & (TYPE_FILE | TYPE_DIRECTORY)))
        return paths;
    forEachFile(
        path, pattern,
        [&](const FilesystemItem& item) {
            if (flags & (item.isDirectory ? TYPE_DIRECTORY : TYPE_FILE))
                paths.push_back(item.getPath(path));
        },
        !(flags & FLAG_HIDDEN));
    return paths;
}

int64_t File::getDirSize(const std::string& path, bool recursive, const std::string& pattern) {
    const std::string directory = Util::ensureTrailingSlash(path, '/');
    int64_t size = 0;
    for (FileFindIter i(directory, pattern), end; i != end; ++i) {
        if (i->isHidden())
            continue;
        if (i->isLink())
            size += linkSize(directory + i->getFileName());
        else if (recursive && i->isDirectory())
            size += getDirSize(Util::joinDirectory(directory, i->getFileName()), true, pattern);
        else
            size += std::max<int64_t>(i->getSize(), 0);
    }
    return size;
}

void File::moveDirectory(const std::string& source, const std::string& target,
                         const std::string& pattern, bool includeHidden) {
    const std::string from = Util::ensureTrailingSlash(source, '/');
    const std::string to = Util::ensureTrailingSlash(target, '/');
    ensureDirectory(to);
    for (FileFindIter i(from, pattern), end; i != end; ++i) {
        if (!includeHidden && i->isHidden())
            continue;
        const std::string name = i->getFileName();
        // A link is moved as itself, never by moving what it points to.
        if (isRealDirectory(*i))
            moveDirectory(Util::joinDirectory(from, name), Util::joinDirectory(to, name), "*", includeHidden);
        else
            renameFile(from + name, to + name);
    }
}

void File::removeDirectoryForced(const std::string& path) {
    const std::string directory = Util::ensureTrailingSlash(path, '/');
    // A link named as the directory goes itself, as a link inside it does: what it points to is
    // outside the tree.
    const std::string named = directory.substr(0, directory.size() - 1);
    if (isLink(named)) {
        deleteFileNamed(named);
        return;
    }
    for (FileFindIter i(directory, "*"), end; i != end; ++i) {
        const std::string name = i->getFileName();
        if (isRealDirectory(*i)) {
            removeDirectoryForced(Util::joinDirectory(directory, name));
            continue;
        }
        // A link to a directory is removed itself.
        deleteFileNamed(directory + name);
    }
    ::rmdir(directory.c_str());
}

bool File::VolumeLess::operator()(const std::string& a, const std::string& b) const {
    return Util::compareNoCase(a, b) < 0;
}

File::VolumeSet File::getVolumes() {
    VolumeSet volumes;
    FILE* table = ::setmntent("/proc/mounts", "r");
    if (!table)
        return volumes;
    // The reentrant form: the plain one hands every thread the same entry, and lists are asked for
    // on several threads at once.
    mntent entry;
    char buffer[MountEntryBufferSize];
    while (const mntent* mount = ::getmntent_r(table, &entry, buffer, static_cast<int>(sizeof(buffer))))
        volumes.insert(decodeMountPath(Util::validatePath(mount->mnt_dir, true)));
    ::endmntent(table);
    return volumes;
}

std::string File::getMountPath(const std::string& path, const VolumeSet& volumes) {
    if (volumes.count(path))
        return path;
    if (path.size() >= 2) {
        // One copy, cut shorter at each step: a copy per prefix would take time growing with the
        // square of the path's length, and a path from a request may be megabytes long.
        std::string prefix = path;
        auto slash = path.rfind('/', path.size() - 2);
        while (slash != std::string::npos && slash > 1) {
            prefix.resize(slash + 1);
            if (volumes.count(prefix))
                return prefix;
            slash = path.rfind('/', slash - 2);
        }
    }
    return volumes.empty() ? std::string() : "/";
}

File::DiskInfo File::getDiskInfo(const std::string& path, const VolumeSet& volumes) {
    DiskInfo info;
    const std::string mountPath = getMountPath(path, volumes);
    struct statvfs stats;
    if (mountPath.empty() || ::statvfs(mountPath.c_str(), &stats) != 0)
        return info;
    info.freeSpace = static_cast<int64_t>(stats.f_bavail) * static_cast<int64_t>(stats.f_frsize);
    info.totalSpace = static_cast<int64_t>(stats.f_blocks) * static_cast<int64_t>(stats.f_frsize);
    return info;
}

} // namespace vesk

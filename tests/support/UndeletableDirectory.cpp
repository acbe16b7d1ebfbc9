/*
 * Blocks changes to a path and allows them again in the destructor. The constructor records which
 * means worked and the destructor undoes just that one, so a failed attempt leaves nothing to
 * undo.
 */
#include "support/UndeletableDirectory.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::test {

UndeletableDirectory::UndeletableDirectory(const std::string& path) : path(path) {
    if (geteuid() != 0) {
        if (::chmod(path.c_str(), 0555) == 0)
            method = Method::Permissions;
    } else if (setImmutable(true)) {
        method = Method::Immutable;
    }
}

UndeletableDirectory::~UndeletableDirectory() {
    if (method == Method::Permissions)
        ::chmod(path.c_str(), 0755);
    else if (method == Method::Immutable)
        setImmutable(false);
}

bool UndeletableDirectory::setImmutable(bool on) const {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd == -1)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Only this one bit changes; the flags read before keep the other attributes as they were.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace vesk::test

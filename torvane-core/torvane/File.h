#ifndef TORVANE_FILE_H
#define TORVANE_FILE_H

#include "Exception.h"
#include "FilesystemItem.h"
#include "Streams.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vesk {

// The one handle on an open regular file, and the single-path file-system services of the core.
// Nothing is buffered in the object: every operation goes straight to the system.
// Failures that are reported carry only the system's error text, never the path.
class File : public IOStream {
public:
    enum Access { READ = 1, WRITE = 2, RW = READ | WRITE };
    // PRIVATE: a file that CREATE makes is readable and writable by its owner only from the start.
    // EXCLUSIVE: CREATE fails on an existing file.
    enum Mode { CREATE = 0x02, TRUNCATE = 0x04, PRIVATE = 0x08, EXCLUSIVE = 0x10 };
    // Any hint but BUFFER_DIRECT is handed to posix_fadvise as the advice for the whole file.
    enum BufferHint { BUFFER_NORMAL = 0, BUFFER_SEQUENTIAL = 2, BUFFER_DIRECT = 5 };
    // Selection flags of findFiles.
    enum FindFlags { TYPE_FILE = 1, TYPE_DIRECTORY = 2, FLAG_HIDDEN = 4 };

    File(const std::string& path, int access, int mode, int bufferHint = BUFFER_NORMAL);
    ~File() override;

    size_t read(void* buffer, size_t& length) override;
    size_t write(const void* buffer, size_t length) override;
    // With force the file is synced to disk; without it nothing is done.
    size_t flush(bool force = false) override;
    void setPos(int64_t position) noexcept override;
    File* detachRootStream() override { return this; }
    // sendfile moves the file's own offset, so nothing is left to track.
    int directDescriptor(size_t& /*length*/) override { return fd; }

    // Moves to end-of-file plus the offset; the new position, -1 on failure.
    int64_t setEndPos(int64_t offset) noexcept;
    int64_t getFileSize() const noexcept;
    uint64_t getLastModifiedTime() const noexcept;
    // Makes the current position the end of the file.
    void setEOF();
    int extendFile(int64_t length) noexcept;
    // Keeps the position, also when it ends up beyond the new end.
    void setSize(int64_t size);

    std::string read(size_t count);
    std::string readFromEnd(size_t count);
    std::string read();

    // ---- Operations on paths ----

    static int64_t getSize(const std::string& path) noexcept;
    static uint64_t getLastModified(const std::string& path) noexcept;
    static int64_t getDeviceId(const std::string& path) noexcept;
    static int64_t getBlockSize(const std::string& path) noexcept;
    static int64_t getFreeSpace(const std::string& path) noexcept;
    static bool isDirectory(const std::string& path) noexcept;
    // Anything but a regular file: a pipe's open waits for a writer, a device may never end. False
    // for a missing path, so that its open reports it.
    static bool isSpecialFile(const std::string& path) noexcept;
    static bool isHiddenPath(const std::string& path) noexcept;
    static bool isAbsolute(const std::string& path) noexcept;
    static std::string makeAbsolutePath(const std::string& base, const std::string& path);
    // Relative to the application directory.
    static std::string makeAbsolutePath(const std::string& path);

    static bool deleteFile(const std::string& path) noexcept;
    static void deleteFileThrow(const std::string& path);
    // Sleeps a second after every failed attempt; gives up at once on a missing file.
    static bool deleteFileEx(const std::string& path, int attempts) noexcept;
    static bool removeDirectory(const std::string& path) noexcept;
    // Falls back to copy and delete across file systems; an existing target is replaced only by a
    // whole copy.
    static void renameFile(const std::string& source, const std::string& target);
    // A target the copy creates is readable by no one the source keeps out.
    static void copyFile(const std::string& source, const std::string& target);
    // Creates every directory prefix ending in "/"; 0 when the last one was created,
    // else the error number of that attempt.
    static int ensureDirectory(const std::string& path) noexcept;
    // False when the directory already existed; a file in its place is an error.
    static bool createDirectory(const std::string& path);
    // A directory (ending in "/") and its parents, the directory itself open to its owner only; an
    // existing directory is left as the user made it.
    static void createPrivateDirectory(const std::string& directory) noexcept;
    static bool writeFile(const std::string& path, const std::string& text) noexcept;

    // ---- Directory walks and volumes ----

    using FileCallback = std::function<void(const FilesystemItem& item)>;
    static void forEachFile(const std::string& path, const std::string& pattern,
                            const FileCallback& callback, bool skipHidden = true);
    static std::vector<std::string> findFiles(const std::string& path, const std::string& pattern,
                                              int flags = TYPE_FILE | TYPE_DIRECTORY);
    // The directory paths may end with '/' or not. Symbolic links are counted as entries (their
    // own size) and never followed, so a walk stays inside the tree.
    static int64_t getDirSize(const std::string& path, bool recursive,
                              const std::string& pattern = "*");
    // Hidden entries stay behind unless includeHidden is set.
    static void moveDirectory(const std::string& source, const std::string& target,
                              const std::string& pattern = "*", bool includeHidden = false);
    // A link, whether named or inside, goes itself; what it points to stays.
    static void removeDirectoryForced(const std::string& path);

    // Mount points differing only in letter case count as one.
    struct VolumeLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using VolumeSet = std::set<std::string, VolumeLess>;
    struct DiskInfo {
        int64_t freeSpace = -1;
        int64_t totalSpace = -1;
    };

    static VolumeSet getVolumes();
    static std::string getMountPath(const std::string& path, const VolumeSet& volumes);
    static DiskInfo getDiskInfo(const std::string& path, const VolumeSet& volumes);

protected:
    // The block reader advises the kernel on the descriptor directly.
    friend class FileReader;

    int fd = -1;

private:
    // permissions: the bits a file the open creates gets, before the umask.
    File(const std::string& path, int access, int mode, int bufferHint, int permissions);

    // The bits for a copy of the open file: its owner may write the copy, others get no more than
    // the file gives them.
    int copyPermissions() const noexcept;
    static void copyFile(const std::string& source, const std::string& target, int targetMode);
};

} // namespace vesk

#endif

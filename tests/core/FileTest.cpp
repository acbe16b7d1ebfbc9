/*
 * Exercises the file wrapper against the real file system: opening flags, positioned reads and
 * writes, resizing, path queries, deletion, copying, renaming and directory creation. Tests that
 * touch files work in a fresh TempDirectory, so they share no files. Two helper classes reach
 * harder cases: one puts a pipe under a file object to interrupt a blocked read, the other finds a
 * second file system so that a rename has to copy. Umask, signal handler and file size limit
 * belong to the whole process, so a test that changes one puts it back before it ends.
 */
#include <torvane/File.h>
#include <torvane/LimitedStream.h>
#include <torvane/Util.h>

#include "support/FileSizeLimit.h"
#include "support/TempDirectory.h"
#include "support/UndeletableDirectory.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace vesk {
namespace {

using test::FileSizeLimit;
using test::TempDirectory;

// Expected message for an errno value, made with the same translation the exceptions are compared
// against, so the tests hold no system wording of their own.
std::string errorText(int error) {
    return Util::translateError(error);
}

TEST(FileTest, OpenWithoutCreateFailsOnAMissingPath) {
    TempDirectory dir;
    try {
        File file(dir.file("missing"), File::WRITE, 0);
        // Without this, an open that wrongly succeeded would leave the try block quietly and the
        // test would go on.
        FAIL() << "opened a missing file";
    } catch (const FileException& e) {
        EXPECT_EQ(e.getError(), errorText(ENOENT));
    }
    // The size query gives -1 for a path that does not exist, so this also shows that the refused
    // open created nothing.
    EXPECT_EQ(File::getSize(dir.file("missing")), -1);
}

TEST(FileTest, CreateMakesAnEmptyFileWithDefaultPermissions) {
    TempDirectory dir;
    // The umask is process-wide. It is pinned to get a predictable mode and restored before the
    // first assertion that could leave the test. With 022 a requested 0666 comes out as 0644.
    const mode_t previous = ::umask(022);
    { File file(dir.file("new"), File::WRITE, File::CREATE | File::TRUNCATE); }
    ::umask(previous);
    struct stat info;
    // Must be fatal: if stat fails, info stays uninitialised and the checks below would read
    // garbage.
    ASSERT_EQ(::stat(dir.file("new").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(FileTest, PrivateCreationIsOwnerOnlyWhateverTheUmask) {
    TempDirectory dir;
    // A umask of 0 removes no permission bits, so the 0600 seen below can come only from the
    // PRIVATE flag.
    const mode_t previous = ::umask(0);
    { File file(dir.file("private"), File::WRITE, File::CREATE | File::TRUNCATE | File::PRIVATE); }
    ::umask(previous);
    struct stat info;
    ASSERT_EQ(::stat(dir.file("private").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileTest, WritesAndReadsBack) {
    TempDirectory dir;
    File file(dir.file("data"), File::RW, File::CREATE, File::BUFFER_SEQUENTIAL);
    // A write of no bytes is valid and reports 0 rather than failing.
    EXPECT_EQ(file.write("", 0), 0u);
    EXPECT_EQ(file.write("hello world", 11), 11u);
    EXPECT_EQ(file.getFileSize(), 11);
    // After the write the position is at 11, yet read() without a length returns the whole
    // content: it does not start from the current position.
    EXPECT_EQ(file.read(), "hello world");
    // A read with a length does start at the position: from 6 it gets the 5 bytes that are left,
    // though 100 were asked for, and the next read at the end gives an empty string.
    file.setPos(6);
    EXPECT_EQ(file.read(100), "world");
    EXPECT_EQ(file.read(100), "");
    // An offset of 0 from the end returns the resulting position, here equal to the file size of
    // 11.
    EXPECT_EQ(file.setEndPos(0), 11);
    EXPECT_NE(file.getLastModifiedTime(), 0u);
}

TEST(FileTest, TruncateEmptiesAnExistingFile) {
    TempDirectory dir;
    dir.write("data", "old contents");
    { File file(dir.file("data"), File::WRITE, File::CREATE); }
    // CREATE alone opens an existing file without emptying it; only the added TRUNCATE does that.
    EXPECT_EQ(dir.read("data"), "old contents");
    { File file(dir.file("data"), File::WRITE, File::CREATE | File::TRUNCATE); }
    EXPECT_EQ(dir.read("data"), "");
}

TEST(FileTest, ReadFromEndTakesTheTail) {
    TempDirectory dir;
    // Shorter than the 100 bytes asked for below, so the tail is the whole file instead of an
    // error from seeking before its start.
    dir.write("short", std::string(40, 's'));
    // 900 bytes of one letter and then 100 of another: a tail that began one byte too early would
    // contain an 'a'.
    std::string longText(900, 'a');
    longText += std::string(100, 'z');
    dir.write("long", longText);

    File shortFile(dir.file("short"), File::READ, 0);
    EXPECT_EQ(shortFile.readFromEnd(100), std::string(40, 's'));
    File longFile(dir.file("long"), File::READ, 0);
    EXPECT_EQ(longFile.readFromEnd(100), std::string(100, 'z'));
}

TEST(FileTest, SetSizeGrowsAndCutsButKeepsThePosition) {
    TempDirectory dir;
    File file(dir.file("data"), File::RW, File::CREATE);
    file.write("0123456789", 10);
    file.setPos(4);

    // Growing leaves the position at 4, so the next 6 bytes are "456789". That read ends at 10,
    // and what remains up to 20 is the added part, which reads as zero bytes.
    file.setSize(20);
    EXPECT_EQ(file.getFileSize(), 20);
    EXPECT_EQ(file.read(6), "456789");
    EXPECT_EQ(file.read(100), std::string(10, '\0'));

    file.setPos(8);
    file.setSize(3);
    EXPECT_EQ(file.getFileSize(), 3);
    // The position stays beyond the new end.
    EXPECT_EQ(file.read(10), "");
    // Written at position 8, past the end at 3, so the file becomes 8 + 1 = 9 bytes long and not
    // 4.
    file.write("x", 1);
    EXPECT_EQ(file.getFileSize(), 9);
}

TEST(FileTest, SetEOFCutsAtThePosition) {
    TempDirectory dir;
    File file(dir.file("data"), File::RW, File::CREATE);
    file.write("0123456789", 10);
    file.setPos(5);
    // The position decides the cut: at 5, the bytes 0 to 4 stay and the rest goes.
    file.setEOF();
    EXPECT_EQ(file.read(), "01234");
    // Here 0 means success, and the argument is the new total size: the file goes from 5 to 8
    // bytes, not to 13.
    EXPECT_EQ(file.extendFile(8), 0);
    EXPECT_EQ(file.getFileSize(), 8);
}

TEST(FileTest, ReadOnAWriteOnlyFileThrows) {
    TempDirectory dir;
    File file(dir.file("data"), File::WRITE, File::CREATE);
    char buffer[4];
    // Passed by reference: the buffer's capacity goes in, and on success the number of bytes read
    // comes out.
    size_t length = sizeof(buffer);
    EXPECT_THROW(file.read(buffer, length), FileException);
    EXPECT_NO_THROW(file.flush(true));
}

// File over the read end of a pipe, so that a read blocks until data comes.
class PipeReadEnd : public File {
public:
    // The base class can only open a path, so any existing file serves to construct it. Its
    // descriptor is then closed and replaced by the given one, which this object uses from then
    // on; the test does not close that end itself.
    PipeReadEnd(const std::string& anyFile, int descriptor) : File(anyFile, READ, 0) {
        ::close(fd);
        fd = descriptor;
    }
};

// Signals hit a reader blocked on an empty pipe, and data follows only afterwards. A read that
// took EINTR for a failure would end early with an error text instead of the data.
TEST(FileTest, ReadCarriesOnAfterASignal) {
    // A handler installed without SA_RESTART makes a blocked read return EINTR.
    struct sigaction interrupting {};
    // The handler does nothing but must exist, since the default action of SIGUSR1 would end the
    // whole test process.
    interrupting.sa_handler = [](int) {};
    sigemptyset(&interrupting.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

    TempDirectory dir;
    dir.write("any", "");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    PipeReadEnd pipe(dir.file("any"), ends[0]);
    std::atomic<bool> returned{false};
    std::string received;
    std::string error;
    std::thread reader([&] {
        // An exception that left the thread function would terminate the program, so the error is
        // kept as text and checked after the join.
        try {
            char buffer[16];
            size_t length = sizeof(buffer);
            pipe.read(buffer, length);
            // By now length holds the count actually read, 4 for "data", not the 16 offered.
            received.assign(buffer, length);
        } catch (const FileException& e) {
            error = e.getError();
        }
        returned = true;
    });
    // Up to 20 signals about 2 ms apart, because the first may arrive before the reader is
    // blocked. The loop stops early once the read has returned.
    for (int i = 0; i < 20 && !returned; ++i) {
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Written only after the signals, so that the read had nothing to return while they arrived.
    ASSERT_EQ(::write(ends[1], "data", 4), 4);
    // The two strings are not atomic; joining first is what makes reading them here well defined.
    reader.join();
    ::close(ends[1]);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(error, "");
    EXPECT_EQ(received, "data");
}

// A managing wrapper hands its stream back through detachRootStream(), after which the end of the
// wrapper must neither close nor delete the file.
TEST(FileTest, DetachedRootOfAManagedWrapperStaysOpen) {
    TempDirectory dir;
    auto* file = new File(dir.file("data"), File::RW, File::CREATE);
    OutputStream* root = nullptr;
    {
        LimitedOutputStream<true> limited(file, 100);
        limited.write("abc", 3);
        // Has to happen inside the scope, while the wrapper still exists. From here on the test
        // owns the file again.
        root = limited.detachRootStream();
    }
    ASSERT_EQ(root, file);
    std::unique_ptr<File> owned(file);
    // Succeeds only if the descriptor is still open, and it continues behind "abc", so the
    // position survived as well.
    owned->write("def", 3);
    EXPECT_EQ(owned->read(), "abcdef");
}

TEST(FileTest, PathQueriesOfAMissingPath) {
    TempDirectory dir;
    // The parent is missing too, so no part of the path below the temporary directory exists.
    const std::string missing = dir.file("nothing/here");
    EXPECT_EQ(File::getSize(missing), -1);
    EXPECT_EQ(File::getLastModified(missing), 0u);
    EXPECT_EQ(File::getDeviceId(missing), -1);
    // Unlike the other queries, the block size falls back to a usable 4096 instead of reporting
    // failure.
    EXPECT_EQ(File::getBlockSize(missing), 4096);
    EXPECT_EQ(File::getFreeSpace(missing), -1);
    EXPECT_FALSE(File::isDirectory(missing));
    EXPECT_FALSE(File::deleteFile(missing));
    EXPECT_FALSE(File::removeDirectory(missing));
    EXPECT_FALSE(File::deleteFileEx(missing, 0));
    // Nothing to wait for: a missing file does not come back to be deleted.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(File::deleteFileEx(missing, 3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The throwing variant turns into an exception what deleteFile() reports as false.
    EXPECT_THROW(File::deleteFileThrow(missing), FileException);

    EXPECT_TRUE(File::isDirectory(dir.path()));
    EXPECT_GT(File::getFreeSpace(dir.path()), 0);
    EXPECT_NE(File::getDeviceId(dir.path()), -1);
}

TEST(FileTest, PathTextTests) {
    // A lone slash does not count as absolute, which is why makeAbsolutePath() below appends it to
    // the base and yields a double slash.
    EXPECT_FALSE(File::isAbsolute("/"));
    EXPECT_FALSE(File::isAbsolute("a/b"));
    EXPECT_TRUE(File::isAbsolute("/a"));
    EXPECT_EQ(File::makeAbsolutePath("/base/", "/"), "/base//");
    EXPECT_EQ(File::makeAbsolutePath("/base/", "rel/x"), "/base/rel/x");
    EXPECT_EQ(File::makeAbsolutePath("/base/", "/abs/x"), "/abs/x");
    // A component that starts with a dot hides the path even in the middle of it; a dot at the end
    // of a name does not.
    EXPECT_TRUE(File::isHiddenPath("/share/.git/config"));
    EXPECT_FALSE(File::isHiddenPath("/share/git/config."));
}

TEST(FileTest, DeletesFiles) {
    TempDirectory dir;
    dir.write("a", "1");
    dir.write("b", "2");
    EXPECT_TRUE(File::deleteFile(dir.file("a")));
    EXPECT_TRUE(File::deleteFileEx(dir.file("b"), 3));
    EXPECT_EQ(File::getSize(dir.file("a")), -1);
    EXPECT_EQ(File::getSize(dir.file("b")), -1);
}

TEST(FileTest, CopiesAndRenames) {
    TempDirectory dir;
    // 204807 bytes, which is no multiple of a power-of-two buffer, so the last block of a copy is
    // a partial one. The factor 31 is odd, so all 256 byte values occur, zero included.
    std::string content(200 * 1024 + 7, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31);
    dir.write("source", content);
    // Longer than the source, so a copy that overwrote without cutting would leave a tail behind.
    dir.write("target", "longer old contents that must vanish entirely" + content);

    File::copyFile(dir.file("source"), dir.file("target"));
    EXPECT_EQ(dir.read("target"), content);

    File::renameFile(dir.file("target"), dir.file("renamed"));
    EXPECT_EQ(dir.read("renamed"), content);
    EXPECT_EQ(File::getSize(dir.file("target")), -1);

    EXPECT_THROW(File::renameFile(dir.file("gone"), dir.file("x")), FileException);
    EXPECT_THROW(File::copyFile(dir.file("gone"), dir.file("x")), FileException);
    // Neither failed call may leave an empty target.
    EXPECT_EQ(File::getSize(dir.file("x")), -1);
}

// A directory on another file system than the temp directory, when the machine has one.
class OtherFileSystemDirectory {
public:
    // Leaves root empty unless /dev/shm exists, lies on another device than the given path and
    // accepts a new directory; tests skip or leave out their cross-device part then. The directory
    // is created in the last condition, so an unsuitable device gets none.
    explicit OtherFileSystemDirectory(const std::string& near) {
        // A writable array, because mkdtemp puts the name it chose in place of the X characters.
        char pattern[] = "/dev/shm/torvane-test-XXXXXX";
        if (File::getDeviceId("/dev/shm/") == -1 ||
            File::getDeviceId("/dev/shm/") == File::getDeviceId(near) || !mkdtemp(pattern))
            return;
        root = std::string(pattern) + "/";
    }
    ~OtherFileSystemDirectory() {
        // Takes file system errors from the cleanup, which would otherwise be thrown out of a
        // destructor.
        std::error_code ignored;
        if (!root.empty())
            std::filesystem::remove_all(root, ignored);
    }
    // Ends in a slash so that tests can append a file name directly; empty means there is no
    // second file system to use.
    std::string root;
};

// The system's rename cannot cross file systems, so the move has to become a copy followed by
// deleting the source.
TEST(FileTest, RenameAcrossFileSystemsCopiesAndDeletes) {
    TempDirectory dir;
    OtherFileSystemDirectory other(dir.path());
    if (other.root.empty())
        GTEST_SKIP() << "no second file system";
    dir.write("source", "moved across");
    File::renameFile(dir.file("source"), other.root + "target");
    EXPECT_EQ(File::getSize(dir.file("source")), -1);

    File target(other.root + "target", File::READ, 0);
    EXPECT_EQ(target.read(), "moved across");
}

TEST(FileTest, RenameAcrossFileSystemsKeepsAnUndeletableSource) {
    TempDirectory dir;
    OtherFileSystemDirectory other(dir.path());
    if (other.root.empty())
        GTEST_SKIP() << "no second file system";
    dir.write("locked/source", "stays");
    test::UndeletableDirectory locked(dir.file("locked"));
    if (!locked.active())
        GTEST_SKIP() << "cannot lock a directory here";
    // The copy is complete but the source cannot be removed. That is not reported as a failure,
    // and the 5 bytes then exist in both places.
    EXPECT_NO_THROW(File::renameFile(dir.file("locked/source"), other.root + "target"));
    EXPECT_EQ(File::getSize(dir.file("locked/source")), 5);
    EXPECT_EQ(File::getSize(other.root + "target"), 5);
}

// Gives 0 for a path that cannot be queried, a value no caller expects, so a missing file fails
// the comparison.
mode_t permissionsOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(FileTest, ACopyIsReadableByNoOneItsSourceKeepsOut) {
    TempDirectory dir;
    struct Case {
        mode_t source;
        mode_t copy;
    };
    // The owner may always write the copy; execute bits are not copied.
    const Case cases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644}, {0400, 0600}, {0755, 0644}, {0666, 0644}};
    // With umask 022, 0400 gains owner write and becomes 0600, 0755 loses its execute bits and
    // becomes 0644, and 0666 loses group and other write and becomes 0644.
    for (const auto& c : cases) {
        dir.write("source", "secret");
        ASSERT_EQ(::chmod(dir.file("source").c_str(), c.source), 0);
        // Starts each case without a target, so the mode seen is not left over from the previous
        // case.
        File::deleteFile(dir.file("copy"));
        const mode_t previous = ::umask(022);
        File::copyFile(dir.file("source"), dir.file("copy"));
        ::umask(previous);
        EXPECT_EQ(permissionsOf(dir.file("copy")), c.copy) << std::oct << c.source;
        EXPECT_EQ(dir.read("copy"), "secret");
        // The next case writes a new source; an ordinary owner could not reopen the 0400 one for
        // writing.
        File::deleteFile(dir.file("source"));
    }
}

TEST(FileTest, AMoveAcrossFileSystemsKeepsAPrivateFilePrivate) {
    TempDirectory dir;
    OtherFileSystemDirectory other(dir.path());
    if (other.root.empty())
        GTEST_SKIP() << "no second file system";
    dir.write("settings.xml", "password");
    ASSERT_EQ(::chmod(dir.file("settings.xml").c_str(), 0600), 0);
    // Under this umask a plainly created file would be readable by everyone, so 0600 at the target
    // shows that the mode came along.
    const mode_t previous = ::umask(022);
    File::renameFile(dir.file("settings.xml"), other.root + "settings.xml");
    ::umask(previous);
    EXPECT_EQ(permissionsOf(other.root + "settings.xml"), 0600u);
    EXPECT_EQ(File(other.root + "settings.xml", File::READ, 0).read(), "password");
}

TEST(FileTest, ACopyThatCannotBeWrittenWholeLeavesNoPartialTarget) {
    TempDirectory dir;
    OtherFileSystemDirectory other(dir.path());
    const std::string content(256 * 1024, 'c');
    dir.write("source", content);
    {
        // Less than half of the 256 KiB content fits, so the copy fails midway with part of it
        // written. The limit must be gone before the results are checked and later tests run.
        FileSizeLimit limit(100 * 1024);
        ASSERT_TRUE(limit.active);
        EXPECT_THROW(File::copyFile(dir.file("source"), dir.file("copy")), FileException);
        // Needs the second file system: a rename within one file system writes no file content and
        // would not meet the limit.
        if (!other.root.empty()) {
            EXPECT_THROW(File::renameFile(dir.file("source"), other.root + "moved"), FileException);
        }
    }
    EXPECT_EQ(File::getSize(dir.file("copy")), -1);
    EXPECT_EQ(dir.read("source"), content);
    if (!other.root.empty()) {
        EXPECT_EQ(File::getSize(other.root + "moved"), -1);
    }
}

// A finished download moved onto an existing file of another file system: the old file stays whole
// until the new one is complete, and nothing is left beside it.
TEST(FileTest, AMoveAcrossFileSystemsReplacesAnExistingTargetOnlyWhenTheCopyIsWhole) {
    TempDirectory dir;
    OtherFileSystemDirectory other(dir.path());
    if (other.root.empty())
        GTEST_SKIP() << "no second file system";
    const std::string content(256 * 1024, 'n');
    dir.write("source", content);
    ASSERT_TRUE(File::writeFile(other.root + "target", "old contents"));
    // Hidden entries and directories are listed too, so a temporary left beside the target shows
    // up under whatever name it has.
    const auto entries = [&] {
        return File::findFiles(other.root, "*", File::TYPE_FILE | File::TYPE_DIRECTORY | File::FLAG_HIDDEN);
    };
    {
        FileSizeLimit limit(100 * 1024);
        ASSERT_TRUE(limit.active);
        EXPECT_THROW(File::renameFile(dir.file("source"), other.root + "target"), FileException);
    }
    EXPECT_EQ(dir.read("source"), content);
    EXPECT_EQ(File(other.root + "target", File::READ, 0).read(), "old contents");
    EXPECT_EQ(entries(), std::vector<std::string>{other.root + "target"});

    // The same move without the limit: the earlier failure must not stand in the way of a retry.
    File::renameFile(dir.file("source"), other.root + "target");
    EXPECT_EQ(File::getSize(dir.file("source")), -1);
    EXPECT_EQ(File(other.root + "target", File::READ, 0).read(), content);
    EXPECT_EQ(entries(), std::vector<std::string>{other.root + "target"});
}

TEST(FileTest, DirectoryCreation) {
    TempDirectory dir;
    // Only the part up to the last slash is made: "x/" comes into being, while "y" counts as a
    // file name and is not created.
    EXPECT_EQ(File::ensureDirectory(dir.file("x/y")), 0);
    EXPECT_TRUE(File::isDirectory(dir.file("x/")));
    EXPECT_FALSE(File::isDirectory(dir.file("x/y")));

    EXPECT_TRUE(File::createDirectory(dir.file("x/y/")));
    // An existing directory gives false, not an exception; a real obstacle, like the plain file
    // used as a parent below, throws.
    EXPECT_FALSE(File::createDirectory(dir.file("x/y/")));
    EXPECT_TRUE(File::isDirectory(dir.file("x/y/")));

    dir.write("plain", "not a directory");
    try {
        File::createDirectory(dir.file("plain/sub/"));
        FAIL() << "created a directory below a file";
    } catch (const FileException& e) {
        EXPECT_EQ(e.getError(), errorText(ENOTDIR));
    }
}

TEST(FileTest, WriteFileReplacesContents) {
    TempDirectory dir;
    EXPECT_TRUE(File::writeFile(dir.file("f"), "first version"));
    // Shorter than the first version, so leftover bytes of it would show.
    EXPECT_TRUE(File::writeFile(dir.file("f"), "second"));
    EXPECT_EQ(dir.read("f"), "second");
    EXPECT_TRUE(File::writeFile(dir.file("empty"), ""));
    EXPECT_EQ(File::getSize(dir.file("empty")), 0);
    // A missing parent directory is neither created nor thrown about; the result is just false.
    EXPECT_FALSE(File::writeFile(dir.file("missing/f"), "x"));
}

} // namespace
} // namespace vesk

/*
 * Checks the tar reader and the extraction against archives from three sources: the library's own
 * writer, bytes put together by hand, and the system's tar program. A typical test writes an
 * archive into a temporary directory, extracts it below "out/" or a fresh directory, and compares
 * the tree and the file contents. Failures are compared by their error text. The tests with the
 * real tar are skipped where it is not installed.
 */
#include "extensions/TarArchive.h"
#include "extensions/TarFile.h"

#include "support/ChildProcess.h"
#include "support/TempDirectory.h"

#include <torvane/Exception.h>
#include <torvane/File.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <tuple>

namespace webserver {
namespace {

using vesk::test::ChildProcess;
using vesk::test::TempDirectory;

// The type is the tar type flag: '0' is a regular file, '1' a hard link, '2' a symbolic link, '3'
// a character device, '5' a directory, '6' a fifo and 'L' a GNU long name.
struct Entry {
    std::string name;
    std::string data;
    uint32_t type = '0';
};

// Writes an archive with the library's own writer.
void writeArchive(const std::string& path, const std::vector<Entry>& entries) {
    // A failed ASSERT leaves only this function, and the calling test goes on with whatever has
    // been written.
    TarArchive archive;
    ASSERT_EQ(archive.open(path, "w"), Success);
    for (const auto& entry : entries) {
        TarHeader header;
        header.name = entry.name;
        header.size = static_cast<uint32_t>(entry.data.size());
        header.mode = 0644;
        header.type = entry.type;
        ASSERT_EQ(archive.writeHeader(header), Success);
        if (!entry.data.empty()) {
            ASSERT_EQ(archive.writeData(entry.data.data(), entry.data.size()), Success);
        }
    }
    // Ends the archive and has to come before close().
    ASSERT_EQ(archive.finalize(), Success);
    archive.close();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so a test for an empty file also
    // needs the directory listing.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An empty result means that the extraction succeeded. Exceptions of other types pass through to
// the test.
std::string extractError(const std::string& archivePath, const std::string& destination) {
    try {
        TarFile(archivePath).extract(destination);
    } catch (const vesk::Exception& e) {
        return e.getError();
    }
    return "";
}

// Lists every path below a directory, relative, sorted (find prints no links it did not find).
std::vector<std::string> listTree(const std::string& root) {
    std::vector<std::string> paths;
    for (const auto& item : vesk::File::findFiles(root, "*")) {
        // Cuts off as many characters as root has, so root must be the exact prefix of the paths
        // found and end in a slash. Directories are recognised by their trailing slash: "package/"
        // is listed itself and then put before each path found below it.
        const auto relative = item.substr(root.size());
        paths.push_back(relative);
        if (!relative.empty() && relative.back() == '/') {
            for (const auto& below : listTree(item))
                paths.push_back(relative + below);
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A header record whose name field is filled to its last byte, which the writer never makes.
std::string fullNameHeader(const std::string& name100, size_t size) {
    // Fields that are not set below stay zero. The offsets are those of the tar header: name at 0,
    // mode at 100, size at 124, checksum at 148 and type at 156.
    std::string record(512, '\0');
    record.replace(0, 100, name100.substr(0, 100));
    record.replace(100, 7, "0000644");
    char octal[12];
    // The size is eleven octal digits, so 4 becomes "00000000004". The buffer of 12 leaves room
    // for the terminating zero.
    std::snprintf(octal, sizeof(octal), "%011o", static_cast<unsigned>(size));
    record.replace(124, 11, octal);
    record[156] = '0';
    // The checksum is taken as if its own eight bytes were blanks, and 8 times 32 is 256. The loop
    // therefore adds nothing for bytes 148 to 155.
    unsigned sum = 256;
    for (size_t i = 0; i < record.size(); ++i)
        sum += (i >= 148 && i < 156) ? 0 : static_cast<unsigned char>(record[i]);
    // Six octal digits, then a zero byte that is already in the record, then the blank at 155.
    std::snprintf(octal, sizeof(octal), "%06o", sum);
    record.replace(148, 6, octal);
    record[155] = ' ';
    return record;
}

class TarFileTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it. Both lie inside it, so a
    // listing of dir also shows anything that escaped from "out/".
    TempDirectory dir;
    std::string archivePath = dir.file("a.tar");
    std::string out = dir.file("out/");
    void SetUp() override { vesk::File::ensureDirectory(out); }
};

TEST(TarArchiveTest, ErrorTextsCoverEveryCodeAndUnknownOnes) {
    // The last two codes stand for no error, one on each side of zero, and must still give a text.
    const std::vector<std::pair<int, std::string>> table = {
        {Success, "success"}, {Failure, "failure"}, {OpenFailed, "could not open"},
        {ReadFailed, "could not read"}, {WriteFailed, "could not write"}, {SeekFailed, "could not seek"},
        {BadChecksum, "bad checksum"}, {NullRecord, "null record"}, {NotFound, "file not found"},
        {-9, "unknown error"}, {1, "unknown error"}};
    for (const auto& [code, text] : table)
        EXPECT_EQ(TarArchive::errorText(code), text) << code;
}

TEST_F(TarFileTest, ArchivesThatCannotBeOpened) {
    // An archive of zeros has its end where the first header should be, 511 bytes are one short of
    // a header, and an empty file has none at all.
    const std::vector<std::pair<std::string, std::string>> table = {
        {std::string(1024, '\0'), "null record"},
        {std::string(511, 'x'), "could not read"},
        {"", "could not read"},
    };
    for (const auto& [bytes, text] : table) {
        writeBytes(archivePath, bytes);
        EXPECT_EQ(extractError(archivePath, out), text);
    }
    EXPECT_EQ(extractError(dir.file("missing.tar"), out), "could not open");
}

TEST_F(TarFileTest, WrittenHeadersAreAcceptedAndOneChangedByteIsNot) {
    writeArchive(archivePath, {{"package/a.js", "abc"}});
    TarArchive archive;
    ASSERT_EQ(archive.open(archivePath, "r"), Success);
    TarHeader header;
    ASSERT_EQ(archive.readHeader(header), Success);
    EXPECT_EQ(header.name, "package/a.js");
    EXPECT_EQ(header.size, 3u);
    EXPECT_EQ(header.mode, 0644u);
    EXPECT_EQ(header.type, static_cast<uint32_t>('0'));
    archive.close();

    auto bytes = readFile(archivePath);
    // Flips the lowest bit of the fourth character of the name, turning "package" into "pacjage".
    // The sum is then off by one from the stored checksum.
    bytes[3] ^= 1;
    writeBytes(archivePath, bytes);
    EXPECT_EQ(extractError(archivePath, out), "bad checksum");
}

TEST_F(TarFileTest, FindSeparatesMissingNamesFromTheEnd) {
    // 513 bytes take two records of 512, so "three" is only found if the size is rounded up to
    // full records when data is skipped.
    writeArchive(archivePath, {{"one", "1"}, {"two", std::string(513, 'b')}, {"three", ""}});
    TarArchive archive;
    ASSERT_EQ(archive.open(archivePath, "r"), Success);
    TarHeader header;
    EXPECT_EQ(archive.find("three", &header), Success);
    EXPECT_EQ(header.name, "three");
    // The search runs into the end of the archive, which must be reported as a name not found and
    // not as a null record.
    EXPECT_EQ(archive.find("four"), NotFound);
    EXPECT_EQ(TarArchive::errorText(NotFound), "file not found");
}

TEST_F(TarFileTest, ExtractsFilesWithTheirDataAndParents) {
    // 8 characters for "package/" and 92 more make exactly 100, which leaves no room for a
    // terminating zero in the name field.
    const std::string name100 = "package/" + std::string(92, 'n');
    // Two entries leave nothing behind: "pax_global_header" is not unpacked, and
    // "package/empty-dir/" is not made because no file lies in it. "package/lib/" has no entry of
    // its own and is made for its file.
    writeArchive(archivePath, {{"package/", "", '5'},
                               {"pax_global_header", "52 comment=x\n"},
                               {"package/lib/a.js", "console.log(1)"},
                               {"package/empty", ""},
                               {"package/big", std::string(513, 'z')},
                               {"package/empty-dir/", "", '5'},
                               {"package/after", "next"}});
    // Put a header with a name of exactly 100 bytes and its data in front of the others.
    std::string data = "long";
    // Data fills whole records of 512 bytes. The header still says 4, so the padding must not
    // reach the extracted file.
    data.resize(512, '\0');
    writeBytes(archivePath, fullNameHeader(name100, 4) + data + readFile(archivePath));
    TarFile(archivePath).extract(out);
    EXPECT_EQ(listTree(out), (std::vector<std::string>{"package/", "package/after", "package/big", "package/empty",
                                                       "package/lib/", "package/lib/a.js", "package/" + std::string(92, 'n')}));
    EXPECT_EQ(readFile(out + "package/lib/a.js"), "console.log(1)");
    EXPECT_EQ(readFile(out + "package/big"), std::string(513, 'z'));
    EXPECT_EQ(readFile(out + name100), "long");
    EXPECT_EQ(readFile(out + "package/after"), "next");
}

TEST_F(TarFileTest, NothingLandsOutsideAndNoLinkOrDeviceIsMade) {
    // "../x" and "package/../../y" would both land beside "out/" and the absolute name in a system
    // directory; all three are skipped. The link, device and fifo entries come out as regular
    // files, and the last entry shows that the extraction goes on after them.
    writeArchive(archivePath, {{"../x", "up"},
                               {"/etc/torvane-x", "abs"},
                               {"package/../../y", "up2"},
                               {"package/link", "", '2'},
                               {"package/hard", "", '1'},
                               {"package/dev", "", '3'},
                               {"package/fifo", "", '6'},
                               {"package/ok", "fine"}});
    TarFile(archivePath).extract(out);
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"a.tar", "out/", "out/package/", "out/package/dev",
                                                              "out/package/fifo", "out/package/hard",
                                                              "out/package/link", "out/package/ok"}));
    for (const auto& name : {"link", "hard", "dev", "fifo"}) {
        // lstat does not follow links, so a symbolic link would be seen as one.
        struct stat status {};
        ASSERT_EQ(::lstat((out + "package/" + name).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    }
    EXPECT_FALSE(vesk::File::getSize("/etc/torvane-x") >= 0);
}

TEST_F(TarFileTest, CutOffDataFailsToRead) {
    writeArchive(archivePath, {{"package/a", "aaaa"}, {"package/b", std::string(2000, 'b')}});
    const auto bytes = readFile(archivePath);
    // The first three records are the header and data of "a" and the header of "b", 1536 bytes in
    // all. Only 100 of the 2000 bytes of "b" follow.
    writeBytes(archivePath, bytes.substr(0, 512 * 3 + 100));
    EXPECT_EQ(extractError(archivePath, out), "could not read");
    // What was unpacked before the failure stays in place.
    EXPECT_EQ(readFile(out + "package/a"), "aaaa");
}

TEST_F(TarFileTest, ASizeBeyondTheArchiveFailsBeforeAllocating) {
    writeArchive(archivePath, {{"package/a", "aaaa"}});
    auto bytes = readFile(archivePath);
    // Size field of 0o37777777777 bytes with a matching checksum.
    TarArchive writer;
    ASSERT_EQ(writer.open(archivePath, "w"), Success);
    TarHeader header;
    header.name = "package/huge";
    header.size = 0xFFFFFFFFu;
    ASSERT_EQ(writer.writeHeader(header), Success);
    writer.close();
    // The writer was closed without finalize(), so two zero records are added by hand. The archive
    // then holds 1024 bytes after a header that claims 4294967295.
    writeBytes(archivePath, readFile(archivePath) + std::string(1024, '\0'));
    EXPECT_EQ(extractError(archivePath, out), "could not read");
}

// No file of such a path can be made; the directories on its way are not made either, as that costs
// time in the square of the name's length (a long name entry may be a gigabyte).
TEST_F(TarFileTest, ANameTooLongForTheSystemFailsWithNothingMadeOnItsWay) {
    // Grows to 6000 characters and ends in "f" at 6001, well beyond the 4096 that Linux allows for
    // a path.
    std::string name = "package/";
    while (name.size() < 6000)
        name += "a/";
    name += "f";
    // The 'L' entry carries the name of the entry after it, closed by a zero byte, and replaces
    // the "package/short" given there.
    writeArchive(archivePath, {{"././@LongLink", name + std::string(1, '\0'), 'L'}, {"package/short", "data"}});
    EXPECT_EQ(extractError(archivePath, out), "File name too long");
    EXPECT_TRUE(listTree(out).empty());
}

// The processor time of this thread so far, the system's share included.
std::chrono::milliseconds threadProcessorTime() {
    // Time spent by other processes or in waiting does not count, which keeps the limit below
    // meaningful on a busy machine.
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(time.tv_sec) +
                                                                 std::chrono::nanoseconds(time.tv_nsec));
}

// Each directory on a path costs the system a look-up of every one before it: made again for every
// file, a deep directory's files took 75 ms each, and a small package of many hours to unpack.
TEST_F(TarFileTest, FilesOfADeepDirectoryDoNotMakeItsWayAgainEach) {
    // 4000 characters leave room for the destination and the file's number below the system's path
    // limit. The path is almost 2000 directories deep.
    std::string directory = "package/";
    while (directory.size() < 4000)
        directory += "a/";
    std::vector<Entry> entries;
    for (int i = 0; i < 200; ++i) {
        // Each file holds its own full name, so data written under the wrong name would be
        // noticed. A long name entry has to come right before each file.
        const auto name = directory + std::to_string(i);
        entries.push_back({"././@LongLink", name + std::string(1, '\0'), 'L'});
        entries.push_back({"package/short", name});
    }
    writeArchive(archivePath, entries);
    const auto before = threadProcessorTime();
    TarFile(archivePath).extract(out);
    // About 15 s when the way is made again for each file; under ThreadSanitizer about 1 s when not.
    EXPECT_LT((threadProcessorTime() - before).count(), 5000);
    // The first file has the whole path made for it, and the last one relies on what is already
    // there.
    for (const auto i : {0, 199})
        EXPECT_EQ(readFile(out + directory + std::to_string(i)), directory + std::to_string(i));
}

class RealTarTest : public TarFileTest {
protected:
    void SetUp() override {
        // The base class makes the output directory and has to run before the check for tar.
        TarFileTest::SetUp();
        if (!ChildProcess::available("tar"))
            GTEST_SKIP() << "tar is not installed";
    }
    void pack(const std::string& format, const std::vector<std::string>& paths) {
        // -C makes tar read from "src", so the paths are stored as given, without the temporary
        // directory in front.
        std::vector<std::string> arguments = {"--format=" + format, "-cf", archivePath, "-C", dir.file("src")};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        ChildProcess tar("tar", arguments);
        ASSERT_EQ(tar.waitForExit(), 0);
    }
};

// Paths of 100 to 255 bytes go to the ustar prefix, a GNU long name entry or a pax path record,
// and a non-ASCII name gets a pax header; each must land below "package/" under its own name.
TEST_F(RealTarTest, LongAndNonAsciiNamesOfEveryFormat) {
    // 137 bytes in all, too long for the name field, but it can be split at a slash so that both
    // parts fit a ustar header.
    const std::string deep = "package/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/file.js";
    // The last part alone is 150 bytes, and with no slash in it ustar has no place to split.
    const std::string longLeaf = "package/" + std::string(150, 'l');
    const std::string unicode = "package/\xC3\xA4\xE2\x82\xAC.js";
    for (const auto& path : {deep, longLeaf, unicode, std::string("package/index.js")})
        dir.write("src/" + path, "data of " + path);

    for (const std::string format : {"ustar", "gnu", "pax"}) {
        SCOPED_TRACE(format);
        // A new directory for each format, so files from the one before can neither hide a missing
        // file nor add to the count.
        TempDirectory target;
        // ustar cannot store a leaf name over 100 bytes.
        std::vector<std::string> paths = {"package/index.js", deep, unicode};
        if (format != "ustar")
            paths.push_back(longLeaf);
        pack(format, paths);
        TarFile(archivePath).extract(target.path());
        for (const auto& path : paths)
            EXPECT_EQ(readFile(target.file(path)), "data of " + path) << path;
        for (const auto& item : listTree(target.path()))
            EXPECT_EQ(item.rfind("package/", 0), 0u) << item;
        // Three directories, "package/" and the two on the way to file.js, and three files make 6;
        // the long leaf name is the seventh. A header record unpacked as a file would raise the
        // count.
        EXPECT_EQ(listTree(target.path()).size(), format == "ustar" ? 6u : 7u);
    }
}

// tar stores the second name of a file as a link entry without data; it must not come out empty.
TEST_F(RealTarTest, AHardLinkToAnUnpackedFileKeepsItsData) {
    const std::string longName = "package/" + std::string(120, 'h') + ".js";
    const std::string longTarget = "package/" + std::string(120, 't') + ".js";
    dir.write("src/package/a.js", "shared data");
    dir.write("src/" + longTarget, "deep data");
    // These names share one file with a.js, while c.js below shares another with the long target.
    // The two contents differ, so a link resolved to the wrong file is noticed.
    for (const auto& name : {std::string("package/b.js"), longName})
        ASSERT_EQ(::link(dir.file("src/package/a.js").c_str(), dir.file("src/" + name).c_str()), 0) << name;
    ASSERT_EQ(::link(dir.file("src/" + longTarget).c_str(), dir.file("src/package/c.js").c_str()), 0);

    for (const std::string format : {"ustar", "gnu", "pax"}) {
        SCOPED_TRACE(format);
        TempDirectory target;
        // The order matters: tar stores the data with the first name of a file it meets and the
        // later ones as links. The long target comes before c.js, whose link name is then over 100
        // bytes.
        std::vector<std::string> paths = {"package/a.js", "package/b.js"};
        // ustar holds neither a leaf name nor a link name over 100 bytes.
        if (format != "ustar")
            paths.insert(paths.end(), {longName, longTarget, "package/c.js"});
        pack(format, paths);
        TarFile(archivePath).extract(target.path());
        for (const auto& path : paths) {
            const bool deep = path == longTarget || path == "package/c.js";
            EXPECT_EQ(readFile(target.file(path)), deep ? "deep data" : "shared data") << path;
        }
    }
}

// An archive appended to (tar -r) holds a file twice; the later copy replaces the name, and a
// name linked to the earlier copy keeps that copy's data.
TEST_F(RealTarTest, ALaterEntryReplacesANameWithoutChangingItsLinks) {
    dir.write("src/package/a.js", "first");
    ASSERT_EQ(::link(dir.file("src/package/a.js").c_str(), dir.file("src/package/b.js").c_str()), 0);
    pack("gnu", {"package/a.js", "package/b.js"});
    // Separates the two names, so that the new content goes to a new file and not to the one that
    // b.js still shares.
    ASSERT_EQ(::unlink(dir.file("src/package/a.js").c_str()), 0);
    dir.write("src/package/a.js", "second");
    ChildProcess append("tar", {"--format=gnu", "-rf", archivePath, "-C", dir.file("src"), "package/a.js"});
    ASSERT_EQ(append.waitForExit(), 0);

    // Writing the second copy into the existing a.js would change b.js too if both names are one
    // file on disk.
    TarFile(archivePath).extract(out);
    EXPECT_EQ(readFile(out + "package/a.js"), "second");
    EXPECT_EQ(readFile(out + "package/b.js"), "first");
}

// A file named twice to tar, once with a leading "./", is stored the second time as a link to
// itself under another spelling of its name; the file must keep its data.
TEST_F(RealTarTest, ALinkToItselfUnderAnotherSpellingKeepsTheData) {
    dir.write("src/package/a.js", "data");
    for (const std::string format : {"gnu", "pax"}) {
        SCOPED_TRACE(format);
        TempDirectory target;
        pack(format, {"package/a.js", "./package/a.js"});
        // Removing the old name first to make room for the link would take away the very file that
        // the link refers to.
        TarFile(archivePath).extract(target.path());
        EXPECT_EQ(readFile(target.file("package/a.js")), "data");
    }
}

TEST_F(RealTarTest, AGnuLongNameThatClimbsOutIsSkipped) {
    // Goes two directories down and three up, so it would end beside "out/", where the listing of
    // dir would show it.
    const std::string climbing = "package/" + std::string(120, 'c') + "/../../../escaped";
    TarArchive archive;
    ASSERT_EQ(archive.open(archivePath, "w"), Success);
    // The long name applies to the next entry only. "package/short" must be skipped under its long
    // name and not unpacked under its short one, and "package/kept" must come out under its own.
    for (const auto& [type, data, name] : std::vector<std::tuple<uint32_t, std::string, std::string>>{
             {'L', climbing + std::string(1, '\0'), "././@LongLink"},
             {'0', "bad", "package/short"},
             {'0', "good", "package/kept"}}) {
        TarHeader header;
        header.name = name;
        header.type = type;
        header.size = static_cast<uint32_t>(data.size());
        ASSERT_EQ(archive.writeHeader(header), Success);
        ASSERT_EQ(archive.writeData(data.data(), data.size()), Success);
    }
    ASSERT_EQ(archive.finalize(), Success);
    archive.close();
    TarFile(archivePath).extract(out);
    EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"a.tar", "out/", "out/package/", "out/package/kept"}));
}

TEST(TarPathTest, LeavingTheDestination) {
    // A ".." counts only as a whole part of the path, so "..a" and "a.." are ordinary names.
    // "a/../b" is refused although it would stay inside, and an absolute path always counts as
    // leaving.
    const std::vector<std::pair<std::string, bool>> table = {
        {"package/a", false}, {"package/..a", false}, {"package/a..", false}, {"..", true},
        {"../x", true},       {"a/../b", true},       {"a/..", true},          {"/etc/x", true},
        {"", false}};
    for (const auto& [path, leaves] : table)
        EXPECT_EQ(TarFile::leavesDestination(path), leaves) << path;
}

TEST(TarPathTest, PaxPathRecords) {
    // The number in front is the length of the whole record, with itself, the blank and the
    // newline: 2 + 1 + 5 + 12 + 1 is 21 for the first. A key that only begins with "path", a
    // length beyond the text, or one that is not a number gives an empty result.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"21 path=package/a.js\n", "package/a.js"},
        {"12 mtime=12\n21 path=package/b.js\n", "package/b.js"},
        {"14 pathx=abcd\n", ""},
        {"99 path=short\n", ""},
        {"x path=a\n", ""},
        {"", ""}};
    for (const auto& [records, path] : table)
        EXPECT_EQ(TarFile::paxRecord(records, "path"), path) << records;
}

} // namespace
} // namespace webserver

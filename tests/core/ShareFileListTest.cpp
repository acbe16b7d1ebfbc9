/*
 * Checks the file lists a share hands out: the full compressed list with its stored lengths and
 * hashes, the partial lists of one directory, and the answers to requests about lists and single
 * files. The fixture builds two roots on disk that share one virtual name and waits until their
 * files are hashed; the tests then change the disk, the settings or the profile and ask the share
 * again. A change on disk reaches a list only after a refresh and the hashing of new files, so the
 * tests wait for both before they generate. External tools read the results, so that the share is
 * not checked against its own code alone.
 */
#include "support/ChildProcess.h"
#include "support/ShareDiskEnvironment.h"

#include <torvane/AdcCommand.h>
#include <torvane/File.h>
#include <torvane/MemoryStreams.h>
#include <torvane/TTHBloomFilter.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace vesk {
namespace {

using test::ChildProcess;
using test::ShareDiskEnvironment;

// Returns what the program printed even if it failed; a caller that cares about the exit code
// passes a pointer for it, and the others judge by the text.
std::string run(const std::string& program, const std::vector<std::string>& arguments, int* status = nullptr) {
    ChildProcess process(program, arguments, true);
    const int exit = process.waitForExit(20000);
    if (status)
        *status = exit;
    return process.output();
}

// rhash prints the hash in small letters while toBase32() gives capitals, so its output goes
// through here before the two are compared.
std::string upper(std::string text) {
    // The lambda takes an unsigned char because toupper is undefined for the negative values a
    // plain char can hold, such as bytes of UTF-8 text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Both roots are named "Stuff", so they merge into one virtual directory, and "Music" and "music"
// merge inside it. The two copies of same.bin differ in size, 2048 bytes against 1000, but count
// as duplicates in the full list.
class ShareFileListTest : public ::testing::Test {
protected:
    ShareFileListTest() {
        env.writeFile("One/Music/a \"b\".bin");
        env.writeFile("One/Music/same.bin");
        env.writeFile("One/top.bin");
        env.writeFile("Two/music/same.bin", 1000);
        env.writeFile("Two/music/other.bin");
        env.writeFile("Two/Video/deep/v.bin");
        // Gives the directory a file that is not shared: it is missing from the six awaited below,
        // and "empty" counts as empty.
        env.files.write("Two/Video/empty/.hidden", "");
        env.addRoot("One/", "Stuff");
        env.addRoot("Two/", "Stuff");
        // An ASSERT macro returns from its function, which a constructor does not allow, so a
        // timeout here is recorded and the test still runs.
        EXPECT_TRUE(env.waitForHashed(6));
    }

    // Reads the whole partial list into a string. The word "none" stands for a null stream, which
    // is how the share refuses a path, and cannot be mistaken for a list.
    std::string partial(const std::string& path, bool recursive) {
        auto stream = env.share().generatePartialList(path, recursive, env.defaultProfile());
        if (!stream)
            return "none";
        std::string text;
        char buffer[4096];
        for (;;) {
            size_t length = sizeof(buffer);
            const auto read = stream->read(buffer, length);
            // A read of 0 bytes is the end of the list; a shorter read than the buffer is not, so
            // only the returned count is appended.
            if (read == 0)
                return text;
            text.append(buffer, read);
        }
    }

    ShareDiskEnvironment env;
};

TEST_F(ShareFileListTest, TheFullListIsValidXmlWhoseHashesMatchItsFiles) {
    auto& list = env.share().generateFileList(env.defaultProfile(), true);
    const auto path = list.getFileName();
    // The name holds the profile's token and then the number of the generation, here the first.
    EXPECT_EQ(Util::getFileName(path), "files_" + std::to_string(env.defaultProfile()) + "_1.xml.bz2");
    EXPECT_EQ(list.bzXmlListLen, vesk::File::getSize(path));
    // Cutting the last 4 characters, ".bz2", gives the path of the uncompressed list that the
    // generation wrote on its way.
    EXPECT_FALSE(Util::fileExists(path.substr(0, path.size() - 4))) << "the plain XML is gone";

    const auto xml = run("bzcat", {path});
    EXPECT_EQ(static_cast<int64_t>(xml.size()), list.xmlListLen);
    EXPECT_NE(xml.find(" Generator=\"Rozuvoro 2.12.1\">\r\n"), std::string::npos);
    // The closing tag is 14 characters long and ends the text without a line break, so it adds
    // nothing to the count of lines below.
    EXPECT_EQ(xml.substr(xml.size() - 14), "</FileListing>");
    // Both roots are one directory; the file in both is listed once.
    // The header, Stuff, Music with three files, Video with deep and its file, and top.bin.
    EXPECT_EQ(std::count(xml.begin(), xml.end(), '\n'), 2 + 2 + 5 + 2 + 3 + 1) << xml;
    // The first and the last match being at one position proves a single entry.
    EXPECT_EQ(xml.find("same.bin"), xml.rfind("same.bin"));
    EXPECT_NE(xml.find("Name=\"a &quot;b&quot;.bin\""), std::string::npos);
    EXPECT_TRUE(env.loggedStartingWith("1 duplicate files were detected when generating file list from directories "))
        << ::testing::PrintToString(env.logTexts());

    // Both tools are optional: without them the XML check and the independent hashes are skipped,
    // and the rest of the test still counts.
    if (ChildProcess::available("xmllint") && ChildProcess::available("rhash")) {
        env.files.write("list.xml", xml);
        int status = -1;
        const auto lint = run("xmllint", {"--noout", env.path("list.xml")}, &status);
        EXPECT_EQ(status, 0) << lint;
        // A Tiger tree root has 192 bits, which take 39 base32 characters (38 of 5 bits and one
        // for the last 2); rhash prints the file name after them.
        EXPECT_EQ(upper(run("rhash", {"--tth", path}).substr(0, 39)), list.bzXmlRoot.toBase32());
        EXPECT_EQ(upper(run("rhash", {"--tth", env.path("list.xml")}).substr(0, 39)), list.xmlRoot.toBase32());
    }

    // Unchanged and not forced: the same list.
    EXPECT_EQ(env.share().generateFileList(env.defaultProfile(), false).getFileName(), path);
    // Even when asked for the plain name, this answers with the length and path of the compressed
    // file, unlike getFileInfo, which describes the plain XML.
    const auto info = env.share().getFileListInfo("files.xml", env.defaultProfile());
    EXPECT_EQ(info.first, list.bzXmlListLen);
    EXPECT_EQ(info.second, path);
}

// XML has no way to write most control characters nor U+FFFE and U+FFFF, and a reader refuses the
// whole list for one:
// names holding them stay out of the share, out of root names and out of what the cache brings back.
TEST_F(ShareFileListTest, NamesWithControlCharactersStayOutOfTheLists) {
    // The fixture's own skipped entries are in these figures, so the later checks compare
    // differences and not totals.
    const auto before = env.refreshBlocking().stats;
    env.writeFile("One/bell\x07.bin");
    // The literals are split because a hex escape takes in every hex digit after it: unsplit, the
    // "c" of "character" would join \xBF. The dot after \x07 is no hex digit, so that name needs
    // no split.
    env.writeFile("One/non\xEF\xBF\xBF" "character.bin");
    env.writeFile("One/ctl\x01" "dir/in.bin");
    env.writeFile("One/tab\there.bin");
    env.writeFile("Three/x.bin");
    env.addRoot("Three/", "Th\x1f" "r\xEF\xBF\xBE" "e");
    // The fixture's six files and Three/x.bin make seven. The new files under One wait for the
    // refresh below, which hashes one, the name with the tab.
    ASSERT_TRUE(env.waitForHashed(7));
    env.refreshAndHash(1);
    const auto refreshed = env.completions().back().stats;
    // The two files are the bell and the noncharacter one. The directory counts once, and in.bin
    // inside it does not add to the skipped files.
    EXPECT_EQ(refreshed.skippedFileCount, before.skippedFileCount + 2);
    EXPECT_EQ(refreshed.skippedDirectoryCount, before.skippedDirectoryCount + 1);
    EXPECT_EQ(env.findFile(env.path("One/bell\x07.bin")), nullptr);
    EXPECT_EQ(env.findFile(env.path("One/non\xEF\xBF\xBF" "character.bin")), nullptr);
    EXPECT_FALSE(env.share().findDirectory(env.path("One/ctl\x01" "dir/")));
    EXPECT_NE(env.findFile(env.path("One/tab\there.bin")), nullptr) << "a tab is a character of XML";
    // Each forbidden character becomes one underscore, also U+FFFE with its three bytes. A root's
    // name is repaired, where a file or directory is left out.
    EXPECT_EQ(env.share().getRootInfo(env.path("Three/"))->virtualName, "Th_r_e");

    const auto xml = run("bzcat", {env.share().generateFileList(env.defaultProfile(), true).getFileName()});
    EXPECT_EQ(xml.find_first_of(std::string("\x01\x07\x1f")), std::string::npos) << xml;
    // These two bytes begin the UTF-8 form of both U+FFFE and U+FFFF, so one search covers the
    // two.
    EXPECT_EQ(xml.find("\xEF\xBF"), std::string::npos) << xml;
    if (ChildProcess::available("xmllint")) {
        env.files.write("list.xml", xml);
        int status = -1;
        const auto lint = run("xmllint", {"--noout", env.path("list.xml")}, &status);
        EXPECT_EQ(status, 0) << lint;
    }

    // A cache written before such names were left out still loads, without them.
    env.share().saveCache();
    const auto root = env.share().findDirectory(env.path("One/"));
    const auto cache = "ShareCache/" + Util::getFileName(root->getRoot()->getCacheXmlPath());
    auto text = env.config.read(cache);
    const auto end = text.rfind("</Share>");
    ASSERT_NE(end, std::string::npos);
    // Goes in just before the closing tag, so the entries become direct children of the root,
    // beside those the share itself wrote.
    text.insert(end, "\t<Directory Name=\"ctl\x01" "dir\" Date=\"0\">\r\n\t\t<File Name=\"in.bin\"/>\r\n\t</Directory>\r\n"
                     "\t<File Name=\"bell\x07.bin\"/>\r\n");
    env.config.write(cache, text);
    ASSERT_TRUE(env.share().loadCache(nullptr));
    EXPECT_FALSE(env.share().findDirectory(env.path("One/ctl\x01" "dir/")));
    EXPECT_EQ(env.findFile(env.path("One/bell\x07.bin")), nullptr);
    EXPECT_NE(env.findFile(env.path("One/tab\there.bin")), nullptr);
}

// The list before a failed generation stays in use, so every answer about it stays its own.
TEST_F(ShareFileListTest, AFailedGenerationLeavesThePreviousListWhole) {
    auto& list = env.share().generateFileList(env.defaultProfile(), true);
    const auto path = list.getFileName();
    // The length and the hash are copied because list refers to the share's own object, in which a
    // failed generation could overwrite them.
    const auto length = list.xmlListLen;
    const auto root = list.xmlRoot;

    env.writeFile("One/later.bin");
    env.refreshBlocking();
    ASSERT_TRUE(env.waitForHashed(7));
    // Nothing can be written where the next list would go.
    const auto next = path.substr(0, path.size() - std::string("1.xml.bz2").size()) + "2.xml.bz2";
    ASSERT_TRUE(std::filesystem::create_directory(next));

    // With an earlier list to fall back on, a failure is logged and the earlier list returned;
    // with none, the call throws, as a later test shows.
    EXPECT_EQ(env.share().generateFileList(env.defaultProfile(), true).getFileName(), path);
    EXPECT_TRUE(env.loggedStartingWith("Failed to save the file " + next)) << ::testing::PrintToString(env.logTexts());
    EXPECT_EQ(list.xmlListLen, length);
    EXPECT_EQ(list.xmlRoot, root);
    EXPECT_EQ(static_cast<int64_t>(run("bzcat", {path}).size()), list.xmlListLen);
}

// A daemon killed while it made a list leaves that list uncompressed; the profile may be gone by
// the next start, and then no later list of its own takes it out.
TEST_F(ShareFileListTest, TheShutDownDeletesTheOwnListsAndTheirUncompressedLeftovers) {
    env.share().generateFileList(env.defaultProfile(), true);
    // Only names of the form files_<number>_<number>.xml are leftovers, and a negative token such
    // as -7 is a number too. The other five each break the form: a letter for the generation, a
    // missing number, a prefix or a suffix.
    for (const auto* name : { "files_57_3.xml", "files_-7_1.xml", "files_57_x.xml", "files.xml", "files_5.xml",
                              "myfiles_5_1.xml", "files_5_1.xml.bak" })
        env.config.write(name, "left");

    env.share().shutdown();

    auto remaining = vesk::File::findFiles(Util::getPath(Util::UserConfig), "*files*", vesk::File::TYPE_FILE);
    for (auto& path : remaining)
        path = Util::getFileName(path);
    // The order in which a directory is read is not fixed, so the names are sorted before the
    // comparison.
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, (std::vector<std::string>{ "files.xml", "files_5.xml", "files_57_x.xml", "files_5_1.xml.bak",
                                                    "myfiles_5_1.xml" }));
}

// A generation that failed still owes the change it was made for: the next request tries again,
// where it used to answer a list that was never written, or the list from before the change.
TEST_F(ShareFileListTest, TheRequestAfterAFailedGenerationGeneratesTheList) {
    const auto listPath = [this](int generation) {
        return env.config.file("files_" + std::to_string(env.defaultProfile()) + "_" + std::to_string(generation) +
                               ".xml.bz2");
    };
    ASSERT_TRUE(std::filesystem::create_directory(listPath(1)));
    EXPECT_THROW(env.share().generateFileList(env.defaultProfile(), false), ShareException);
    std::filesystem::remove(listPath(1));

    const auto info = env.share().getFileListInfo("files.xml.bz2", env.defaultProfile());
    // A failed attempt does not use up its number: the retry writes generation 1 again, and
    // further down generation 2.
    EXPECT_EQ(info.second, listPath(1));
    EXPECT_TRUE(Util::fileExists(info.second));
    EXPECT_EQ(info.first, vesk::File::getSize(listPath(1)));

    env.writeFile("One/later.bin");
    env.refreshBlocking();
    ASSERT_TRUE(env.waitForHashed(7));
    ASSERT_TRUE(std::filesystem::create_directory(listPath(2)));
    // The directory in the way makes generation 2 fail, so the answer is still the list without
    // later.bin.
    EXPECT_EQ(env.share().generateFileList(env.defaultProfile(), true).getFileName(), listPath(1));
    std::filesystem::remove(listPath(2));

    const auto& list = env.share().generateFileList(env.defaultProfile(), true);
    EXPECT_EQ(list.getFileName(), listPath(2));
    EXPECT_NE(run("bzcat", {listPath(2)}).find("later.bin"), std::string::npos);
}

// Without recursion a subdirectory is one line of totals marked Incomplete; with it, the branch is
// written out. A virtual path must end in a slash.
TEST_F(ShareFileListTest, PartialListsShowOneLevelOrTheWholeBranch) {
    const auto top = partial("/", false);
    EXPECT_NE(top.find("\t<Directory Name=\"Stuff\" Date=\""), std::string::npos) << top;
    // Five files of 2048 bytes and one of 1000 make 11240: the totals count both copies of
    // same.bin, which the full list writes once. The four directories are Music, music, Video and
    // deep.
    EXPECT_NE(top.find("\" Size=\"11240\" Incomplete=\"1\" Directories=\"4\" Files=\"6\"/>\r\n"), std::string::npos)
        << top;
    EXPECT_EQ(top.find("<File "), std::string::npos);

    const auto stuff = partial("/Stuff/", false);
    EXPECT_NE(stuff.find(" Base=\"/Stuff/\""), std::string::npos);
    EXPECT_NE(stuff.find("<File Name=\"top.bin\" Size=\"2048\" TTH=\""), std::string::npos) << stuff;
    EXPECT_NE(stuff.find("\" Date=\""), std::string::npos) << "the base's own files carry their dates";
    EXPECT_NE(stuff.find("Name=\"Video\""), std::string::npos);

    const auto video = partial("/Stuff/Video/", true);
    EXPECT_NE(video.find("<Directory Name=\"deep\" Date=\""), std::string::npos) << video;
    EXPECT_NE(video.find("\t\t<File Name=\"v.bin\" Size=\"2048\" TTH=\""), std::string::npos) << video;
    // The search starts at the first file entry, as the directory before it does carry a date.
    // Files below the base of a recursive list go without one.
    EXPECT_EQ(video.find("Date=\"", video.find("<File ")), std::string::npos) << video;

    EXPECT_EQ(partial("/Stuff/Video", false), "none");
    EXPECT_EQ(partial("/Nothing/", false), "none");
}

TEST_F(ShareFileListTest, PartialListsTellWhatIsBelowEachDirectory) {
    env.settings().setBool(SettingsManager::SkipEmptyDirsShare, false);
    // The setting acts while the tree is built, so the directory appears only after a refresh.
    env.refreshBlocking();
    const auto video = partial("/Stuff/Video/", false);
    const auto date = [](const std::string& path) { return std::to_string(vesk::File::getLastModified(path)); };
    // A directory with nothing below it has no Incomplete mark and no counts, which tells a reader
    // that there is nothing more to ask for.
    EXPECT_NE(video.find("\t<Directory Name=\"empty\" Date=\"" + date(env.path("Two/Video/empty/")) +
                         "\" Size=\"0\" />\r\n"),
              std::string::npos)
        << video;
    EXPECT_NE(video.find("\t<Directory Name=\"deep\" Date=\"" + date(env.path("Two/Video/deep/")) +
                         "\" Size=\"2048\" Incomplete=\"1\" Files=\"1\"/>\r\n"),
              std::string::npos)
        << video;
}

// The count is the profile's cached total, so no twenty million files need to exist.
TEST_F(ShareFileListTest, MoreThanTwentyMillionFilesGetOnlyPartialLists) {
    const auto profile = env.share().getShareProfile(env.defaultProfile());
    // Marks the cached totals as outdated, so that getTotals calls the given function and keeps
    // its result. Without the mark the second call would leave the first figure in place.
    const auto pretend = [&profile](int files) {
        profile->setProfileInfoDirty();
        profile->getTotals([files] {
            ShareProfile::Totals totals;
            totals.files = files;
            return totals;
        });
    };
    // The limit itself is still allowed; one file more is refused.
    pretend(20000000);
    EXPECT_NO_THROW(env.share().generateFileList(env.defaultProfile(), true));

    pretend(20000001);
    try {
        env.share().generateFileList(env.defaultProfile(), true);
        ADD_FAILURE() << "a full list was made";
    } catch (const ShareException& e) {
        EXPECT_EQ(e.getError(), "The size of the filelist exceeds the maximum limit of 1 GB / 20 million files; please "
                                "use a partial list instead");
    }
    EXPECT_NE(partial("/Stuff/", false).find("top.bin"), std::string::npos);
}

TEST_F(ShareFileListTest, FileInformationAnswers) {
    const auto* file = env.findFile(env.path("One/top.bin"));
    ASSERT_NE(file, nullptr);
    const auto tth = file->tth.toBase32();
    // The answer names the file by its virtual path, under "Stuff", and not by its place on the
    // disk.
    EXPECT_EQ(env.share().getFileInfo("TTH/" + tth, env.defaultProfile()).toString(),
              "CRES FN/Stuff/top.bin SI2048 TR" + tth + "\n");
    const auto& list = env.share().generateFileList(env.defaultProfile(), false);
    EXPECT_EQ(env.share().getFileInfo("files.xml.bz2", env.defaultProfile()).toString(),
              "CRES FNfiles.xml.bz2 SI" + std::to_string(list.bzXmlListLen) + " TR" + list.bzXmlRoot.toBase32() + "\n");
    EXPECT_EQ(env.share().getFileInfo("files.xml", env.defaultProfile()).toString(),
              "CRES FNfiles.xml SI" + std::to_string(list.xmlListLen) + " TR" + list.xmlRoot.toBase32() + "\n");

    // The old list format has a message of its own, so that the user learns the cause; other
    // unknown names get the general one.
    const struct {
        std::string name;
        std::string error;
    } refusals[] = {
        {"MyList.DcLst", "NMDC-style lists no longer supported, please upgrade your client"},
        {"other.xml", "File Not Available"},
    };
    for (const auto& refusal : refusals) {
        try {
            env.share().getFileListInfo(refusal.name, env.defaultProfile());
            ADD_FAILURE() << refusal.name;
        } catch (const ShareException& e) {
            EXPECT_EQ(e.getError(), refusal.error);
        }
    }
    EXPECT_THROW(env.share().getFileInfo("TTH/" + TTHValue().toBase32(), env.defaultProfile()), ShareException);
    EXPECT_THROW(env.share().getFileInfo("x", env.defaultProfile()), ShareException);
    // No profile has this token, so there is no earlier list to return either.
    EXPECT_THROW(env.share().generateFileList(777, true), ShareException);
}

// The answer is read from the list after its generation, which the profile's removal can pass:
// the list went with the profile, and the answer read freed memory.
TEST_F(ShareFileListTest, AProfileRemovedWhileItsListIsMadeStillLetsTheRequestEnd) {
    // Both ways to ask about a list go through the same race below, each with a profile of its
    // own.
    const std::function<void(int)> requests[] = {
        [this](int token) { env.share().getFileListInfo("files.xml.bz2", token); },
        [this](int token) { env.share().getFileInfo("files.xml", token); },
    };
    int token = 5;
    for (const auto& request : requests) {
        env.share().addProfile(std::make_shared<ShareProfile>("Other", token));
        auto profile = env.share().getShareProfile(token);
        // As a generation for another request holds the list.
        profile->profileList.cs.lock();
        // The token is copied, so raising it later cannot reach the thread. Refusals are caught
        // inside, because an exception that leaves a thread ends the process.
        std::thread requester([&request, token] {
            try {
                request(token);
            } catch (const ShareException&) {
                // Refused when the removal came first; either way the request ends.
            }
        });
        // The share, this test and the request hold the profile: the request waits for the list.
        while (profile.use_count() < 3)
            std::this_thread::yield();
        // Runs while this thread still holds the list's lock, so a removal that waited for that
        // lock would never return. A failure is only recorded, since the unlock and the join below
        // must still happen.
        EXPECT_TRUE(env.share().removeProfile(token));
        // The lock lives in the profile, so it is released before this test gives up its hold.
        // After that the requester's own hold is what keeps the list alive while the answer is
        // read.
        profile->profileList.cs.unlock();
        profile.reset();
        requester.join();
        ++token;
    }
}

// A Bloom filter can match a hash it was never given but does not miss one it holds, so only the
// shared files are checked, and no absent one.
TEST_F(ShareFileListTest, TheBloomFilterHoldsEverySharedTTH) {
    TTHBloomFilter filter;
    filter.reset(8, TTHBloomFilter::getM(6, 8), 24);
    env.share().getBloom(filter, env.defaultProfile());
    for (const char* path : {"One/top.bin", "Two/music/other.bin", "Two/Video/deep/v.bin"}) {
        const auto* file = env.findFile(env.path(path));
        ASSERT_NE(file, nullptr) << path;
        EXPECT_TRUE(filter.match(file->tth)) << path;
    }
}

} // namespace
} // namespace vesk

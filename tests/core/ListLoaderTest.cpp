/*
 * Feeds file list XML to DirectoryListing and checks the tree that comes out: directory types,
 * sizes and counts, merged partial lists, refused names and numbers, load limits, and list files
 * on disk. Small builder functions compose the XML, from a single file element to a whole or
 * partial list around given content. Most whole lists go through loadXML with the root as base,
 * while partial ones go mostly through loadPartialXml, which also compares the base that the list
 * states with the expected one. The order of loads matters, since each works on the tree that
 * earlier loads left.
 */
#include <torvane/BZUtils.h>
#include <torvane/DirectoryListing.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/FilteredStream.h>
#include <torvane/MemoryStreams.h>

#include "support/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace vesk {
namespace {

using Directory = DirectoryListing::Directory;
using ::testing::HasSubstr;

// Has the 39 letters of a well-formed TTH. Files made by fileElement share it, so the tests tell
// them apart by name.
const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// Name and size go in without escaping, which lets tests pass forbidden names and broken bytes.
// The default size of 100 explains the totals further down: two such files make 200.
std::string fileElement(const std::string& name, const std::string& size = "100") {
    return "<File Name=\"" + name + "\" Size=\"" + size + "\" TTH=\"" + tth + "\"/>";
}

std::string wholeList(const std::string& content) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
           "<FileListing Version=\"1\" CID=\"X\" Base=\"/\" Generator=\"test\">" +
           content + "</FileListing>";
}

// The base is inserted as given, so a test can state another one than it expects. BaseDate 1234
// becomes the remote date of the base directory.
std::string partialList(const std::string& base, const std::string& content) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
           "<FileListing Version=\"1\" CID=\"X\" Base=\"" +
           base + "\" BaseDate=\"1234\" Generator=\"test\">" + content + "</FileListing>";
}

class ListLoaderTest : public ::testing::Test {
protected:
    // The second constructor argument is the only difference between the two: it makes the listing
    // a partial one, whose directories may stay incomplete until a list of their own is loaded.
    DirectoryListing full{HintedUser{}, false, "", false, false};
    DirectoryListing partial{HintedUser{}, true, "", false, false};

    void loadWhole(DirectoryListing& listing, const std::string& xml) {
        MemoryInputStream stream(xml);
        // The 42 is the update date that the loaded directories get, unlike their remote date,
        // which the list states.
        listing.loadXML(stream, false, "/", 42);
    }

    // Turns the exception into its text, so a test can compare the failure and then still look at
    // what the listing kept. A load that succeeds gives a text that no test expects.
    std::string failureOf(DirectoryListing& listing, const std::string& xml) {
        try {
            loadWhole(listing, xml);
        } catch (const Exception& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(ListLoaderTest, ReadsAWholeList) {
    loadWhole(full, wholeList("<Directory Name=\"Music\" Date=\"77\">" + fileElement("a.mp3", "5") +
                              "<Directory Name=\"Empty\"/></Directory>" + fileElement("top.txt", "7")));
    const auto root = full.getRoot();
    EXPECT_EQ(Directory::TYPE_COMPLETE, root->getType());
    // The counts cover the whole tree: Music and Empty, a.mp3 and top.txt, with 5 + 7 = 12 bytes.
    EXPECT_EQ(2, root->getContentInfoStated().directories);
    EXPECT_EQ(2, root->getContentInfoStated().files);
    EXPECT_EQ(12, root->getTotalSize(false));

    const auto music = full.findDirectory("/Music/");
    ASSERT_TRUE(music);
    EXPECT_EQ(77, music->getRemoteDate());
    EXPECT_EQ(42, music->getUpdateDate());
    ASSERT_EQ(1u, music->getFiles().size());
    const auto& file = *music->getFiles().front();
    EXPECT_EQ("a.mp3", file.getName());
    EXPECT_EQ(TTHValue(tth), file.getTTH());
    EXPECT_EQ(music.get(), file.getParent());
    EXPECT_EQ("/Music/a.mp3", file.getAdcPath());
    // Lookup ignores letter case: the directories are listed as Music and Empty.
    EXPECT_TRUE(full.findDirectory("/music/empty/"));
}

// One row: the attributes put on directory D, then the type and counts they must lead to. A count
// of -1 means that the list stated none.
struct IncompleteCase {
    const char* attributes;
    Directory::Type type;
    int directories;
    int files;
};

TEST_F(ListLoaderTest, IncompleteMarksAndCounts) {
    // An incomplete directory has children only if it states more than zero directories. Five
    // files and zero directories still give the type without children, though the stated counts
    // are kept.
    const IncompleteCase cases[] = {
        {"Incomplete=\"1\" Directories=\"3\" Files=\"9\"", Directory::TYPE_INCOMPLETE_CHILDREN, 3, 9},
        {"Incomplete=\"1\"", Directory::TYPE_INCOMPLETE_NO_CHILDREN, -1, -1},
        {"Incomplete=\"1\" Directories=\"0\" Files=\"5\"", Directory::TYPE_INCOMPLETE_NO_CHILDREN, 0, 5},
        {"", Directory::TYPE_COMPLETE, 0, 0},
        // Only "1" marks a directory incomplete.
        {"Incomplete=\"yes\" Directories=\"2\"", Directory::TYPE_COMPLETE, 0, 0},
    };
    for (const auto& c : cases) {
        // Each row gets its own listing, so that no directory D from an earlier row is there to
        // merge with.
        DirectoryListing listing(HintedUser{}, true, "", false, false);
        loadWhole(listing, wholeList(std::string("<Directory Name=\"D\" ") + c.attributes + "/>"));
        const auto directory = listing.findDirectory("/D/");
        ASSERT_TRUE(directory) << c.attributes;
        EXPECT_EQ(c.type, directory->getType()) << c.attributes;
        const auto info = directory->getContentInfo(false);
        EXPECT_EQ(c.directories, info.directories) << c.attributes;
        EXPECT_EQ(c.files, info.files) << c.attributes;
    }
}

TEST_F(ListLoaderTest, BadNamesStopTheReadAndKeepWhatCameBefore) {
    const std::pair<std::string, std::string> cases[] = {
        {fileElement(""), "Name attribute missing"},
        {"<Directory/>", "Name attribute missing"},
        {fileElement("."), "Forbidden filename"},
        {"<Directory Name=\"..\"/>", "Forbidden filename"},
        {fileElement("a/b"), "Filenames can't contain path separators"},
        {"<Directory Name=\"/etc\"/>", "Filenames can't contain path separators"},
    };
    for (const auto& [element, text] : cases) {
        DirectoryListing listing(HintedUser{}, false, "", false, false);
        // The bad element stands between two good files. Finding only "before" shows that the read
        // ended there, where skipping the element would have let "after" in.
        EXPECT_EQ(text, failureOf(listing, wholeList(fileElement("before") + element + fileElement("after"))));
        ASSERT_EQ(1u, listing.getRoot()->getFiles().size()) << element;
        EXPECT_EQ("before", listing.getRoot()->getFiles().front()->getName());
    }
}

TEST_F(ListLoaderTest, FilesWithoutSizeOrTTHAreSkipped) {
    // Of the five files, nosize lacks a size and notth lacks a TTH. A stated size of 0 counts as
    // given, so "empty" is kept, and the order of the list is preserved.
    loadWhole(full, wholeList("<File Name=\"nosize\" TTH=\"" + tth + "\"/><File Name=\"notth\" Size=\"5\"/>" +
                              fileElement("empty", "0") + fileElement("again", "1") + fileElement("again", "2")));
    const auto& files = full.getRoot()->getFiles();
    // Same names are allowed for files; an empty file stays.
    ASSERT_EQ(3u, files.size());
    EXPECT_EQ("empty", files[0]->getName());
    EXPECT_EQ("again", files[2]->getName());
}

// Read as base32 anyway, such a text names a file of other content, the same made-up one for many:
// a directory download would queue them under it, and the queue match them with whoever lists it.
TEST_F(ListLoaderTest, FilesWhoseTTHIsNotOneAreSkipped) {
    // Covers both conditions: lengths of 7, 38 and 40, then two texts of the right length with
    // characters outside base32, one of them in the middle (20 + 1 + 18 = 39) and one throughout.
    const std::string malformed[] = {
        "NOTATTH",
        tth.substr(0, 38),
        tth + "A",
        tth.substr(0, 20) + "!" + tth.substr(21),
        std::string(39, '1'),
    };
    std::string content;
    for (const auto& text : malformed)
        content += "<File Name=\"bad\" Size=\"5\" TTH=\"" + text + "\"/>";
    // Lower case is accepted and gives the same value, so only length and alphabet decide.
    std::string lowered = tth;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
    loadWhole(full, wholeList(content + fileElement("good") + "<File Name=\"lower\" Size=\"5\" TTH=\"" + lowered +
                              "\"/>"));
    const auto& files = full.getRoot()->getFiles();
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("good", files[0]->getName());
    EXPECT_EQ("lower", files[1]->getName());
    EXPECT_EQ(TTHValue(tth), files[1]->getTTH());
}

// Standard base32 pads the 39 letters of a TTH to 40 with one "=": the same TTH, which a list
// written by such an encoder gives for every file.
TEST_F(ListLoaderTest, FilesWhoseTTHCarriesBase32PaddingAreKept) {
    std::string lowered = tth;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
    // Exactly one sign after 39 letters is accepted. The fourth text is 40 characters long like
    // the first, but has only 38 letters, so checking the total length would not be enough.
    const std::pair<std::string, bool> cases[] = {
        {tth + "=", true},
        {lowered + "=", true},
        {tth + "==", false},
        {tth.substr(0, 38) + "==", false},
        {"=" + tth, false},
    };
    for (const auto& [text, kept] : cases) {
        SCOPED_TRACE(text);
        DirectoryListing listing(HintedUser{}, false, "", false, false);
        loadWhole(listing, wholeList("<File Name=\"padded\" Size=\"5\" TTH=\"" + text + "\"/>"));
        const auto& files = listing.getRoot()->getFiles();
        ASSERT_EQ(kept ? 1u : 0u, files.size());
        if (kept) {
            EXPECT_EQ(TTHValue(tth), files[0]->getTTH());
        }
    }
}

TEST_F(ListLoaderTest, DuplicateSiblingDirectoriesStopTheRead) {
    // Siblings are compared without regard to letter case. The message names the later directory
    // first, and the earlier one stays together with the file read before the clash.
    EXPECT_EQ("The directory /Foo/ contains items with duplicate names (Foo, foo)",
              failureOf(full, wholeList("<Directory Name=\"foo\"/>" + fileElement("kept") +
                                        "<Directory Name=\"Foo\"/>" + fileElement("lost"))));
    EXPECT_TRUE(full.findDirectory("/foo/"));
    EXPECT_EQ(1u, full.getRoot()->getFiles().size());
}

// A partial list is merged into what the tree holds, but two directories of one name in another
// letter case are two directories of the peer's all the same: the second must not take the first's place.
TEST_F(ListLoaderTest, DuplicateSiblingDirectoriesStopAPartialListToo) {
    // The clash must be found both for directories that are only marked incomplete and for
    // directories that bring content.
    const std::string cases[] = {
        "<Directory Name=\"Rock\" Incomplete=\"1\" Size=\"5\"/><Directory Name=\"rock\" Incomplete=\"1\" Size=\"7\"/>",
        "<Directory Name=\"Rock\">" + fileElement("first") + "</Directory><Directory Name=\"rock\">" +
            fileElement("second") + "</Directory>",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        DirectoryListing listing(HintedUser{}, true, "", false, false);
        // Named before by an earlier list, the directory is named only once by this one.
        listing.loadPartialXml(partialList("/Music/Rock/", fileElement("song.mp3")), "/Music/Rock/");
        try {
            listing.loadPartialXml(partialList("/Music/", content), "/Music/");
            ADD_FAILURE() << "no failure";
        } catch (const AbortException& e) {
            EXPECT_EQ("The directory /Music/rock/ contains items with duplicate names (rock, Rock)",
                      std::string(e.what()));
        }
        // The base stays incomplete after the failure, so the part that was read does not pass for
        // the whole directory.
        EXPECT_FALSE(listing.findDirectory("/Music/")->isComplete());
    }
    // A directory named once, in the letter case of another list, is merged as before.
    partial.loadPartialXml(partialList("/Music/Rock/", fileElement("song.mp3")), "/Music/Rock/");
    // Matches the existing Rock despite the spelling. Being marked incomplete here does not take
    // away the file that its own list gave.
    partial.loadPartialXml(partialList("/Music/", "<Directory Name=\"ROCK\" Incomplete=\"1\"/>"), "/Music/");
    ASSERT_EQ(1u, partial.findDirectory("/Music/")->getDirectories().size());
    EXPECT_EQ(1u, partial.findDirectory("/music/rock/")->getFiles().size());
}

TEST_F(ListLoaderTest, ReaderFailuresPassThrough) {
    std::string nested;
    // Opens forty directories and closes none, so the nesting limit has to stop the read before
    // the missing end tags matter.
    for (int i = 0; i < 40; ++i)
        nested += "<Directory Name=\"d" + std::to_string(i) + "\">";
    EXPECT_THAT(failureOf(full, wholeList(nested)), HasSubstr("Max nesting exceeded"));

    DirectoryListing other(HintedUser{}, false, "", false, false);
    // The byte C3 begins a two-byte UTF-8 sequence, and the bracket after it is no valid second
    // byte.
    EXPECT_THAT(failureOf(other, wholeList(fileElement("bad\xC3(name"))), HasSubstr("Malformed UTF-8 data"));
    const auto whole = wholeList(fileElement("x"));
    // Cuts off the last five characters, "ting>", so the input ends inside the closing tag of the
    // listing.
    EXPECT_THAT(failureOf(other, whole.substr(0, whole.size() - 5)), HasSubstr("Unexpected end of stream"));
}

// A hostile list may open the listing again inside a directory: its end must not end the listing,
// which would drop what follows or put it under that directory.
TEST_F(ListLoaderTest, AListingNestedInADirectoryLeavesTheLaterEntriesInPlace) {
    // One listing is nested inside A and another stands between entries of the root. Each is
    // followed by an entry that must still land in the directory it stands in.
    loadWhole(full, wholeList("<Directory Name=\"A\"><FileListing Base=\"/\"></FileListing>" + fileElement("a") +
                              "</Directory>" + fileElement("top") + "<FileListing Base=\"/\"></FileListing>" +
                              "<Directory Name=\"B\"/>"));
    const auto root = full.getRoot();
    EXPECT_EQ(Directory::TYPE_COMPLETE, root->getType());
    EXPECT_EQ(2, root->getContentInfoStated().directories);
    EXPECT_EQ(2, root->getContentInfoStated().files);
    ASSERT_EQ(1u, root->getFiles().size());
    EXPECT_EQ("top", root->getFiles().front()->getName());
    const auto a = full.findDirectory("/A/");
    ASSERT_TRUE(a);
    ASSERT_EQ(1u, a->getFiles().size());
    EXPECT_EQ("a", a->getFiles().front()->getName());
    EXPECT_TRUE(a->getDirectories().empty());
    EXPECT_TRUE(full.findDirectory("/B/"));
}

TEST_F(ListLoaderTest, EmptyListingCompletesTheBase) {
    // A listing without content is a full answer: the root becomes complete with counts of 0, not
    // the -1 of counts that were not stated.
    loadWhole(full, "<FileListing Version=\"1\" Base=\"/\"/>");
    EXPECT_EQ(Directory::TYPE_COMPLETE, full.getRoot()->getType());
    EXPECT_EQ(0, full.getRoot()->getContentInfoStated().directories);
    EXPECT_EQ(0, full.getRoot()->getContentInfoStated().files);
}

TEST_F(ListLoaderTest, PartialListsMergeUnderTheirBase) {
    partial.loadPartialXml(partialList("/Music/Rock/", fileElement("song.mp3") +
                                                           "<Directory Name=\"Live\" Incomplete=\"1\" Directories=\"1\"/>"),
                           "/Music/Rock/");
    const auto music = partial.findDirectory("/Music/");
    const auto rock = partial.findDirectory("/Music/Rock/");
    ASSERT_TRUE(music && rock);
    // Music was only passed on the way to Rock and not listed itself, so it is known to have
    // children but is not complete.
    EXPECT_EQ(Directory::TYPE_INCOMPLETE_CHILDREN, music->getType());
    EXPECT_EQ(Directory::TYPE_COMPLETE, rock->getType());
    EXPECT_EQ(1234, rock->getRemoteDate());
    // Live, and the one directory that Live states.
    EXPECT_EQ(2, rock->getContentInfoStated().directories);
    EXPECT_EQ(1, rock->getContentInfoStated().files);
    // The root stays as it was: nothing of it was listed.
    EXPECT_EQ(Directory::TYPE_INCOMPLETE_NO_CHILDREN, partial.getRoot()->getType());

    // Loading the child keeps what the parent's list gave and completes it.
    const auto live = partial.findDirectory("/Music/Rock/Live/");
    // Added by hand, so the next load can be seen to keep what the directory holds.
    live->addFile("kept.bin", 1, TTHValue(tth));
    // The list states its base in another letter case than the expected one and is still accepted.
    // LIVE carries no incomplete mark, so it completes the existing directory, which keeps its
    // object and its first spelling.
    partial.loadPartialXml(partialList("/music/rock/", "<Directory Name=\"LIVE\" Date=\"99\"/>"), "/Music/Rock/");
    EXPECT_EQ(live, partial.findDirectory("/Music/Rock/Live/"));
    EXPECT_EQ(Directory::TYPE_COMPLETE, live->getType());
    EXPECT_EQ(99, live->getRemoteDate());
    EXPECT_EQ(1u, live->getFiles().size());
    EXPECT_EQ("Live", live->getName());
}

// A recursive list of a directory lists the whole content of a child that was loaded before.
TEST_F(ListLoaderTest, AChildLoadedBeforeTakesTheFilesOfALaterListOnce) {
    partial.loadPartialXml(partialList("/Music/Rock/", fileElement("gone.mp3") + fileElement("song.mp3")),
                           "/Music/Rock/");
    const auto rock = partial.findDirectory("/Music/Rock/");
    // Taken before the reload, which removes this file from the directory. It must still be
    // readable afterwards through this pointer.
    const auto handedOut = rock->getFiles().front();
    partial.loadPartialXml(partialList("/Music/", "<Directory Name=\"Rock\">" + fileElement("song.mp3") +
                                                      "</Directory><Directory Name=\"Jazz\"/>"),
                           "/Music/");
    EXPECT_EQ(rock, partial.findDirectory("/Music/Rock/"));
    // The later list replaces the files and does not add to them: gone.mp3 disappears, and
    // song.mp3 is there once, not twice.
    ASSERT_EQ(1u, rock->getFiles().size());
    EXPECT_EQ("song.mp3", rock->getFiles().front()->getName());
    // Jazz is empty, so the single file of 100 bytes in Rock makes up both totals.
    EXPECT_EQ(1, partial.findDirectory("/Music/")->getContentInfoStated().files);
    EXPECT_EQ(100, partial.findDirectory("/Music/")->getTotalSize(false));
    EXPECT_EQ("gone.mp3", handedOut->getName());
}

// A directory browsed before and then listed whole again (a directory download's recursive list)
// holds what that list gives: a subdirectory the user no longer shares must not be downloaded.
TEST_F(ListLoaderTest, AChildLoadedBeforeLosesTheSubdirectoriesALaterListNoLongerHas) {
    partial.loadPartialXml(partialList("/Music/Rock/", "<Directory Name=\"Gone\">" + fileElement("old.mp3") +
                                                           "</Directory>" + fileElement("song.mp3")),
                           "/Music/Rock/");
    const auto rock = partial.findDirectory("/Music/Rock/");
    partial.loadPartialXml(partialList("/Music/", "<Directory Name=\"Rock\">" + fileElement("song.mp3") +
                                                      "<Directory Name=\"New\">" + fileElement("new.mp3") +
                                                      "</Directory></Directory>"),
                           "/Music/");
    // The directory object stays and only its content is exchanged, so pointers that others hold
    // to Rock remain good.
    EXPECT_EQ(rock, partial.findDirectory("/Music/Rock/"));
    EXPECT_FALSE(partial.findDirectory("/Music/Rock/Gone/"));
    ASSERT_TRUE(partial.findDirectory("/Music/Rock/New/"));
    EXPECT_EQ(1u, rock->getDirectories().size());
    EXPECT_EQ(1u, rock->getFiles().size());
    // song.mp3 and new.mp3 make 200 bytes. The totals no longer include Gone and its file, and the
    // two directories are Rock and New.
    EXPECT_EQ(200, partial.findDirectory("/Music/")->getTotalSize(false));
    EXPECT_EQ(2, partial.findDirectory("/Music/")->getContentInfoStated().directories);
    EXPECT_EQ(2, partial.findDirectory("/Music/")->getContentInfoStated().files);
}

// A directory made on the way to a deeper one, then listed whole by its parent's recursive list, holds
// what that list gives, as one loaded before does: what the list does not name is not shared.
TEST_F(ListLoaderTest, ADirectoryMadeOnTheWayLosesTheSubdirectoriesALaterListOfItsParentDoesNotName) {
    partial.loadPartialXml(partialList("/Music/Rock/Live/", fileElement("live.mp3")), "/Music/Rock/Live/");
    partial.loadPartialXml(partialList("/Music/Rock/Kept/Deep/", fileElement("deep.mp3")), "/Music/Rock/Kept/Deep/");
    // Places the client in a directory that the next list does not name, to see where it ends up.
    partial.setCurrentLocation(partial.findDirectory("/Music/Rock/Live/"));
    // The entry "kept" matches Kept in spite of the letter case, but it names no Deep, so the
    // directory stays and its old subdirectory goes.
    partial.loadPartialXml(partialList("/Music/", "<Directory Name=\"Rock\">" + fileElement("song.mp3") +
                                                      "<Directory Name=\"kept\">" + fileElement("kept.mp3") +
                                                      "</Directory></Directory>"),
                           "/Music/");
    const auto rock = partial.findDirectory("/Music/Rock/");
    ASSERT_TRUE(rock);
    EXPECT_EQ(Directory::TYPE_COMPLETE, rock->getType());
    EXPECT_FALSE(partial.findDirectory("/Music/Rock/Live/"));
    EXPECT_FALSE(partial.findDirectory("/Music/Rock/Kept/Deep/"));
    ASSERT_TRUE(partial.findDirectory("/Music/Rock/Kept/"));
    EXPECT_EQ(1u, rock->getDirectories().size());
    EXPECT_EQ(200, partial.findDirectory("/Music/")->getTotalSize(false));
    EXPECT_EQ(2, partial.findDirectory("/Music/")->getContentInfoStated().directories);
    // Live is gone, so the location moves up to its parent, the nearest directory still in the
    // tree.
    EXPECT_EQ(rock.get(), partial.getCurrentLocation().directory.get());
}

// The load runs under the tree lock, and the client's location is read by other threads as soon as
// it ends: a location below a subdirectory that went must not be left with its parents freed.
TEST_F(ListLoaderTest, AClientBelowASubdirectoryALaterListDropsStaysInTheTree) {
    const auto deep = "<Directory Name=\"Deep\">" + fileElement("deep.mp3") + "</Directory>";
    // The first round drops Gone together with Deep, so the client moves up to Rock. The second
    // names both again, and the client stays at the same path.
    for (const std::string& kept : {std::string(), "<Directory Name=\"Gone\">" + deep + "</Directory>"}) {
        SCOPED_TRACE(kept);
        DirectoryListing listing{HintedUser{}, true, "", false, false};
        listing.loadPartialXml(partialList("/Music/Rock/", "<Directory Name=\"Gone\">" + deep + "</Directory>"),
                               "/Music/Rock/");
        listing.setCurrentLocation(listing.findDirectory("/Music/Rock/Gone/Deep/"));
        listing.loadPartialXml(partialList("/Music/", "<Directory Name=\"Rock\">" + kept + "</Directory>"), "/Music/");

        const auto location = listing.getCurrentLocation();
        ASSERT_TRUE(location.directory);
        const auto expected = kept.empty() ? "/Music/Rock/" : "/Music/Rock/Gone/Deep/";
        EXPECT_EQ(expected, location.directory->getAdcPath());
        // Equal paths are not enough: the location has to be the very object that the tree holds
        // now, not one left from before the load.
        EXPECT_EQ(location.directory, listing.findDirectory(expected));
    }
}

// A directory made on the way to a deeper base knows nothing of itself until its parent's list names it.
TEST_F(ListLoaderTest, AnIncompleteDirectoryMadeOnTheWayTakesTheSizeAndCountsItsParentsListStates) {
    partial.loadPartialXml(partialList("/Music/Rock/", fileElement("song.mp3")), "/Music/Rock/");
    partial.loadPartialXml(
        partialList("/", "<Directory Name=\"Music\" Incomplete=\"1\" Directories=\"3\" Files=\"5\" Size=\"7000\"/>"),
        "/");
    const auto music = partial.findDirectory("/Music/");
    ASSERT_TRUE(music);
    EXPECT_FALSE(music->isComplete());
    // The size that the parent's list states counts here, without adding the 100 bytes of the song
    // already loaded below.
    EXPECT_EQ(7000, music->getTotalSize(false));
    EXPECT_EQ(3, music->getContentInfo(false).directories);
    EXPECT_EQ(5, music->getContentInfo(false).files);
    EXPECT_EQ(7000, partial.getRoot()->getTotalSize(false));
    // Music itself and the three directories it states make 4.
    EXPECT_EQ(4, partial.getRoot()->getContentInfoStated().directories);
    EXPECT_EQ(5, partial.getRoot()->getContentInfoStated().files);
    // What was loaded below it stays.
    ASSERT_TRUE(partial.findDirectory("/Music/Rock/"));
    EXPECT_EQ(1u, partial.findDirectory("/Music/Rock/")->getFiles().size());
}

// What a list that breaks off was inside has only part of its content: nothing of it may pass for a
// whole directory, nor hold files that the next list of it would add a second time.
TEST_F(ListLoaderTest, AListThatBreaksOffLeavesTheDirectoriesItWasInUnloaded) {
    // Written out by hand because the text has to end inside a tag. At that point Music, Rock and
    // Live are open, while Done is already closed.
    const std::string broken = "<FileListing Version=\"1\" Base=\"/Music/\">" + fileElement("a") +
                               "<Directory Name=\"Done\">" + fileElement("d") + "</Directory>" +
                               "<Directory Name=\"Rock\" Directories=\"1\" Files=\"2\" Size=\"300\">" +
                               "<Directory Name=\"Live\">" + fileElement("l") + "<Broken";
    EXPECT_THROW(partial.loadPartialXml(broken, "/Music/"), Exception);
    const auto music = partial.findDirectory("/Music/");
    ASSERT_TRUE(music);
    EXPECT_FALSE(music->isComplete());
    // File "a" had been read before the break, but Music was still open, so its files are taken
    // out again.
    EXPECT_TRUE(music->getFiles().empty());
    const auto done = partial.findDirectory("/Music/Done/");
    ASSERT_TRUE(done);
    // The end tag of Done was reached, so its content is whole and stays.
    EXPECT_TRUE(done->isComplete());
    EXPECT_EQ(1u, done->getFiles().size());
    const auto rock = partial.findDirectory("/Music/Rock/");
    ASSERT_TRUE(rock);
    // Rock falls back to what its attributes state: one directory makes it incomplete with
    // children, and the size is the stated 300, not a sum of what was read.
    EXPECT_EQ(Directory::TYPE_INCOMPLETE_CHILDREN, rock->getType());
    EXPECT_TRUE(rock->getDirectories().empty());
    EXPECT_TRUE(rock->getFiles().empty());
    EXPECT_EQ(300, rock->getTotalSize(false));

    partial.loadPartialXml(partialList("/Music/", fileElement("a") + "<Directory Name=\"Rock\" Incomplete=\"1\"/>"),
                           "/Music/");
    EXPECT_TRUE(music->isComplete());
    // "a" was listed by both loads and is there once, because the broken load left nothing in
    // Music.
    EXPECT_EQ(1u, music->getFiles().size());
}

// A directory that a partial list marks incomplete is loaded by a list of its own: what the first
// list puts in it anyway would be listed beside what that list brings, twice where they are the same.
TEST_F(ListLoaderTest, APartialListPutsNothingInADirectoryItMarksIncomplete) {
    // Builds a Rock that is marked incomplete and yet has content, the contradiction that both
    // halves of the test load.
    const auto rockWithContent = [](const std::string& content) {
        return "<Directory Name=\"Rock\" Incomplete=\"1\" Directories=\"1\" Files=\"1\" Size=\"100\">" + content +
               "</Directory>";
    };
    // The content to pass over has levels of its own, including a nested listing, so skipping must
    // follow the depth and end exactly with the end tag of Rock.
    partial.loadPartialXml(partialList("/Music/", rockWithContent(fileElement("song.mp3") +
                                                                  "<Directory Name=\"Live\"><FileListing Base=\"/\">" +
                                                                  "</FileListing>" + fileElement("live.mp3") +
                                                                  "</Directory>") +
                                                      fileElement("top")),
                           "/Music/");
    const auto music = partial.findDirectory("/Music/");
    const auto rock = partial.findDirectory("/Music/Rock/");
    ASSERT_TRUE(music && rock);
    EXPECT_EQ(Directory::TYPE_INCOMPLETE_CHILDREN, rock->getType());
    EXPECT_TRUE(rock->getFiles().empty());
    EXPECT_TRUE(rock->getDirectories().empty());
    // The list goes on after it, in its own directory.
    ASSERT_EQ(1u, music->getFiles().size());
    EXPECT_EQ("top", music->getFiles().front()->getName());
    EXPECT_EQ(Directory::TYPE_COMPLETE, music->getType());
    // Rock and the one directory it states.
    EXPECT_EQ(2, music->getContentInfoStated().directories);

    partial.loadPartialXml(partialList("/Music/Rock/", fileElement("song.mp3")), "/Music/Rock/");
    ASSERT_EQ(1u, rock->getFiles().size());
    // The total now comes from the loaded file. It replaces the stated 100 and is not added to it.
    EXPECT_EQ(100, rock->getTotalSize(false));

    // A directory loaded before its parent keeps what its own list gave.
    DirectoryListing listing(HintedUser{}, true, "", false, false);
    listing.loadPartialXml(partialList("/Music/Rock/", fileElement("song.mp3")), "/Music/Rock/");
    listing.loadPartialXml(partialList("/Music/", rockWithContent(fileElement("song.mp3"))), "/Music/");
    const auto loaded = listing.findDirectory("/Music/Rock/");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(1u, loaded->getFiles().size());
    // A total of 200 would mean that the song was taken from both lists.
    EXPECT_EQ(100, listing.findDirectory("/Music/")->getTotalSize(false));
}

TEST_F(ListLoaderTest, PartialListOfAnotherBaseIsRefused) {
    try {
        partial.loadPartialXml(partialList("/Music/", fileElement("x")), "/Music/Rock/");
        FAIL() << "no exception";
    } catch (const AbortException& e) {
        EXPECT_STREQ("The base directory specified in the file list (/Music/) doesn't match with the expected base "
                     "(/Music/Rock/)",
                     e.what());
    }
    // The mismatch is noticed before directories are made for either base, so the tree stays
    // untouched.
    EXPECT_TRUE(partial.getRoot()->getDirectories().empty());
}

TEST_F(ListLoaderTest, ClosingStopsTheReadWithoutAText) {
    // Set before the load, so the read must stop ahead of the first file. The empty text tells the
    // caller that there is no failure to show.
    full.setClosing(true);
    try {
        loadWhole(full, wholeList(fileElement("a")));
        FAIL() << "no exception";
    } catch (const AbortException& e) {
        EXPECT_STREQ("", e.what());
    }
    EXPECT_TRUE(full.getRoot()->getFiles().empty());
}

TEST_F(ListLoaderTest, NumbersOutOfRangeReadAsZero) {
    loadWhole(full, wholeList(fileElement("negative", "-5") + fileElement("huge", "99999999999999999999") +
                              fileElement("max", "9223372036854775807") + fileElement("max2", "9223372036854775807") +
                              "<Directory Name=\"D\" Incomplete=\"1\" Directories=\"99999999999\" Files=\"-3\" "
                              "Size=\"-100\" Date=\"-1\"/>"));
    const auto& files = full.getRoot()->getFiles();
    ASSERT_EQ(4u, files.size());
    // A negative size and one too large for 64 bits both read as 0, and the files are kept.
    EXPECT_EQ(0, files[0]->getSize());
    EXPECT_EQ(0, files[1]->getSize());
    const auto directory = full.findDirectory("/D/");
    EXPECT_EQ(0, directory->getPartialSize());
    // 99999999999 is too large for a 32-bit int and reads as 0, which also leaves the directory
    // without children in its type.
    EXPECT_EQ(0, directory->getContentInfoStated().directories);
    // Unlike the directory count, -3 fits an int and is kept as stated.
    EXPECT_EQ(-3, directory->getContentInfoStated().files);
    EXPECT_EQ(Directory::TYPE_INCOMPLETE_NO_CHILDREN, directory->getType());
    // Never a negative total, whatever the list states.
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), full.getRoot()->getTotalSize(false));
    EXPECT_GE(full.getRoot()->getContentInfo(false).files, 0);
}

TEST_F(ListLoaderTest, LoadsStopAtTheirLimits) {
    DirectoryListing::LoadLimits limits;
    // D, a and b use up the three entries, and c is the fourth, which stops the load.
    limits.maxEntries = 3;
    full.setLoadLimits(limits);
    EXPECT_THAT(failureOf(full, wholeList("<Directory Name=\"D\">" + fileElement("a") + fileElement("b") +
                                          "</Directory>" + fileElement("c"))),
                HasSubstr("Greater than maximum allowed size"));
    // What was read stays.
    EXPECT_EQ(2u, full.findDirectory("/D/")->getFiles().size());

    DirectoryListing bytes(HintedUser{}, false, "", false, false);
    // Back to the defaults, so the entry limit from above cannot be what stops the second load.
    limits = {};
    limits.maxBytes = 1000;
    bytes.setLoadLimits(limits);
    std::string content;
    // Each element is more than 60 characters long, so fifty of them exceed 3000 bytes against a
    // limit of 1000.
    for (int i = 0; i < 50; ++i)
        content += fileElement("file" + std::to_string(i));
    EXPECT_THAT(failureOf(bytes, wholeList(content)), HasSubstr("Greater than maximum allowed size"));
    // Only an upper bound is checked: the read must end early, but the exact file at which it does
    // is left open.
    EXPECT_LT(bytes.getRoot()->getFiles().size(), 50u);
}

// A handful of long names nested deep would make every file below them cost megabytes once the
// directory is downloaded or viewed; no longer path can be browsed anyway.
TEST_F(ListLoaderTest, DirectoryPathsLongerThanABrowsablePathStopTheRead) {
    const std::string first(2047, 'a');
    const std::string second(2046, 'b');
    loadWhole(full, wholeList("<Directory Name=\"" + first + "\"><Directory Name=\"" + second + "\">" +
                              fileElement("x") + "</Directory></Directory>" + fileElement("top")));
    const auto longest = "/" + first + "/" + second + "/";
    // The separators count too: 1 + 2047 + 1 + 2046 + 1 = 4096, exactly the limit. The listing
    // below adds one letter to the second name and fails at 4097.
    ASSERT_EQ(DirectoryListing::MAX_PATH_LENGTH, longest.size());
    ASSERT_TRUE(full.findDirectory(longest));
    EXPECT_EQ(2u, full.getRoot()->getFiles().size() + full.findDirectory(longest)->getFiles().size());

    DirectoryListing deeper(HintedUser{}, false, "", false, false);
    EXPECT_EQ("Directory path too long",
              failureOf(deeper, wholeList("<Directory Name=\"" + first + "\">" + fileElement("kept") +
                                          "<Directory Name=\"" + second + "x\">" + fileElement("lost") +
                                          "</Directory></Directory>")));
    // The outer directory and the file read before the overlong one are kept.
    EXPECT_EQ(1u, deeper.findDirectory("/" + first + "/")->getFiles().size());
    EXPECT_TRUE(deeper.findDirectory("/" + first + "/")->getDirectories().empty());

    // Under a partial list's base the base's own path counts.
    const auto base = "/" + first + "/";
    MemoryInputStream stream(partialList(base, "<Directory Name=\"" + second + "x\"/>"));
    // The base has 2049 characters and the new name with its separator 2048, together 4097, one
    // more than allowed. Counting from the base alone, the path would pass.
    EXPECT_THROW(partial.loadXML(stream, true, base, 42), SimpleXMLException);
    EXPECT_TRUE(partial.findDirectory(base)->getDirectories().empty());
}

class ListFileTest : public ::testing::Test {
protected:
    test::TempDirectory dir;
    const std::string xml = wholeList("<Directory Name=\"Dir\">" + fileElement("a") + "</Directory>");

    // The filter works through a pointer to file, so file is declared first and outlives it. The
    // flush comes last, after the whole text has been written.
    void writeCompressed(const std::string& name) {
        File file(dir.file(name), File::WRITE, File::CREATE | File::TRUNCATE);
        FilteredOutputStream<BZFilter, false> bz(&file);
        bz.write(xml.data(), xml.size());
        bz.flush(false);
    }
};

TEST_F(ListFileTest, OpensListFilesByExtension) {
    writeCompressed("nick.CID.xml.bz2");
    // The extension is recognized in capitals too. The same text under .txt shows that the name
    // decides, not the content.
    dir.write("nick.CID.XML", xml);
    dir.write("nick.CID.txt", xml);
    for (const std::string name : {"nick.CID.xml.bz2", "nick.CID.XML"}) {
        DirectoryListing listing(HintedUser{}, false, dir.file(name), false, false);
        listing.loadFile();
        EXPECT_TRUE(listing.findDirectory("/Dir/")) << name;
        // The update date comes from the modification time of the list file, not from the time of
        // loading, and the directories in the list get the same one.
        EXPECT_EQ(static_cast<int64_t>(File::getLastModified(dir.file(name))), listing.getRoot()->getUpdateDate());
        EXPECT_EQ(listing.getRoot()->getUpdateDate(), listing.findDirectory("/Dir/")->getUpdateDate());
    }
    DirectoryListing other(HintedUser{}, false, dir.file("nick.CID.txt"), false, false);
    // An extension that is not known is no error: the call returns and the tree stays empty, so a
    // caller cannot rely on an exception to notice it.
    EXPECT_NO_THROW(other.loadFile());
    EXPECT_TRUE(other.getRoot()->getDirectories().empty());

    DirectoryListing missing(HintedUser{}, false, dir.file("gone.xml.bz2"), false, false);
    EXPECT_THROW(missing.loadFile(), FileException);
}

// As parallel compressors write it: one bzip2 stream per piece of the list, one after the other.
TEST_F(ListFileTest, AListOfSeveralStreamsLoadsWhole) {
    const std::string list = wholeList("<Directory Name=\"One\">" + fileElement("a") + "</Directory>" +
                                       "<Directory Name=\"Two\">" + fileElement("b") + "</Directory>");
    // The cut takes no notice of the XML, so the reader has to join the two pieces without losing
    // or adding a character at the seam.
    const auto half = list.size() / 2;
    {
        File file(dir.file("nick.CID.xml.bz2"), File::WRITE, File::CREATE | File::TRUNCATE);
        for (const auto& piece : {list.substr(0, half), list.substr(half)}) {
            // A new filter for each piece ends one compressed stream and begins the next in the
            // same open file.
            FilteredOutputStream<BZFilter, false> bz(&file);
            bz.write(piece.data(), piece.size());
            bz.flush(false);
        }
    }
    DirectoryListing listing(HintedUser{}, false, dir.file("nick.CID.xml.bz2"), false, false);
    listing.loadFile();
    EXPECT_TRUE(listing.findDirectory("/One/"));
    // Two lies wholly in the second piece, so finding it shows that reading went on past the end
    // of the first stream.
    EXPECT_TRUE(listing.findDirectory("/Two/"));
}

} // namespace
} // namespace vesk

/*
 * Pins down how entries of a user's file list appear as rows in a web view: their ids, their JSON,
 * and their order under the name and type columns. The fixture builds an in-memory
 * DirectoryListing, the tests hang directories and files under its root, and each one is wrapped
 * in a FilelistItemInfo before it reaches the property functions. Ordering is checked along two
 * routes, pairwise comparison and precomputed sort keys, which have to agree. A separate test with
 * a real download queue covers the dupe column.
 */
#include "listview/FilelistItemProperties.h"

#include "api/Serializer.h"

#include <torvane/DirectoryListing.h>
#include <torvane/LogManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace webserver {
namespace {

using json = nlohmann::json;
using vesk::DirectoryListing;
using Directory = DirectoryListing::Directory;
using Item = FilelistItemInfo::Ptr;

// Puts the seed in the first byte and leaves the rest zero, as aggregate initialization does, so
// different seeds give different hashes and equal seeds equal ones.
vesk::TTHValue tthOf(uint8_t seed) {
    uint8_t bytes[vesk::TTHValue::BYTES] = {seed};
    return vesk::TTHValue(bytes);
}

// Members are built in declaration order and destroyed in reverse. The config directory therefore
// exists before the managers start, and the listing is gone before they stop. Keep that order when
// adding members.
class FilelistItemPropertiesTest : public ::testing::Test {
protected:
    Item directoryItem(const Directory::Ptr& directory) { return std::make_shared<FilelistItemInfo>(directory, std::nullopt); }
    // Looks the file up by exact name among the direct children of parent. The result of find_if
    // is dereferenced unchecked, so the file must have been added first; a misspelt name would be
    // undefined behaviour, not a failed expectation.
    Item fileItem(const Directory::Ptr& parent, const std::string& name) {
        const auto& files = parent->getFiles();
        const auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f->getName() == name; });
        return std::make_shared<FilelistItemInfo>(*file, std::nullopt);
    }
    // Goes through the same handler that describes the table, so the tests see the finished JSON
    // object with its id and not the output of a single getter.
    json serialize(const Item& item) { return Serializer::serializeItem(item, filelistItemHandler); }

    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager, vesk::TimerManager, vesk::SearchManager,
                                vesk::ShareManager>
        instances;
    DirectoryListing listing{vesk::HintedUser{}, true, "/lists/nick.xml.bz2", false, false};
    // Borrowed pointer: the listing owns the root. It has to stay declared after listing, because
    // its initializer reads that member.
    Directory* root = listing.getRoot().get();
};

TEST_F(FilelistItemPropertiesTest, IdsAreTheMurmurHashOfTheNameBytes) {
    // The é takes two bytes in UTF-8, so the second case would break if the hash worked on
    // characters or on a converted string.
    const struct {
        std::string name;
        uint32_t token;
    } cases[] = {{"Music", 791270631u}, {"Café", 3070211986u}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.token, FilelistItemInfo::nameToken(c.name)) << c.name;
    }

    // A directory and a file of one name share their id.
    const auto music = Directory::create(root, "Music", Directory::TYPE_COMPLETE, 0);
    // The file lies inside the directory of the same name, so their paths differ, /Music/ against
    // /Music/Music. The equal ids below show that the path plays no part, and that an id alone
    // cannot tell the two apart.
    music->addFile("Music", 5, tthOf(1));
    EXPECT_EQ(791270631u, itemIdOf(directoryItem(music)));
    EXPECT_EQ(791270631u, serialize(fileItem(music, "Music"))["id"].get<uint32_t>());
}

TEST_F(FilelistItemPropertiesTest, AFileShowsItsPathTypeTthAndCompleteness) {
    const auto dotted = Directory::create(root, "a.b", Directory::TYPE_COMPLETE, 0);
    dotted->addFile("readme", 42, tthOf(7), 1234);
    // The upper-case extension checks two things at once: the shown text keeps its case, MKV,
    // while the content type is still recognised as video.
    dotted->addFile("Movie.MKV", 7, tthOf(8));

    const auto readme = serialize(fileItem(dotted, "readme"));
    EXPECT_EQ("readme", readme["name"]);
    EXPECT_EQ("/a.b/readme", readme["path"]);
    // The extension is read from the whole path, so a dot of the directory counts.
    EXPECT_EQ("b/readme", readme["type"]["str"]);
    EXPECT_EQ("b/readme", getFilelistItemString(fileItem(dotted, "readme"), FILELIST_PROP_TYPE));
    EXPECT_EQ(tthOf(7).toBase32(), readme["tth"]);
    EXPECT_EQ(42, readme["size"]);
    EXPECT_EQ(1234, readme["time"]);
    EXPECT_EQ(true, readme["complete"]);
    EXPECT_TRUE(readme["dupe"].is_null());

    const auto movie = serialize(fileItem(dotted, "Movie.MKV"));
    EXPECT_EQ("file", movie["type"]["id"]);
    EXPECT_EQ("video", movie["type"]["content_type"]);
    EXPECT_EQ("MKV", movie["type"]["str"]);
}

TEST_F(FilelistItemPropertiesTest, ADirectoryShowsItsContentAndWhetherItIsLoaded) {
    const auto complete = Directory::create(root, "Complete", Directory::TYPE_COMPLETE, 0, false, {}, {}, 99);
    complete->addFile("a", 10, tthOf(1));
    complete->addFile("b", 20, tthOf(2));
    // Sub and its file make the totals recursive: size 10 + 20 + 5 = 35 and three files, although
    // just two lie directly in Complete.
    Directory::create(complete.get(), "Sub", Directory::TYPE_COMPLETE, 0)->addFile("c", 5, tthOf(3));
    // Nothing is added below this directory, so its row can take its numbers only from what is
    // stated here: 2 directories, 7 files and the size, which is passed as text and comes out as
    // the number 1000.
    const auto incomplete = Directory::create(root, "Incomplete", Directory::TYPE_INCOMPLETE_CHILDREN, 0, false,
                                              vesk::DirectoryContentInfo(2, 7), "1000", 0);

    const auto full = serialize(directoryItem(complete));
    EXPECT_EQ("/Complete/", full["path"]);
    // A directory has no hash of its own, so the field is an empty string and not null.
    EXPECT_EQ("", full["tth"]);
    EXPECT_EQ(35, full["size"]);
    EXPECT_EQ(99, full["time"]);
    EXPECT_EQ(true, full["complete"]);
    EXPECT_EQ("directory", full["type"]["id"]);
    EXPECT_EQ(1, full["type"]["directories"]);
    EXPECT_EQ(3, full["type"]["files"]);

    const auto partial = serialize(directoryItem(incomplete));
    EXPECT_EQ(false, partial["complete"]);
    EXPECT_EQ(1000, partial["size"]);
    EXPECT_EQ(7, partial["type"]["files"]);
    EXPECT_EQ(2, partial["type"]["directories"]);
}

TEST_F(FilelistItemPropertiesTest, NameAndTypeOrderDirectoriesBeforeFiles) {
    const auto base = Directory::create(root, "Base", Directory::TYPE_COMPLETE, 0);
    // Both directories state 2 subdirectories, so the type order has to be settled by the files, 9
    // against 10. Compared as text, 10 would come before 9 and zeta would wrongly lead.
    const auto zeta = Directory::create(base.get(), "zeta", Directory::TYPE_INCOMPLETE_CHILDREN, 0, false,
                                        vesk::DirectoryContentInfo(2, 10));
    const auto alpha = Directory::create(base.get(), "alpha", Directory::TYPE_INCOMPLETE_CHILDREN, 0, false,
                                         vesk::DirectoryContentInfo(2, 9));
    // The names and extensions are chosen to disagree: by name a2 precedes a10, by type avi
    // precedes txt. A comparison that used the wrong property would flip the sign.
    base->addFile("a2.txt", 1, tthOf(1));
    base->addFile("a10.avi", 1, tthOf(2));
    const auto fileA2 = fileItem(base, "a2.txt");
    const auto fileA10 = fileItem(base, "a10.avi");

    // Natural order of names; any directory before any file.
    EXPECT_LT(compareFilelistItems(directoryItem(zeta), fileA2, FILELIST_PROP_NAME), 0);
    // The same rule with the arguments swapped. As alpha also sorts after a2.txt by plain text,
    // the result must come from the kind of item and not from its name.
    EXPECT_GT(compareFilelistItems(fileA2, directoryItem(alpha), FILELIST_PROP_NAME), 0);
    EXPECT_LT(compareFilelistItems(directoryItem(alpha), directoryItem(zeta), FILELIST_PROP_NAME), 0);
    EXPECT_LT(compareFilelistItems(fileA2, fileA10, FILELIST_PROP_NAME), 0);
    // Directories by their counts, numerically; files by their extensions.
    EXPECT_LT(compareFilelistItems(directoryItem(alpha), directoryItem(zeta), FILELIST_PROP_TYPE), 0);
    EXPECT_LT(compareFilelistItems(directoryItem(zeta), fileA10, FILELIST_PROP_TYPE), 0);
    EXPECT_LT(compareFilelistItems(fileA10, fileA2, FILELIST_PROP_TYPE), 0);
    // Properties with other sort methods have no custom order.
    EXPECT_EQ(0, compareFilelistItems(fileA10, fileA2, FILELIST_PROP_SIZE));
}

// The view reads a key once per item for "name" and "type" and compares the keys' bytes: the keys
// must give the table's natural and numeric orders, not the texts' byte order.
TEST_F(FilelistItemPropertiesTest, SortKeysOrderAsTheSorterDescribes) {
    for (int property : {FILELIST_PROP_NAME, FILELIST_PROP_TYPE}) {
        EXPECT_TRUE(filelistItemHandler.hasSortKey(property)) << property;
    }
    const auto base = Directory::create(root, "Base", Directory::TYPE_COMPLETE, 0);
    // The counts are stated and not backed by children, which lets a test use values that no real
    // tree could have, such as negative ones.
    const auto withCounts = [&](const std::string& name, int directories, int files) {
        return directoryItem(Directory::create(base.get(), name, Directory::TYPE_INCOMPLETE_CHILDREN, 0, false,
                                               vesk::DirectoryContentInfo(directories, files)));
    };
    const auto fileNamed = [&](const std::string& name) {
        // The seed is the length of the name, so two names of equal length would share a hash.
        // That does no harm here, since the hash takes no part in the orders tested.
        base->addFile(name, 1, tthOf(static_cast<uint8_t>(name.size())));
        return fileItem(base, name);
    };
    // Sorts a copy, so the caller's vector keeps its order and can still be indexed afterwards.
    // std::sort is not stable: give it items with distinct keys, or the expected order is not
    // determined.
    const auto sortedNames = [&](std::vector<Item> items, int property) {
        std::sort(items.begin(), items.end(), [property](const Item& a, const Item& b) {
            return filelistItemHandler.customSortKeyGetter(a, property) <
                   filelistItemHandler.customSortKeyGetter(b, property);
        });
        std::vector<std::string> names;
        for (const auto& item : items) {
            names.emplace_back(item->getName());
        }
        return names;
    };

    const std::vector<Item> named = {fileNamed("track 10.mp3"), withCounts("disc 10", 0, 0), fileNamed("track 9.mp3"),
                                     withCounts("disc 9", 0, 0)};
    EXPECT_EQ(sortedNames(named, FILELIST_PROP_NAME),
              (std::vector<std::string>{"disc 9", "disc 10", "track 9.mp3", "track 10.mp3"}));

    // nine has 20 files and ten has 1, yet nine comes first because the directory count decides
    // before the file count. The extensions mp9 and mp10 must follow natural order too, where
    // plain bytes would put mp10 first.
    const std::vector<Item> typed = {withCounts("ten", 10, 1), withCounts("nine", 9, 20), withCounts("unknown", -1, -1),
                                     fileNamed("a.mp10"), fileNamed("a.mp9")};
    EXPECT_EQ(sortedNames(typed, FILELIST_PROP_TYPE),
              (std::vector<std::string>{"unknown", "nine", "ten", "a.mp9", "a.mp10"}));

    // A list may state any signed count; they order as numbers, below the unknown one.
    const std::vector<Item> negative = {withCounts("minus five", -5, 3), withCounts("minus hundred", -100, 0),
                                        withCounts("minus five fewer", -5, -7), withCounts("lowest", INT_MIN, 0),
                                        withCounts("highest", INT_MAX, INT_MAX), withCounts("none", -1, -1)};
    // Directory counts run -2147483648, -100, -5, -5, -1, 2147483647. The tie at -5 is settled by
    // the files, -7 before 3. The two extremes catch a key that overflows or drops the sign.
    EXPECT_EQ(sortedNames(negative, FILELIST_PROP_TYPE),
              (std::vector<std::string>{"lowest", "minus hundred", "minus five fewer", "minus five", "none", "highest"}));
    // The pairwise comparison must give the same order as the keys, here -100 before -5.
    EXPECT_LT(compareFilelistItems(negative[1], negative[0], FILELIST_PROP_TYPE), 0);
}

TEST_F(FilelistItemPropertiesTest, GettersAnswerOnlyForTheirProperties) {
    const auto dir = Directory::create(root, "Dir", Directory::TYPE_VIRTUAL, 0);
    const auto item = directoryItem(dir);
    // A getter asked for a property of another kind answers with a neutral value: an empty string,
    // zero or null. Here the numeric and custom properties go to the string getter, then the text
    // ones to the number getter.
    for (int property : {FILELIST_PROP_SIZE, FILELIST_PROP_TIME, FILELIST_PROP_DUPE, FILELIST_PROP_COMPLETE}) {
        EXPECT_EQ("", getFilelistItemString(item, property)) << property;
    }
    for (int property : {FILELIST_PROP_NAME, FILELIST_PROP_TYPE, FILELIST_PROP_PATH, FILELIST_PROP_TTH}) {
        EXPECT_EQ(0, getFilelistItemNumber(item, property)) << property;
    }
    EXPECT_TRUE(serializeFilelistItemProperty(item, FILELIST_PROP_NAME).is_null());
    // A virtual directory counts as complete.
    EXPECT_EQ(1, getFilelistItemNumber(item, FILELIST_PROP_COMPLETE));
}

// Another user's directory that the own queue holds: its dupe points at where the bundle is.
TEST(FilelistItemDupeTest, AQueuedDirectoryShowsTheBundlesPaths) {
    // Uses no fixture, because the queue environment brings its own config directory.
    const std::string hubUrl = "adc://hub.example:1511";
    vesk::test::QueueTestEnvironment env;
    vesk::test::HubUserFactory hub{hubUrl};
    vesk::test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    // Switched off before the bundle is added, so that queueing it does not start a search for
    // further sources.
    env.settings().setBool(vesk::SettingsManager::AutoSearch, false);
    downloads.addBundle("Rel", {"a.bin"}, vesk::test::QueueDownloadDriver::BLOCK, {hub.join("alice")});

    DirectoryListing listing{vesk::HintedUser{}, true, "/lists/nick.xml.bz2", false, false};
    const auto rel = Directory::create(listing.getRoot().get(), "Rel", Directory::TYPE_COMPLETE, 0);
    // The dupe state is set by hand; the paths are not. They have to be found in the queue by the
    // directory's name, which is why the bundle and the listed directory are both called Rel.
    rel->setDupe(vesk::DUPE_QUEUE_FULL);
    const auto item = std::make_shared<FilelistItemInfo>(rel, std::nullopt);
    EXPECT_EQ(Serializer::serializeItem(item, filelistItemHandler)["dupe"],
              (json{{"id", "queue_full"}, {"paths", {env.config.path() + "dl/Rel/"}}}));
}

} // namespace
} // namespace webserver

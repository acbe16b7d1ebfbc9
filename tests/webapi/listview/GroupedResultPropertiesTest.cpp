/*
 * Checks the columns of a table of grouped search results: the layout of the property table, the
 * string, number and JSON getters, and the custom comparison. The fixture turns a made-up remote
 * result into a group of one, and the tests pass such groups to the static functions of
 * GroupedResultProperties or through its handler to the serializer. Orders are tested by sorting
 * groups with the comparison and reading back their paths, so the paths within one list should
 * differ.
 */
#include "api/Serializer.h"
#include "listview/GroupedResultProperties.h"

#include "support/RemoteResults.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace webserver {
namespace {

using vesk::GroupedSearchResult;
using vesk::GroupedSearchResultPtr;
using vesk::test::RemoteResult;

// The managers start after the config directory exists and stop before it is removed, since
// members are destroyed in reverse order.
class GroupedResultPropertiesTest : public ::testing::Test {
protected:
    // A group of one user's result; a path ending in '/' makes a directory group.
    GroupedSearchResultPtr group(const std::string& path, vesk::DirectoryContentInfo content = {},
                                 uint8_t freeSlots = 1, uint8_t totalSlots = 2) {
        // The counter is raised before use, so each group made in a test gets a hash of its own,
        // starting from number 1. The groups thus stay distinct even when their paths are alike.
        RemoteResult result(nullptr, path, "", vesk::test::numberedTth(++nextTth), 0, freeSlots, totalSlots);
        result.content = content;
        return std::make_shared<GroupedSearchResult>(result.make(), vesk::SearchResult::RelevanceInfo{1.0, 0.01});
    }

    // The paths of the groups in the ascending order of the property.
    static std::vector<std::string> sortedPaths(std::vector<GroupedSearchResultPtr> groups, int property) {
        // A stable sort keeps groups that compare equal in their input order, so the result is the
        // same on each platform.
        std::stable_sort(groups.begin(), groups.end(), [property](const auto& a, const auto& b) {
            return GroupedResultProperties::compare(a, b, property) < 0;
        });
        std::vector<std::string> paths;
        for (const auto& g : groups) {
            paths.push_back(g->getBaseResult()->getPath());
        }
        return paths;
    }

    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager, vesk::TimerManager, vesk::SearchManager,
                                vesk::ShareManager, vesk::ClientManager, vesk::ConnectionManager, vesk::QueueManager>
        instances;
    // gtest builds a new fixture for each test, so the numbering restarts and does not depend on
    // which tests ran before.
    int nextTth = 0;
};

TEST_F(GroupedResultPropertiesTest, TheTableHasTwelvePropertiesAtTheirIds) {
    const std::vector<std::string> names = {"name", "relevance", "hits",       "users", "type", "size",
                                            "time", "path",      "connection", "slots", "tth",  "dupe"};
    // An assertion that ends the test on failure, because the loop below indexes the table and
    // must not run past a shorter one.
    ASSERT_EQ(GroupedResultProperties::properties.size(), static_cast<size_t>(GROUPED_PROP_LAST));
    for (size_t i = 0; i < names.size(); ++i) {
        // Position and id have to match, for example slots at 9 and tth at 10. A property inserted
        // in the middle shifts those behind it, so the enum and the table must change together.
        EXPECT_EQ(GroupedResultProperties::properties[i].id, static_cast<int>(i));
        EXPECT_EQ(GroupedResultProperties::properties[i].name, names[i]);
    }
}

TEST_F(GroupedResultPropertiesTest, NamesAndTypesPutDirectoriesFirst) {
    // Plain byte order would put Zeta before alpha and file10 before File2. The expected order
    // needs both case-insensitive and natural comparison.
    const std::vector<GroupedSearchResultPtr> groups = {
        group("/s/file10.bin"), group("/s/File2.bin"), group("/s/Zeta/", {1, 100}), group("/s/alpha/", {2, 0}),
    };
    EXPECT_EQ(sortedPaths(groups, GROUPED_PROP_NAME),
              (std::vector<std::string>{"/s/alpha/", "/s/Zeta/", "/s/File2.bin", "/s/file10.bin"}));

    // The directory one leads with 1 subdirectory against 2, although it has 100 files and the
    // other none. Among files the empty extension comes first, then mkv, then txt.
    const std::vector<GroupedSearchResultPtr> typed = {
        group("/s/b.txt"), group("/s/noext"), group("/s/two/", {2, 0}), group("/s/one/", {1, 100}), group("/s/a.mkv"),
    };
    EXPECT_EQ(sortedPaths(typed, GROUPED_PROP_TYPE),
              (std::vector<std::string>{"/s/one/", "/s/two/", "/s/noext", "/s/a.mkv", "/s/b.txt"}));
    // Equal counts give a tie; the differing names x and y are not used to break it.
    EXPECT_EQ(GroupedResultProperties::compare(group("/x/", {3, 3}), group("/y/", {3, 3}), GROUPED_PROP_TYPE), 0);
    EXPECT_EQ(GroupedResultProperties::getString(typed[1], GROUPED_PROP_TYPE), "");
    EXPECT_EQ(GroupedResultProperties::getString(typed[0], GROUPED_PROP_TYPE), "txt");
    EXPECT_EQ(GroupedResultProperties::getJson(typed[4], GROUPED_PROP_TYPE)["content_type"], "video");
    EXPECT_EQ(GroupedResultProperties::getJson(typed[2], GROUPED_PROP_TYPE)["directories"], 2);
}

TEST_F(GroupedResultPropertiesTest, DirectoryGroupsHaveNoTthButKeepTheirId) {
    const auto directory = group("/s/Album/", {0, 3});
    EXPECT_EQ(GroupedResultProperties::getString(directory, GROUPED_PROP_TTH), "");
    EXPECT_EQ(GroupedResultProperties::getString(directory, GROUPED_PROP_NAME), "Album");
    const auto item = Serializer::serializeItem(directory, GroupedResultProperties::handler);
    // The id is the group's hash even where the tth column is blank, so the row can still be
    // identified.
    EXPECT_EQ(item["id"], directory->getTTH().toBase32());
    // Twelve properties plus the id. A null value such as dupe still takes up its key.
    EXPECT_EQ(item.size(), 13u);
    EXPECT_TRUE(item["dupe"].is_null());

    const auto file = group("/s/song.mp3");
    EXPECT_EQ(GroupedResultProperties::getString(file, GROUPED_PROP_TTH), file->getTTH().toBase32());
}

TEST_F(GroupedResultPropertiesTest, SlotsAndUsersCompareTheirNumbersFirst) {
    // Free slots decide first: 1/5 comes before 2/2 despite its larger total. With 2 free on both
    // sides the totals decide, 2 before 3. The list is passed in reverse, so an unsorted result
    // would fail.
    const auto few = group("/s/a.bin", {}, 1, 5);
    const auto more = group("/s/b.bin", {}, 2, 2);
    const auto moreTotal = group("/s/c.bin", {}, 2, 3);
    EXPECT_EQ(sortedPaths({moreTotal, more, few}, GROUPED_PROP_SLOTS),
              (std::vector<std::string>{"/s/a.bin", "/s/b.bin", "/s/c.bin"}));
    EXPECT_EQ(GroupedResultProperties::getString(few, GROUPED_PROP_SLOTS), "1/5");
    EXPECT_EQ(GroupedResultProperties::getJson(few, GROUPED_PROP_SLOTS), Serializer::slotsToJson(1, 5));

    // The child carries the same hash as its group but another path. This changes the group for
    // the rest of the test, taking both its hits and its user count from 1 to 2.
    more->addChildResult(RemoteResult(nullptr, "/t/b.bin", "", more->getTTH()).make());
    EXPECT_LT(GroupedResultProperties::compare(few, more, GROUPED_PROP_USERS), 0) << "one hit before two";
    EXPECT_EQ(GroupedResultProperties::getJson(more, GROUPED_PROP_USERS)["count"], 2);
    EXPECT_EQ(GroupedResultProperties::getNumber(more, GROUPED_PROP_HITS), 2);
}

TEST_F(GroupedResultPropertiesTest, GettersGiveNeutralValuesForPropertiesTheyDoNotServe) {
    const auto file = group("/s/a.bin");
    for (const int id : {GROUPED_PROP_RELEVANCE, GROUPED_PROP_HITS, GROUPED_PROP_SIZE, GROUPED_PROP_TIME,
                         GROUPED_PROP_CONNECTION, GROUPED_PROP_DUPE}) {
        EXPECT_EQ(GroupedResultProperties::getString(file, id), "") << id;
    }
    for (const int id : {GROUPED_PROP_NAME, GROUPED_PROP_USERS, GROUPED_PROP_TYPE, GROUPED_PROP_PATH,
                         GROUPED_PROP_SLOTS, GROUPED_PROP_TTH}) {
        EXPECT_EQ(GroupedResultProperties::getNumber(file, id), 0) << id;
    }
    // Walks the table itself, so a property added later is covered too. The flags and the
    // functions must agree: a property not marked CUSTOM gets null from getJson and 0 from
    // compare, even for two different files.
    for (const auto& property : GroupedResultProperties::properties) {
        if (property.serializationMethod != SerializationMethod::CUSTOM) {
            EXPECT_TRUE(GroupedResultProperties::getJson(file, property.id).is_null()) << property.name;
        }
        if (property.sortMethod != SortMethod::CUSTOM) {
            EXPECT_EQ(GroupedResultProperties::compare(file, group("/s/b.bin"), property.id), 0) << property.name;
        }
    }
    // A counter-check: the getter does answer for a numeric property, so the zeros above do not
    // come from a function that returns 0 for everything.
    EXPECT_EQ(GroupedResultProperties::getNumber(file, GROUPED_PROP_SIZE), 100);
}

} // namespace
} // namespace webserver

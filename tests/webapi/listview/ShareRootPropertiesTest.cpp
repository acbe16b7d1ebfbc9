/*
 * Checks the values that a share root gives to a list view: its serialized properties, its display
 * texts, the result of comparing two roots and the filter on profiles. The tests make roots
 * through one helper of the fixture and hand them to the property functions, either one property
 * at a time or all together through the serializer. The environment is set up before each test
 * with the profiles 7 (Main) and 9 (Friends), and the expected JSON depends on these two names.
 */
#include "listview/ShareRootProperties.h"

#include "api/Serializer.h"

#include "support/ShareTestEnvironment.h"

#include <torvane/ShareManager.h>
#include <torvane/StringMatch.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace webserver;
using nlohmann::json;
using vesk::ShareDirectoryInfo;

namespace {

class ShareRootPropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A root made without profiles ends up in the default one, which is why the first test
        // expects Main for a root that was given none.
        env.settings().setInt(vesk::SettingsManager::DefaultShareProfile, 7);
        env.addProfiles({{7, "Main"}, {9, "Friends"}});
    }

    // With an empty name the root takes its virtual name from the last directory of the path, so
    // "/data/music/" becomes "music".
    static ShareDirectoryInfo::Ptr root(const std::string& path, const std::string& name = "",
                                        const std::set<int>& profiles = {}) {
        return std::make_shared<ShareDirectoryInfo>(path, name, false, profiles);
    }

    vesk::test::ShareTestEnvironment env;
    const vesk::StringMatch anyText;
};

TEST_F(ShareRootPropertiesTest, ARecordMadeFromAPathAlone) {
    const auto music = root("/data/music/");
    const auto item = Serializer::serializeItem(music, shareRootPropertyHandler);
    EXPECT_EQ(item["id"], music->id.toBase32());
    EXPECT_EQ(item["path"], "/data/music/");
    EXPECT_EQ(item["virtual_name"], "music");
    EXPECT_EQ(item["profiles"], json::parse(R"([{"id":7,"str":"Main"}])"));
    EXPECT_EQ(item["size"], 0.0);
    EXPECT_EQ(item["incoming"], false);
    EXPECT_EQ(item["last_refresh_time"], 0.0);
    EXPECT_EQ(item["status"], json::parse(R"({"id":"normal","str":"Normal","refresh_task_id":null})"));
    EXPECT_EQ(item["type"], json::parse(R"({"id":"directory","str":""})"));
}

TEST_F(ShareRootPropertiesTest, CountsStatesAndRemovedProfilesAsShown) {
    // No profile is registered as 42. Its place in the array is kept and filled with null.
    const auto music = root("/data/music/", "", {7, 9, 42});
    music->change([](ShareDirectoryInfo& r) {
        r.folderCount = 2;
        r.fileCount = 5;
        r.refreshState = 1;
        // As an unsigned 32-bit number, -2 is 4294967296 - 2 = 4294967294.
        r.refreshTaskToken = -2;
    });
    const auto item = Serializer::serializeItem(music, shareRootPropertyHandler);
    EXPECT_EQ(item["profiles"], json::parse(R"([{"id":7,"str":"Main"},{"id":9,"str":"Friends"},null])"));
    EXPECT_EQ(item["status"]["id"], "refresh_pending");
    EXPECT_EQ(item["status"]["str"], "Refresh pending");
    // Tokens are unsigned in the API.
    EXPECT_EQ(item["status"]["refresh_task_id"], 4294967294u);
    EXPECT_EQ(item["type"]["files"], 5);
    EXPECT_EQ(item["type"]["directories"], 2);

    // State 7 is none of the known states, so both its text and its id come out empty.
    music->change([](ShareDirectoryInfo& r) { r.refreshState = 7; });
    EXPECT_EQ(getRootString(music, ROOT_PROP_STATUS), "");
    EXPECT_EQ(serializeRootProperty(music, ROOT_PROP_STATUS)["id"], "");
    EXPECT_EQ(refreshStateId(2), "refresh_running");
    EXPECT_EQ(refreshStateText(2), "Refreshing");
}

TEST_F(ShareRootPropertiesTest, VirtualNamesSortByBytesThenPath) {
    const auto zulu = root("/b/", "Zulu");
    const auto alpha = root("/a/", "alpha");
    const auto twinA = root("/x/", "Same");
    const auto twinB = root("/y/", "Same");
    // 'Z' is 0x5A and 'a' is 0x61, so Zulu comes first, where a sort that ignores case would put
    // alpha first. The paths point the other way, which shows that the name decides before the
    // path.
    EXPECT_LT(compareRoots(zulu, alpha, ROOT_PROP_VIRTUAL_NAME), 0);
    EXPECT_GT(compareRoots(alpha, zulu, ROOT_PROP_VIRTUAL_NAME), 0);
    EXPECT_LT(compareRoots(twinA, twinB, ROOT_PROP_VIRTUAL_NAME), 0);
    EXPECT_EQ(compareRoots(twinA, twinA, ROOT_PROP_VIRTUAL_NAME), 0);
    EXPECT_LT(compareRoots(root("/p/", "", {7}), root("/q/", "", {7, 9}), ROOT_PROP_PROFILES), 0);
    // The path is not a property that this comparison serves, so two different roots count as
    // equal.
    EXPECT_EQ(compareRoots(zulu, alpha, ROOT_PROP_PATH), 0);
}

TEST_F(ShareRootPropertiesTest, TheProfilesFilterTakesOnlyNumbersThatCanBeTokens) {
    // The lowest int is where an unchecked conversion of a number beyond the range lands.
    const auto shared = root("/data/", "", {std::numeric_limits<int>::min(), 7, 2147483647});
    // The fraction is cut off before the lookup, so 7.9 finds profile 7. The value 4294967303 is
    // 2^32 + 7 and would find profile 7 as well if just its low 32 bits were kept.
    const struct {
        double value;
        bool matches;
    } cases[] = {
        {7, true},
        {7.9, true},
        {9, false},
        {2147483647, true},
        {2147483647.5, true},
        // Outside int: no token, and converting it would be undefined.
        {99999999999.0, false},
        {4294967303.0, false},
        {-1e20, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filterRootProperty(shared, ROOT_PROP_PROFILES, anyText, c.value), c.matches) << c.value;
    }
    EXPECT_FALSE(filterRootProperty(shared, ROOT_PROP_SIZE, anyText, 7));
}

} // namespace

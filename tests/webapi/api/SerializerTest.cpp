/*
 * Checks how Serializer turns items, share profiles, directory downloads and dupes into JSON. The
 * first tests drive the generic property code with a made-up item type: a property list gives each
 * key its serialization method, and a handler supplies lambdas that produce the values, so no
 * program state is needed. The later tests use the program's own objects and keep a
 * ShareTestEnvironment alive for their whole body. A value that does not exist is expected as JSON
 * null, and an unknown enum value as an empty name.
 */
#include "api/Serializer.h"

#include "support/RemoteResults.h"
#include "support/ShareTestEnvironment.h"

#include <torvane/Bundle.h>
#include <torvane/DirectoryDownload.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace webserver {
namespace {

// A small item type: its number is its id, and its properties read that number.
struct Item {
    int number;
    // std::set sorts and tells items apart by this, so the items 0, 1 and 2 sit at positions 0, 1
    // and 2 of a range.
    bool operator<(const Item& other) const { return number < other.number; }
};

int itemIdOf(const Item& item) {
    return item.number;
}

// The leading number is the id by which a property is asked for and which the lambdas below
// receive. The four entries have four different serialization methods.
const PropertyList itemProperties = {
    {0, "name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {1, "size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {2, "flag", FilterType::NUMERIC_OTHER, SerializationMethod::BOOL, SortMethod::NUMERIC},
    {3, "extra", FilterType::LIST_TEXT, SerializationMethod::CUSTOM, SortMethod::NONE},
};

// The numeric lambda serves both size and flag. For Item{1}, id 1 gives 1 * 1024.0 = 1024.0 and id
// 2 gives 2.0, which the BOOL method has to turn into true.
const PropertyItemHandler<Item> itemHandler(
    itemProperties, [](const Item& item, int) { return "item " + std::to_string(item.number); },
    [](const Item& item, int id) { return id == 1 ? item.number * 1024.0 : 2.0; },
    [](const Item&, const Item&, int) { return 0; },
    [](const Item& item, int) { return nlohmann::json{{"n", item.number}}; });

TEST(SerializerTest, PropertiesFollowTheirSerializationMethods) {
    // An empty set of ids gives null, not an empty object.
    EXPECT_TRUE(Serializer::serializeItemProperties(Item{1}, itemHandler, {}).is_null());

    const auto flagOnly = Serializer::serializeItemProperties(Item{1}, itemHandler, {2});
    EXPECT_EQ(flagOnly, (nlohmann::json{{"flag", true}}));

    const auto all = Serializer::serializeItem(Item{1}, itemHandler);
    // The one member more than the four properties is the id, which serializeItem adds.
    EXPECT_EQ(all.size(), itemProperties.size() + 1);
    EXPECT_EQ(all["name"], "item 1");
    // nlohmann::json compares an integer 1024 equal to 1024.0, so the value check below would not
    // notice a change of the number's type.
    EXPECT_TRUE(all["size"].is_number_float()) << "whole numbers travel as floating-point";
    EXPECT_EQ(all["size"], 1024.0);
    EXPECT_EQ(all["extra"], (nlohmann::json{{"n", 1}}));
    EXPECT_EQ(all["id"], 1);
}

TEST(SerializerTest, ItemRanges) {
    const std::set<Item> none;
    // With no items the range is not checked: start 5 and count 0 give an empty array here, while
    // count 0 is refused below when there are items.
    EXPECT_EQ(Serializer::serializeItemRange(5, 0, none, itemHandler), nlohmann::json::array());

    const std::set<Item> three{{0}, {1}, {2}};
    // The count is cut to what is left: 10 are wanted from position 1 of three, and two come back.
    const auto tail = Serializer::serializeItemRange(1, 10, three, itemHandler);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0]["id"], 1);
    EXPECT_EQ(tail[1]["id"], 2);

    // Start 3 is one past the last position, -1 lies before the first, and a count of 0 asks for
    // nothing.
    for (const auto& [start, count] : {std::pair{3, 1}, std::pair{-1, 1}, std::pair{0, 0}}) {
        try {
            Serializer::serializeItemRange(start, count, three, itemHandler);
            ADD_FAILURE() << start << "," << count;
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), "Invalid range");
        }
    }
}

} // namespace
} // namespace webserver

namespace webserver {
namespace {

TEST(SerializerShareTest, AShareProfileIsItsTokenAndNameOrNull) {
    vesk::test::ShareTestEnvironment env;
    env.addProfiles({{0, "Default"}, {4, "Music"}});
    EXPECT_EQ(Serializer::shareProfileInfoToJson(4), (Serializer::json{{"id", 4}, {"str", "Music"}}));
    EXPECT_TRUE(Serializer::shareProfileInfoToJson(9).is_null());
}

TEST(SerializerShareTest, DirectoryDownloadsShowTheirQueueingOnceQueued) {
    vesk::test::ShareTestEnvironment env;
    const auto user = vesk::test::makeRemoteUser();
    const auto download = std::make_shared<vesk::DirectoryDownload>(
        vesk::FilelistAddData{vesk::HintedUser(user, "adc://hub.example:1511"), nullptr, "/share/Album/"}, "Album",
        "/downloads/", vesk::Priority::DEFAULT, vesk::DirectoryDownload::ERROR_NONE);

    const auto pending = Serializer::directoryDownloadToJson(download);
    // The nine members are the ones looked at below, so a newly added member fails here.
    EXPECT_EQ(pending.size(), 9u);
    EXPECT_EQ(pending["id"], download->getId());
    EXPECT_EQ(pending["user"]["cid"], user->getCID().toBase32());
    EXPECT_EQ(pending["target_name"], "Album");
    EXPECT_EQ(pending["target_directory"], "/downloads/");
    // The default priority is written as null, as it stands for no choice of a priority.
    EXPECT_TRUE(pending["priority"].is_null());
    EXPECT_EQ(pending["list_path"], "/share/Album/");
    EXPECT_EQ(pending["state"], "pending");
    EXPECT_TRUE(pending["queue_info"].is_null());
    EXPECT_EQ(pending["error"], "");

    const auto bundle =
        std::make_shared<vesk::Bundle>("/downloads/Album/", 0, vesk::Priority::DEFAULT, 0, 77, false, false);
    // The counts 3, 1 and 0 come back as queued, updated and failed files, and the bundle's 77 as
    // its id.
    download->setQueued({3, 1, 0, {bundle, true}}, "", 1000);
    const auto queued = Serializer::directoryDownloadToJson(download);
    EXPECT_EQ(queued["state"], "queued");
    EXPECT_EQ(queued["queue_info"],
              (nlohmann::json{{"files_queued", 3}, {"files_updated", 1}, {"files_failed", 0}, {"error", ""},
                              {"bundle", {{"id", 77}, {"merged", true}}}}));

    download->setFailed("User went offline", 2000);
    EXPECT_EQ(Serializer::directoryDownloadToJson(download)["state"], "failed");
    EXPECT_EQ(Serializer::directoryDownloadToJson(download)["error"], "User went offline");
    // 7 is not a known state, and the answer is an empty name instead of an exception.
    EXPECT_EQ(Serializer::getDirectoryDownloadStateName(7), "");
}

TEST(SerializerShareTest, DupesNameTheirTypeOrAreNull) {
    vesk::test::ShareTestEnvironment env;
    EXPECT_TRUE(Serializer::dupeToJson(vesk::DUPE_NONE, {"/x"}).is_null());
    EXPECT_EQ(Serializer::dupeToJson(vesk::DUPE_SHARE_QUEUE, {"/a", "/b"}),
              (nlohmann::json{{"id", "share_queue"}, {"paths", {"/a", "/b"}}}));
    EXPECT_EQ(Serializer::getDupeTypeName(vesk::DUPE_FINISHED_PARTIAL), "finished_partial");
    EXPECT_EQ(Serializer::getDupeTypeName(static_cast<vesk::DupeType>(9)), "");
    EXPECT_TRUE(Serializer::fileDupeToJson(vesk::DUPE_NONE, vesk::test::numberedTth(1)).is_null());
    EXPECT_TRUE(Serializer::directoryDupeToJson(vesk::DUPE_NONE, "/a/").is_null());
    // The type decides about null, not the paths: nothing with this hash is queued, so the paths
    // are an empty array in a full object.
    EXPECT_EQ(Serializer::fileDupeToJson(vesk::DUPE_QUEUE_FULL, vesk::test::numberedTth(1)),
              (nlohmann::json{{"id", "queue_full"}, {"paths", nlohmann::json::array()}}));
}

} // namespace
} // namespace webserver

/*
 * Checks how a transfer is shown, sorted and filtered in a list view, together with the table that
 * gives the properties their ids and names. A test fills a set of fields, and the fixture turns it
 * into a transfer of a user on a fake hub. The transfer is then read back through the number, text
 * and JSON functions, or passed to the helpers that sort and filter as a view does. Transfers are
 * told apart by their tokens, which the fixture numbers in the order of creation.
 */
#include "listview/TransferProperties.h"

#include "api/Serializer.h"
#include "listview/PropertyFilter.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/LogManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StringMatch.h>
#include <torvane/TimerManager.h>
#include <torvane/Transfer.h>

#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace webserver {
namespace {

using json = nlohmann::json;
using vesk::Transfer;
using vesk::TransferInfo;
using vesk::TransferInfoPtr;
using Fields = TransferInfo::Fields;

class TransferPropertiesTest : public ::testing::Test {
protected:
    // The user, the direction and the ids are given to the constructor, and everything else is
    // copied in afterwards through the change callback.
    TransferInfoPtr transfer(const vesk::OnlineUserPtr& user, bool download, const Fields& fields) {
        auto info = std::make_shared<TransferInfo>(vesk::HintedUser(user->getUser(), hub.client()->getHubUrl()),
                                                   download, "token" + std::to_string(nextId), nextId);
        ++nextId;
        info->change([&fields](Fields& f) {
            // The fields from the caller carry no user, yet the assignment below replaces the
            // whole structure. The user that the transfer already holds is therefore saved first
            // and put back after it; otherwise the user property and the sorting by user would
            // have nothing to work with.
            const auto user = f.user;
            f = fields;
            f.user = user;
        });
        return info;
    }
    TransferInfoPtr download(const Fields& fields = {}) { return transfer(alice, true, fields); }
    TransferInfoPtr upload(const Fields& fields = {}) { return transfer(alice, false, fields); }

    static Fields running(int64_t bytes, int64_t size) {
        Fields fields;
        fields.state = TransferInfo::STATE_RUNNING;
        fields.bytesTransferred = bytes;
        fields.size = size;
        return fields;
    }

    // The transfers' tokens in the order of the custom sorter, ascending.
    static std::vector<std::string> sorted(std::vector<TransferInfoPtr> transfers, int property) {
        // A stable sort leaves transfers that compare as equal in their input order, so the
        // expected lists do not depend on the standard library in use.
        std::stable_sort(transfers.begin(), transfers.end(), [property](const auto& a, const auto& b) {
            return compareTransfers(a, b, property) < 0;
        });
        std::vector<std::string> tokens;
        for (const auto& transfer : transfers)
            tokens.push_back(transfer->getToken());
        return tokens;
    }

    // Through a list view filter aimed at "flags", as the view tests an item.
    static bool passesFlagsFilter(const TransferInfoPtr& transfer, const std::string& pattern,
                                  vesk::StringMatch::Method method) {
        auto filter = std::make_shared<PropertyFilter>(transferProperties);
        filter->prepare(pattern, method, TRANSFER_PROP_FLAGS);
        const PropertyFilter::Matcher matcher(filter);
        // The callbacks offer a number, a text or a custom verdict for a property id. The text of
        // the flags is empty, so a match on them has to come from the third callback, which looks
        // at the flags themselves.
        return matcher.match([&](int id) { return getTransferNumber(transfer, id); },
                             [&](int id) { return getTransferString(transfer, id); },
                             [&](int id, const vesk::StringMatch& match, double number) {
                                 return transferPropertyHandler.customFilter(transfer, id, match, number);
                             });
    }

    // Members are built from top to bottom and destroyed in reverse. The configuration directory
    // has to exist before the managers, and the managers before the hub and its users, so keep
    // this order when adding a member.
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager, vesk::ConnectivityManager, vesk::TimerManager,
                                vesk::ShareManager, vesk::FavoriteManager, vesk::ClientManager, vesk::SearchManager>
        instances;
    vesk::test::HubUserFactory hub;
    vesk::OnlineUserPtr alice = hub.join("alice");
    // Serves as the numeric id and as the end of the token, so the first transfer of a test after
    // the fixture is built has id 1 and the token "token1".
    uint32_t nextId = 1;
};

TEST_F(TransferPropertiesTest, TheTableHasFifteenPropertiesAtTheirIds) {
    const std::vector<std::string> names = {"name", "target", "type", "download", "size",
                                            "status", "bytes_transferred", "user", "time_started", "speed",
                                            "seconds_left", "ip", "flags", "encryption", "queue_file_id"};
    // An assertion that ends the test is needed here, because the loop would read past the end of
    // the names if the table were longer than the list.
    ASSERT_EQ(transferProperties.size(), static_cast<size_t>(TRANSFER_PROP_LAST));
    for (size_t i = 0; i < transferProperties.size(); ++i) {
        // The table is indexed directly by property id, as in the check of the flags below, so an
        // entry's position has to equal its id.
        EXPECT_EQ(transferProperties[i].id, static_cast<int>(i));
        EXPECT_EQ(transferProperties[i].name, names[i]);
    }
    EXPECT_EQ(transferProperties[TRANSFER_PROP_FLAGS].filterType, FilterType::LIST_TEXT);
}

TEST_F(TransferPropertiesTest, ARunningTlsDownloadHasEveryPropertyAndItsId) {
    Fields fields = running(250, 1000);
    fields.type = Transfer::TYPE_FILE;
    fields.target = "/downloads/Show/episode.MKV";
    // The status text is passed on as it stands. It agrees with 250 of 1000 bytes, but nothing
    // calculates it from them.
    fields.statusString = "Running (25.0%)";
    fields.started = 123456;
    fields.speed = 5000;
    fields.timeLeft = 3;
    fields.ip = "10.0.0.1";
    // The encryption below is reported as trusted with these flags. A later test sets "U" in place
    // of "T" and gets false.
    fields.flags = {"S", "T", "Z"};
    fields.encryption = "TLSv1.3 TLS_AES_256_GCM_SHA384";
    fields.queueItemId = 77;
    const auto info = download(fields);

    const auto item = Serializer::serializeItem(info, transferPropertyHandler);
    // The fifteen properties of the table and the added id make 16 keys.
    EXPECT_EQ(item.size(), 16u);
    EXPECT_EQ(item["id"], info->getId());
    EXPECT_TRUE(item["id"].is_number_unsigned());
    EXPECT_EQ(item["name"], "episode.MKV");
    EXPECT_EQ(item["target"], "/downloads/Show/episode.MKV");
    // The content type is found whatever the case of the extension, while the text keeps the
    // capitals of the file name.
    EXPECT_EQ(item["type"], (json{{"id", "file"}, {"content_type", "video"}, {"str", "MKV"}}));
    EXPECT_EQ(item["download"], true);
    EXPECT_EQ(item["size"], 1000.0);
    EXPECT_EQ(item["status"], (json{{"id", "running"}, {"str", "Running (25.0%)"}}));
    EXPECT_EQ(item["bytes_transferred"], 250.0);
    EXPECT_EQ(item["user"]["nicks"], "alice");
    EXPECT_EQ(item["user"]["hub_url"], hub.client()->getHubUrl());
    EXPECT_EQ(item["time_started"], 123456.0);
    EXPECT_EQ(item["speed"], 5000.0);
    EXPECT_EQ(item["seconds_left"], 3.0);
    // Without a country the display text is just the address.
    EXPECT_EQ(item["ip"], (json{{"str", "10.0.0.1"}, {"country", ""}, {"ip", "10.0.0.1"}}));
    EXPECT_EQ(item["flags"], (json{"S", "T", "Z"}));
    EXPECT_EQ(item["encryption"], (json{{"str", "TLSv1.3 TLS_AES_256_GCM_SHA384"}, {"trusted", true}}));
    EXPECT_EQ(item["queue_file_id"], 77);
    EXPECT_EQ(getTransferString(info, TRANSFER_PROP_USER), "alice");
    // The text function has nothing for the flags although three are set, so sorting and filtering
    // cannot rely on it and have to take them from the transfer.
    EXPECT_EQ(getTransferString(info, TRANSFER_PROP_FLAGS), "");
}

TEST_F(TransferPropertiesTest, NamesAndTypesFollowTheTransferType) {
    struct Case {
        int type;
        std::string target;
        std::string name;
        std::string typeText;
        json typeJson;
    };
    const json partialList = {{"id", "file"}, {"content_type", "filelist"}, {"str", "file list partial"}};
    // The type text follows the extension of the target, so both kinds of file list give "bz2",
    // while their JSON names the kind of list instead. A tree shows the name of its file behind
    // "TTH: ". A name without a dot has an empty type but still counts as a file, whereas a
    // transfer without a type is null in JSON.
    const std::vector<Case> cases = {
        {Transfer::TYPE_PARTIAL_LIST, "/lists/alice.xml.bz2", "file list partial", "bz2", partialList},
        {Transfer::TYPE_FULL_LIST, "/lists/alice.xml.bz2", "file list", "bz2",
         {{"id", "file"}, {"content_type", "filelist"}, {"str", "file list"}}},
        {Transfer::TYPE_TREE, "/downloads/a/song.mp3", "TTH: song.mp3", "mp3",
         {{"id", "file"}, {"content_type", "audio"}, {"str", "mp3"}}},
        {Transfer::TYPE_FILE, "/downloads/README", "README", "", {{"id", "file"}, {"content_type", ""}, {"str", ""}}},
        {TransferInfo::TYPE_NONE, "", "", "", nullptr},
    };
    for (const auto& c : cases) {
        // Adds the row to the message of a failure inside this pass of the loop, since the
        // expectations are the same lines for all rows.
        SCOPED_TRACE(c.target + " of type " + std::to_string(c.type));
        Fields fields;
        fields.type = c.type;
        fields.target = c.target;
        const auto info = download(fields);
        EXPECT_EQ(getTransferString(info, TRANSFER_PROP_NAME), c.name);
        EXPECT_EQ(getTransferString(info, TRANSFER_PROP_TYPE), c.typeText);
        EXPECT_EQ(serializeTransferProperty(info, TRANSFER_PROP_TYPE), c.typeJson);
    }
}

TEST_F(TransferPropertiesTest, AbsentValuesAreNull) {
    Fields plain;
    plain.flags = {"U"};
    const auto info = upload(plain);
    EXPECT_TRUE(serializeTransferProperty(info, TRANSFER_PROP_QUEUE_FILE_ID).is_null());
    // A number cannot say that there is no value, so an absent queue id reads as 0 here and as
    // null in the JSON.
    EXPECT_EQ(getTransferNumber(info, TRANSFER_PROP_QUEUE_FILE_ID), 0);
    EXPECT_TRUE(serializeTransferProperty(info, TRANSFER_PROP_ENCRYPTION).is_null()) << "a plain connection";
    EXPECT_EQ(serializeTransferProperty(info, TRANSFER_PROP_STATUS), (json{{"id", "waiting"}, {"str", ""}}));
    EXPECT_EQ(Serializer::serializeItem(info, transferPropertyHandler)["download"], false);

    Fields untrusted;
    untrusted.flags = {"U"};
    untrusted.encryption = "TLSv1.3";
    EXPECT_EQ(serializeTransferProperty(upload(untrusted), TRANSFER_PROP_ENCRYPTION),
              (json{{"str", "TLSv1.3"}, {"trusted", false}}));

    Fields unknownState;
    // State 9 has no name, and the id is then an empty string while the status remains an object.
    unknownState.state = 9;
    EXPECT_EQ(serializeTransferProperty(download(unknownState), TRANSFER_PROP_STATUS)["id"], "");
    // Ids that a function does not serve.
    EXPECT_EQ(getTransferString(info, TRANSFER_PROP_SIZE), "");
    EXPECT_EQ(getTransferNumber(info, TRANSFER_PROP_NAME), 0);
    EXPECT_TRUE(serializeTransferProperty(info, TRANSFER_PROP_NAME).is_null());
    EXPECT_EQ(compareTransfers(info, download(), TRANSFER_PROP_SIZE), 0);
}

TEST_F(TransferPropertiesTest, SortingByUserListsDownloadsBeforeUploads) {
    // The direction outranks the nick, so zed's download comes before alice's upload. The
    // transfers are created and passed in other orders than the expected one, so the result has to
    // come from the comparison.
    const auto zed = hub.join("zed");
    const auto upFromAlice = upload();
    const auto downFromZed = transfer(zed, true, {});
    const auto upFromZed = transfer(zed, false, {});
    const auto downFromAlice = download();
    EXPECT_EQ(sorted({upFromZed, upFromAlice, downFromZed, downFromAlice}, TRANSFER_PROP_USER),
              (std::vector<std::string>{downFromAlice->getToken(), downFromZed->getToken(), upFromAlice->getToken(),
                                        upFromZed->getToken()}));
}

TEST_F(TransferPropertiesTest, SortingByStatusOrdersStatesThenTextsOrProgress) {
    Fields failed;
    failed.state = TransferInfo::STATE_FAILED;
    failed.statusString = "Error 10";
    Fields failedEarlier = failed;
    // Numbers inside the texts are compared by value, which puts "Error 9" before "Error 10". Byte
    // by byte, '1' would sort before '9' and reverse them.
    failedEarlier.statusString = "Error 9";
    const auto waiting = download();
    const auto failed10 = download(failed);
    const auto failed9 = download(failedEarlier);
    const auto half = download(running(500, 1000));
    // A size of 0 allows no division. The transfer counts as having no progress and lands before
    // the one at 100 / 1000 = 0.1, which in turn precedes 500 / 1000 = 0.5.
    const auto empty = download(running(0, 0));
    const auto tenth = download(running(100, 1000));
    Fields finished;
    finished.state = TransferInfo::STATE_FINISHED;
    const auto done = download(finished);
    // The states come in the order waiting, failed, running, finished. Texts decide between the
    // failed transfers and progress between the running ones.
    EXPECT_EQ(sorted({done, half, failed10, tenth, waiting, empty, failed9}, TRANSFER_PROP_STATUS),
              (std::vector<std::string>{waiting->getToken(), failed9->getToken(), failed10->getToken(),
                                        empty->getToken(), tenth->getToken(), half->getToken(), done->getToken()}));
    // Two running transfers without a size are equal, whatever they moved.
    EXPECT_EQ(compareTransfers(empty, download(running(50, 0)), TRANSFER_PROP_STATUS), 0);
}

TEST_F(TransferPropertiesTest, SortingByFlagsComparesTheirTextsByteByByte) {
    const auto flagged = [this](std::set<std::string> flags) {
        Fields fields;
        fields.flags = std::move(flags);
        return download(fields);
    };
    const auto none = flagged({});
    const auto one = flagged({"Z"});
    // A single flag is compared as a bare text, while two flags or none are put in brackets. '['
    // is 0x5B and follows 'Z' at 0x5A, so the bracketed texts go last. Between those, 'C' (0x43)
    // sorts before ']' (0x5D), which leaves the transfer without flags at the end.
    const auto two = flagged({"C", "S"});
    const auto other = flagged({"C"});
    // "C" < "Z" < "[C, S]" < "[]": a bracket sorts after the capitals.
    EXPECT_EQ(sorted({none, two, one, other}, TRANSFER_PROP_FLAGS),
              (std::vector<std::string>{other->getToken(), one->getToken(), two->getToken(), none->getToken()}));
}

TEST_F(TransferPropertiesTest, AFlagsFilterPassesATransferWithOneMatchingFlag) {
    Fields fields;
    fields.flags = {"C", "S", "Z"};
    const auto info = download(fields);
    const auto none = download();
    using M = vesk::StringMatch;
    EXPECT_TRUE(passesFlagsFilter(info, "S", M::EXACT));
    // The anchors show that the flags are tried one at a time: "S" fits the whole pattern, but a
    // joined text such as "[C, S, Z]" would not.
    EXPECT_TRUE(passesFlagsFilter(info, "^[SU]$", M::REGEX));
    EXPECT_FALSE(passesFlagsFilter(info, "U", M::EXACT));
    EXPECT_FALSE(passesFlagsFilter(none, "S", M::PARTIAL)) << "no flags, no match";
    EXPECT_FALSE(passesFlagsFilter(info, "[", M::REGEX)) << "a broken pattern matches nothing";
    // The pattern would hit the flag "S", but the name is not a property that this function
    // matches, so the answer is no.
    EXPECT_FALSE(matchTransfer(info, TRANSFER_PROP_NAME, M::fromPattern("S", M::PARTIAL), 0));
}

} // namespace
} // namespace webserver

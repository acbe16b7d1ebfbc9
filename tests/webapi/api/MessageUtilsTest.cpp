/*
 * Checks how chat messages, status messages, highlights and unread counts become the web API's
 * JSON, and how a hook subscriber's highlights are read back. Most tests use a fixture that sets
 * up the core's managers and one hub client, makes users and messages through join and chat, and
 * hands them to MessageUtils. Hook data goes the other way, from JSON through read to a highlight
 * list. The queue test builds an environment of its own, and the name tables need none.
 */
#include "api/JsonException.h"
#include "api/MessageUtils.h"
#include "api/RequestException.h"
#include "api/Serializer.h"

#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/LogManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include <torvane/Client.h>
#include <torvane/OnlineUser.h>
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/ShareTreeEditor.h"
#include "support/TempDirectory.h"

#include <stdexcept>
#include <string>
#include <map>
#include <vector>

namespace webserver {
namespace {

using json = nlohmann::json;
using vesk::ChatMessage;
using vesk::LogMessage;
using vesk::MessageCache;
using vesk::MessageHighlight;

// Has 39 Base32 characters, the length of a 192-bit tiger tree hash, and belongs to no file that
// these tests share or queue.
const std::string tth = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

class MessageUtilsTest : public ::testing::Test {
protected:
    // The managers already exist here, because instances is a member and is built before this body
    // runs. The settings are stored before createClient, so they are in place when the client is
    // made.
    MessageUtilsTest() {
        vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::LogDirectory, logs.path());
        vesk::SettingsManager::getInstance()->setInt(vesk::SettingsManager::HubMessageCache, 50);
        hub = vesk::ClientManager::getInstance()->createClient("adc://users.example:1511");
    }
    ~MessageUtilsTest() override { vesk::ClientManager::getInstance()->removeAllClients(); }

    // Builds the user directly, without hub traffic. With no user given, a random CID makes each
    // call a new person; the tests pass getOwnUser() for their own side. The sid is incremented
    // before use, so the first user gets 2. An NI entry in fields would replace the nick, which is
    // set first.
    vesk::OnlineUserPtr join(const std::string& nick, const std::map<std::string, std::string>& fields = {},
                             const vesk::UserPtr& user = nullptr) {
        vesk::OnlineUserPtr online(new vesk::OnlineUser(
            user ? user : vesk::ClientManager::getInstance()->getUser(vesk::CID::generate()), hub, ++sid));
        online->getIdentity().setField("NI", nick);
        for (const auto& [field, value] : fields) {
            online->getIdentity().setField(field.c_str(), value);
        }
        return online;
    }

    // A null recipient makes a main chat message. The reply target is null in either case, so
    // tests that need reply_to construct ChatMessage themselves.
    vesk::ChatMessagePtr chat(const std::string& text, const vesk::OnlineUserPtr& from,
                              const vesk::OnlineUserPtr& to = nullptr) {
        return std::make_shared<ChatMessage>(text, from, to, nullptr);
    }

    // What the reader makes of a hook subscriber's data for the text "abc".
    static vesk::MessageHighlightList read(const json& data) {
        // A highlight that brings no tag gets this id as its tag. The text "abc" sets the bounds:
        // a range may end at 3 at most.
        const vesk::ActionHookSubscriber subscriber("subscriber_id", "Subscriber", nullptr);
        const vesk::ActionHookDataGetter<vesk::MessageHighlightList> getter(subscriber);
        return MessageUtils::getMessageHookHighlightDeserializer("abc")(data, getter);
    }

    // Wraps one highlight in a list and returns the message of the exception it causes. The "no
    // failure" text matches no expected message, so a missing exception fails the comparison.
    static std::string failureOf(const json& highlight) {
        try {
            read({{"highlights", {highlight}}});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    // Members are destroyed in reverse order, after the destructor's body: hub lets go of its
    // client, then the managers go, and the log directory goes last, after the LogManager that was
    // pointed at it.
    vesk::test::TempDirectory logs;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager, vesk::TimerManager, vesk::ShareManager,
                                vesk::ClientManager>
        instances;
    vesk::ClientPtr hub;
    uint32_t sid = 1;
};

TEST_F(MessageUtilsTest, ChatMessagesNameTheirUsers) {
    const auto bob = join("Bob");
    const auto hubChat = MessageUtils::chatMessageToJson(chat("hello", bob));
    EXPECT_EQ(hubChat["from"]["nick"], "Bob");
    EXPECT_EQ(hubChat["text"], "hello");
    EXPECT_EQ(hubChat["highlights"], json::array());
    EXPECT_EQ(hubChat["has_mention"], false);
    EXPECT_EQ(hubChat["is_read"], false);
    EXPECT_EQ(hubChat["third_person"], false);
    EXPECT_FALSE(hubChat.contains("to"));
    EXPECT_FALSE(hubChat.contains("reply_to"));

    const auto own = join("Me", {}, vesk::ClientManager::getInstance()->getOwnUser());
    const auto privateMessage = chat("psst Me", bob, own);
    privateMessage->checkMentions(own->getIdentity());
    const auto json = MessageUtils::chatMessageToJson(privateMessage);
    EXPECT_EQ(json["to"]["nick"], "Me");
    EXPECT_EQ(json["has_mention"], true);
    EXPECT_FALSE(json.contains("reply_to"));

    vesk::MessageCache cache(vesk::SettingsManager::HubMessageCache);
    cache.addMessage(MessageCache::Message(privateMessage));
    cache.addMessage(MessageCache::Message(std::make_shared<LogMessage>("s", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM, "")));
    // Both kinds of message come back in the order added, each wrapped under a key that tells its
    // kind.
    const auto entries = cache.getMessages();
    EXPECT_EQ(MessageUtils::messageEntryToJson(entries.front())["chat_message"]["text"], "psst Me");
    EXPECT_EQ(MessageUtils::messageEntryToJson(entries.back())["log_message"]["text"], "s");
}

// The events' text of a chat message is the same as the JSON of the history, byte for byte, and a
// user's change shows in the next message.
TEST_F(MessageUtilsTest, AChatMessagesTextIsItsJsonWritten) {
    const auto bob = join("Bob", {{"DE", "quote \" and \\ slash"}, {"I4", "10.0.0.1"}});
    const auto own = join("Me", {}, vesk::ClientManager::getInstance()->getOwnUser());
    const auto room = join("Room", {{"CT", "1"}});
    const auto mentioning = chat("psst Me, see http://example.org/x", bob, own);
    mentioning->parseHighlights(own->getIdentity(), {});
    mentioning->checkMentions(own->getIdentity());
    const auto thirdPerson = chat("waves", bob);
    thirdPerson->setThirdPerson(true);
    thirdPerson->setRead(true);
    struct Case {
        const char* name;
        vesk::ChatMessagePtr message;
    };
    // The bytes \xff and \xfe cannot occur in UTF-8, so both writers must treat them alike. The
    // two private cases differ in the reply target: the sender, or a room that is neither sender
    // nor recipient.
    const std::vector<Case> cases = {
        {"main chat", chat("hello", bob)},
        {"private, reply to the sender", std::make_shared<ChatMessage>("hi", bob, own, bob)},
        {"private, reply to a room", std::make_shared<ChatMessage>("in the room", bob, own, room)},
        {"highlight and mention", mentioning},
        {"third person, read", thirdPerson},
        {"invalid UTF-8 and controls", chat(std::string("bad \xff\xfe byte \t tab \"q\""), bob)},
        {"no text", chat("", bob)},
    };
    // Written after what the event's envelope put first, with room made for what it puts after.
    const auto textOf = [](const vesk::ChatMessagePtr& message) {
        // The function must append, so the prefix has to survive, and the 60 bytes asked for must
        // still fit without a reallocation. The prefix is then cut off for the comparison.
        const std::string before = "{\"data\":";
        const size_t roomAfter = 60;
        std::string text = before;
        MessageUtils::appendChatMessageText(text, message, roomAfter);
        EXPECT_EQ(text.compare(0, before.size(), before), 0);
        EXPECT_GE(text.capacity(), text.size() + roomAfter);
        return text.substr(before.size());
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textOf(c.message), Serializer::toJsonText(MessageUtils::chatMessageToJson(c.message))) << c.name;
    }

    // The texts above were made under the old nick, so a user text kept from them would now be
    // stale in both from and reply_to.
    bob->getIdentity().setField("NI", "Robert");
    const auto renamed = json::parse(textOf(std::make_shared<ChatMessage>("hi", bob, own, bob)));
    EXPECT_EQ(renamed["from"]["nick"], "Robert");
    EXPECT_EQ(renamed["reply_to"]["nick"], "Robert");
}

TEST_F(MessageUtilsTest, StatusMessagesAndTheirHighlights) {
    const auto history = std::make_shared<LogMessage>("old http://example.org/x", LogMessage::SEV_WARNING,
                                                      LogMessage::TYPE_HISTORY, "label", true);
    const auto message = MessageUtils::logMessageToJson(history);
    EXPECT_EQ(message["time"], 0);
    EXPECT_EQ(message["severity"], "warning");
    EXPECT_EQ(message["type"], "history");
    EXPECT_EQ(message["is_read"], true);
    ASSERT_EQ(message["highlights"].size(), 1u);
    const auto& link = message["highlights"][0];
    EXPECT_EQ(link["id"], history->getHighlights()[0]->getToken());
    EXPECT_EQ(link["type"], "link_url");
    EXPECT_EQ(link["tag"], "url");
    // Positions are byte offsets with an exclusive end: "old " takes 4 bytes and the URL 20,
    // giving 4 to 24.
    EXPECT_EQ(link["position"], json({{"start", 4}, {"end", 24}}));
    EXPECT_TRUE(link["dupe"].is_null());
    EXPECT_TRUE(link["content_type"].is_null());

    const auto magnet = MessageHighlight::parseHighlights("magnet:?xt=urn:tree:tiger:" + tth + "&xl=5&dn=a.zzz", "", nullptr);
    ASSERT_EQ(magnet.size(), 1u);
    EXPECT_EQ(MessageUtils::highlightToJson(magnet[0])["content_type"], "");
}

// A status line may name a file whose name is no UTF-8, and a chat's history may begin inside a
// character where the log was cut: the positions of its highlights still point at their text in
// the text that the client receives.
TEST_F(MessageUtilsTest, HighlightsOfAStatusTextThatIsNoUtf8PointAtTheirTextAsWritten) {
    // One text has a bad byte before its link, the other begins with two stray continuation bytes.
    // If writing replaces such a byte by U+FFFD, one byte becomes three, and offsets taken from
    // the raw text fall two short for each replacement before the highlight.
    const std::vector<std::string> texts = {
        "cannot read /share/caf\xe9.txt, see http://example.org/x",
        "\xA9\x80 cut history: Some.Release.2019-GRP and http://example.org/y",
    };
    for (const auto& text : texts) {
        const auto message = std::make_shared<LogMessage>(text, LogMessage::SEV_ERROR, LogMessage::TYPE_HISTORY, "", true);
        ASSERT_FALSE(message->getHighlights().empty()) << text;
        const auto written = json::parse(Serializer::toJsonText(MessageUtils::logMessageToJson(message)));
        const auto received = written["text"].get<std::string>();
        for (const auto& highlight : written["highlights"]) {
            const auto start = highlight["position"]["start"].get<size_t>();
            const auto end = highlight["position"]["end"].get<size_t>();
            // substr shortens a length that runs past the end, so an end that is too large needs
            // this check.
            ASSERT_LE(end, received.size()) << text;
            EXPECT_EQ(received.substr(start, end - start), highlight["text"]) << text;
        }
    }
}

TEST_F(MessageUtilsTest, AMagnetHighlightHasTheContentTypeOfItsFileName) {
    // The fixture has no SearchManager, so this test adds one; being local, it goes before the
    // fixture's managers.
    const vesk::test::ScopedInstances<vesk::SearchManager> search;
    const auto film = MessageHighlight::parseHighlights("magnet:?xt=urn:tree:tiger:" + tth + "&xl=5&dn=film.mkv", "", nullptr);
    ASSERT_EQ(film.size(), 1u);
    const auto highlight = MessageUtils::highlightToJson(film[0]);
    EXPECT_EQ(highlight["content_type"], "video");
    // Neither shared nor queued.
    EXPECT_TRUE(highlight["dupe"].is_null());
}

TEST_F(MessageUtilsTest, AMagnetHighlightOfASharedFileNamesItsPaths) {
    const vesk::test::ScopedInstances<vesk::SearchManager> search;
    vesk::ShareManager::getInstance()->addProfile(std::make_shared<vesk::ShareProfile>("Default", 0));
    vesk::test::ShareTreeEditor tree(*vesk::ShareManager::getInstance());
    const auto root = tree.addRoot("/srv/films/", "Films", {0});
    tree.addFile(root, "film.mkv", 5, "film");
    const auto shared = vesk::test::ShareTreeEditor::tthOf("film").toBase32();

    // The magnet repeats the shared file's hash and its size of 5. The path expected below is the
    // root's real path plus the file name, without the virtual name Films.
    const auto film = MessageHighlight::parseHighlights("magnet:?xt=urn:tree:tiger:" + shared + "&xl=5&dn=film.mkv", "", nullptr);
    ASSERT_EQ(film.size(), 1u);
    const auto highlight = MessageUtils::highlightToJson(film[0]);
    EXPECT_EQ(highlight["dupe"], json({{"id", "share_full"}, {"paths", {"/srv/films/film.mkv"}}})) << highlight.dump();
    EXPECT_EQ(highlight["content_type"], "video");
}

TEST_F(MessageUtilsTest, ChatCountsTellUsersFromBots) {
    MessageCache cache(vesk::SettingsManager::HubMessageCache);
    const auto bob = join("Bob");
    const auto bot = join("Bot", {{"CT", "1"}});
    // Inside this test the name hides the fixture's client; join still passes the member.
    const auto hub = join("Hub", {{"HU", "1"}});
    const auto own = join("Me", {}, vesk::ClientManager::getInstance()->getOwnUser());
    for (const auto& [text, from] : std::vector<std::pair<std::string, vesk::OnlineUserPtr>>{
             {"hi Me", bob}, {"plain", bob}, {"beep", bot}, {"news", hub}}) {
        auto message = chat(text, from);
        message->checkMentions(own->getIdentity());
        cache.addMessage(MessageCache::Message(message));
    }
    for (const auto severity : {LogMessage::SEV_NOTIFY, LogMessage::SEV_VERBOSE, LogMessage::SEV_ERROR}) {
        cache.addMessage(MessageCache::Message(std::make_shared<LogMessage>("s", severity, LogMessage::TYPE_SYSTEM, "")));
    }

    // The total is four chat messages and three status lines. The groups add up to 8 because "hi
    // Me" counts both as a mention and as one of Bob's two messages. The hub's own user counts as
    // a bot, and verbose lines are kept out of status.
    EXPECT_EQ(MessageUtils::messageCountsToJson(cache, MessageUtils::chatUnreadCountsToJson),
              json({{"total", 7}, {"unread", {{"mention", 1}, {"user", 2}, {"bot", 2}, {"status", 2}, {"verbose", 1}}}}));
    // The notify line is in none of these four groups, so they add up to 2 for three unread status
    // lines.
    EXPECT_EQ(MessageUtils::logUnreadCountsToJson(cache),
              json({{"verbose", 1}, {"info", 0}, {"warning", 0}, {"error", 1}}));

}

TEST_F(MessageUtilsTest, HookHighlightsAreReadWithTheirRanges) {
    // No data, empty data and a null list all mean no highlights, whereas a list of the wrong type
    // is an error.
    EXPECT_TRUE(read(nullptr).empty());
    EXPECT_TRUE(read(json::array()).empty());
    EXPECT_TRUE(read(json::object()).empty());
    EXPECT_TRUE(read({{"highlights", nullptr}}).empty());
    try {
        read({{"highlights", json::object()}});
        FAIL() << "an object was taken as the list";
    } catch (const JsonException& e) {
        EXPECT_EQ(e.getErrorJson(), json({{"code", "invalid"}, {"field", "highlights"}, {"message", "Field must be an array"}}));
    }

    // The end is exclusive, so 0 to 3 is all of "abc" and 1 to 2 is "b". A missing tag and an
    // empty one both fall back to the subscriber's id.
    const auto highlights = read({{"highlights",
                                   {{{"type", "bold"}, {"start", 0}, {"end", 3}, {"tag", "mine"}},
                                    {{"type", "user"}, {"start", 1}, {"end", 2}},
                                    {{"type", "link_text"}, {"start", 0}, {"end", 1}, {"tag", ""}}}}});
    ASSERT_EQ(highlights.size(), 3u);
    EXPECT_EQ(highlights[0]->getText(), "abc");
    EXPECT_EQ(highlights[0]->getTag(), "mine");
    EXPECT_EQ(highlights[0]->getType(), MessageHighlight::TYPE_BOLD);
    EXPECT_EQ(highlights[1]->getText(), "b");
    EXPECT_EQ(highlights[1]->getTag(), "subscriber_id");
    EXPECT_EQ(highlights[2]->getTag(), "subscriber_id");
    EXPECT_FALSE(highlights[0]->getMagnet());

    // In turn: an end past the 3 bytes of the text, an empty range, a negative start, and a start
    // after the end.
    for (const auto& [start, end] : std::vector<std::pair<int, int>>{{0, 4}, {2, 2}, {-1, 2}, {3, 1}}) {
        EXPECT_EQ(failureOf({{"type", "bold"}, {"start", start}, {"end", end}}), "Invalid range") << start << "-" << end;
    }
    EXPECT_EQ(failureOf({{"type", "Bold"}, {"start", 0}, {"end", 1}}), "Invalid highlight type");
    // A missing field raises JsonException, while a highlight whose fields are complete but whose
    // range is bad raises RequestException.
    EXPECT_THROW(read({{"highlights", {{{"type", "bold"}, {"end", 1}}}}}), JsonException);
    EXPECT_THROW(read({{"highlights", {{{"type", "bold"}, {"start", 0}, {"end", 4}}}}}), RequestException);
}

// The two directions differ on unknown input: a value without a name gives an empty string, a name
// without a value throws. Case matters, so "User" is not "user".
TEST(MessageUtilsNames, ValuesOutsideTheTablesHaveNoName) {
    EXPECT_EQ(MessageUtils::highlightTypeToName(MessageHighlight::TYPE_LINK_TEXT), "link_text");
    EXPECT_EQ(MessageUtils::highlightTypeToName(static_cast<MessageHighlight::HighlightType>(9)), "");
    EXPECT_EQ(MessageUtils::severityToName(static_cast<LogMessage::Severity>(7)), "");
    EXPECT_EQ(MessageUtils::messageTypeToName(LogMessage::TYPE_SERVER), "server");
    EXPECT_EQ(MessageUtils::highlightTypeFromName("user"), MessageHighlight::TYPE_USER);
    EXPECT_THROW(MessageUtils::highlightTypeFromName("User"), std::domain_error);
}

// A release name in a message is a directory: its dupe names the directories that make it one. The
// queue's file lists carry no TTH, so a lookup by an unset TTH would name them instead.
TEST(MessageUtilsQueueTest, AQueuedReleaseNameNamesItsBundlesDirectoryAndNoFileList) {
    vesk::test::QueueTestEnvironment env;
    const auto downloads = env.config.path() + "dl/";
    std::string error;
    vesk::BundleAddData data("Some.Release.2019-GRP", vesk::Priority::DEFAULT, 0);
    vesk::BundleFileAddDataList files = {{"a.bin", vesk::test::makeTTH(1), 100000}};
    ASSERT_TRUE(env.queue().createDirectoryBundleHooked({downloads, vesk::HintedUser(), nullptr}, data, files, error))
        << error;
    const auto source = vesk::ClientManager::getInstance()->getUser(vesk::CID(vesk::test::makeTTH(9).data));
    // Puts a file list into the same queue, so that a lookup that also matched it would add a path
    // and break the comparison below.
    ASSERT_TRUE(env.queue().addList({vesk::HintedUser(source, "adc://hub.example:1511"), nullptr, "/"}, 0, nullptr));

    const auto highlights = MessageHighlight::parseHighlights("get Some.Release.2019-GRP now", "", nullptr);
    ASSERT_EQ(highlights.size(), 1u);
    ASSERT_EQ(highlights[0]->getType(), MessageHighlight::TYPE_LINK_TEXT);
    const auto highlight = MessageUtils::highlightToJson(highlights[0]);
    ASSERT_TRUE(highlight["dupe"].is_object()) << highlight.dump();
    EXPECT_EQ(highlight["dupe"]["id"], "queue_partial");
    EXPECT_EQ(highlight["dupe"]["paths"], json({downloads + "Some.Release.2019-GRP/"})) << highlight.dump();
    EXPECT_TRUE(highlight["content_type"].is_null());
}

} // namespace
} // namespace webserver

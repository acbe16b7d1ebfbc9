/*
 * Drives IgnoreManager from outside and checks what it drops, counts, logs and writes. Chat
 * messages go through the message hooks of ClientManager, chat filters arrive and leave through
 * the Load and Save events of SettingsManager, and delayed saving is triggered by the Minute event
 * of TimerManager. The fixture creates a new IgnoreManager and a hub with three users for each
 * test, so a test that needs filters has to load them before it sends a message. Tests of the
 * stored list write XML into the test configuration directory, call load() or save() and read the
 * outcome back.
 */
#include <torvane/ChatMessage.h>
#include <torvane/Client.h>
#include <torvane/File.h>
#include <torvane/IgnoreManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/SimpleXML.h>

#include <gtest/gtest.h>

#include "support/FavoritesEnvironment.h"
#include "support/LogRecorder.h"
#include "support/RunTogether.h"

#include <atomic>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Base32 carries 5 bits a letter, so 39 letters (195 bits) hold a 192-bit CID with three bits to
// spare. The closing A keeps those spare bits zero, so the text comes back unchanged when a CID is
// written out, which the file tests compare. The two differ in the first letter only.
const std::string cidA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";
const std::string cidB = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

class IgnoreManagerTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so env is ready for the joins. The log listener
    // is attached last, which keeps anything logged during the setup out of the recorded lines.
    IgnoreManagerTest() {
        IgnoreManager::newInstance();
        hub = registry().createClient("adc://hub");
        amy = env.join(hub, cidA, "amy", 1);
        bob = env.join(hub, cidB, "bob", 2);
        // Joining with the CID of our own user is what makes messages from this user count as our
        // own.
        me = env.join(hub, registry().getOwnUser()->getCID().toBase32(), "me", 3);
        LogManager::getInstance()->addListener(&log);
    }
    // Runs before the members are destroyed, so the recorder is detached while it still exists and
    // IgnoreManager goes away while env is still there.
    ~IgnoreManagerTest() override {
        LogManager::getInstance()->removeListener(&log);
        IgnoreManager::deleteInstance();
    }

    static IgnoreManager& ignore() { return *IgnoreManager::getInstance(); }
    static ClientManager& registry() { return test::FavoritesEnvironment::registry(); }

    // The rejection id of the private or main-chat hook, or "" when the message passes.
    static std::string rejection(const OnlineUserPtr& from, const std::string& text, bool isPrivate,
                                 const OnlineUserPtr& replyTo = nullptr) {
        auto message = std::make_shared<ChatMessage>(text, from, nullptr, replyTo);
        // Private and main chat have separate hooks, so a test has to ask for both to show that a
        // rule covers both.
        auto& hook = isPrivate ? registry().incomingPrivateMessageHook : registry().incomingHubMessageHook;
        const auto rejected = hook.runHooksError(nullptr, message);
        if (rejected) {
            // Makes sure the rejection came from the ignore manager's hook and not from another
            // one. It is an EXPECT because a fatal ASSERT cannot be used in a function that
            // returns a value.
            EXPECT_EQ(rejected->hookId, "chat_ignore");
        }
        return rejected ? rejected->rejectId + "/" + rejected->message : "";
    }

    // Filter items as the core settings file holds them.
    static void loadFilters(const std::string& items) {
        SimpleXML xml;
        xml.fromXML("<Veskline><ChatFilterItems>" + items + "</ChatFilterItems></Veskline>");
        // The event is fired with the document already inside the root element, so that
        // ChatFilterItems is a direct child of the current position.
        xml.findChild("Veskline");
        xml.stepIn();
        SettingsManager::getInstance()->fire(SettingsManagerListener::Load(), xml);
    }

    // Declared first and so destroyed last: the hub and user pointers below are released while the
    // environment still exists.
    test::FavoritesEnvironment env;
    ClientPtr hub;
    OnlineUserPtr amy, bob, me;
    test::LogRecorder log;
};

TEST_F(IgnoreManagerTest, IgnoredSendersAreDroppedAndCounted) {
    EXPECT_TRUE(ignore().storeIgnore(amy->getUser()));
    // The return value tells whether the list changed, so ignoring a listed user a second time
    // gives false, as does removing an unlisted one further down.
    EXPECT_FALSE(ignore().storeIgnore(amy->getUser()));
    EXPECT_TRUE(amy->getUser()->isSet(User::IGNORED));

    EXPECT_EQ(rejection(amy, "hi", true), "user_ignored/User ignored");
    EXPECT_EQ(rejection(amy, "hi", false), "user_ignored/User ignored");
    // Relayed on behalf of an ignored user.
    EXPECT_EQ(rejection(bob, "hi", false, amy), "user_ignored/User ignored");
    EXPECT_EQ(rejection(bob, "hi", true), "");
    // Two messages of amy's own and the one bob relayed for her make 3. Bob's private message
    // names no one to reply to, so it passes and adds nothing.
    EXPECT_EQ(ignore().getIgnoredUsers().at(amy->getUser()), 3);
    // Ignored users' messages are not logged.
    EXPECT_TRUE(log.lines("Message filter").empty());

    EXPECT_TRUE(ignore().removeIgnore(amy->getUser()));
    EXPECT_FALSE(ignore().removeIgnore(amy->getUser()));
    EXPECT_FALSE(amy->getUser()->isSet(User::IGNORED));
    EXPECT_EQ(rejection(amy, "hi", true), "");
}

// Ignoring and unignoring on several threads at once: one ignore of a user wins and is announced
// once, and the user's ignored flag always says whether the list holds the user.
TEST_F(IgnoreManagerTest, IgnoresAtOnceKeepTheFlagAndTheListAgreed) {
    struct Added : IgnoreManagerListener {
        void on(IgnoreManagerListener::IgnoreAdded, const UserPtr&) noexcept override { ++count; }
        // Atomic because the listener is called on whichever thread ran storeIgnore().
        std::atomic<int> count{0};
    } added;
    ignore().addListener(&added);
    // A race shows only in some interleavings, hence the many rounds. Each round takes a user with
    // a newly generated CID, so no state is carried over from the round before.
    for (int round = 0; round < 300; ++round) {
        const auto user = registry().getUser(CID::generate());
        added.count = 0;
        EXPECT_EQ(test::runTogether(2, [&] { return ignore().storeIgnore(user); }), 1);
        EXPECT_EQ(added.count, 1);

        ASSERT_TRUE(ignore().removeIgnore(user));
        std::atomic<int> turn{0};
        // The first thread to take a turn ignores the user and the other one unignores it, but
        // either call may get to the list first. If the ignore is first, the user ends up
        // unlisted; if the removal is first, it finds nothing and the user stays listed. Both ends
        // are valid, so only the agreement of flag and list is checked.
        test::runTogether(2, [&] {
            return turn++ == 0 ? ignore().storeIgnore(user) : ignore().removeIgnore(user);
        });
        const bool listed = ignore().getIgnoredUsers().count(user) == 1;
        ASSERT_EQ(user->isSet(User::IGNORED), listed) << "round " << round;
        // A user that is not listed can be ignored again.
        EXPECT_EQ(ignore().storeIgnore(user), !listed);
    }
    ignore().removeListener(&added);
}

TEST_F(IgnoreManagerTest, FilterItemsCatchWhenEverySetPatternMatches) {
    // The first item sets neither pattern and must catch nothing, although it is enabled for both
    // kinds of chat. The second and third set one pattern each, so the unset one puts no limit on
    // the match. The fourth sets both and needs both to match. The last is disabled.
    loadFilters("<ChatFilterItem Nick=\"\" Text=\"\" MC=\"1\" PM=\"1\" Enabled=\"1\"/>"
                "<ChatFilterItem Nick=\"bob\" NickMethod=\"3\" Text=\"\" MC=\"1\" PM=\"0\" Enabled=\"1\"/>"
                "<ChatFilterItem Nick=\"\" Text=\"spam\" MC=\"0\" PM=\"1\" Enabled=\"1\"/>"
                "<ChatFilterItem Nick=\"a*\" NickMethod=\"2\" Text=\"^buy\" TextMethod=\"1\" MC=\"1\" PM=\"1\" Enabled=\"1\"/>"
                "<ChatFilterItem Nick=\"\" Text=\"off\" MC=\"1\" PM=\"1\" Enabled=\"0\"/>");
    // The item for bob covers main chat only: it catches him under CONTEXT_MAIN_CHAT and
    // CONTEXT_ANY but not under CONTEXT_PRIVATE. For the item with two patterns, "amy" with "buy
    // now" meets both, "do buy" fails the text pattern, and "carl" fails the nick pattern.
    const struct {
        std::string nick, text;
        int context;
        bool caught;
    } cases[] = {
        {"carl", "anything", IgnoreManager::CONTEXT_ANY, false},
        {"bob", "anything", IgnoreManager::CONTEXT_MAIN_CHAT, true},
        {"bob", "anything", IgnoreManager::CONTEXT_PRIVATE, false},
        {"bob", "anything", IgnoreManager::CONTEXT_ANY, true},
        {"carl", "some spam", IgnoreManager::CONTEXT_PRIVATE, true},
        {"carl", "some spam", IgnoreManager::CONTEXT_MAIN_CHAT, false},
        {"amy", "buy now", IgnoreManager::CONTEXT_MAIN_CHAT, true},
        {"amy", "do buy", IgnoreManager::CONTEXT_MAIN_CHAT, false},
        {"carl", "buy now", IgnoreManager::CONTEXT_MAIN_CHAT, false},
        {"carl", "off", IgnoreManager::CONTEXT_ANY, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ignore().matchesChatFilter(c.nick, c.text, c.context), c.caught) << c.nick << " " << c.text;
}

TEST_F(IgnoreManagerTest, FilteredMessagesAreDroppedAndLoggedWhileTheSettingSaysSo) {
    loadFilters("<ChatFilterItem Text=\"spam\" MC=\"1\" PM=\"1\" Enabled=\"1\"/>");
    EXPECT_EQ(rejection(amy, "spam here", true), "message_filtered/Message filtered");
    EXPECT_EQ(rejection(amy, "spam there", false), "message_filtered/Message filtered");
    // Each recorded line is the label, the severity and the text. The private message was sent
    // first, so its line comes first.
    EXPECT_EQ(log.lines("Message filter"),
              (std::vector<std::string>{
                  "Message filter " + std::to_string(LogMessage::SEV_INFO) +
                      " Private chat message filtered from user: <amy> spam here",
                  "Message filter " + std::to_string(LogMessage::SEV_INFO) +
                      " Main chat message filtered from user: <amy> spam there"}));

    // The setting governs the logging only: the message below is still rejected. The log is
    // cleared because it still holds the two lines from above.
    SettingsManager::getInstance()->setBool(SettingsManager::LogIgnored, false);
    log.clear();
    EXPECT_EQ(rejection(amy, "more spam", true), "message_filtered/Message filtered");
    EXPECT_TRUE(log.lines("Message filter").empty());
}

TEST_F(IgnoreManagerTest, OwnMessagesAlwaysPass) {
    loadFilters("<ChatFilterItem Text=\"spam\" MC=\"1\" PM=\"1\" Enabled=\"1\"/>");
    // Puts our own user under both rules at once, the ignore list and the filter. The result is
    // not checked, since our messages have to pass whether or not the list accepts us.
    ignore().storeIgnore(me->getUser());
    EXPECT_EQ(rejection(me, "spam", true), "");
    EXPECT_EQ(rejection(me, "spam", false), "");
    // Our own copy names us as the one to reply to, or no one.
    EXPECT_EQ(rejection(me, "spam", true, me), "");
}

// An NMDC private message carries its author inside the text ("$To: me From: amy $<me> hi"), so
// anyone can write our nick there; the one to reply to is the sender the hub vouches for.
TEST_F(IgnoreManagerTest, AMessageThatOnlyClaimsToBeOursIsStillChecked) {
    loadFilters("<ChatFilterItem Text=\"spam\" MC=\"1\" PM=\"1\" Enabled=\"1\"/>");
    ignore().storeIgnore(amy->getUser());
    // The author is our own user, yet the one to reply to is amy, so the message is judged and
    // counted as hers.
    EXPECT_EQ(rejection(me, "hi", true, amy), "user_ignored/User ignored");
    EXPECT_EQ(ignore().getIgnoredUsers().at(amy->getUser()), 1);
    // Bob is not ignored, so his message under our nick gets as far as the filter, which catches
    // "spam"; the same claim with "hi" passes.
    EXPECT_EQ(rejection(me, "spam", true, bob), "message_filtered/Message filtered");
    EXPECT_EQ(rejection(me, "hi", true, bob), "");
}

TEST_F(IgnoreManagerTest, FilterItemsGoBackIntoTheSettingsFileInTheirOrder) {
    const std::string item = "<ChatFilterItem Nick=\"n\" NickMethod=\"2\" Text=\"t\" TextMethod=\"1\" MC=\"1\" "
                             "PM=\"0\" Enabled=\"1\"/>";
    loadFilters(item);
    SimpleXML written;
    written.addTag("Veskline");
    written.stepIn();
    // As with loading, the writer is already inside the root element, so the items are added below
    // it.
    SettingsManager::getInstance()->fire(SettingsManagerListener::Save(), written);
    written.stepUp();
    // The share writes its own elements into the same document.
    EXPECT_NE(written.toXML().find("\t<ChatFilterItems>\r\n\t\t" + item + "\r\n\t</ChatFilterItems>\r\n</Veskline>\r\n"),
              std::string::npos)
        << written.toXML();
}

TEST_F(IgnoreManagerTest, TheIgnoredUsersFileKeepsUsersAndCounts) {
    // The second entry repeats the CID and the third has one that cannot be read. One user with a
    // count of 7 must remain: the first entry wins over the 9, and the broken one is skipped
    // without spoiling the rest.
    env.config.write("IgnoredUsers.xml", SimpleXML::utf8Header +
                                             "<Ignored><Users><User CID=\"" + cidA +
                                             "\" IgnoredMessages=\"7\" Nick=\"amy\" Hub=\"adc://hub\"/>"
                                             "<User CID=\"" + cidA + "\" IgnoredMessages=\"9\"/>"
                                             "<User CID=\"BROKEN\" IgnoredMessages=\"1\"/></Users></Ignored>");
    ignore().load();
    const auto users = ignore().getIgnoredUsers();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users.at(amy->getUser()), 7);
    EXPECT_TRUE(amy->getUser()->isSet(User::IGNORED));

    ignore().save();
    // The nick and hub that were in the loaded file are not written back; an entry keeps only the
    // CID and the count.
    EXPECT_EQ(env.config.read("IgnoredUsers.xml"),
              SimpleXML::utf8Header + "<Ignored>\r\n\t<Users>\r\n\t\t<User CID=\"" + cidA +
                  "\" IgnoredMessages=\"7\"/>\r\n\t</Users>\r\n</Ignored>\r\n");
    // The favourites keep the nick and hub of every ignored user.
    EXPECT_TRUE(test::FavoritesEnvironment::favorites().isDirty());
}

// A favourites save before the ignore list is written (a change elsewhere, then a kill) must not
// leave the ignored users without their nick and hub.
TEST_F(IgnoreManagerTest, TheFavouritesHoldTheNickAndHubOfIgnoredUsersBeforeTheListIsWritten) {
    // Matches a user element from Nick onwards, leaving out the LastSeen attribute that stands
    // before it.
    const auto savedElement = [](const std::string& cid, const std::string& nick) {
        return "Nick=\"" + nick + "\" URL=\"adc://hub\" CID=\"" + cid + "\" Favorite=\"0\"/>";
    };
    // Ignored now, while online.
    ASSERT_TRUE(ignore().storeIgnore(amy->getUser()));
    // The ignore list has not been saved at this point, so the nick and hub must have reached the
    // favourites through storeIgnore() itself.
    test::FavoritesEnvironment::favorites().save();
    EXPECT_NE(env.config.read("Favorites.xml").find(savedElement(cidA, "amy")), std::string::npos);

    // Ignored in an earlier run, offline now: the favourites of that run hold its nick.
    env.part(bob);
    env.config.write("Favorites.xml", SimpleXML::utf8Header + "<Favorites><Users><User LastSeen=\"5\" " +
                                          savedElement(cidB, "bob") + "</Users></Favorites>");
    env.config.write("IgnoredUsers.xml", SimpleXML::utf8Header + "<Ignored><Users><User CID=\"" + cidB +
                                             "\" IgnoredMessages=\"1\"/></Users></Ignored>");
    // Both files have to be in place before the restart and load() that follow, because bob is
    // offline and his nick is found in the favourites file alone.
    env.restart();
    ignore().load();
    // An unrelated change to the favourites, so that there is something to save besides bob.
    test::FavoritesEnvironment::favorites().setFavoriteDir("/data/", "data");
    test::FavoritesEnvironment::favorites().save();
    EXPECT_NE(env.config.read("Favorites.xml").find(savedElement(cidB, "bob")), std::string::npos)
        << env.config.read("Favorites.xml");
}

// The settings may not be saved again before a crash: a change is written on the next minute.
TEST_F(IgnoreManagerTest, AChangeIsWrittenOnTheNextMinuteAndOnlyOnce) {
    const auto minute = [] { TimerManager::getInstance()->fire(TimerManagerListener::Minute(), 60000); };
    ASSERT_TRUE(ignore().storeIgnore(amy->getUser()));
    minute();
    EXPECT_NE(env.config.read("IgnoredUsers.xml").find(cidA), std::string::npos);

    // With the file gone, a second write would be noticed: the next tick must not bring it back,
    // since nothing has changed in between.
    File::deleteFile(env.config.file("IgnoredUsers.xml"));
    minute();
    EXPECT_FALSE(Util::fileExists(env.config.file("IgnoredUsers.xml")));

    // A removal is a change too, so the next tick writes the file again, now without amy.
    ASSERT_TRUE(ignore().removeIgnore(amy->getUser()));
    minute();
    EXPECT_EQ(env.config.read("IgnoredUsers.xml").find(cidA), std::string::npos);
}

TEST_F(IgnoreManagerTest, AnotherKindOfDocumentInTheFileLeavesTheIgnoredUsersOfTheBackup) {
    const std::string backup = SimpleXML::utf8Header + "<Ignored><Users><User CID=\"" + cidA +
                               "\" IgnoredMessages=\"3\"/></Users></Ignored>";
    // Well-formed XML with the wrong root element. It must be treated as unusable, so that the
    // list comes from the .bak file.
    env.config.write("IgnoredUsers.xml", SimpleXML::utf8Header + "<Recents/>");
    env.config.write("IgnoredUsers.xml.bak", backup);
    ignore().load();
    EXPECT_EQ(ignore().getIgnoredUsers().size(), 1u);
    // The backup must stay as it was; replacing it with the wrong document would lose the last
    // good list.
    EXPECT_EQ(env.config.read("IgnoredUsers.xml.bak"), backup);
}

} // namespace
} // namespace vesk

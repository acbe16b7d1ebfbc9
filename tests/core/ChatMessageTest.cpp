/*
 * Checks what a chat message derives from its writer and text: mentions of the own nick, the read
 * state, the log line and the highlights. The fixture creates an unconnected hub client and online
 * users on it, one of them standing for ourselves; messages are then built directly, without any
 * network traffic. The last test needs no users and compares the ids of chat and log messages.
 */
#include <torvane/ChatMessage.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/LogManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"

#include <string>
#include <vector>

namespace vesk {
namespace {

class ChatMessageUsersTest : public ::testing::Test {
protected:
    ChatMessageUsersTest() {
        // Points logging at the temporary directory before the hub client exists, so that nothing
        // is logged elsewhere.
        SettingsManager::getInstance()->setStr(SettingsManager::LogDirectory, logs.path());
        hub = ClientManager::getInstance()->createClient("adc://hub.example:1511");
        own = make("Alice", 1, ClientManager::getInstance()->getOwnUser());
    }
    // Runs before the members are destroyed, while the ClientManager still exists to let go of its
    // clients.
    ~ChatMessageUsersTest() override { ClientManager::getInstance()->removeAllClients(); }

    // Without a given user, each call makes a new one with a random CID, so two users are never
    // the same by accident even if they share a nick.
    OnlineUserPtr make(const std::string& nick, uint32_t sid, const UserPtr& user = nullptr) {
        OnlineUserPtr online(new OnlineUser(user ? user : ClientManager::getInstance()->getUser(CID::generate()), hub, sid));
        online->getIdentity().setField("NI", nick);
        return online;
    }

    std::string mentionIn(const OnlineUserPtr& from, const std::string& text) {
        ChatMessage message(text, from, nullptr, nullptr);
        message.checkMentions(own->getIdentity());
        return message.getMentionedNick();
    }

    // Declared first so that the directory is still there while the managers shut down.
    test::TempDirectory logs;
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, ShareManager, ClientManager> instances;
    ClientPtr hub;
    OnlineUserPtr own;
};

TEST_F(ChatMessageUsersTest, OnlyOrdinaryUsersMentionTheOwnNick) {
    const auto writer = make("Bob", 2);
    EXPECT_EQ(mentionIn(writer, "hi Alice"), "Alice");
    // The nick is found inside a longer word too, but the case of its letters has to match.
    EXPECT_EQ(mentionIn(writer, "hi xAlicex"), "Alice");
    EXPECT_EQ(mentionIn(writer, "hi alice"), "");

    for (const auto& [field, value] : std::vector<std::pair<const char*, const char*>>{
             {"CT", "1"}, {"CT", "32"}, {"CT", "64"}, {"BO", "1"}, {"HU", "1"}, {"HI", "1"}}) {
        // A new user for each pair, so that every field is tested alone and has to suppress the
        // mention by itself.
        const auto special = make("Bot", 3);
        special->getIdentity().setField(field, value);
        EXPECT_EQ(mentionIn(special, "hi Alice"), "") << field << value;
    }
    // This writer has a different account but the same nick and sid as our own user, and that is
    // enough to suppress the mention.
    EXPECT_EQ(mentionIn(make("Alice", 1), "I am Alice"), "");
}

TEST_F(ChatMessageUsersTest, OwnMessagesAreBornRead) {
    EXPECT_TRUE(ChatMessage("x", make("Alice", 1, ClientManager::getInstance()->getOwnUser()), nullptr, nullptr).getRead());
    EXPECT_FALSE(ChatMessage("x", make("Bob", 2), nullptr, nullptr).getRead());
}

TEST_F(ChatMessageUsersTest, LogLinesNameTheWriter) {
    ChatMessage message("waves", make("Bob", 2), nullptr, nullptr);
    EXPECT_EQ(message.format(), "<Bob> waves");
    message.setThirdPerson(true);
    EXPECT_EQ(message.format(), "* Bob waves");
}

// A hub may hand on a nick with line breaks; in a log line they must not start a line of another user.
TEST_F(ChatMessageUsersTest, LineBreaksInTheNickStartNoLogLineOfTheirOwn) {
    ChatMessage message("hello", make("Bob\r\n[2027-01-02 18:00] <Admin", 2), nullptr, nullptr);
    // The line break in the nick becomes a newline followed by "- ", so the forged timestamp no
    // longer stands at the start of a line.
    EXPECT_EQ(message.format(), "<Bob\n- [2027-01-02 18:00] <Admin> hello");
    message.setThirdPerson(true);
    EXPECT_EQ(message.format(), "* Bob\n- [2027-01-02 18:00] <Admin hello");
}

TEST_F(ChatMessageUsersTest, HookHighlightsWinOverFoundOnes) {
    ChatMessage message("see http://x.org/a and Alice", make("Bob", 2), nullptr, nullptr);
    // Starts at 4, after "see ", and covers the very link the message would find for itself. The
    // hook's highlight stays and the found link is dropped, which leaves two entries with the
    // nick.
    const auto hooked = std::make_shared<MessageHighlight>(4, "http://x.org/a", MessageHighlight::TYPE_BOLD, "hook");
    message.parseHighlights(own->getIdentity(), {hooked});

    const auto& highlights = message.getHighlights();
    ASSERT_EQ(highlights.size(), 2u);
    EXPECT_EQ(highlights[0], hooked);
    EXPECT_EQ(highlights[1]->getTag(), "me");
    // 4 characters of "see ", 14 of the link and 5 of " and " put the nick at 23.
    EXPECT_EQ(highlights[1]->getStart(), 23u);
}

TEST(ChatMessageIdTest, ChatAndLogMessagesShareTheCounter) {
    ChatMessage chat("a", nullptr, nullptr, nullptr);
    LogMessage log("b", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM, "");
    // The ids are consecutive only because nothing else creates a message between the two
    // constructors.
    EXPECT_EQ(log.getId(), chat.getId() + 1);
}

} // namespace
} // namespace vesk

/*
 * Checks a bounded message cache that holds log and chat messages in order of arrival, and the
 * cleaning of chat text. Adding a message drops the oldest once the limit is reached, and lookups
 * by message id or highlight token follow what is still cached. The limit comes from the settings
 * and can change while the cache lives. Messages are shared by pointer, so a read mark set outside
 * the cache shows up in its unread counts.
 */
#include <torvane/ChatMessage.h>
#include <torvane/MessageCache.h>
#include <torvane/OnlineUser.h>
#include <torvane/SettingsManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"

#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

class MessageCacheTest : public ::testing::Test {
protected:
    // Declared before the cache, so the settings exist when the cache is built and outlive it.
    test::ScopedInstances<SettingsManager> instances;

    static void setLimit(int limit) { SettingsManager::getInstance()->setInt(SettingsManager::LogMessageCache, limit); }

    // Returns the same object the cache holds, so a test can look it up by id or mark it read
    // after adding it.
    static LogMessagePtr add(MessageCache& cache, const std::string& text,
                             LogMessage::Severity severity = LogMessage::SEV_INFO) {
        auto message = std::make_shared<LogMessage>(text, severity, LogMessage::TYPE_SYSTEM, "");
        cache.addMessage(MessageCache::Message(message));
        return message;
    }

    // Lists the log messages oldest first, with a space after each one, the last included. Chat
    // messages do not appear.
    static std::string texts(const MessageCache& cache) {
        std::string joined;
        for (const auto& message : cache.getLogMessages())
            joined += message->getText() + " ";
        return joined;
    }

    MessageCache cache { SettingsManager::LogMessageCache };
};

TEST_F(MessageCacheTest, TheMessageBeyondTheLimitDropsTheOldest) {
    setLimit(3);
    auto first = add(cache, "1");
    add(cache, "2");
    add(cache, "3");
    EXPECT_EQ(texts(cache), "1 2 3 ");
    EXPECT_TRUE(cache.getMessage(first->getId()));

    add(cache, "4");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(texts(cache), "2 3 4 ");
    EXPECT_FALSE(cache.getMessage(first->getId()));
}

// A negative limit has to behave like zero. Compared as an unsigned size, -5 would turn into a
// huge number and nothing would be dropped.
TEST_F(MessageCacheTest, ZeroOrNegativeLimitKeepsNothing) {
    for (int limit : { 0, -5 }) {
        setLimit(limit);
        add(cache, "gone");
        EXPECT_EQ(cache.size(), 0u) << limit;
    }
}

// Lowering the limit does not trim the cache by itself, and an add drops at most one message: ten
// cached, one in and one out leaves ten. Only after clear does the new limit of 4 show, when six
// adds keep the last four.
TEST_F(MessageCacheTest, LoweredLimitTakesEffectOneMessageAtATime) {
    setLimit(10);
    for (int i = 0; i < 10; ++i)
        add(cache, std::to_string(i));
    setLimit(4);
    add(cache, "x");
    EXPECT_EQ(cache.size(), 10u);

    EXPECT_EQ(cache.clear(), 10u);
    for (int i = 0; i < 6; ++i)
        add(cache, std::to_string(i));
    EXPECT_EQ(texts(cache), "2 3 4 5 ");
}

// Of 101 messages numbered from 0, the default of 100 drops just the first, so "1" is now the
// oldest.
TEST_F(MessageCacheTest, DefaultLimitAppliesWhileTheSettingIsUnset) {
    for (int i = 0; i < 101; ++i)
        add(cache, std::to_string(i));
    EXPECT_EQ(cache.size(), 100u);
    EXPECT_EQ(cache.getLogMessages().front()->getText(), "1");
}

// The pair holds log messages first, then chat messages, and counts just those that change from
// unread to read. The history message goes in as already read, so the first call reports two of
// three and the second none.
TEST_F(MessageCacheTest, SetReadCountsWhatWasUnreadOnce) {
    add(cache, "a");
    add(cache, "b");
    cache.addMessage(MessageCache::Message(
        std::make_shared<LogMessage>("history", LogMessage::SEV_INFO, LogMessage::TYPE_HISTORY, "", true)));

    EXPECT_EQ(cache.setRead(), std::make_pair(2, 0));
    EXPECT_EQ(cache.setRead(), std::make_pair(0, 0));
    for (const auto& message : cache.getLogMessages())
        EXPECT_TRUE(message->getRead());
}

TEST_F(MessageCacheTest, UnreadCountsBySeverity) {
    add(cache, "v", LogMessage::SEV_VERBOSE);
    add(cache, "i", LogMessage::SEV_INFO);
    add(cache, "w1", LogMessage::SEV_WARNING);
    add(cache, "w2", LogMessage::SEV_WARNING);
    // Marked read after it was cached, through the shared pointer, so no unread error remains to
    // be counted.
    add(cache, "e", LogMessage::SEV_ERROR)->setRead(true);

    EXPECT_EQ(cache.countUnreadLogMessages(LogMessage::SEV_VERBOSE), 1);
    EXPECT_EQ(cache.countUnreadLogMessages(LogMessage::SEV_WARNING), 2);
    EXPECT_EQ(cache.countUnreadLogMessages(LogMessage::SEV_ERROR), 0);
    EXPECT_EQ(cache.countUnreadLogMessages(LogMessage::SEV_LAST), 3);
}

// Clearing the cache empties its own list but not a copy taken earlier, whose entry still points
// to the very same message object. clear returns how many messages it removed, so a second call
// gives 0.
TEST_F(MessageCacheTest, CopiesStayAsTheyWereButShareTheMessages) {
    auto message = add(cache, "kept");
    auto copy = cache.getMessages();
    EXPECT_EQ(cache.clear(), 1u);
    EXPECT_EQ(cache.clear(), 0u);

    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.front().logMessage, message);
    EXPECT_EQ(copy.front().type, MessageCache::Message::TYPE_LOG);
    EXPECT_FALSE(cache.getMessage(message->getId()));
}

TEST_F(MessageCacheTest, ChatAndLogMessagesAreCountedApart) {
    setLimit(10);
    add(cache, "status");
    auto chat = std::make_shared<ChatMessage>("hello", nullptr, nullptr, nullptr);
    cache.addMessage(MessageCache::Message(chat));
    EXPECT_EQ(cache.getMessage(chat->getId())->type, MessageCache::Message::TYPE_CHAT);
    EXPECT_EQ(texts(cache), "status ");
    EXPECT_EQ(cache.countUnreadLogMessages(LogMessage::SEV_LAST), 1);
    EXPECT_EQ(cache.setRead(), std::make_pair(1, 1));
    EXPECT_TRUE(chat->getRead());
    EXPECT_EQ(cache.setRead(), std::make_pair(0, 0));
}

// A highlight can be looked up only while its message is cached. With a limit of 2, adding "3"
// pushes out the first message and its token with it, although the test still holds the message.
// clear has the same effect.
TEST_F(MessageCacheTest, HighlightsAreFoundByTokenWhileTheirMessageIsCached) {
    setLimit(2);
    auto first = add(cache, "see http://a.org/x");
    ASSERT_EQ(first->getHighlights().size(), 1u);
    const auto token = first->getHighlights()[0]->getToken();
    EXPECT_EQ(cache.getHighlight(token), first->getHighlights()[0]);
    EXPECT_FALSE(cache.getHighlight(token + 1000));

    add(cache, "2");
    add(cache, "3");
    EXPECT_FALSE(cache.getHighlight(token));

    auto again = add(cache, "http://b.org/y");
    EXPECT_TRUE(cache.getHighlight(again->getHighlights()[0]->getToken()));
    cache.clear();
    EXPECT_FALSE(cache.getHighlight(again->getHighlights()[0]->getToken()));
}

TEST_F(MessageCacheTest, UnreadChatMessagesAreCountedThroughTheFilter) {
    setLimit(10);
    for (const auto* text : {"one", "two", "three"})
        cache.addMessage(MessageCache::Message(std::make_shared<ChatMessage>(text, nullptr, nullptr, nullptr)));
    // The list shares its message objects with the cache, so this marks the cached "one" as read
    // and leaves two unread. The log message added next must not raise that number.
    cache.getMessages().front().chatMessage->setRead(true);
    add(cache, "status");

    EXPECT_EQ(cache.countUnreadChatMessages(), 2);
    EXPECT_EQ(cache.countUnreadChatMessages([](const ChatMessage& message) { return message.getText() == "two"; }), 1);
    cache.setRead();
    EXPECT_EQ(cache.countUnreadChatMessages(), 0);
}

// A line after the first that opens with '<' or '[' could pass for a new message with a nick or a
// time, so it gets "- " in front. The first line stays as it is, "\r\n" becomes "\n", and empty
// lines and a final line break are kept.
TEST(ChatMessageTest, LaterLinesCannotPretendToBeAnotherUser) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "plain"},
        {"a\r\nb", "a\nb"},
        {"<first> line\n<fake> line", "<first> line\n- <fake> line"},
        {"x\n[12:00] y\n\n<z>", "x\n- [12:00] y\n\n- <z>"},
        {"end\n", "end\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChatMessage::cleanText(c.first), c.second) << c.first;
}

// A writer may fill a whole message with line starts to escape: the text is cleaned in one pass, not
// by moving its rest once for each of them.
TEST(ChatMessageTest, ATextOfNothingButFakedLineStartsIsCleanedWhole) {
    std::string text;
    std::string cleaned;
    // Each round adds three characters to the input and four to the expected text, as "\r" goes
    // and "- " comes in. Starting with a line break puts every bracket at the start of a later
    // line.
    for (size_t i = 0; text.size() < 2 * 1024 * 1024; ++i) {
        const std::string bracket = i % 2 == 0 ? "[" : "<";
        text += "\r\n" + bracket;
        cleaned += "\n- " + bracket;
    }
    EXPECT_EQ(ChatMessage::cleanText(text), cleaned);
}

} // namespace
} // namespace vesk

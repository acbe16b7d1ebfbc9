/*
 * Exercises one open chat with the user amy and checks it from two sides: the event lines its
 * listeners record and the lines its direct channel was told to send. The fixture opens the chat;
 * tests attach a channel with CCPMConnected, feed it incoming messages or notices, and compare
 * what came out. Taking the events also empties the record, so each comparison covers just what
 * happened since the previous take, while a channel's sent lines pile up over the whole test. The
 * last tests turn logging on and work with files on disk, which they wait for by polling.
 */
#include <torvane/LogManager.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/PrivateChatEnvironment.h"
#include "support/TestChatConnection.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;
using Lines = std::vector<std::string>;

class PrivateChatTest : public ::testing::Test, protected test::PrivateChatEnvironment {
protected:
    // Members are initialized in the order of their declaration, after the environment base, so
    // amy is there when the channels and the chat are made. The take drops the line about the
    // chat's creation, so that tests start with an empty record.
    PrivateChatTest()
        : plain(std::make_shared<test::TestChatConnection>(hinted(amy), false)),
          speaking(std::make_shared<test::TestChatConnection>(hinted(amy), true)), chat(openChat(amy)) {
        events.take();
    }
    // Before the channels go.
    ~PrivateChatTest() override { chats().closeAll(false); }

    static S& settings() { return *S::getInstance(); }
    static const std::string& text(ResourceManager::StringId id) { return ResourceManager::getString(id); }
    static std::string hubName(const ClientPtr& client) { return client->getHubName(); }

    // Channels whose peers do not and do speak CPMI.
    std::shared_ptr<test::TestChatConnection> plain, speaking;
    PrivateChatPtr chat;
};

TEST_F(PrivateChatTest, NoticesGoOnlyOverAChannelWhosePeerAnnouncedCpmi) {
    // Through the hub nothing goes.
    chat->sendPmInfo(PrivateChat::TYPING_ON);

    chat->CCPMConnected(plain);
    chat->sendPmInfo(PrivateChat::TYPING_ON);
    // Has to be checked before the channel is closed, as closing adds a disconnect line to what
    // was sent.
    EXPECT_TRUE(plain->sent().empty());
    chat->closeCC(true, false);

    chat->CCPMConnected(speaking);
    for (const auto info : {PrivateChat::MSG_SEEN, PrivateChat::TYPING_ON, PrivateChat::TYPING_OFF,
                            PrivateChat::NO_AUTOCONNECT, PrivateChat::QUIT})
        chat->sendPmInfo(info);
    // The list starts with SN1: the typing notices tried earlier were dropped, not kept for a
    // later channel.
    EXPECT_EQ(speaking->sent(), (Lines{"CPMI SN1", "CPMI TP1", "CPMI TP0", "CPMI AC0", "CPMI QU1"}));
}

TEST_F(PrivateChatTest, ReadingTellsThePeerOnlyAboutChatMessages) {
    auto& connection = speaking;
    chat->CCPMConnected(connection);
    // Connecting puts a status line of its own into the chat. Unless it is read here, the first
    // count below would be 2 instead of 1.
    chat->setRead();
    events.take();

    // Only unread status lines: read, nothing seen.
    chat->statusMessage("a line", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM);
    // The pair holds the newly read status lines first and the newly read chat messages second.
    // One status line gives (1, 0), one message (0, 1), and a repeated call (0, 0).
    EXPECT_EQ(chat->setRead(), std::make_pair(1, 0));
    connection->receive(std::make_shared<ChatMessage>("hi", amy, me, amy));
    EXPECT_EQ(chat->setRead(), std::make_pair(0, 1));
    EXPECT_EQ(chat->setRead(), std::make_pair(0, 0));
    // There are two "read" events for three calls, since the call that found nothing unread raises
    // none.
    EXPECT_EQ(events.take(), (Lines{"status a line", "read", "pm hi", "read"}));
    // One SN1 for the message; reading the status line sent nothing.
    EXPECT_EQ(connection->sent(), Lines{"CPMI SN1"});
}

TEST_F(PrivateChatTest, ReceivedNoticesAreReadByTheirFirstParameter) {
    auto& connection = speaking;
    chat->CCPMConnected(connection);
    events.take();
    // The digit in an event is the number of the notice: 0 seen, 1 typing, 2 typing ended, 3 a
    // change of the automatic connecting, 4 quit. For TP and AC the tested values other than 1
    // count as off, so "TPx" gives 2 and "ACyes" forbids. In "TP1 QU1" the quit is passed over,
    // and the unknown "XX1" raises nothing.
    const struct {
        std::string line;
        std::string event;
        bool allowAuto;
    } cases[] = {
        {"CPMI SN1", "info 0", true},
        {"CPMI TP1", "info 1", true},
        {"CPMI TP0", "info 2", true},
        {"CPMI TPx", "info 2", true},
        {"CPMI AC0", "info 3", false},
        {"CPMI AC1", "info 3", true},
        {"CPMI ACyes", "info 3", false},
        {"CPMI AC1", "info 3", true},
        {"CPMI TP1 QU1", "info 1", true},
        {"CPMI QU1", "info 4", true},
        {"CPMI XX1", "", true},
    };
    // All rows run on the same chat and the permission carries over from row to row, so their
    // order matters: the second "AC1" undoes "ACyes" for the rows after it.
    for (const auto& c : cases) {
        connection->receivePmInfo(c.line);
        EXPECT_EQ(events.take(), c.event.empty() ? Lines{} : Lines{c.event}) << c.line;
        EXPECT_EQ(chat->getAllowAutoCCPM(), c.allowAuto) << c.line;
    }
}

TEST_F(PrivateChatTest, TheChannelGoesUpAndDownWithItsLinesAndEvents) {
    auto& connection = speaking;
    chat->CCPMConnected(connection);
    std::string error;
    EXPECT_TRUE(chat->sendMessageHooked(OutgoingChatMessage("direct", nullptr, "", false), error));

    // Asked to stop: the peer is told, the channel closes after its output.
    chat->closeCC(false, true);
    EXPECT_EQ(chat->getCcpmState(), PrivateChat::CONNECTED);
    EXPECT_FALSE(chat->getAllowAutoCCPM());
    chat->CCPMDisconnected();
    EXPECT_EQ(connection->sent(), (Lines{"direct", "CPMI AC0", "disconnect later"}));
    EXPECT_EQ(events.take(), (Lines{"status " + text(ResourceManager::CcpmEstablished), "ccpm 1",
                                    "status " + text(ResourceManager::CcpmDisconnected), "ccpm 2"}));
    // Through the hub again, which is not connected.
    EXPECT_FALSE(chat->sendMessageHooked(OutgoingChatMessage("via hub", nullptr, "", false), error));
    // Still the three lines from before, so the failed message did not go to the channel that is
    // gone.
    EXPECT_EQ(connection->sent().size(), 3u);

    // Dropped at once: no line and no event, and a later removal finds nothing to do.
    chat->CCPMConnected(connection);
    events.take();
    chat->closeCC(true, false);
    chat->CCPMDisconnected();
    EXPECT_EQ(chat->getCcpmState(), PrivateChat::DISCONNECTED);
    EXPECT_TRUE(events.take().empty());
    // Just the last line is compared, because the same connection still holds the lines of its
    // first use.
    EXPECT_EQ(connection->sent().back(), "disconnect now");
}

TEST_F(PrivateChatTest, AChannelIsRefusedForAPeerWithoutCcpm) {
    // Offline users are not asked.
    const auto carl = hub.join("carl");
    const auto carlChat = openChat(carl);
    hub.part(carl);
    carlChat->startCC();
    EXPECT_EQ(carlChat->getCcpmState(), PrivateChat::DISCONNECTED);

    amy->getUser()->setFlag(User::TLS);
    events.take();
    chat->startCC();
    EXPECT_EQ(chat->getCcpmState(), PrivateChat::DISCONNECTED);
    EXPECT_FALSE(chat->getAllowAutoCCPM());
    // No "ccpm" event accompanies the line, as the state never left DISCONNECTED.
    EXPECT_EQ(events.take(), Lines{"status " + text(ResourceManager::CcpmNotSupported)});
}

TEST_F(PrivateChatTest, TheHintFollowsTheUserAcrossHubs) {
    test::HubUserFactory other("adc://other.example:1511");
    // The same user joins a second hub, so amy and amyThere are two presences of one user and
    // belong to one chat.
    const auto amyThere = other.join(amy->getUser(), "amy");
    // Let the check after the join pass, so it does not stand for the later ones.
    env.passTime(1500ms);
    events.take();

    // A reply through the other hub moves the hint there, with a line while there is no channel.
    receive(amyThere, me, "from there");
    EXPECT_EQ(chat->getHubUrl(), other.client()->getHubUrl());
    EXPECT_EQ(events.take(),
              (Lines{"status " + formatText(text(ResourceManager::MessagesSentThroughRemote), hubName(other.client())),
                     "updated", "updated", "pm from there"}));
    auto& connection = speaking;
    chat->CCPMConnected(connection);
    receive(amy, me, "back here");
    EXPECT_EQ(chat->getHubUrl(), hub.client()->getHubUrl());
    // The hint moves back as before, but with a channel up there is no line about the other hub.
    EXPECT_EQ(events.take(), (Lines{"status " + text(ResourceManager::CcpmEstablished), "ccpm 1", "updated",
                                    "updated", "pm back here"}));
    chat->closeCC(true, false);

    // Leaving the hinted hub only: a second later the first other hub takes over.
    hub.part(amy);
    env.passTime(1500ms);
    EXPECT_EQ(chat->getHubUrl(), other.client()->getHubUrl());
    EXPECT_EQ(events.take(), (Lines{"status " + formatText(text(ResourceManager::UserOfflinePmChange),
                                                           hubName(hub.client()), hubName(other.client())),
                                    "updated", "updated"}));

    // With no hub left to move to, the chat goes offline at once, without the wait that a change
    // of hubs needs.
    other.part(amyThere);
    EXPECT_FALSE(chat->isOnline());
    EXPECT_EQ(events.take(), (Lines{"updated", "status " + text(ResourceManager::UserWentOffline)}));

    other.join(amy->getUser(), "amy");
    env.passTime(1500ms);
    EXPECT_TRUE(chat->isOnline());
    const auto lines = events.take();
    ASSERT_FALSE(lines.empty());
    // Just the first line is fixed here; other events may follow it.
    EXPECT_EQ(lines.front(), "status " + text(ResourceManager::UserWentOnline) + " [amy - " +
                                 hubName(other.client()) + "]");
}

TEST_F(PrivateChatTest, StatusLinesWithAnOwnerOrOfPrivateTypesStayOutOfTheCache) {
    const struct {
        LogMessage::Type type;
        std::string owner;
        bool cached;
    } cases[] = {
        {LogMessage::TYPE_SYSTEM, "", true},  {LogMessage::TYPE_SERVER, "", true},
        {LogMessage::TYPE_SYSTEM, "ext", false}, {LogMessage::TYPE_PRIVATE, "", false},
        {LogMessage::TYPE_SPAM, "", false},
    };
    for (const auto& c : cases) {
        chat->clearCache();
        // Clearing a cache that holds something raises "cleared". The second row, for example,
        // removes the line cached by the first, so this event is dropped before the row's own line
        // is recorded.
        events.take();
        chat->statusMessage("line", LogMessage::SEV_INFO, c.type, "", c.owner);
        EXPECT_EQ(chat->getCache().size(), c.cached ? 1u : 0u);
        // Listeners get the line in every row, whether it is cached or not.
        EXPECT_EQ(events.take(), Lines{"status line"});
    }
    chat->statusMessage("kept", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM);
    EXPECT_EQ(chat->clearCache(), 1u);
    // An already empty cache returns 0 and raises no event, which is why "cleared" appears once
    // below.
    EXPECT_EQ(chat->clearCache(), 0u);
    EXPECT_EQ(events.take(), (Lines{"status kept", "cleared"}));
}

TEST_F(PrivateChatTest, CommandsAreAnnouncedAndSentAllTheSame) {
    auto& connection = plain;
    chat->CCPMConnected(connection);
    events.take();
    std::string error;
    EXPECT_TRUE(chat->sendMessageHooked(OutgoingChatMessage("/me waves", nullptr, "", false), error));
    EXPECT_EQ(events.take(), Lines{"command /me waves"});
    EXPECT_EQ(connection->sent(), Lines{"/me waves"});
}

TEST_F(PrivateChatTest, StatesHaveTheirTexts) {
    EXPECT_EQ(PrivateChat::ccpmStateToString(PrivateChat::CONNECTING), "Connecting...");
    EXPECT_EQ(PrivateChat::ccpmStateToString(PrivateChat::CONNECTED), "Connected");
    EXPECT_EQ(PrivateChat::ccpmStateToString(PrivateChat::DISCONNECTED), "Disconnected");
    // A number that stands for no state gives an empty text instead of failing.
    EXPECT_EQ(PrivateChat::ccpmStateToString(3), "");
}

// The log files under the log directory, by their path below it.
std::vector<std::string> logFiles() {
    const auto directory = SettingsManager::getInstance()->getStr(SettingsManager::LogDirectory);
    std::vector<std::string> files;
    std::error_code error;
    // The error code overloads keep a directory that does not exist yet from throwing: the
    // iterator is then at its end and the list stays empty, so callers can poll before the first
    // log is written. An error on the way ends the walk with the files found so far.
    for (std::filesystem::recursive_directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_regular_file())
            files.push_back(entry->path().string().substr(directory.size()));
    }
    return files;
}

TEST_F(PrivateChatTest, TheLogBecomesTheNextChatsHistory) {
    settings().setBool(S::LogPrivateChat, true);
    receive(amy, me, "logged line");
    ASSERT_TRUE(test::eventually([] { return !logFiles().empty(); }));
    chats().removeChat(amy->getUser());
    // The file can exist before its line is in it, and a chat that is already open would not show
    // the line later. So each try closes the chat and opens a new one until the history is there.
    ASSERT_TRUE(test::eventually([this] {
        chats().removeChat(amy->getUser());
        const auto texts = cachedTexts(openChat(amy));
        return !texts.empty() && texts.front().find("<amy> logged line") != std::string::npos;
    }));
    const auto history = chats().getChat(amy->getUser())->getCache().getLogMessages().front();
    EXPECT_EQ(history->getType(), LogMessage::TYPE_HISTORY);
    EXPECT_EQ(history->getTime(), 0);
    // History counts as read, so old lines do not make a new chat look unread.
    EXPECT_TRUE(history->getRead());

    // Zero lines switch the history off although the log file is still there.
    settings().setInt(S::PMLogLines, 0);
    chats().removeChat(amy->getUser());
    EXPECT_TRUE(cachedTexts(openChat(amy)).empty());
}

// A log format that ends in a folder makes the logs fail to be written, which is reported; the
// chats still open, and a message still reaches them.
TEST_F(PrivateChatTest, ALogFormatNamingAFolderLeavesTheChatsWithoutHistory) {
    settings().setBool(S::LogPrivateChat, true);
    settings().setStr(S::LogFilePrivateChat, "PM/%[userCID]/");
    receive(amy, me, "first");
    // The placeholder in the format becomes the user's CID, so this folder is where the log file
    // itself would have been.
    const auto folder = settings().getStr(S::LogDirectory) + "PM/" + amy->getUser()->getCID().toBase32();
    // The folder appearing shows that writing "first" was under way before the chat is closed and
    // opened again.
    ASSERT_TRUE(test::eventually([&folder] { return std::filesystem::is_directory(folder); }));
    chats().removeChat(amy->getUser());

    receive(amy, me, "second");
    const auto reopened = chats().getChat(amy->getUser());
    ASSERT_TRUE(reopened);
    // Neither "first" as history nor a line about the failed log is in the new chat.
    EXPECT_EQ(cachedTexts(reopened), Lines{"second"});
}

TEST_F(PrivateChatTest, ANickCannotLeadTheLogOutOfItsDirectory) {
    settings().setBool(S::LogPrivateChat, true);
    settings().setBool(S::AdcLogGroupCID, false);
    const auto sneaky = hub.join("../../x");
    receive(sneaky, me, "climbing");
    ASSERT_TRUE(test::eventually([] { return !logFiles().empty(); }));
    // Every log file of the configuration directory lies in the log directory, none in a ".." of it.
    const auto logDirectory = settings().getStr(S::LogDirectory);
    // Walks the whole configuration directory instead of the log directory, so a log that ended up
    // beside the latter is found as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(env.config.path())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".log")
            continue;
        // Normalizing resolves any ".." before the comparison: "logs/../x.log" would become
        // "x.log" and no longer start with the log directory. Calling rfind with position 0 tests
        // for just such a prefix, giving 0 on a match and npos otherwise.
        const auto path = entry.path().lexically_normal().string();
        EXPECT_EQ(path.rfind(logDirectory, 0), 0u) << path;
        for (const auto& part : entry.path())
            EXPECT_NE(part, "..") << path;
    }
}

} // namespace
} // namespace vesk

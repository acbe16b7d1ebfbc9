#include <torvane/ConnectionManager.h>
#include <torvane/ConnectionQueueItem.h>
#include <torvane/UserConnection.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/PrivateChatEnvironment.h"
#include "support/RunTogether.h"
#include "support/TestChatConnection.h"
#include "support/TestUserConnection.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using Lines = std::vector<std::string>;

class PrivateChatManagerTest : public ::testing::Test, protected test::PrivateChatEnvironment {
protected:
    static S& settings() { return *S::getInstance(); }

    // Opens the user's chat on an API thread while another thread's delivery is held, then lets
    // the delivery go; whether the opening ended.
    bool openChatDuringHeldDelivery(const OnlineUserPtr& user, std::promise<void>& release) {
        std::atomic<bool> opened{false};
        std::thread apiThread([&] {
            openChat(user);
            opened = true;
        });
        // Gives the opening time to reach the held delivery; the outcome does not depend on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release.set_value();
        const bool ended = test::eventually([&] { return opened.load(); });
        apiThread.join();
        return ended;
    }
};

TEST_F(PrivateChatManagerTest, AMessageOpensOneChatAndEchoesLandInTheAddresseesChat) {
    receive(amy, me, "hello");
    const auto chat = chats().getChat(amy->getUser());
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->getHubUrl(), hub.client()->getHubUrl());
    // The hub echoes our answer: it names us as the sender.
    auto echo = std::make_shared<ChatMessage>("hi amy", me, amy, me);
    ClientManager::getInstance()->fire(ClientManagerListener::PrivateMessage(), echo);

    EXPECT_EQ(events.take(), (Lines{"created amy received", "pm hello", "pm hi amy"}));
    EXPECT_EQ(cachedTexts(chat), (Lines{"hello", "hi amy"}));
    EXPECT_EQ(chats().getChats().size(), 1u);

    const auto again = chats().addChat(hinted(amy), false);
    EXPECT_EQ(again.first, chat);
    EXPECT_FALSE(again.second);
    EXPECT_TRUE(events.take().empty());

    EXPECT_TRUE(chats().removeChat(amy->getUser()));
    EXPECT_FALSE(chats().removeChat(amy->getUser()));
    EXPECT_EQ(events.take(), (Lines{"closed", "removed amy"}));
}

// Any user can name us as the one to answer; only a message we wrote is an echo of ours.
TEST_F(PrivateChatManagerTest, AMessageNamingUsAsItsReplyToLandsInItsWritersChat) {
    ClientManager::getInstance()->fire(ClientManagerListener::PrivateMessage(),
                                       std::make_shared<ChatMessage>("answer yourself", amy, me, me));
    EXPECT_FALSE(chats().getChat(me->getUser()));
    const auto chat = chats().getChat(amy->getUser());
    ASSERT_TRUE(chat);
    EXPECT_EQ(cachedTexts(chat), Lines{"answer yourself"});
    EXPECT_EQ(events.take(), (Lines{"created amy received", "pm answer yourself"}));
}

TEST_F(PrivateChatManagerTest, BotsAndHubsGoToTheHubStatusWhenTheSettingsSaySo) {
    const struct {
        std::string nick;
        test::HubUserFactory::Fields fields;
        bool popupBots, popupHubs, opensChat;
    } cases[] = {
        {"ctbot", {{"CT", "1"}}, false, true, false},
        {"bobot", {{"BO", "1"}}, false, true, false},
        {"shown", {{"CT", "1"}}, true, true, true},
        {"cthub", {{"CT", "32"}}, true, false, false},
        {"huhub", {{"HU", "1"}}, true, false, false},
        // A bot that is a hub as well follows the hub rule.
        {"both", {{"CT", "33"}}, true, false, false},
        {"plain", {}, false, false, true},
    };
    for (const auto& c : cases) {
        settings().setBool(S::PopupBotPms, c.popupBots);
        settings().setBool(S::PopupHubPms, c.popupHubs);
        const auto sender = hub.join(c.nick, c.fields);
        receive(sender, me, "hi");
        EXPECT_EQ(static_cast<bool>(chats().getChat(sender->getUser())), c.opensChat) << c.nick;
        EXPECT_EQ(hubEvents.has(hubEvents.statuses, "Private message from  " + c.nick + ": hi"), !c.opensChat)
            << c.nick;
    }
}

TEST_F(PrivateChatManagerTest, TheTwoHundredAndSecondPartnerIsDroppedWithItsConnection) {
    std::vector<OnlineUserPtr> partners;
    for (int i = 0; i < 201; ++i)
        partners.push_back(hub.join("user" + std::to_string(i)));
    for (size_t i = 0; i < 200; ++i)
        openChat(partners[i]);
    // With 200 open a new partner still gets the 201st.
    receive(partners[200], me, "number 201");
    ASSERT_TRUE(chats().getChat(partners[200]->getUser()));

    const auto connection = std::make_shared<test::TestChatConnection>(hinted(amy), true);
    chats().ccpmConnected(connection);
    receive(amy, me, "one too many");
    EXPECT_FALSE(chats().getChat(amy->getUser()));
    EXPECT_EQ(connection->sent(), Lines{"disconnect now"});
    // Partners with a chat still get through.
    receive(partners[3], me, "still here");
    EXPECT_EQ(cachedTexts(chats().getChat(partners[3]->getUser())), Lines{"still here"});
}

TEST_F(PrivateChatManagerTest, AClosedChatLeavesItsOpenChannelForTheNextOne) {
    const auto connection = std::make_shared<test::TestChatConnection>(hinted(amy), true);
    chats().ccpmConnected(connection);
    EXPECT_FALSE(chats().getChat(amy->getUser()));

    // A message over the waiting channel opens a chat that owns it.
    connection->receive(std::make_shared<ChatMessage>("direct", amy, me, amy));
    auto chat = chats().getChat(amy->getUser());
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->getCcpmState(), PrivateChat::CONNECTED);
    EXPECT_EQ(events.take(), (Lines{"created amy received", "pm direct"}));

    // The peer speaks CPMI: it is told that we quit, and the channel stays.
    chats().removeChat(amy->getUser());
    EXPECT_EQ(connection->sent(), Lines{"CPMI QU1"});
    EXPECT_EQ(chat->getCcpmState(), PrivateChat::DISCONNECTED);
    connection->receive(std::make_shared<ChatMessage>("again", amy, me, amy));
    chat = chats().getChat(amy->getUser());
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->getCcpmState(), PrivateChat::CONNECTED);
    chats().removeChat(amy->getUser());

    // Its own quit on a waiting channel closes it.
    connection->receivePmInfo("CPMI QU1");
    EXPECT_EQ(connection->sent(), (Lines{"CPMI QU1", "CPMI QU1", "disconnect now"}));
    chats().ccpmRemoved(amy->getUser());
    connection->receive(std::make_shared<ChatMessage>("gone", amy, me, amy));
    EXPECT_FALSE(chats().getChat(amy->getUser()));
}

TEST_F(PrivateChatManagerTest, AChannelWithoutCpmiIsClosedWithItsChat) {
    const auto connection = std::make_shared<test::TestChatConnection>(hinted(amy), false);
    chats().ccpmConnected(connection);
    openChat(amy);
    chats().removeChat(amy->getUser());
    EXPECT_EQ(connection->sent(), Lines{"disconnect now"});
    connection->receive(std::make_shared<ChatMessage>("unheard", amy, me, amy));
    EXPECT_FALSE(chats().getChat(amy->getUser()));
}

TEST_F(PrivateChatManagerTest, AMessageSentWhileTheChannelGoesNeverReachesTheGoneConnection) {
    const auto chat = openChat(amy);
    auto& connections = *ConnectionManager::getInstance();
    for (int round = 0; round < 20; ++round) {
        ConnectionQueueItem item(hinted(amy), ConnectionQueueItem::CONNECTION_TYPE_PM, "pm" + std::to_string(round));
        auto connection = test::makeUserConnection(hinted(amy), item.getToken(), UserConnection::FLAG_PM);
        connections.fire(ConnectionManagerListener::Connected(), &item, connection.get());
        ASSERT_EQ(chat->getCcpmState(), PrivateChat::CONNECTED);
        std::atomic<int> turn{0};
        test::runTogether(2, [&] {
            if (turn++ == 0) {
                std::string error;
                chat->sendMessageHooked(OutgoingChatMessage("hi", nullptr, "", false), error);
            } else {
                // The connection deletes itself right after its item is removed.
                connections.fire(ConnectionManagerListener::Removed(), &item);
                connection.reset();
            }
            return true;
        });
        EXPECT_EQ(chat->getCcpmState(), PrivateChat::DISCONNECTED);
    }
}

// The hub registry holds its listener list while it hands on a private message, and a new chat
// joins that list: a chat opened on an API thread must not wait for it while holding the chats.
TEST_F(PrivateChatManagerTest, AChatOpenedWhileAHubHandsOnAMessageOpensWithoutAHang) {
    const auto bob = hub.join("bob");
    const auto carl = hub.join("carl");
    // After the chats have seen "hold", it keeps the delivery waiting, then hands on amy's message.
    struct HeldDelivery : ClientManagerListener {
        explicit HeldDelivery(PrivateChatEnvironment& chatEnvironment) : environment(chatEnvironment) {}
        void on(ClientManagerListener::PrivateMessage, const ChatMessagePtr& message) noexcept override {
            if (message->getText() != "hold")
                return;
            entered.set_value();
            release.get_future().wait();
            environment.receive(environment.amy, environment.me, "hello");
        }
        PrivateChatEnvironment& environment;
        std::promise<void> entered, release;
    } held(*this);
    auto& registry = *ClientManager::getInstance();
    registry.addListener(&held);

    std::thread hubThread([&] { receive(bob, me, "hold"); });
    held.entered.get_future().wait();
    EXPECT_TRUE(openChatDuringHeldDelivery(carl, held.release));
    EXPECT_TRUE(test::eventually([&] { return chats().getChat(amy->getUser()) != nullptr; }));
    hubThread.join();
    registry.removeListener(&held);
    EXPECT_EQ(chats().getChats().size(), 3u);
    EXPECT_EQ(cachedTexts(chats().getChat(amy->getUser())), Lines{"hello"});
}

// A direct connection holds its listener list while it hands on a message, and the message that
// waits for a chat needs the chats: a chat opened on an API thread just then must not wait for the
// connection while holding the chats.
TEST_F(PrivateChatManagerTest, AChatOpenedAsItsWaitingConnectionHandsOnAMessageOpensWithoutAHang) {
    const auto connection = std::make_shared<test::TestChatConnection>(hinted(amy), true);
    // Ahead of the chats on the connection, it keeps the delivery of "first" waiting.
    struct HeldDelivery : PrivateChatConnectionListener {
        void on(PrivateChatConnectionListener::PrivateMessage, PrivateChatConnection*,
                const ChatMessagePtr& message) noexcept override {
            if (message->getText() != "first")
                return;
            entered.set_value();
            release.get_future().wait();
        }
        std::promise<void> entered, release;
    } held;
    connection->addListener(&held);
    chats().ccpmConnected(connection);

    std::thread socketThread([&] { connection->receive(std::make_shared<ChatMessage>("first", amy, me, amy)); });
    held.entered.get_future().wait();
    EXPECT_TRUE(openChatDuringHeldDelivery(amy, held.release));
    socketThread.join();
    connection->removeListener(&held);

    const auto chat = chats().getChat(amy->getUser());
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->getCcpmState(), PrivateChat::CONNECTED);
    // The chat took the connection over: what comes over it reaches the chat once.
    connection->receive(std::make_shared<ChatMessage>("second", amy, me, amy));
    EXPECT_EQ(cachedTexts(chat), (Lines{"first", "second"}));
}

// The chats go at shut-down while a direct connection may still hand on a message, holding its
// listener list: the chats must leave that list without holding what the delivery needs.
TEST_F(PrivateChatManagerTest, ShuttingDownWhileAConnectionHandsOnAMessageEndsWithoutAHang) {
    ConnectionQueueItem item(hinted(amy), ConnectionQueueItem::CONNECTION_TYPE_PM, "pm");
    const auto connection = test::makeUserConnection(hinted(amy), item.getToken(), UserConnection::FLAG_PM);
    // Ahead of the chats on the connection, it keeps the delivery of the message waiting.
    struct HeldDelivery : UserConnectionListener {
        void on(UserConnectionListener::PrivateMessage, UserConnection*, const ChatMessagePtr&) noexcept override {
            entered.set_value();
            release.get_future().wait();
        }
        std::promise<void> entered, release;
    } held;
    connection->addListener(&held);
    ConnectionManager::getInstance()->fire(ConnectionManagerListener::Connected(), &item, connection.get());

    std::thread socketThread([&] {
        connection->fire(UserConnectionListener::PrivateMessage(), connection.get(),
                         std::make_shared<ChatMessage>("late", amy, me, amy));
    });
    held.entered.get_future().wait();
    std::atomic<bool> stopped{false};
    std::thread shutdownThread([&] {
        PrivateChatManager::deleteInstance();
        stopped = true;
    });
    // Gives the shut-down time to reach the held delivery; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.release.set_value();
    EXPECT_TRUE(test::eventually([&] { return stopped.load(); }));
    shutdownThread.join();
    socketThread.join();
    connection->removeListener(&held);
    PrivateChatManager::newInstance();
}

// A chat that is opened on one thread and closed on another at once is announced as created before
// it is announced as removed, so a listener never keeps a chat that is gone.
TEST_F(PrivateChatManagerTest, AChatClosedAsItOpensIsAnnouncedCreatedBeforeRemoved) {
    const auto carl = hub.join("carl");
    // Holds the opening inside its announcement, ahead of the recorder: the chat is in the table,
    // and nobody has been told of it yet.
    struct HeldAnnouncement : PrivateChatManagerListener {
        void on(PrivateChatManagerListener::ChatCreated, const PrivateChatPtr&, bool) noexcept override {
            entered.set_value();
            release.get_future().wait();
        }
        std::promise<void> entered, release;
    } held;
    chats().removeListener(&events);
    chats().addListener(&held);
    chats().addListener(&events);

    std::thread opener([&] { openChat(carl); });
    held.entered.get_future().wait();
    ASSERT_TRUE(chats().getChat(carl->getUser()));
    std::promise<void> closing;
    std::thread closer([&] {
        closing.set_value();
        EXPECT_TRUE(chats().removeChat(carl->getUser()));
    });
    closing.get_future().wait();
    // A moment for the removal to reach the opening's announcement.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.release.set_value();
    opener.join();
    closer.join();
    chats().removeListener(&held);
    EXPECT_EQ(events.take(), (Lines{"created carl asked", "closed", "removed carl"}));
}

TEST_F(PrivateChatManagerTest, CloseAllCanKeepTheChatsOfOnlineUsers) {
    const auto carl = hub.join("carl");
    openChat(amy);
    openChat(carl);
    hub.part(carl);
    chats().closeAll(true);
    EXPECT_TRUE(chats().getChat(amy->getUser()));
    EXPECT_FALSE(chats().getChat(carl->getUser()));
    chats().closeAll(false);
    EXPECT_TRUE(chats().getChats().empty());
}

TEST_F(PrivateChatManagerTest, AnOpenChatKeepsAnIgnoredUsersPrivateMessagesComing) {
    auto& ignore = *IgnoreManager::getInstance();
    const auto carl = hub.join("carl");
    ignore.storeIgnore(carl->getUser());
    // A chat opened for an ignored user starts with the notice.
    const auto carlChat = openChat(carl);
    EXPECT_EQ(cachedTexts(carlChat), Lines{ResourceManager::getString(ResourceManager::PmIgnoreInfo)});

    const auto chat = openChat(amy);
    events.take();
    ignore.storeIgnore(amy->getUser());
    EXPECT_EQ(events.take(), Lines{"status " + ResourceManager::getString(ResourceManager::PmIgnoreInfo)});

    auto& registry = *ClientManager::getInstance();
    const auto privateMessage = std::make_shared<ChatMessage>("pm", amy, me, amy);
    EXPECT_FALSE(registry.incomingPrivateMessageHook.runHooksError(nullptr, privateMessage));
    const auto hubMessage = std::make_shared<ChatMessage>("main", amy, nullptr, amy);
    EXPECT_TRUE(registry.incomingHubMessageHook.runHooksError(nullptr, hubMessage));
    // Only the main-chat message was dropped and counted.
    EXPECT_EQ(ignore.getIgnoredUsers().at(amy->getUser()), 1);

    chats().removeChat(amy->getUser());
    EXPECT_TRUE(registry.incomingPrivateMessageHook.runHooksError(nullptr, privateMessage));
}

} // namespace
} // namespace vesk

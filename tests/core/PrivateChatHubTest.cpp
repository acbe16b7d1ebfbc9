#include <torvane/ActivityManager.h>
#include <torvane/IgnoreManager.h>
#include <torvane/PrivateChatManager.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/PrivateChatEvents.h"
#include "support/ScriptedAdcHub.h"
#include "support/ThreadWaits.h"

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

const std::string peerCid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

// Private chats over a scripted ADC hub on which a user "peer" (SID AAAC) is online.
class PrivateChatHubTest : public ::testing::Test {
protected:
    PrivateChatHubTest() { PrivateChatManager::getInstance()->addListener(&events); }
    ~PrivateChatHubTest() override {
        PrivateChatManager::getInstance()->closeAll(false);
        PrivateChatManager::getInstance()->removeListener(&events);
    }

    void logIn(const std::string& peerFields = "") {
        test::ScriptedAdcHub::Login login;
        login.usersBefore = "BINF AAAC ID" + peerCid + " NIpeer I4127.0.0.1 SUTCP4,ADC0,ADCS,CCPM" + peerFields + "\n";
        hub.login(login);
        client = env.connect(hub.url(), hubEvents);
        ASSERT_TRUE(hub.waitForScript()) << hub.failure();
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "peer"));
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));
        peer = ClientManager::getInstance()->findUser(CID(peerCid));
    }

    // Sends the lines from the hub and waits until the client has read them.
    void hubSays(const std::string& lines) {
        ++markers;
        hub.sendRaw(lines).send("ISTA 100 done\\s" + std::to_string(markers));
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.chats, "done " + std::to_string(markers)));
    }

    PrivateChatPtr chat() const { return PrivateChatManager::getInstance()->getChat(peer); }
    // Logged in as an active user, with a chat open to a peer that can take a direct channel.
    PrivateChatPtr openChannelCapableChat() {
        S::getInstance()->setInt(S::IncomingConnections, 2);
        S::getInstance()->setInt(S::IncomingConnections6, 2);
        logIn();
        peer->setFlag(User::TLS);
        peer->setFlag(User::CCPM);
        return PrivateChatManager::getInstance()->addChat(HintedUser(peer, client->getHubUrl()), false).first;
    }
    bool eventHappens(const std::string& line) {
        return test::eventually([&] { return events.count(line) > 0; });
    }

    test::HubEvents hubEvents;
    test::PrivateChatEvents events;
    test::HubClientEnvironment env;
    test::ScopedInstances<PrivateChatManager, IgnoreManager> instances;
    test::ScriptedAdcHub hub;
    std::shared_ptr<AdcHub> client;
    UserPtr peer;
    int markers = 0;
};

TEST_F(PrivateChatHubTest, MessagesOpenAChatAndAnswersComeBackAsEchoes) {
    logIn();
    hubSays("DMSG AAAC AAAB hello PMAAAC\n");
    ASSERT_TRUE(chat());
    EXPECT_EQ(chat()->getHubUrl(), hub.url());

    std::string error;
    EXPECT_TRUE(chat()->sendMessageHooked(OutgoingChatMessage("hi back", nullptr, "", false), error)) << error;
    EXPECT_EQ(hub.waitForLine("EMSG").value_or(""), "EMSG AAAB AAAC hi\\sback PMAAAB");
    hubSays("EMSG AAAB AAAC hi\\sback PMAAAB\n");
    EXPECT_EQ(events.take(), (std::vector<std::string>{"created peer received", "pm hello", "pm hi back"}));
}

// The hub passes a user's PM field on as it stands.
TEST_F(PrivateChatHubTest, AUserNamingUsAsTheOneToAnswerStaysTheChatPartner) {
    logIn();
    hubSays("DMSG AAAC AAAB answer\\syourself PMAAAB\n");
    EXPECT_FALSE(PrivateChatManager::getInstance()->getChat(ClientManager::getInstance()->getOwnUser()));
    ASSERT_TRUE(chat());
    EXPECT_EQ(events.take(), (std::vector<std::string>{"created peer received", "pm answer yourself"}));
}

// Nothing we send reaches ourselves, so a message that names us as writer, addressee and the one to
// answer is no echo of ours: it is forged, and opens no chat with our own user.
TEST_F(PrivateChatHubTest, AMessageFromUsToUsOpensNoChat) {
    logIn();
    hubSays("EMSG AAAB AAAB forged PMAAAB\nDMSG AAAB AAAB forged\\stoo PMAAAB\n");
    EXPECT_FALSE(PrivateChatManager::getInstance()->getChat(ClientManager::getInstance()->getOwnUser()));
    EXPECT_TRUE(PrivateChatManager::getInstance()->getChats().empty());
    EXPECT_TRUE(events.take().empty());
}

TEST_F(PrivateChatHubTest, AnAwayReplyGoesOnceToANewChat) {
    S::getInstance()->setStr(S::DefaultAwayMessage, "gone fishing");
    ActivityManager::getInstance()->setAwayMode(AWAY_MANUAL);
    logIn();
    hubSays("DMSG AAAC AAAB are\\syou\\sthere? PMAAAC\n");
    EXPECT_EQ(hub.waitForLine("EMSG").value_or(""), "EMSG AAAB AAAC gone\\sfishing PMAAAB");
    hubSays("DMSG AAAC AAAB hello? PMAAAC\n");
    EXPECT_FALSE(hub.waitForLine("EMSG", 200ms));
}

TEST_F(PrivateChatHubTest, TheEchoOfOurOwnMessageGetsNoAwayReply) {
    S::getInstance()->setStr(S::DefaultAwayMessage, "gone fishing");
    ActivityManager::getInstance()->setAwayMode(AWAY_MANUAL);
    logIn();
    // Sent without a chat, as the API's chat_message route does; the hub's copy opens one.
    hubSays("EMSG AAAB AAAC hi\\speer PMAAAB\n");
    ASSERT_TRUE(chat());
    // hubSays returned after the copy was handled, so an away reply would have gone out first.
    std::string error;
    EXPECT_TRUE(chat()->sendMessageHooked(OutgoingChatMessage("next", nullptr, "", false), error)) << error;
    EXPECT_EQ(hub.waitForLine("EMSG").value_or(""), "EMSG AAAB AAAC next PMAAAB");
}

TEST_F(PrivateChatHubTest, BotsGetNoAwayReplyUnlessTheSettingAllows) {
    ActivityManager::getInstance()->setAwayMode(AWAY_MANUAL);
    logIn(" CT1");
    hubSays("DMSG AAAC AAAB beep PMAAAC\n");
    ASSERT_TRUE(chat());
    EXPECT_FALSE(hub.waitForLine("EMSG", 200ms));

    PrivateChatManager::getInstance()->removeChat(peer);
    S::getInstance()->setBool(S::NoAwayMsgToBots, false);
    hubSays("DMSG AAAC AAAB beep PMAAAC\n");
    EXPECT_TRUE(hub.waitForLine("EMSG"));
}

// The away reply waits for the outgoing-message hooks, which an extension may answer late or never.
// It waits outside the registry's delivery of the message that opened the chat, so every other
// hub's events go on meanwhile, and the chat can be closed in that time without a hang.
TEST_F(PrivateChatHubTest, AnAwayReplyWaitingForItsHooksHoldsUpNoOtherHubsEvents) {
    S::getInstance()->setStr(S::DefaultAwayMessage, "gone fishing");
    ActivityManager::getInstance()->setAwayMode(AWAY_MANUAL);
    logIn();
    struct HeldHook {
        ActionHookResult<std::nullptr_t> hold(const OutgoingChatMessage&, const HintedUser&, bool,
                                              const ActionHookDataGetter<std::nullptr_t>&) {
            entered.set_value();
            release.get_future().wait();
            return {};
        }
        std::promise<void> entered, release;
    } held;
    auto& registry = *ClientManager::getInstance();
    registry.outgoingPrivateMessageHook.addSubscriber({"held", "Held", nullptr}, &HeldHook::hold, &held);
    hub.sendRaw("DMSG AAAC AAAB are\\syou\\sthere? PMAAAC\n");
    ASSERT_EQ(held.entered.get_future().wait_for(10s), std::future_status::ready);

    const auto online = registry.findOnlineUser(HintedUser(peer, hub.url()), false);
    ASSERT_TRUE(online);
    auto otherHubsEvent =
        std::async(std::launch::async, [&] { registry.fire(ClientManagerListener::UserUpdated(), *online); });
    const bool wentOn = otherHubsEvent.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(PrivateChatManager::getInstance()->removeChat(peer));
    held.release.set_value();
    otherHubsEvent.get();
    EXPECT_TRUE(wentOn);
    EXPECT_EQ(hub.waitForLine("EMSG").value_or(""), "EMSG AAAB AAAC gone\\sfishing PMAAAB");
    registry.outgoingPrivateMessageHook.removeSubscriber("held");
    EXPECT_FALSE(chat());
}

TEST_F(PrivateChatHubTest, AnIgnoredUsersMessagesOpenNoChat) {
    logIn();
    IgnoreManager::getInstance()->storeIgnore(peer);
    hubSays("DMSG AAAC AAAB let\\sme\\sin PMAAAC\n");
    EXPECT_FALSE(chat());
    EXPECT_EQ(IgnoreManager::getInstance()->getIgnoredUsers().at(peer), 1);
}

// Every chat keeps the name of its hub: a name as long as a hub line would be copied into each.
TEST_F(PrivateChatHubTest, AHubNameTooLongIsNotCopiedIntoEveryChat) {
    logIn();
    hubSays("IINF CT32 NI" + std::string(64 * 1024, 'n') + "\n");
    const auto writers = 5;
    for (int i = 0; i < writers; ++i) {
        const auto sid = "AAB" + std::string(1, static_cast<char>('A' + i));
        hubSays("BINF " + sid + " ID" + CID::generate().toBase32() + " NIwriter" + std::to_string(i) +
                " I4127.0.0.1 SUTCP4\nDMSG " + sid + " AAAB hi PM" + sid + "\n");
    }
    const auto chats = PrivateChatManager::getInstance()->getChats();
    ASSERT_EQ(chats.size(), static_cast<size_t>(writers));
    size_t nameBytes = 0;
    for (const auto& entry : chats)
        nameBytes += entry.second->getHubName().size();
    EXPECT_EQ(nameBytes, writers * std::string("Scripted hub").size());
    EXPECT_EQ(client->getHubName(), "Scripted hub");
    EXPECT_TRUE(hubEvents.waitFor(hubEvents.statuses, "Hub name too long (65536 bytes), ignored"));
    // The hub's own entry does not keep the name either, so its next INF does not bring it back.
    hubSays("IINF DEanother\\sdescription\n");
    const auto statuses = hubEvents.copy(hubEvents.statuses);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Hub name too long (65536 bytes), ignored"), 1);
    EXPECT_EQ(client->getHubName(), "Scripted hub");
}

TEST_F(PrivateChatHubTest, AChannelAttemptTimesOutAfterThirtySeconds) {
    const auto opened = openChannelCapableChat();
    events.take();

    opened->startCC();
    EXPECT_EQ(hub.waitForLine("DRCM").value_or("").rfind("DRCM AAAB AAAC ", 0), 0u);
    EXPECT_EQ(opened->getCcpmState(), PrivateChat::CONNECTING);
    // A second request while one is under way does nothing.
    opened->startCC();
    env.passTime(29000ms);
    EXPECT_EQ(opened->getCcpmState(), PrivateChat::CONNECTING);
    env.passTime(1500ms);
    EXPECT_EQ(opened->getCcpmState(), PrivateChat::DISCONNECTED);
    // The hub's news of the user may come in between; only the channel's own events count here.
    auto seen = events.take();
    seen.erase(std::remove(seen.begin(), seen.end(), "updated"), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"status Establishing a direct encrypted channel...", "ccpm 0",
                                                       "status Failed to establish encrypted channel : Connection timeout",
                                                       "ccpm 2"}));

    // The user leaving cancels the time-out.
    opened->startCC();
    ASSERT_TRUE(hub.waitForLine("DRCM"));
    hubSays("IQUI AAAC\n");
    EXPECT_EQ(opened->getCcpmState(), PrivateChat::DISCONNECTED);
    env.passTime(31000ms);
    const auto lines = events.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "status Failed to establish encrypted channel : Connection timeout"), 0) << lines.size();
    EXPECT_EQ(lines.back(), "status User went offline");
}

// The token a channel request names: the last field of its RCM.
std::string requestToken(const std::string& line) {
    return line.substr(line.find_last_of(' ') + 1);
}

// A user who never answers, or leaves while asked, may be asked again and again: no attempt's
// token may stay registered once the attempt has ended.
TEST_F(PrivateChatHubTest, AnEndedChannelAttemptLeavesNoTokenBehind) {
    const auto opened = openChannelCapableChat();
    const auto& tokens = ConnectionManager::getInstance()->tokens;
    const auto pm = ClientManager::CONNECTION_TYPE_PM;

    opened->startCC();
    const auto timedOut = requestToken(hub.waitForLine("DRCM").value_or(""));
    EXPECT_TRUE(tokens.hasToken(timedOut, pm));
    env.passTime(31000ms);
    ASSERT_EQ(opened->getCcpmState(), PrivateChat::DISCONNECTED);
    EXPECT_FALSE(tokens.hasToken(timedOut, pm));

    opened->startCC();
    const auto cancelled = requestToken(hub.waitForLine("DRCM").value_or(""));
    EXPECT_TRUE(tokens.hasToken(cancelled, pm));
    hubSays("IQUI AAAC\n");
    ASSERT_EQ(opened->getCcpmState(), PrivateChat::DISCONNECTED);
    EXPECT_FALSE(tokens.hasToken(cancelled, pm));
}

// Holds the second tick on the thread that fires it, before the listeners added after it are called.
class HeldTick : public TimerManagerListener {
public:
    std::promise<void> entered;
    std::promise<void> release;

    void on(TimerManagerListener::Second, uint64_t) noexcept override {
        entered.set_value();
        release.get_future().wait();
    }
};

// The chat's automatic channel attempt is due in the tick under way when its last reference goes.
TEST_F(PrivateChatHubTest, AChatDestroyedWhileItsAutomaticChannelAttemptIsDueLeavesNoTokenBehind) {
    CryptoManager::getInstance()->setupCertificates();
    ASSERT_TRUE(CryptoManager::getInstance()->isTlsAvailable());
    S::getInstance()->setBool(S::AlwaysCCPM, true);
    S::getInstance()->setInt(S::IncomingConnections, 2);
    S::getInstance()->setInt(S::IncomingConnections6, 2);
    logIn();
    peer->setFlag(User::TLS);
    peer->setFlag(User::CCPM);

    HeldTick held;
    TimerManager::getInstance()->addListener(&held);
    auto chat = std::make_shared<PrivateChat>(HintedUser(peer, client->getHubUrl()), nullptr);
    std::thread ticking([&] { env.passTime(2000ms); });
    held.entered.get_future().wait();

    std::thread dropping;
    // The destructor waits for the tick to leave the timer; the tick then starts the attempt.
    EXPECT_TRUE(test::releaseOnAnotherThread(chat, dropping));
    held.release.set_value();
    ticking.join();
    dropping.join();
    TimerManager::getInstance()->removeListener(&held);

    const auto token = requestToken(hub.waitForLine("DRCM").value_or(""));
    ASSERT_FALSE(token.empty());
    EXPECT_FALSE(ConnectionManager::getInstance()->tokens.hasToken(token, ClientManager::CONNECTION_TYPE_PM));
}

} // namespace
} // namespace vesk

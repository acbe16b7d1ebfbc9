/*
 * Runs one conversation between our client and a real ncdc process over a real uhub, checking each
 * direction by what the far side shows: chat events and ignore counts for us, the screen and log
 * for ncdc. The steps build on each other: log in, receive a message and answer it, then close the
 * chat and ignore the peer. Since the other end is a separate process, arrivals are waited for,
 * not read at once.
 */
#include <torvane/ActivityManager.h>
#include <torvane/IgnoreManager.h>
#include <torvane/PrivateChatManager.h>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/NcdcProcess.h"
#include "support/PrivateChatEvents.h"
#include "support/UhubProcess.h"

#include <string>

namespace vesk {
namespace {

// Private messages both ways with a real ncdc through a real uhub.
TEST(PrivateChatNcdcTest, MessagesGoBothWaysWithOneAwayReplyUntilTheUserIsIgnored) {
    if (!test::NcdcProcess::available() || !test::UhubProcess::available())
        GTEST_SKIP() << "ncdc, tmux or uhub is not installed";
    // The recorders are declared ahead of the environment and the managers, so they are destroyed
    // after them.
    test::HubEvents hubEvents;
    test::PrivateChatEvents events;
    test::HubClientEnvironment env;
    test::ScopedInstances<PrivateChatManager, IgnoreManager> instances;
    test::UhubProcess uhub;
    // Set before any message can arrive, so the first one from ncdc already draws the away reply.
    SettingsManager::getInstance()->setStr(SettingsManager::DefaultAwayMessage, "gone fishing");
    ActivityManager::getInstance()->setAwayMode(AWAY_MANUAL);

    const auto client = env.connect(uhub.url(), hubEvents);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));
    const auto ownNick = client->getMyIdentity().getNick();

    test::NcdcProcess ncdc;
    ncdc.command("/set nick ncdcpeer");
    ncdc.command("/open testhub " + uhub.url());
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << ncdc.screen();
    // Logged in on its side too: it lists us both.
    ASSERT_TRUE(ncdc.waitForScreen("2 users")) << ncdc.screen();
    // The lookup relies on the join awaited above.
    const auto peer = client->findUser(std::string("ncdcpeer"));
    ASSERT_TRUE(peer);
    auto& chats = *PrivateChatManager::getInstance();
    chats.addListener(&events);

    ncdc.command("/msg " + ownNick + " hello from ncdc");
    ASSERT_TRUE(test::eventually([&] { return events.count("pm hello from ncdc") == 1; })) << ncdc.screen();
    const auto chat = chats.getChat(peer->getUser());
    ASSERT_TRUE(chat);
    // The away reply and an answer reach ncdc.
    EXPECT_TRUE(ncdc.waitForLogCount("gone\\sfishing", 1)) << ncdc.log();
    std::string error;
    EXPECT_TRUE(chat->sendMessageHooked(OutgoingChatMessage("hello from us", nullptr, "", false), error)) << error;
    EXPECT_TRUE(ncdc.waitForLogCount("hello\\sfrom\\sus", 1)) << ncdc.log();

    // Ignored, with the chat closed: the next message is dropped.
    chats.removeChat(peer->getUser());
    // An open chat lets an ignored user's private messages through, so the chat has to be closed
    // for the ignoring to take effect.
    IgnoreManager::getInstance()->storeIgnore(peer->getUser());
    ncdc.command("/msg " + ownNick + " still there?");
    // A count of 1 shows that the message arrived and was dropped, so the missing chat below is
    // not just a message still on its way.
    EXPECT_TRUE(test::eventually([&] {
        const auto ignored = IgnoreManager::getInstance()->getIgnoredUsers();
        return ignored.count(peer->getUser()) && ignored.at(peer->getUser()) == 1;
    })) << ncdc.screen();
    EXPECT_FALSE(chats.getChat(peer->getUser()));
    // Still the single reply to the first message: neither our answer nor the dropped message
    // added another.
    EXPECT_EQ(ncdc.countInLog("gone\\sfishing"), 1u);
    chats.removeListener(&events);
}

} // namespace
} // namespace vesk

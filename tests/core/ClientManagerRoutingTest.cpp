#include <torvane/AdcCommand.h>
#include <torvane/ClientManager.h>
#include <torvane/DebugManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/SettingsManager.h>

#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/ScriptedAdcHub.h"
#include "support/TrafficRecorder.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vesk {
namespace {

using test::ScriptedAdcHub;

// Two scripted hubs share one user: active on the first (where it answers UDP at a port of this
// test), passive and under another nick on the second, which also has a bot. The client is logged
// in to both.
class ClientManagerRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A passive client asks the users to connect to it, which needs no listening port.
        SettingsManager::getInstance()->setInt(SettingsManager::IncomingConnections, 2);

        first = logIn(firstHub, firstEvents,
                      "BINF AAAC ID" + sharedCid + " NIalice SL3 SS1000 US100 DS200 SUADC0,TCP4,UDP4 I4127.0.0.1 U4" +
                          udp.port() + " VEclient\\s1.0\n");
        second = logIn(secondHub, secondEvents,
                       "BINF AAAD ID" + sharedCid + " NIalice_b SL0 SS1000 SU I4127.0.0.2 VEclient\\s1.0\n"
                       "BINF AAAE ID" + botCid + " NIbot CT1 SS5 VEbot\\s2\n");
        user = registry().findUser(CID(sharedCid));
        ASSERT_TRUE(user);
    }

    std::shared_ptr<AdcHub> logIn(ScriptedAdcHub& hub, test::HubEvents& events, const std::string& users) {
        ScriptedAdcHub::Login login;
        login.usersBefore = users;
        hub.login(login);
        auto client = environment.connect(hub.url(), events);
        EXPECT_TRUE(hub.waitForScript()) << hub.failure();
        EXPECT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL)));
        return client;
    }

    static ClientManager& registry() { return *ClientManager::getInstance(); }

    // With the protocol trace on, as the daemon's trace switches turn it on; it outlives the hubs.
    test::ScopedInstances<DebugManager> debug;
    test::TrafficRecorder trace;
    const std::string sharedCid = CID::generate().toBase32();
    const std::string botCid = CID::generate().toBase32();
    test::UdpReceiver udp;
    test::HubEvents firstEvents;
    test::HubEvents secondEvents;
    test::HubEvents thirdEvents;
    test::HubClientEnvironment environment;
    ScriptedAdcHub firstHub;
    ScriptedAdcHub secondHub;
    std::shared_ptr<AdcHub> first;
    std::shared_ptr<AdcHub> second;
    UserPtr user;
};

TEST_F(ClientManagerRoutingTest, PrivateMessagesGoThroughTheHintedHubOrAnyOther) {
    std::string error;
    ASSERT_TRUE(registry().sendPrivateMessage(HintedUser(user, second->getHubUrl()), OutgoingChatMessage("hi b", nullptr, {}, false),
                                              error, false))
        << error;
    EXPECT_EQ(secondHub.waitForLine("DMSG").value_or(""), "DMSG AAAB AAAD hi\\sb PMAAAB");

    ASSERT_TRUE(registry().sendPrivateMessage(HintedUser(user, "adc://elsewhere:1"), OutgoingChatMessage("hi", nullptr, {}, false),
                                              error, false));
    const bool viaFirst = firstHub.waitForLine("DMSG", std::chrono::milliseconds(500)).has_value();
    EXPECT_TRUE(viaFirst || secondHub.waitForLine("DMSG").has_value());

    const UserPtr stranger = registry().getUser(CID::generate());
    EXPECT_FALSE(registry().sendPrivateMessage(HintedUser(stranger, first->getHubUrl()), OutgoingChatMessage("x", nullptr, {}, false),
                                               error, false));
    EXPECT_EQ(error, "User offline");
}

TEST_F(ClientManagerRoutingTest, ConnectRequestsTryTheOtherHubsWhenAllowed) {
    std::string error = "untouched";
    std::string hub = "adc://elsewhere:1";
    bool protocolError = true;
    // No online user on the hinted hub and no change allowed: no attempt at all.
    EXPECT_FALSE(registry().connect(HintedUser(user, hub), "token1", false, error, hub, protocolError, 0));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(protocolError);

    // A third hub lists the user but never lets the client in.
    ScriptedAdcHub unfinished;
    unfinished.expectPrefix("HSUP ").send("ISUP ADBASE ADTIGR").send("ISID AAAB").expectPrefix("BINF AAAB ");
    unfinished.send("BINF AAAF ID" + sharedCid + " NIalice_c SUTCP4 I4127.0.0.3");
    const auto third = environment.connect(unfinished.url(), thirdEvents);
    ASSERT_TRUE(thirdEvents.waitFor(thirdEvents.joins, "alice_c"));

    hub = third->getHubUrl();
    EXPECT_FALSE(registry().connect(HintedUser(user, hub), "token2", false, error, hub, protocolError, 0));
    EXPECT_EQ(error, "Connecting to the hub in progress");
    EXPECT_FALSE(protocolError);

    // Nor can the passive user of the second hub (no common way over IPv4); the active one of the
    // first hub can be asked to connect.
    EXPECT_TRUE(registry().connect(HintedUser(user, hub), "token3", true, error, hub, protocolError, 0)) << error;
    EXPECT_EQ(hub, first->getHubUrl());
    EXPECT_EQ(firstHub.waitForLine("DRCM").value_or(""), "DRCM AAAB AAAC ADC/1.0 token3");

    hub = second->getHubUrl();
    EXPECT_FALSE(registry().connect(HintedUser(user, hub), "token4", false, error, hub, protocolError, 0));
    EXPECT_EQ(error, "The remote user doesn't support IPv4 protocol");
    EXPECT_TRUE(protocolError);
}

TEST_F(ClientManagerRoutingTest, PrivateMessageConnectionsNeedTlsAndCcpm) {
    std::string error;
    std::string hub = first->getHubUrl();
    bool protocolError = false;
    const UserPtr bot = registry().findUser(CID(botCid));
    EXPECT_FALSE(registry().connect(HintedUser(bot, hub), "t", true, error, hub, protocolError,
                                    ClientManager::CONNECTION_TYPE_PM));
    EXPECT_EQ(error, "Remote ADC client does not use TLS encryption");
    EXPECT_TRUE(protocolError);

    // The shared user announces ADC0 (TLS) but not CCPM.
    protocolError = false;
    EXPECT_FALSE(registry().connect(HintedUser(user, hub), "t", true, error, hub, protocolError,
                                    ClientManager::CONNECTION_TYPE_PM));
    EXPECT_EQ(error, "The user does not support the CCPM ADC extension");
    EXPECT_TRUE(protocolError);
    EXPECT_FALSE(firstHub.waitForLine("D", std::chrono::milliseconds(100)));
}

TEST_F(ClientManagerRoutingTest, UdpCommandsGoByUdpOrThroughTheHubToPassiveUsers) {
    AdcCommand result(AdcCommand::CMD_RES, 'U');
    result.addParam("SI", "10").addParam("TOabc");
    ASSERT_TRUE(registry().sendAdcCommand(result, CID(sharedCid), false, false, {}, first->getHubUrl()));
    EXPECT_EQ(udp.receive().value_or(""), "URES " + registry().getOwnCid().toBase32() + " SI10 TOabc\n");
    EXPECT_TRUE(trace.has({"URES SI10 TOabc\n", DebugManagerListener::KIND_CLIENT_UDP, DebugManagerListener::OUTGOING,
                           udp.address()}));

    const std::string key = "AEBAGBAFAYDQQCIKBMGA2DQPCA";  // the 16 bytes 1 to 16
    AdcCommand encrypted(AdcCommand::CMD_RES, 'U');
    encrypted.addParam("SI", "10");
    ASSERT_TRUE(registry().sendAdcCommand(encrypted, CID(sharedCid), true, false, key, first->getHubUrl()));
    EXPECT_EQ(udp.receive().value_or("").size(), 32u) << "one random block and one of \"URES SI10\\n\" and padding";

    AdcCommand throughHub(AdcCommand::CMD_RES, 'U');
    throughHub.addParam("SI", "10");
    EXPECT_FALSE(registry().sendAdcCommand(throughHub, CID(sharedCid), false, true, {}, second->getHubUrl()));
    ASSERT_TRUE(registry().sendAdcCommand(throughHub, CID(sharedCid), false, false, {}, second->getHubUrl()));
    EXPECT_EQ(secondHub.waitForLine("DRES").value_or(""), "DRES AAAB AAAD SI10");

    EXPECT_FALSE(registry().sendAdcCommand(throughHub, CID::generate(), false, false, {}, {}));
}

// A user with a port for each family, reached over IPv4 from a hub where we have no IPv6 address:
// the datagram goes to its IPv4 port.
TEST_F(ClientManagerRoutingTest, UdpCommandsGoToThePortOfTheAddressTheyAreSentTo) {
    test::UdpReceiver ipv6Port;
    const std::string dualCid = CID::generate().toBase32();
    ScriptedAdcHub dualHub;
    const auto dual = logIn(dualHub, thirdEvents,
                            "BINF AAAC ID" + dualCid + " NIdual SUTCP4,UDP4,TCP6,UDP6 I4127.0.0.1 U4" + udp.port() +
                                " I6::1 U6" + ipv6Port.port() + "\n");
    const auto online = registry().findOnlineUser(CID(dualCid), dual->getHubUrl(), false);
    ASSERT_TRUE(online);
    ASSERT_EQ(online->getIdentity().getUdpIp(), "127.0.0.1");

    AdcCommand result(AdcCommand::CMD_RES, 'U');
    result.addParam("SI", "10");
    ASSERT_TRUE(registry().sendAdcCommand(result, CID(dualCid), true, false, {}, dual->getHubUrl()));
    EXPECT_EQ(udp.receive().value_or("(nothing)"), "URES SI10\n");
    EXPECT_FALSE(ipv6Port.receive(std::chrono::milliseconds(200)));
    registry().removeClient(dual->getHubUrl());
}

// A user's address from the hub is a number; a name there is not looked up, and nothing is sent.
TEST_F(ClientManagerRoutingTest, UdpCommandsToAUserWhoseAddressIsANameAreDropped) {
    const std::string namedCid = CID::generate().toBase32();
    ScriptedAdcHub namedHub;
    const auto named = logIn(namedHub, thirdEvents,
                             "BINF AAAC ID" + namedCid + " NInamed SUTCP4,UDP4 I4localhost U4" + udp.port() + "\n");
    AdcCommand result(AdcCommand::CMD_RES, 'U');
    result.addParam("SI", "10");
    ASSERT_TRUE(registry().sendAdcCommand(result, CID(namedCid), true, false, {}, named->getHubUrl()));
    EXPECT_FALSE(udp.receive(std::chrono::milliseconds(200)));
    registry().removeClient(named->getHubUrl());
}

TEST_F(ClientManagerRoutingTest, SearchesNeedAConnectedHub) {
    std::string error;
    EXPECT_FALSE(registry().queueHubSearch("adc://nowhere:1", std::make_shared<Search>(), error));
    EXPECT_EQ(error, "Hub was not found");

    const ClientPtr idle = registry().createClient("adc://127.0.0.1:1");
    ASSERT_TRUE(idle);
    EXPECT_FALSE(registry().queueHubSearch(idle->getHubUrl(), std::make_shared<Search>(), error));
    EXPECT_EQ(error, "Hub is not connected");
    registry().removeClient(idle);

    EXPECT_TRUE(registry().queueHubSearch(first->getHubUrl(), std::make_shared<Search>(), error));
    EXPECT_FALSE(registry().hasSearchQueueOverflow());

    const UserPtr nmdcUser = registry().getUser("nick", "dchub://hub.example");
    EXPECT_FALSE(registry().directSearch(HintedUser(nmdcUser, "dchub://hub.example"), std::make_shared<Search>(), error));
    EXPECT_EQ(error, "Direct search is not supported with NMDC users");
    EXPECT_FALSE(registry().directSearch(HintedUser(registry().getUser(CID::generate()), {}),
                                         std::make_shared<Search>(), error));
    EXPECT_EQ(error, "User offline");
}

TEST_F(ClientManagerRoutingTest, ResultsFindTheirHubByAddressOrToken) {
    const std::string firstAddress = "127.0.0.1:" + firstHub.getPort();
    EXPECT_EQ(registry().findHubUrlByAddress(firstAddress, false), first->getHubUrl());
    EXPECT_EQ(registry().findHubUrlByAddress(firstAddress, true), "") << "no NMDC hub there";
    const std::string anyOfThem = registry().findHubUrlByAddress("127.0.0.1", false);
    EXPECT_TRUE(anyOfThem == first->getHubUrl() || anyOfThem == second->getHubUrl()) << anyOfThem;
    EXPECT_EQ(registry().findHubUrlForResult(CID(sharedCid), "10.0.0.1:1"), registry().getHubUrls(CID(sharedCid)).front());

    std::string token = std::to_string(second->getClientId()) + "/search1";
    std::string hubUrl;
    std::string connection;
    uint8_t slots = 0;
    ASSERT_TRUE(registry().findAdcResultHub(CID(sharedCid), token, hubUrl, connection, slots));
    EXPECT_EQ(hubUrl, second->getHubUrl());
    EXPECT_EQ(token, "search1");
    EXPECT_EQ(slots, 0) << "the user's slots on that hub";
    // A result holds the count in a byte: a count outside it is the nearest the byte holds.
    for (const auto& [announced, held] : {std::pair<const char*, int>{"300", 255}, {"-1", 0}}) {
        first->findUser(AdcCommand::toSID("AAAC"))->getIdentity().setField("SL", announced);
        token = std::to_string(first->getClientId()) + "/search1";
        slots = 0;
        ASSERT_TRUE(registry().findAdcResultHub(CID(sharedCid), token, hubUrl, connection, slots));
        EXPECT_EQ(int(slots), held) << announced;
    }

    token = "search2";
    EXPECT_FALSE(registry().findAdcResultHub(CID(sharedCid), token, hubUrl, connection, slots));
    // Numbers that do not fit a client id name no hub, not the one they wrap around to.
    const int64_t id = second->getClientId();
    for (const auto& number : {std::string("999"), std::to_string((int64_t(1) << 32) + id),
                               std::to_string(id - (int64_t(1) << 32))}) {
        token = number + "/search2";
        EXPECT_FALSE(registry().findAdcResultHub(CID(sharedCid), token, hubUrl, connection, slots)) << number;
        EXPECT_EQ(token, number + "/search2");
    }

    registry().setIPUser(user, "10.1.2.3", "4000");
    EXPECT_EQ(first->findUser(AdcCommand::toSID("AAAC"))->getIdentity().getIp(), "10.1.2.3");
    EXPECT_EQ(second->findUser(AdcCommand::toSID("AAAD"))->getIdentity().getField("U4"), "4000");
}

// A hub that has not connected yet has no address: a result that names none is not from there.
TEST_F(ClientManagerRoutingTest, AResultWithoutAHubAddressNamesNoHubThatIsNotConnected) {
    const ClientPtr idleAdc = registry().createClient("adc://127.0.0.1:1");
    const ClientPtr idleNmdc = registry().createClient("dchub://127.0.0.1:1");
    ASSERT_TRUE(idleAdc && idleNmdc);
    for (const bool nmdc : {false, true}) {
        for (const auto* address : {"", ":411", ":"}) {
            EXPECT_EQ(registry().findHubUrlByAddress(address, nmdc), "") << address << " nmdc " << nmdc;
        }
    }
    EXPECT_EQ(registry().findHubUrlForResult(CID(sharedCid), ""), registry().getHubUrls(CID(sharedCid)).front());
    registry().removeClient(idleAdc);
    registry().removeClient(idleNmdc);
}

TEST_F(ClientManagerRoutingTest, StatisticsCountEachUserOnce) {
    // A hub lists the own user as its own INF comes back, which can come just after the login ends.
    ASSERT_TRUE(test::eventually([] { return registry().getHubUrls(registry().getOwnCid()).size() == 2; }));
    const auto stats = registry().getHubStatistics();
    ASSERT_TRUE(stats);
    // The shared user counts on both hubs, and the own user on each.
    EXPECT_EQ(stats->totalUsers, 5);
    EXPECT_EQ(stats->uniqueUsers, 3);
    EXPECT_EQ(stats->bots, 1);
    EXPECT_EQ(stats->adcUsers, 2);
    EXPECT_EQ(stats->totalShare, 1005);
    ASSERT_FALSE(stats->clients.empty());
}

TEST_F(ClientManagerRoutingTest, StatisticsSaturateOnFiguresOutOfRange) {
    secondHub.send("BINF AAAE SS99999999999999999999");
    const auto bot = second->findUser(AdcCommand::toSID("AAAE"));
    ASSERT_TRUE(test::eventually([&] { return bot->getIdentity().getShareSize() > 5; }));
    const auto stats = registry().getHubStatistics();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->totalShare, std::numeric_limits<int64_t>::max());
}

} // namespace
} // namespace vesk

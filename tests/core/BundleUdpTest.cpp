/*
 * Checks the UDP messages by which a downloading bundle keeps its uploaders informed. A scripted
 * hub announces two users whose UDP address is the test's own receiver, so datagrams meant for
 * either arrive in one queue. Tests add and remove running connections on the bundle and read the
 * replies with next(), one datagram per call. Each expected message has to be read in turn, or the
 * following comparison sees a leftover.
 */
#include <torvane/AdcCommand.h>
#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/Download.h>
#include <torvane/MerkleTree.h>
#include <torvane/QueueItem.h>
#include <torvane/SettingsManager.h>

#include "support/CommaDecimalLocale.h"
#include "support/HubClientEnvironment.h"
#include "support/ScriptedAdcHub.h"
#include "support/TestDownload.h"
#include "support/TestTimerClock.h"
#include "support/TestUserConnection.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vesk {
namespace {

// Two active users of a scripted hub answer UDP at this test's port; a bundle of theirs tells
// them by UDP how its download goes.
class BundleUdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        SettingsManager::getInstance()->setInt(SettingsManager::IncomingConnections, 2);
        test::ScriptedAdcHub::Login login;
        // The users must be part of the login so that the ClientManager knows them by the time the
        // client reaches its normal state; only then can they be looked up by CID below.
        login.usersBefore = userLine("AAAC", aliceCid, "alice") + userLine("AAAD", bobCid, "bob");
        hub.login(login);
        client = environment.connect(hub.url(), events);
        ASSERT_TRUE(hub.waitForScript()) << hub.failure();
        ASSERT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL)));
        alice = HintedUser(ClientManager::getInstance()->findUser(CID(aliceCid)), client->getHubUrl());
        bob = HintedUser(ClientManager::getInstance()->findUser(CID(bobCid)), client->getHubUrl());
        ASSERT_TRUE(alice.user && bob.user);

        // The token 77 is what the messages carry as BU77, and the directory name gives NARel. The
        // size of 0 grows to 1000000 when the file is attached.
        bundle = std::make_shared<Bundle>("/dl/Rel/", 1700000000, Priority::NORMAL, 0, 77, false, false);
        file = std::make_shared<QueueItem>("/dl/Rel/a.bin", 1000000, Priority::NORMAL, 0, 1700000000, TTHValue(),
                                           std::string(), 5);
        bundle->attachFile(file);
    }
    void TearDown() override { bundle->detachFile(file, false); }

    std::string userLine(const std::string& sid, const std::string& cid, const std::string& nick) const {
        // Both users get the same U4 port. A message sent to both of them therefore shows up twice
        // in the receiver.
        return "BINF " + sid + " ID" + cid + " NI" + nick + " SUADC0,TCP4,UDP4 I4127.0.0.1 U4" + udp.port() + "\n";
    }
    std::string next() { return udp.receive().value_or("(nothing)"); }
    // One running download of alice's with this much done (of 1,536 bytes a second): the bundle's
    // speed and progress go to both its users.
    void sendProgressOf(int64_t done) {
        test::TestTimerClock clock;
        test::TestDownload running(alice, "T1");
        running->setStart(1);
        test::setProgress(*running, clock, done, 1536);
        bundle->addDownload(running.get());
        Bundle::UbnList updates;
        // sendUBN only fills the list with one command per user; nothing leaves until the loop
        // below hands each command to the ClientManager.
        EXPECT_TRUE(bundle->sendUBN(updates));
        EXPECT_EQ(2u, updates.size());
        for (auto& [cid, command] : updates)
            EXPECT_TRUE(ClientManager::getInstance()->sendAdcCommand(command, cid, true, true, {}, {}));
        // The bundle was given a raw pointer, and the download dies at the end of this function,
        // so it has to be taken out first.
        bundle->removeDownload(running.get());
    }

    const std::string aliceCid = CID::generate().toBase32();
    const std::string bobCid = CID::generate().toBase32();
    test::UdpReceiver udp;
    // Members are destroyed in reverse order, so the events the client reports to outlive the
    // environment that created the client.
    test::HubEvents events;
    test::HubClientEnvironment environment;
    test::ScriptedAdcHub hub;
    std::shared_ptr<AdcHub> client;
    HintedUser alice;
    HintedUser bob;
    BundlePtr bundle;
    QueueItemPtr file;
};

TEST_F(BundleUdpTest, UploadersHearOfAddsChangesModesUpdatesSpeedsAndEnds) {
    const auto aliceFirst = test::makeUserConnection(alice, "T1", UserConnection::FLAG_UBN1);
    const auto aliceSecond = test::makeUserConnection(alice, "T2", UserConnection::FLAG_UBN1);
    const auto bobOnly = test::makeUserConnection(bob, "T3", UserConnection::FLAG_UBN1);

    // Adding returns true while a single user is running, however many connections that user has.
    // The first connection gets the full description; a second one of the same user gets only the
    // short CH1 message.
    EXPECT_TRUE(bundle->addRunningUser(*aliceFirst));
    EXPECT_EQ("UUBD TOT1 BU77 SI1000000 NARel DL0 SU1 AD1\n", next());
    // Still one user running.
    EXPECT_TRUE(bundle->addRunningUser(*aliceSecond));
    EXPECT_EQ("UUBD TOT2 BU77 CH1\n", next());
    // A second user ends single-user mode. Alice is told of the switch with MU1 first, and then
    // Bob's connection gets the full description, already in the new mode.
    EXPECT_FALSE(bundle->addRunningUser(*bobOnly));
    EXPECT_EQ("UUBD BU77 UD1 MU1\n", next());
    EXPECT_EQ("UUBD TOT3 BU77 SI1000000 NARel DL0 MU1 AD1\n", next());

    // The flag puts the size into one round of updates and is used up by it: the next round goes
    // out without SI.
    bundle->setFlag(Bundle::FLAG_UPDATE_SIZE);
    bundle->sendUBDUpdates();
    EXPECT_EQ("UUBD BU77 SI1000000 UD1\n", next());
    EXPECT_EQ("UUBD BU77 SI1000000 UD1\n", next());
    bundle->sendUBDUpdates();
    EXPECT_EQ("UUBD BU77 UD1\n", next());
    EXPECT_EQ("UUBD BU77 UD1\n", next());

    sendProgressOf(6000);
    // 1536 bytes a second is 1.50k, and 6000 of 1000000 bytes is 0.60 percent.
    EXPECT_EQ("UUBN BU77 DS1.50k PE0.60\n", next());
    EXPECT_EQ("UUBN BU77 DS1.50k PE0.60\n", next());

    // Alice still has T1, so only the token T2 is withdrawn and she is not told that the bundle is
    // finished for her.
    EXPECT_FALSE(bundle->removeRunningUser(*aliceSecond, true));
    EXPECT_EQ("UUBD TOT2 RM1\n", next());
    // Bob's only connection goes, which leaves one user: Alice is switched back to SU1, and Bob
    // gets FI1. Removing returns true only for the last running connection, below.
    EXPECT_FALSE(bundle->removeRunningUser(*bobOnly, true));
    EXPECT_EQ("UUBD BU77 UD1 SU1 DL0\n", next());
    EXPECT_EQ("UUBD BU77 FI1\n", next());
    EXPECT_TRUE(bundle->removeRunningUser(*aliceFirst, true));
    EXPECT_EQ("UUBD BU77 FI1\n", next());
}

// ADC numbers have a point; a user's locale that writes decimals with a comma must not reach the wire.
TEST_F(BundleUdpTest, SpeedAndPercentageKeepTheirPointUnderACommaLocale) {
    test::CommaDecimalLocale comma;
    if (!comma.active())
        GTEST_SKIP() << comma.failure();
    const auto aliceFirst = test::makeUserConnection(alice, "T1", UserConnection::FLAG_UBN1);
    const auto bobOnly = test::makeUserConnection(bob, "T3", UserConnection::FLAG_UBN1);
    EXPECT_TRUE(bundle->addRunningUser(*aliceFirst));
    EXPECT_FALSE(bundle->addRunningUser(*bobOnly));
    // Reads off what the two additions sent, so that the next datagrams seen are the progress
    // messages.
    for (int i = 0; i < 4; ++i)
        next();

    // 125000 of 1000000 bytes is 12.50 percent, so both the speed and the percentage have a
    // fraction that the locale could spoil.
    sendProgressOf(125000);
    EXPECT_EQ("UUBN BU77 DS1.50k PE12.50\n", next());
    EXPECT_EQ("UUBN BU77 DS1.50k PE12.50\n", next());
    EXPECT_FALSE(bundle->removeRunningUser(*bobOnly, false));
    EXPECT_TRUE(bundle->removeRunningUser(*aliceFirst, false));
}

} // namespace
} // namespace vesk

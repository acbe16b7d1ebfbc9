/*
 * Checks a transfer's speed window, flag letters, formatted parameters and type names. The fixture
 * joins one user to a hub and ties a connection to that user, and each test builds its own
 * Transfer on this connection. Speeds come from samples of position against time, and step()
 * passes the time on in the environment before it takes a sample, which lets the tests expect
 * exact figures.
 */
#include <torvane/ClientManager.h>
#include <torvane/Transfer.h>
#include <torvane/UserConnection.h>
#include <torvane/Util.h>

#include "support/HubClientEnvironment.h"
#include "support/HubUserFactory.h"
#include "support/TestUserConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Turns a name into a template, "userNI" into "%[userNI]", so a test sees the text that formatting
// gives, whatever kind of value the map holds.
std::string expand(const std::string& name, const ParameterMap& params) {
    return Util::formatParams("%[" + name + "]", params);
}

class TransferTest : public ::testing::Test {
protected:
    // hinted() reads online and firstHub, which works because both are declared, and so
    // initialised, before connection.
    TransferTest() : connection(test::makeUserConnection(hinted(), "token1")) {}

    HintedUser hinted() const { return HintedUser(online->getUser(), firstHub.client()->getHubUrl()); }
    // Position and ticks move by the same steps: one sample per call.
    void step(Transfer& transfer, int64_t bytes, std::chrono::milliseconds after) {
        // Time passes first, so that the sample taken by tick() pairs the new position with the
        // new time.
        env.passTime(after);
        transfer.addPos(bytes, bytes);
        transfer.tick();
    }

    test::HubClientEnvironment env;
    test::HubUserFactory firstHub{"adc://first.example:1511"};
    test::HubUserFactory secondHub{"adc://second.example:1511"};
    OnlineUserPtr online = firstHub.join("alice");
    std::unique_ptr<UserConnection> connection;
    const TTHValue tth{std::string("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ")};
};

TEST_F(TransferTest, SpeedNeedsTwoSamplesApart) {
    Transfer transfer(*connection, "/d/a.bin", tth);
    transfer.setSegment(Segment(0, 10000));
    EXPECT_EQ(transfer.getAverageSpeed(), 0);
    // One sample spans no time, so speed and time left both stay 0.
    transfer.tick();
    EXPECT_EQ(transfer.getAverageSpeed(), 0);
    EXPECT_EQ(transfer.getSecondsLeft(), 0);
    // Another sample at the same tick gives no span.
    transfer.addPos(100, 100);
    transfer.tick();
    EXPECT_EQ(transfer.getAverageSpeed(), 0);

    // The position is now 1000, 1000 ms after the first sample: 1000 bytes a second, with 9000 of
    // 10000 bytes left, hence 9 seconds.
    step(transfer, 900, 1000ms);
    EXPECT_EQ(transfer.getAverageSpeed(), 1000);
    EXPECT_EQ(transfer.getSecondsLeft(), 9);
}

TEST_F(TransferTest, TheWindowKeepsSixteenSecondsThenFourteenSamples) {
    Transfer transfer(*connection, "/d/a.bin", tth);
    transfer.tick();
    for (int second = 1; second <= 16; ++second)
        step(transfer, 1000, 1000ms);
    // 17 samples over 16 s.
    EXPECT_EQ(transfer.getAverageSpeed(), 1000);
    step(transfer, 15000, 1000ms);
    // Trimmed to 14 (3..16 s) before the new one: 28,000 bytes over 14 s.
    EXPECT_EQ(transfer.getAverageSpeed(), 2000);

    // A stall only moves the newest sample on, so the speed falls.
    const int64_t before = transfer.getAverageSpeed();
    step(transfer, 0, 1000ms);
    step(transfer, 0, 1000ms);
    EXPECT_LT(transfer.getAverageSpeed(), before);
    // The samples go with the position; kept, they would measure from a position that no longer
    // counts.
    transfer.resetPos();
    EXPECT_EQ(transfer.getPos(), 0);
    EXPECT_EQ(transfer.getAverageSpeed(), 0);
}

TEST_F(TransferTest, FlagLettersTellMcnAndNothingOfAPlainSocket) {
    Transfer transfer(*connection, "/d/a.bin", tth);
    std::set<std::string> flags;
    transfer.appendFlags(flags);
    EXPECT_TRUE(flags.empty());
    // FLAG_TRUSTED adds no letter of its own here, so the set holds just the "M".
    connection->setFlag(UserConnection::FLAG_MCN1 | UserConnection::FLAG_TRUSTED);
    transfer.appendFlags(flags);
    EXPECT_EQ(flags, std::set<std::string>{"M"});
    EXPECT_EQ(transfer.getConnectionToken(), "token1");
    EXPECT_EQ(transfer.getHintedUser().hint, "adc://first.example:1511");
}

TEST_F(TransferTest, ParametersDescribeTheTransferAndItsUser) {
    Transfer transfer(*connection, "/d/a.bin", tth);
    transfer.setSegment(Segment(0, 2048));
    // Two different counts tell fileSIchunk (1024) from fileSIactual (512); equal ones would hide
    // a mix-up.
    transfer.addPos(1024, 512);
    ParameterMap params;
    transfer.getParams(*connection, params);
    EXPECT_EQ(expand("userCID", params), online->getUser()->getCID().toBase32());
    EXPECT_EQ(expand("userNI", params), "alice");
    EXPECT_EQ(expand("userI4", params), "");
    EXPECT_EQ(expand("hubURL", params), "adc://first.example:1511");
    EXPECT_EQ(expand("fileSI", params), "2048");
    EXPECT_EQ(expand("fileSIchunk", params), "1024");
    EXPECT_EQ(expand("fileSIactual", params), "512");
    EXPECT_EQ(expand("fileTR", params), tth.toBase32());

    // params was filled while the user was on one hub, yet hubURL now gives both, so its value is
    // worked out when it is formatted. The order of the hubs is left open.
    secondHub.join(online->getUser(), "alice");
    const auto both = expand("hubURL", params);
    EXPECT_TRUE(both == "[adc://first.example:1511, adc://second.example:1511]" ||
                both == "[adc://second.example:1511, adc://first.example:1511]")
        << both;
}

TEST_F(TransferTest, WireNamesOfTheTypes) {
    EXPECT_EQ(Transfer::names[Transfer::TYPE_FILE], "file");
    EXPECT_EQ(Transfer::names[Transfer::TYPE_FULL_LIST], "file");
    EXPECT_EQ(Transfer::names[Transfer::TYPE_PARTIAL_LIST], "list");
    EXPECT_EQ(Transfer::names[Transfer::TYPE_TREE], "tthl");
    Transfer transfer(*connection, "/d/files.xml", tth);
    transfer.setType(Transfer::TYPE_PARTIAL_LIST);
    // The path stays the same for both checks, so the answer follows the type and not the file
    // name.
    EXPECT_TRUE(transfer.isFileList());
    transfer.setType(Transfer::TYPE_TREE);
    EXPECT_FALSE(transfer.isFileList());
}

} // namespace
} // namespace vesk

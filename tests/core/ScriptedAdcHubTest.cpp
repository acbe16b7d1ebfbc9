/*
 * Runs a scripted hub and a scripted client against each other over loopback, once in plain text
 * and once over TLS. Each test queues send and expect steps on one or both peers, then blocks on a
 * wait call until the script finishes or a line arrives. Results are read only after such a wait,
 * and a failed script explains itself through failure(). A last test checks the SID encoding
 * without any connection.
 */
#include "support/ScriptedAdcClient.h"
#include "support/ScriptedAdcHub.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAdcClient;
using test::ScriptedAdcHub;

// The test peers against each other: a broken peer would fail every hub test that uses it.
class ScriptedAdcHubTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam())
            certificate = test::makeTestCertificate(directory.path(), "hub");
        // A null certificate selects the plain hub. The hub is the last member declared, so it is
        // destroyed before the certificate it was given a pointer to and before the directory.
        hub.emplace(GetParam() ? &certificate : nullptr);
    }

    test::TempDirectory directory;
    test::TestCertificate certificate;
    std::optional<ScriptedAdcHub> hub;
};

TEST_P(ScriptedAdcHubTest, LogsAClientInWithItsPasswordAndRelaysItsInfo) {
    ScriptedAdcHub::Login login;
    login.password = "secret word";
    login.usersBefore = test::adcUserList(3);
    hub->login(login).send("IMSG welcome");
    EXPECT_EQ(hub->url(), (GetParam() ? "adcs://127.0.0.1:" : "adc://127.0.0.1:") + hub->getPort());

    ScriptedAdcClient client(hub->getPort(), GetParam());
    client.login("alice", "secret word").expect("IMSG welcome");

    ASSERT_TRUE(hub->waitForScript()) << hub->failure();
    ASSERT_TRUE(client.waitForScript()) << client.failure();
    EXPECT_EQ(client.getSid(), "AAAB");
    // A missing line becomes an empty string, so the search fails instead of dereferencing
    // nothing. The spaces around the field stop a longer nick such as user20 from matching.
    EXPECT_NE(client.waitForLine("BINF AAAC ").value_or("").find(" NIuser2 "), std::string::npos);
    const auto ownInfo = hub->waitForLine("BINF AAAB ");
    ASSERT_TRUE(ownInfo);
    EXPECT_NE(ownInfo->find(" ID" + client.getCid() + " "), std::string::npos);
    EXPECT_NE(ownInfo->find(" NIalice "), std::string::npos);
}

TEST_P(ScriptedAdcHubTest, ReportsTheStepThatDidNotMatch) {
    // The client leaves out ADUCM0, so the first step fails and the ISID step behind it must not
    // run.
    hub->expect("HSUP ADBASE ADTIGR ADUCM0").send("ISID AAAB");
    ScriptedAdcClient client(hub->getPort(), GetParam());
    client.send("HSUP ADBASE ADTIGR");

    EXPECT_FALSE(hub->waitForScript());
    EXPECT_EQ(hub->failure(), "step 1: expect \"HSUP ADBASE ADTIGR ADUCM0\", got \"HSUP ADBASE ADTIGR\"");
    EXPECT_FALSE(client.waitForLine("ISID", 50ms)) << "a failed script sends nothing more";
}

TEST_P(ScriptedAdcHubTest, WaitsAreBoundedAndKeepTheirOwnPlace) {
    ScriptedAdcClient client(hub->getPort(), GetParam());
    ASSERT_TRUE(hub->waitForConnections(1));
    EXPECT_FALSE(hub->waitForLine("HSUP", 50ms));

    client.send("HSUP ADBASE").send("BINF AAAB NIa").send("BINF AAAB NIb");
    hub->skipTo("BINF");
    // Waiting has its own position, separate from the script's: skipTo does not use up the first
    // BINF here, and each wait resumes after the line last returned.
    EXPECT_EQ(hub->waitForLine("BINF").value_or(""), "BINF AAAB NIa");
    EXPECT_EQ(hub->waitForLine("BINF").value_or(""), "BINF AAAB NIb");
    EXPECT_FALSE(hub->waitForLine("", 50ms));
    EXPECT_TRUE(hub->waitForScript());
    EXPECT_EQ(hub->lines().front(), "HSUP ADBASE");
}

TEST_P(ScriptedAdcHubTest, DisconnectsAndServesTheNextConnection) {
    // One script spans both connections: the steps after disconnect() are met by the second
    // client.
    hub->expect("HSUP ADBASE").send("ISTA 240 bye").disconnect().expect("HSUP again").send("ISID AAAC");
    ScriptedAdcClient first(hub->getPort(), GetParam());
    first.send("HSUP ADBASE");
    EXPECT_EQ(first.waitForLine("ISTA").value_or(""), "ISTA 240 bye");
    EXPECT_TRUE(first.waitForDisconnects(1));

    ScriptedAdcClient second(hub->getPort(), GetParam());
    second.send("HSUP again");
    EXPECT_EQ(second.waitForLine("").value_or(""), "ISID AAAC");
    EXPECT_TRUE(hub->waitForScript()) << hub->failure();
    EXPECT_TRUE(hub->waitForConnections(2));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ScriptedAdcHubTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// CIDs and password hashes are checked by uhub's logins.
TEST(AdcTestLines, SidsAreFourBase32Characters) {
    EXPECT_EQ(test::adcSid(1), "AAAB");
    // 1057 is 1*1024 + 1*32 + 1, giving the digits 0, 1, 1, 1. Digit 31 is the last of the
    // alphabet A-Z, 2-7.
    EXPECT_EQ(test::adcSid(32 * 32 + 32 + 1), "ABBB");
    EXPECT_EQ(test::adcSid(31), "AAA7");
}

} // namespace
} // namespace vesk

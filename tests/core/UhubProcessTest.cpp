/*
 * Runs a real uhub process and logs scripted clients in to it over plain ADC and over TLS, so that
 * a fault of the harness shows here first. Each test starts its own hub and connects to the port
 * that it reports. A login counts as finished once waitForScript() returns true; the tests then
 * wait for single protocol lines.
 */
#include "support/ScriptedAdcClient.h"
#include "support/UhubProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

using test::ScriptedAdcClient;
using test::UhubProcess;

// The uhub harness with bare clients: what the hub client's tests against uhub rely on.
class UhubProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UhubProcess::available())
            GTEST_SKIP() << "uhub is not installed";
    }
};

TEST_F(UhubProcessTest, TwoClientsLogInAndChatOverPlainAdc) {
    UhubProcess hub;
    EXPECT_EQ(hub.url(), "adc://127.0.0.1:" + hub.getPort());
    ScriptedAdcClient alice(hub.getPort(), false);
    alice.login("alice");
    ASSERT_TRUE(alice.waitForScript()) << alice.failure() << "\n" << hub.log();

    ScriptedAdcClient bob(hub.getPort(), false);
    bob.login("bob");
    ASSERT_TRUE(bob.waitForScript()) << bob.failure();
    ASSERT_TRUE(alice.waitForLine("BINF " + bob.getSid() + " "));

    bob.send("BMSG " + bob.getSid() + " hello\\sall");
    EXPECT_EQ(alice.waitForLine("BMSG").value_or(""), "BMSG " + bob.getSid() + " hello\\sall");
}

TEST_F(UhubProcessTest, RegisteredUserLogsInWithItsPasswordOverAdcs) {
    UhubProcess::Options options;
    options.tls = true;
    options.registeredUsers = {{"carol", "s3cret"}};
    UhubProcess hub(options);
    EXPECT_EQ(hub.url(), "adcs://127.0.0.1:" + hub.getPort());
    EXPECT_EQ(hub.keyprint().substr(0, 7), "SHA256/");
    // The prefix takes 7 characters. The digest's 256 bits at 5 bits per base32 character make
    // 51.2, so 52 characters without padding.
    EXPECT_EQ(hub.keyprint().size(), 7u + 52u);

    ScriptedAdcClient carol(hub.getPort(), true);
    carol.login("carol", "s3cret");
    EXPECT_TRUE(carol.waitForScript()) << carol.failure() << "\n" << hub.log();
    EXPECT_TRUE(carol.waitForLine("IGPA "));
}

TEST_F(UhubProcessTest, WrongPasswordIsRefused) {
    UhubProcess::Options options;
    options.registeredUsers = {{"carol", "s3cret"}};
    UhubProcess hub(options);

    ScriptedAdcClient impostor(hub.getPort(), false);
    impostor.login("carol", "guess");
    // In ADC the 2 of 223 marks a fatal error and 23 an invalid password, so the hub must also
    // hang up.
    EXPECT_TRUE(impostor.waitForLine("ISTA 223 ")) << "\n" << hub.log();
    EXPECT_TRUE(impostor.waitForDisconnects(1));
}

} // namespace
} // namespace vesk

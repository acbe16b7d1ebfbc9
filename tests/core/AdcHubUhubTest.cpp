/*
 * Drives the hub client against a real uhub process, with scripted ADC clients playing the other
 * users. Each test runs once over plain ADC and once over TLS, chosen by the fixture's bool
 * parameter. The hub has to be started before anything asks for its URL or port, and settings and
 * shares are put in place before our client joins. What our client sees is collected in the shared
 * events object and waited for there; what the hub passes on is read from the raw lines a scripted
 * client receives.
 */
#include <torvane/AdcCommand.h>
#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>

#include "support/HubClientEnvironment.h"
#include "support/ScriptedAdcClient.h"
#include "support/ShareTreeEditor.h"
#include "support/UhubProcess.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace vesk {
namespace {

using test::ScriptedAdcClient;
using test::UhubProcess;

// The value of a named field of a BINF line; empty when it has none.
std::string field(const std::string& line, const std::string& name) {
    std::istringstream words(line);
    std::string word;
    // The command and the SID.
    words >> word >> word;
    // Splitting at whitespace keeps values whole because ADC writes a space inside a value as \s.
    // The name is compared as a prefix: for "BINF AAAB SS3350 SF3" and "SF", the words AAAB and
    // BINF are skipped, SS3350 does not match, and SF3 gives "3".
    while (words >> word) {
        if (word.compare(0, name.size(), name) == 0)
            return word.substr(name.size());
    }
    return {};
}

// Our hub client and bare ADC clients on a real uhub, over ADC and over ADCS.
class AdcHubUhubTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test reaches for a hub that
        // could not start.
        if (!UhubProcess::available())
            GTEST_SKIP() << "uhub is not installed";
        // The tests rely on this nick: one looks for it in our INF, another registers it with the
        // hub. It has to be set before a client connects.
        SettingsManager::getInstance()->setStr(SettingsManager::Nick, "torvane");
        if (tls())
            CryptoManager::getInstance()->setupCertificates();
    }

    bool tls() const { return GetParam(); }

    void startHub(UhubProcess::Options options = {}) {
        // The test parameter decides, whatever the caller put into the options, so that the hub
        // and url() agree on TLS.
        options.tls = tls();
        hub.emplace(options);
    }

    // The hub's address, its certificate pinned over TLS.
    std::string url() const { return tls() ? hub->url() + "/?kp=" + hub->keyprint() : hub->url(); }

    // Uses EXPECT because a function with a return value cannot use ASSERT. A failed wait is
    // therefore recorded with the hub's log, and the client is returned all the same.
    std::shared_ptr<AdcHub> joinAndWait() {
        auto client = environment.connect(url(), events);
        EXPECT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL))) << hub->log();
        return client;
    }

    std::unique_ptr<ScriptedAdcClient> bareClient(const std::string& nick) {
        auto client = std::make_unique<ScriptedAdcClient>(hub->getPort(), tls());
        client->login(nick);
        EXPECT_TRUE(client->waitForScript()) << client->failure();
        return client;
    }

    static ClientManager& registry() { return *ClientManager::getInstance(); }

    // Three files of 1000, 2345 and 5 bytes in the default profile, one of them in a subdirectory.
    static void shareThreeFiles() {
        // The sizes add up to 1000 + 5 + 2345 = 3350 bytes in 3 files, the totals expected later
        // in SS and SF.
        auto& share = *ShareManager::getInstance();
        const int profile = SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile);
        if (!share.hasProfile(profile))
            share.addProfile(std::make_shared<ShareProfile>("Default", profile));
        test::ShareTreeEditor tree(share);
        const auto root = tree.addRoot("/music/", "Music", {profile});
        tree.addFile(root, "a.mp3", 1000);
        tree.addFile(root, "b.mp3", 5);
        tree.addFile(tree.addDirectory(root, "Album"), "c.mp3", 2345);
        share.setProfilesDirty({profile}, true);
    }

    // Our INF as another user of the hub sees it.
    std::string ownInfoSeenByOthers() {
        // Bob joins second, so the hub sends him our INF as that of a user already present. The
        // space after the SID ends the match at a whole word, and a line that never comes yields
        // an empty string, which the field checks then report.
        auto client = joinAndWait();
        auto bob = bareClient("bob");
        return bob->waitForLine("BINF " + client->getMyIdentity().getSIDString() + " ").value_or("");
    }

    // Members are destroyed in reverse order: the hub first, then the environment, and last the
    // events that were handed to its clients.
    test::HubEvents events;
    test::HubClientEnvironment environment;
    std::optional<UhubProcess> hub;
};

TEST_P(AdcHubUhubTest, JoinChatPrivateMessagesAndPartAreSeenOnBothSides) {
    startHub();
    auto client = joinAndWait();
    const std::string ownSid = client->getMyIdentity().getSIDString();

    auto bob = bareClient("bob");
    const std::string bobSid = bob->getSid();
    EXPECT_TRUE(events.waitFor(events.joins, "bob"));
    EXPECT_NE(bob->waitForLine("BINF " + ownSid + " ").value_or("").find(" NItorvane "), std::string::npos);

    std::string error;
    ASSERT_TRUE(client->sendMessageHooked(OutgoingChatMessage("hello bob", nullptr, {}, false), error)) << error;
    // The space travels as \s on the wire, and the client has to escape it when sending and undo
    // that when receiving, as the reply below checks.
    EXPECT_EQ(bob->waitForLine("BMSG ").value_or(""), "BMSG " + ownSid + " hello\\sbob");
    bob->send("BMSG " + bobSid + " hi\\storvane");
    EXPECT_TRUE(events.waitFor(events.chats, "hi torvane"));

    const auto bobOnline = client->findUser(AdcCommand::toSID(bobSid));
    // Has to be an ASSERT, since the pointer is dereferenced in the next step.
    ASSERT_TRUE(bobOnline);
    ASSERT_TRUE(registry().sendPrivateMessage(HintedUser(bobOnline->getUser(), client->getHubUrl()),
                                              OutgoingChatMessage("just you", nullptr, {}, false), error, false))
        << error;
    // A direct message carries the sender's SID and then the target's; the PM field marks it as
    // private and names the SID that replies belong to.
    EXPECT_EQ(bob->waitForLine("DMSG ").value_or(""), "DMSG " + ownSid + " " + bobSid + " just\\syou PM" + ownSid);
    bob->send("DMSG " + bobSid + " " + ownSid + " psst PM" + bobSid);
    EXPECT_TRUE(events.waitFor(events.privateMessages, "bob: psst"));

    // Carol joins before Bob leaves, so that somebody is still on the hub to be told of our own
    // departure.
    auto carol = bareClient("carol");
    bob->disconnect();
    EXPECT_TRUE(events.waitFor(events.parts, "bob"));
    registry().removeClient(client);
    EXPECT_TRUE(carol->waitForLine("IQUI " + ownSid));
}

// The hub passes statuses from one user to another as they are: one of the invalid-state kind must
// not pass for the hub's own.
TEST_P(AdcHubUhubTest, AStateErrorRelayedFromAUserIsHisChatLine) {
    startHub();
    auto client = joinAndWait();
    auto bob = bareClient("bob");
    ASSERT_TRUE(events.waitFor(events.joins, "bob"));
    const auto ownSid = client->getMyIdentity().getSIDString();
    // In a status code the first digit is the severity and the other two the error, so 244 and 144
    // both carry error 44. The direct and the broadcast form are both tried.
    bob->send("DSTA " + bob->getSid() + " " + ownSid + " 244 Your\\saccount\\sis\\slocked FCHPAS");
    bob->send("BSTA " + bob->getSid() + " 144 Log\\sin\\sagain FCHPAS");
    EXPECT_TRUE(events.waitFor(events.chats, "Your account is locked"));
    EXPECT_TRUE(events.waitFor(events.chats, "Log in again"));
    // Checked only after both texts have arrived as chat, so the loop cannot pass merely because
    // nothing had been received yet.
    for (const auto& status : events.copy(events.statuses))
        EXPECT_EQ(status.find("(command HPAS"), std::string::npos) << status;
}

TEST_P(AdcHubUhubTest, RegisteredNickLogsInWithThePasswordGiven) {
    UhubProcess::Options options;
    options.registeredUsers = {{"torvane", "s3cret"}};
    startHub(options);
    // Connects without joinAndWait, because the normal state is not reached until the password has
    // been asked for and given.
    auto client = environment.connect(url(), events);
    ASSERT_TRUE(events.waitFor(events.passwordRequests, "asked")) << hub->log();
    client->password("s3cret");
    EXPECT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL))) << hub->log();
    EXPECT_TRUE(client->getMyIdentity().isRegistered());
}

TEST_P(AdcHubUhubTest, OthersSeeTheSharesTotals) {
    shareThreeFiles();
    startHub();
    const auto info = ownInfoSeenByOthers();
    EXPECT_EQ(field(info, "SS"), "3350") << info;
    EXPECT_EQ(field(info, "SF"), "3") << info;
}

TEST_P(AdcHubUhubTest, AHubOfTheHiddenProfileSeesAnEmptyShare) {
    // Has to run before the setting changes: it reads the default profile to decide where the
    // files go, and they must not end up in the hidden one.
    shareThreeFiles();
    // Hubs take the default profile unless their favourite names another.
    SettingsManager::getInstance()->setInt(SettingsManager::DefaultShareProfile, ShareManager::PROFILE_HIDDEN);
    startHub();
    const auto info = ownInfoSeenByOthers();
    EXPECT_EQ(field(info, "SS"), "0") << info;
    EXPECT_EQ(field(info, "SF"), "0") << info;
}

INSTANTIATE_TEST_SUITE_P(AdcAndAdcs, AdcHubUhubTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Adcs" : "Adc"; });

} // namespace
} // namespace vesk

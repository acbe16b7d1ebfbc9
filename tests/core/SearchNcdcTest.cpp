/*
 * Runs searches between this core and a real ncdc process, in both directions and over three kinds
 * of hub: plain ADC, ADC over TLS with encrypted answers, and NMDC. Each test connects the core
 * first, then ncdc, and searches only after both sides have seen each other. One side's file must
 * then turn up in the other's results. What ncdc logs and shows on its screen is the evidence for
 * its half. Tests skip themselves when the programs they check for are not installed.
 */
#include <torvane/CryptoManager.h>
#include <torvane/NmdcHub.h>
#include <torvane/SearchInstance.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/LoopbackPort.h"
#include "support/NcdcProcess.h"
#include "support/RelayNmdcHub.h"
#include "support/ShareTreeEditor.h"
#include "support/TempDirectory.h"
#include "support/UhubProcess.h"

#include <string>

namespace vesk {
namespace {

// Searches one hub for "xylograph" from an instance of its own.
SearchInstancePtr searchForXylograph(const std::string& hubUrl, const std::string& token) {
    // The lifetime of 0 means that the instance never expires, so the caller removes it from the
    // manager by its token.
    const auto instance = SearchManager::getInstance()->createSearchInstance("test", 0);
    auto search = std::make_shared<Search>();
    search->query = "xylograph";
    search->token = token;
    const auto info = instance->hubSearch({hubUrl}, search);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns one.
    EXPECT_EQ(info.queuedHubUrls.size(), 1u) << info.error;
    return instance;
}

// The hub client sends queued searches from its second timer.
bool oneResultCame(test::HubClientEnvironment& env, const SearchInstance& instance) {
    // Each poll moves the clock on by a second, so a queued search comes due however long its wait
    // is. The count must be exactly 1: a second group would make this fail, too.
    return test::eventually([&] {
        env.passTime(std::chrono::milliseconds(1000));
        return instance.getResultCount() == 1;
    });
}

// Searches both ways with a real ncdc, active on 127.0.0.1, through a real uhub.
class SearchNcdcTest : public ::testing::Test {
protected:
    // The work is done here and not in a constructor because GTEST_SKIP and ASSERT leave by a
    // plain return. The processes are held by pointers so that none starts before the check for
    // installed programs.
    void SetUp() override {
        if (!test::NcdcProcess::available() || !test::UhubProcess::available() ||
            !test::ChildProcess::available("rhash"))
            GTEST_SKIP() << "ncdc, tmux, uhub or rhash is not installed";
        uhub = std::make_unique<test::UhubProcess>();
        client = env.connect(uhub->url(), hubEvents);
        // The core must be logged in before ncdc starts, so that ncdc's arrival reaches it as a
        // join event.
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));

        ncdc = std::make_unique<test::NcdcProcess>();
        const auto port = std::to_string(test::LoopbackPort::pickFree());
        ncdc->command("/set active_ip 127.0.0.1");
        ncdc->command("/set active_port " + port);
        ncdc->command("/set active true");
        ASSERT_TRUE(ncdc->waitForScreen("active = true")) << ncdc->screen();
        ncdc->command("/set nick ncdcpeer");
        ncdc->command("/open testhub " + uhub->url());
        // Both directions are awaited: the core has seen ncdc join, and ncdc counts two users,
        // itself and the core. A search sent earlier could miss the other side.
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << ncdc->screen();
        ASSERT_TRUE(ncdc->waitForScreen("2 users")) << ncdc->screen();
    }

    // Declared before env, so it is destroyed after it: the client reports to these events for as
    // long as the environment lives.
    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
    std::unique_ptr<test::UhubProcess> uhub;
    std::shared_ptr<AdcHub> client;
    std::unique_ptr<test::NcdcProcess> ncdc;
};

TEST_F(SearchNcdcTest, NcdcFindsTheSharedFileByNameAndByTth) {
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    const auto root = tree.addRoot("/srv/share/", "Share", {0});
    const auto* file = tree.addFile(tree.addDirectory(root, "Docs"), "quizzical zebra.txt", 4321, "zebra");
    const auto tth = file->tth.toBase32();

    ncdc->command("/search quizzical");
    // ADC writes a blank inside a parameter as "\s", so the log shows the name in that form.
    EXPECT_TRUE(ncdc->waitForLogCount("FN/Share/Docs/quizzical\\szebra.txt", 1)) << ncdc->log();
    // The results tab takes keys, not commands: back to the hub's tab (Alt-2) first.
    ncdc->type("\x1b" "2");
    ncdc->command("/search -tth " + tth);
    // The answer to the search by name carries the TTH as well, so a single occurrence in the log
    // would prove nothing about this second search.
    EXPECT_TRUE(ncdc->waitForLogCount("TR" + tth, 4)) << ncdc->screen();
    EXPECT_TRUE(ncdc->waitForScreen("quizzical zebra.txt")) << ncdc->screen();
}

TEST_F(SearchNcdcTest, TheCoreFindsNcdcsFileGroupedUnderItsTth) {
    test::TempDirectory files;
    // 70000 bytes fill 69 blocks of 1024, the last one partly, so the TTH is the root of a real
    // tree and not the hash of one block.
    files.write("shared/xylograph notes.bin", std::string(70000, 'n'));
    ncdc->command("/share ncdcshare " + files.path() + "shared");
    // ncdc can only offer a file by its TTH once it is hashed, so a search before this point could
    // find nothing.
    ASSERT_TRUE(ncdc->waitForLogCount("Completed hashing", 1)) << ncdc->log();
    // The expected hash comes from a third program, so neither ncdc nor the core vouches for
    // itself. A TTH has 192 bits, which makes 39 base32 characters.
    const auto expected = test::rhashTth(files.path() + "shared/xylograph notes.bin");
    ASSERT_EQ(expected.size(), 39u) << expected;

    const auto instance = searchForXylograph(uhub->url(), "ncdcsearch");
    EXPECT_TRUE(oneResultCame(env, *instance)) << ncdc->log();
    const auto group = instance->getResult(TTHValue(expected));
    ASSERT_TRUE(group);
    // The path starts at the share's name; the local directory does not appear in it.
    EXPECT_EQ(group->getBaseResult()->getPath(), "/ncdcshare/xylograph notes.bin");
    EXPECT_EQ(group->getBaseResult()->getSize(), 70000);
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());
}

// ncdc writes the datagrams it encrypted or decrypted on a line that begins with "SUDP:".
bool loggedAsEncrypted(const std::string& log, const std::string& text) {
    const auto found = log.find(text);
    if (found == std::string::npos)
        return false;
    // Goes back to the start of the line that holds the text, then looks for the marker from
    // there. In "ab\nSUDP: x" the text "x" is at 9, the line break at 2 and the marker at 3, so
    // the answer is true. A marker on a later line lies behind the text, and a missing one gives
    // npos, the largest value, so both give false. Only the first occurrence of the text is
    // judged.
    const auto lineStart = log.rfind('\n', found);
    return log.find("SUDP:", lineStart == std::string::npos ? 0 : lineStart) < found;
}

// On an ADCS hub both sides give their searches a key, and the answers travel encrypted.
TEST(SearchNcdcSudpTest, EncryptedAnswersReachBothWays) {
    if (!test::NcdcProcess::available() || !test::UhubProcess::available() ||
        !test::ChildProcess::available("rhash"))
        GTEST_SKIP() << "ncdc, tmux, uhub or rhash is not installed";
    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
    auto& settings = *SettingsManager::getInstance();
    settings.setBool(SettingsManager::EnableSUDP, true);
    settings.setStr(SettingsManager::BindAddress, "127.0.0.1");
    // Port 0 lets the system choose a free one. It has to be set before listen opens the socket.
    settings.setInt(SettingsManager::UDPPort, 0);
    SearchManager::getInstance()->listen();
    CryptoManager::getInstance()->setupCertificates();
    test::UhubProcess::Options options;
    options.tls = true;
    test::UhubProcess uhub(options);
    // The keyprint in the address identifies the hub's certificate, which no known authority has
    // signed. Both the core and ncdc get this address.
    const std::string hubUrl = uhub.url() + "/?kp=" + uhub.keyprint();
    const auto client = env.connect(hubUrl, hubEvents);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));

    test::TempDirectory files;
    files.write("shared/xylograph notes.bin", std::string(70000, 'n'));
    test::NcdcProcess ncdc;
    ncdc.command("/set sudp_policy prefer");
    // Returns an empty string on success; otherwise the assertion prints the text it returned.
    ASSERT_EQ("", ncdc.activateAndShare("ncdcpeer", files.path() + "shared", 1, "prefer"));
    ncdc.command("/open testhub " + hubUrl);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << ncdc.screen();
    ASSERT_TRUE(ncdc.waitForScreen("2 users")) << ncdc.screen();
    const auto expected = test::rhashTth(files.path() + "shared/xylograph notes.bin");

    const auto instance = searchForXylograph(client->getHubUrl(), "sudpsearch");
    EXPECT_TRUE(oneResultCame(env, *instance)) << ncdc.log();
    // ncdc sent its answer encrypted only, so the result is its decryption.
    EXPECT_TRUE(loggedAsEncrypted(ncdc.log(), "> URES")) << ncdc.log();
    EXPECT_TRUE(instance->getResult(TTHValue(expected)));
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());

    test::ShareTreeEditor tree(*ShareManager::getInstance());
    const auto root = tree.addRoot("/srv/share/", "Share", {0});
    tree.addFile(tree.addDirectory(root, "Docs"), "quizzical zebra.txt", 4321, "zebra");
    ncdc.command("/search quizzical");
    EXPECT_TRUE(ncdc.waitForScreen("quizzical zebra.txt")) << ncdc.screen();
    // ADC puts the sender's CID first in a UDP message, so this finds the core's own answer as
    // ncdc received it.
    EXPECT_TRUE(loggedAsEncrypted(ncdc.log(), "< URES " + ClientManager::getInstance()->getOwnCid().toBase32()))
        << ncdc.log();
}

// On an NMDC hub, active searches name the searcher's UDP port, and the answers come there as "$SR".
TEST(SearchNcdcNmdcTest, ActiveSearchesAreAnsweredByUdpBothWays) {
    if (!test::NcdcProcess::available())
        GTEST_SKIP() << "ncdc or tmux is not installed";
    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
    auto& settings = *SettingsManager::getInstance();
    settings.setStr(SettingsManager::BindAddress, "127.0.0.1");
    settings.setInt(SettingsManager::UDPPort, 0);
    settings.setInt(SettingsManager::IncomingConnections, 1);
    // This address goes into the searches as the place to answer to, so it must be one that ncdc
    // can reach on the same machine.
    settings.setStr(SettingsManager::ExternalIp, "127.0.0.1");
    SearchManager::getInstance()->listen();
    test::RelayNmdcHub hub;
    const auto client = env.connect<NmdcHub>(hub.url(), hubEvents);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL))) << hub.transcript();
    test::NcdcProcess ncdc;
    test::TempDirectory files;
    files.write("shared/xylograph notes.bin", std::string(70000, 'n'));
    ASSERT_EQ("", ncdc.activateAndShare("ncdcpeer", files.path() + "shared", 1, ""));
    ncdc.command("/open testhub " + hub.url() + "/");
    ASSERT_TRUE(hub.waitForUser("ncdcpeer")) << hub.transcript() << ncdc.screen();
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << hub.transcript();

    const auto instance = searchForXylograph(client->getHubUrl(), "nmdcsearch");
    EXPECT_TRUE(oneResultCame(env, *instance)) << hub.transcript() << ncdc.log();
    // The port was chosen by the system, so it is read back from the manager. Exactly one datagram
    // may go there: a repeated answer would also fail.
    EXPECT_EQ(ncdc.countInLog("UDP:127.0.0.1:" + SearchManager::getInstance()->getPort() + "> $SR ncdcpeer "), 1u)
        << ncdc.log();
    const auto group = instance->getResult(TTHValue(test::rhashTth(files.path() + "shared/xylograph notes.bin")));
    ASSERT_TRUE(group);
    EXPECT_EQ(group->getBaseResult()->getPath(), "/ncdcshare/xylograph notes.bin");
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());

    test::ShareTreeEditor tree(*ShareManager::getInstance());
    const auto root = tree.addRoot("/srv/share/", "Share", {0});
    tree.addFile(tree.addDirectory(root, "Docs"), "quizzical zebra.txt", 4321, "zebra");
    // The literal is split because a hex escape takes every hex digit that follows: "\x1b2" would
    // be read as one character.
    ncdc.type("\x1b" "2");
    ncdc.command("/search quizzical");
    EXPECT_TRUE(ncdc.waitForScreen("quizzical zebra.txt")) << ncdc.screen() << hub.transcript();
    EXPECT_EQ(ncdc.countInLog("< $SR " + client->getMyIdentity().getNick() + " Share\\Docs\\quizzical zebra.txt"), 1u)
        << ncdc.log();
}

} // namespace
} // namespace vesk

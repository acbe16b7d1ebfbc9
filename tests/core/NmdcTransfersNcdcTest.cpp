/*
 * Two clients, ours and a real ncdc process, meet on a relaying NMDC hub and exchange files in
 * both directions. In the first test ncdc shares a file, we fetch it by its tree hash, and ncdc's
 * log shows the order of our requests. In the second, ncdc browses our list and downloads our
 * shared directory, driven by keystrokes and watched through its screen. Each step waits for an
 * event, a screen text or a file size before the next one relies on it, since hub, client and ncdc
 * run independently.
 */
#include <torvane/ActivityManager.h>
#include <torvane/File.h>
#include <torvane/SearchManager.h>

#include "support/AperiodicContent.h"
#include "support/ChildProcess.h"
#include "support/HubClientEnvironment.h"
#include "support/NcdcProcess.h"
#include "support/PeerDownload.h"
#include "support/RelayNmdcHub.h"
#include "support/TempDirectory.h"
#include "support/UploadTestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Transfers with a real ncdc, active on 127.0.0.1, over NMDC: both clients meet on a relaying NMDC
// hub, which passes their $MyINFO, $ConnectToMe and $RevConnectToMe. We stay passive, so every
// client connection is one we make to ncdc's address as it announces it.
bool available() {
    return test::NcdcProcess::available() && test::ChildProcess::available("rhash");
}

TEST(NmdcTransfersNcdcTest, AFileDownloadedFromNcdcIsFetchedTreeFirstAndEqualsItsSource) {
    if (!available())
        GTEST_SKIP() << "ncdc, tmux or rhash is not installed";
    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
    test::PeerDownload download(env);
    SettingsManager::getInstance()->setInt(SettingsManager::IncomingConnections, 2);

    test::RelayNmdcHub hub;
    const auto client = env.connect<NmdcHub>(hub.url(), hubEvents);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL))) << hub.transcript();

    test::NcdcProcess ncdc;
    test::TempDirectory files;
    // The last tree block is partial.
    const auto content = test::aperiodicContent(200 * 1024 + 1023);
    files.write("shared/payload.bin", content);
    // The hash comes from rhash rather than from our own hasher, so an error in ours cannot hide
    // itself.
    const auto tth = test::rhashTth(files.path() + "shared/payload.bin");
    // A tree root is 192 bits, and base32 carries 5 bits a character: 192 / 5 = 38.4, hence 39
    // characters. An empty or cut-off rhash answer stops the test here.
    ASSERT_EQ(39u, tth.size()) << tth;
    ASSERT_EQ("", ncdc.activateAndShare("ncdcpeer", files.path() + "shared", 1, ""));
    ncdc.command("/open testhub " + hub.url() + "/");
    ASSERT_TRUE(hub.waitForUser("ncdcpeer")) << hub.transcript() << ncdc.screen();
    // The hub knowing ncdc is not enough: findUser below looks in our client, which learns of the
    // peer only when it has handled the join.
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << hub.transcript();
    const auto peer = client->findUser(std::string("ncdcpeer"));
    ASSERT_TRUE(peer);

    const auto target =
        download.fetchPayload(peer, client->getHubUrl(), tth, static_cast<int64_t>(content.size()));
    ASSERT_TRUE(Util::fileExists(target)) << hub.transcript() << ncdc.log();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary strings of 205823
    // bytes on a mismatch.
    EXPECT_TRUE(File(target, File::READ, 0).read() == content);
    const auto log = ncdc.log();
    const std::string root = TTHValue(tth).toBase32();
    const auto treeRequest = log.find("$ADCGET tthl TTH/" + root);
    ASSERT_NE(std::string::npos, treeRequest) << log;
    // The search starts at the tree request's position, so a file request logged only before the
    // tree would not count.
    EXPECT_NE(std::string::npos, log.find("$ADCGET file TTH/" + root, treeRequest)) << log;
    // We were passive: ncdc was asked to connect back and then told where to.
    EXPECT_NE(std::string::npos, hub.transcript().find("$RevConnectToMe " + client->getMyIdentity().getNick() + " ncdcpeer"));
}

TEST(NmdcTransfersNcdcTest, NcdcBrowsesUsAndDownloadsOurSharedDirectory) {
    if (!available())
        GTEST_SKIP() << "ncdc, tmux or rhash is not installed";
    test::UploadTestEnvironment env;
    test::ScopedInstances<SearchManager, ActivityManager> hubManagers;
    env.settings().setInt(SettingsManager::IncomingConnections, 2);
    env.shareFiles({{"movie.bin", 300000}, {"Album/one.bin", 70000}, {"Album/two.bin", 123457}});
    test::RelayNmdcHub hub;
    test::HubEvents hubEvents;
    const auto client = ClientManager::getInstance()->createClient(hub.url());
    // Attached before connect, so that no state change can pass unseen.
    client->addListener(&hubEvents);
    client->connect();
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL))) << hub.transcript();

    test::NcdcProcess ncdc;
    ASSERT_TRUE(ncdc.activate("ncdcpeer")) << ncdc.screen();
    ncdc.command("/open testhub " + hub.url() + "/");
    ASSERT_TRUE(hub.waitForUser("ncdcpeer")) << hub.transcript() << ncdc.screen();
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << hub.transcript();
    ASSERT_TRUE(ncdc.waitForScreen("2 users", 30000)) << ncdc.screen();

    const std::string ownNick = client->getMyIdentity().getNick();
    ncdc.command("/browse " + ownNick);
    ASSERT_TRUE(ncdc.waitForScreen("3!/" + ownNick, 30000)) << ncdc.screen() << hub.transcript();
    // Escape followed by 3 is Alt+3, which selects the window awaited above. The literal is split
    // because a hex escape takes every hex digit after it: "\x1b3" would be one oversized
    // character.
    ncdc.type("\x1b" "3");
    ASSERT_TRUE(ncdc.waitForScreen("/Share", 30000)) << ncdc.screen();
    ncdc.type("d");
    for (const auto& relative : {"movie.bin", "Album/one.bin", "Album/two.bin"}) {
        const std::string copy = ncdc.file(std::string("dl/Share/") + relative);
        const std::string source = env.contentOf(relative);
        // Every file gets its own 30 seconds, counted from when the loop reaches it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (File::getSize(copy) != static_cast<int64_t>(source.size()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        // The size is compared first, so a copy that is absent or short fails the check without
        // being opened.
        EXPECT_TRUE(File::getSize(copy) == static_cast<int64_t>(source.size()) && File(copy, File::READ, 0).read() == source)
            << relative << "\n" << ncdc.screen() << ncdc.log();
    }
    // ncdc is active, so it asked us to connect to it.
    EXPECT_NE(std::string::npos, hub.transcript().find("ncdcpeer: $ConnectToMe " + ownNick + " 127.0.0.1:"));
    // hubEvents is declared after env and so destroyed before it; the client must let go of the
    // listener while it still exists.
    client->removeListener(&hubEvents);
    ClientManager::getInstance()->removeClient(client);
}

} // namespace
} // namespace vesk

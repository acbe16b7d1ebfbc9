/*
 * Takes one file through a whole transfer between the local client and an external ncdc, with the
 * TLS choice as the test parameter. The client listens and joins the hub first; ncdc then shares
 * generated content and joins the same hub, and the client fetches the file by its tree root. The
 * copy is compared byte for byte, and ncdc's own log shows the order of the requests and the
 * protocol used.
 */
#include <torvane/CryptoManager.h>
#include <torvane/File.h>

#include "support/AperiodicContent.h"
#include "support/ChildProcess.h"
#include "support/HubClientEnvironment.h"
#include "support/NcdcProcess.h"
#include "support/PeerDownload.h"
#include "support/TempDirectory.h"
#include "support/UhubProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vesk {
namespace {

// Downloads from a real ncdc, active on 127.0.0.1, through a real uhub, plain and over ADCS with
// TLS client connections.
class DownloadNcdcTest : public ::testing::TestWithParam<bool> {};

TEST_P(DownloadNcdcTest, AFileIsFetchedTreeFirstAndItsCopyEqualsTheSource) {
    const bool tls = GetParam();
    if (!test::NcdcProcess::available() || !test::UhubProcess::available() ||
        !test::ChildProcess::available("rhash"))
        GTEST_SKIP() << "ncdc, tmux, uhub or rhash is not installed";
    // Declared before env and so destroyed after it: the events object passed to env.connect()
    // outlives the environment.
    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
    test::PeerDownload download(env);

    if (tls)
        CryptoManager::getInstance()->setupCertificates();
    // Free ports: other tests listen at the same time.
    SettingsManager::getInstance()->setInt(SettingsManager::InPort, 0);
    SettingsManager::getInstance()->setInt(SettingsManager::TLSPort, 0);
    ConnectionManager::getInstance()->listen();
    test::UhubProcess::Options options;
    options.tls = tls;
    test::UhubProcess uhub(options);
    const std::string hubUrl = tls ? uhub.url() + "/?kp=" + uhub.keyprint() : uhub.url();
    const auto client = env.connect(hubUrl, hubEvents);
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));

    test::NcdcProcess ncdc;
    test::TempDirectory files;
    // Its last tree block is partial: 300 full KiB and 1,023 bytes.
    const auto content = test::aperiodicContent(300 * 1024 + 1023);
    files.write("shared/payload.bin", content);
    const auto tth = test::rhashTth(files.path() + "shared/payload.bin");
    // A 192-bit tree root takes 39 Base32 characters (192 / 5, rounded up), so other rhash output
    // stops the test here.
    ASSERT_EQ(39u, tth.size()) << tth;
    ASSERT_EQ("", ncdc.activateAndShare("ncdcpeer", files.path() + "shared", 1, tls ? "prefer" : "disabled"));
    ncdc.command("/open testhub " + hubUrl);
    // The lookup below needs the peer to be known on the hub, so its join is awaited first.
    ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << ncdc.screen();
    const auto peer = client->findUser(std::string("ncdcpeer"));
    ASSERT_TRUE(peer);

    const auto target =
        download.fetchPayload(peer, client->getHubUrl(), tth, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(Util::fileExists(target)) << ncdc.log();
    // EXPECT_TRUE lets the test go on, so a missing file is not opened and the log checks still
    // run.
    if (Util::fileExists(target)) {
        EXPECT_TRUE(File(target, File::READ, 0).read() == content);
    }
    const auto log = ncdc.log();
    const std::string root = TTHValue(tth).toBase32();
    const auto treeRequest = log.find("CGET tthl TTH/" + root);
    ASSERT_NE(std::string::npos, treeRequest) << log;
    // The search starts at the tree request, so a file request logged only before it does not
    // count.
    EXPECT_NE(std::string::npos, log.find("CGET file TTH/" + root, treeRequest)) << log;
    // The client connection was asked for, and made, over TLS.
    EXPECT_EQ(tls, log.find("CTM AAAB AAAC ADCS/0.10") != std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, DownloadNcdcTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Adcs" : "Adc"; });

} // namespace
} // namespace vesk

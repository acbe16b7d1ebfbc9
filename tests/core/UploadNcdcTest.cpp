#include <torvane/ActivityManager.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/File.h>
#include <torvane/SearchManager.h>

#include <gtest/gtest.h>

#include "support/HubEvents.h"
#include "support/NcdcProcess.h"
#include "support/UhubProcess.h"
#include "support/UploadTestEnvironment.h"

#include <memory>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A real ncdc, active on 127.0.0.1, downloads our file list and a directory from us through a real
// uhub, plain ADC and ADCS, and every copy equals its source. On ADCS the client connections are
// TLS too, under the certificate this core makes for itself.
class UploadNcdcTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!test::NcdcProcess::available() || !test::UhubProcess::available())
            GTEST_SKIP() << "ncdc, tmux or uhub is not installed";
        // Passive: ncdc asks us to connect to it, so nothing depends on the address we would announce.
        env.settings().setInt(SettingsManager::IncomingConnections, 2);
        env.shareFiles({{"movie.bin", 300000}, {"Album/one.bin", 70000}, {"Album/two.bin", 123457}});
        // Before the hub hears our features: TLS client connections and the keyprint go with them.
        if (GetParam())
            CryptoManager::getInstance()->setupCertificates();
        test::UhubProcess::Options options;
        options.tls = GetParam();
        uhub = std::make_unique<test::UhubProcess>(options);
        client = ClientManager::getInstance()->createClient(uhub->url());
        client->addListener(&hubEvents);
        client->connect();
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)));

        ncdc = std::make_unique<test::NcdcProcess>();
        ASSERT_TRUE(ncdc->activate("ncdcpeer")) << ncdc->screen();
        ncdc->command(std::string("/set tls_policy ") + (GetParam() ? "prefer" : "disabled"));
        ncdc->command("/open testhub " + uhub->url());
        if (GetParam())
            ncdc->command("/accept");
        ASSERT_TRUE(hubEvents.waitFor(hubEvents.joins, "ncdcpeer")) << ncdc->screen();
        ASSERT_TRUE(ncdc->waitForScreen("2 users")) << ncdc->screen();
    }

    void TearDown() override {
        ncdc.reset();
        if (client) {
            client->removeListener(&hubEvents);
            ClientManager::getInstance()->removeClient(client);
        }
    }

    // Whether ncdc's copy in its download directory equals our file, waiting while it comes.
    bool copied(const std::string& relative, const std::string& ours) {
        const std::string copy = ncdc->file("dl/" + relative);
        const std::string source = env.contentOf(ours);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (File::getSize(copy) != static_cast<int64_t>(source.size())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return File(copy, File::READ, 0).read() == source;
    }

    test::UploadTestEnvironment env;
    test::ScopedInstances<SearchManager, ActivityManager> hubManagers;
    test::HubEvents hubEvents;
    std::unique_ptr<test::UhubProcess> uhub;
    ClientPtr client;
    std::unique_ptr<test::NcdcProcess> ncdc;
};

TEST_P(UploadNcdcTest, NcdcBrowsesUsAndDownloadsOurSharedDirectory) {
    const std::string ownNick = client->getMyIdentity().getNick();
    ncdc->command("/browse " + ownNick);
    ASSERT_TRUE(ncdc->waitForScreen("File list of " + ownNick + " added", 30000)) << ncdc->screen();
    // The list opens in a tab of its own, the third.
    ASSERT_TRUE(ncdc->waitForScreen("3!/" + ownNick, 30000)) << ncdc->screen();
    ncdc->type("\x1b" "3");
    ASSERT_TRUE(ncdc->waitForScreen("/Share", 30000)) << ncdc->screen();
    // The browser's cursor is on the share's root: download it whole.
    ncdc->type("d");
    EXPECT_TRUE(copied("Share/movie.bin", "movie.bin")) << ncdc->screen() << ncdc->log();
    EXPECT_TRUE(copied("Share/Album/one.bin", "Album/one.bin")) << ncdc->screen();
    EXPECT_TRUE(copied("Share/Album/two.bin", "Album/two.bin")) << ncdc->screen();
    // ncdc asked us to connect to it, over TLS on the ADCS hub.
    const auto log = ncdc->log();
    const auto request = log.find("CTM ");
    ASSERT_NE(std::string::npos, request) << log;
    const auto line = log.substr(request, log.find('\n', request) - request);
    EXPECT_EQ(GetParam(), line.find(" ADCS/0.10 ") != std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, UploadNcdcTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Adcs" : "Adc"; });

} // namespace
} // namespace vesk

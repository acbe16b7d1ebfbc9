#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/Search.h>
#include <torvane/SettingsManager.h>

#include "support/HubClientEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace vesk {
namespace {

using S = SettingsManager;

// The per-hub settings of a hub client that is not connected: reloads and reads from other threads.
class ClientSettingsTest : public ::testing::TestWithParam<const char*> {
protected:
    ClientSettingsTest() : client(ClientManager::getInstance()->createClient(GetParam())) {}
    ~ClientSettingsTest() override { ClientManager::getInstance()->removeClient(client); }

    static S& settings() { return *S::getInstance(); }

    test::HubClientEnvironment env;
    ClientPtr client;
};

// Long texts, so that every reload replaces heap buffers the readers may be copying.
TEST_P(ClientSettingsTest, SettingsCanBeReadWhileTheSocketThreadReloadsThem) {
    const std::string nicks[] = {"a_nick_for_the_heap_0", "another_nick_for_the_heap_1"};
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> stop{false};
    std::atomic<int> reloads{0};
    // Reloads from the reader's first read until the reader has done its reads.
    std::thread socketThread([&] {
        while (!readerStarted)
            std::this_thread::yield();
        for (int i = 0; !stop; ++i) {
            settings().setStr(S::Nick, nicks[i % 2]);
            settings().setStr(S::NmdcEncoding, i % 2 ? "a-long-encoding-name-for-the-heap" : "UTF-8");
            client->reloadSettings(true);
            ++reloads;
        }
    });

    size_t seen = 0;
    const auto read = [&] {
        const auto nick = client->getStr(HubSettings::Nick);
        const auto encoding = client->getStr(HubSettings::Encoding);
        seen += nick.size() + encoding.size() + (client->isActive() ? 1 : 0);
    };
    read();
    readerStarted = true;
    while (reloads == 0)
        read();
    for (int i = 0; i < 1000; ++i)
        read();
    stop = true;
    socketThread.join();

    EXPECT_GT(seen, 0u);
    EXPECT_EQ(client->getStr(HubSettings::Nick), nicks[(reloads - 1) % 2]);
}

TEST_P(ClientSettingsTest, TheUserAddressFallsBackToTheDetectedExternalAddress) {
    settings().setStr(S::ExternalIp, "198.51.100.1");
    settings().setStr(S::ExternalIp6, "2001:db8::1");
    EXPECT_EQ(client->getUserIp4(), "198.51.100.1");
    EXPECT_EQ(client->getUserIp6(), "2001:db8::1");

    // While detection runs, the detected address is the one in force; the stored one stays.
    settings().setBool(S::AutoDetectIncomingConnection, true);
    ConnectivityManager::getInstance()->setText(S::ExternalIp, "203.0.113.7");
    ConnectivityManager::getInstance()->setText(S::ExternalIp6, "2001:db8::7");
    EXPECT_EQ(client->getUserIp4(), "203.0.113.7");
    EXPECT_EQ(client->getUserIp6(), "2001:db8::7");
    EXPECT_EQ(settings().getStr(S::ExternalIp), "198.51.100.1");
}

// A settings file may hold any number of seconds; the search queue's milliseconds must not wrap.
TEST_P(ClientSettingsTest, AHugeMinimumSearchIntervalKeepsSearchesWaiting) {
    settings().setInt(S::MinimumSearchInterval, 3000000);
    client->reloadSettings(false);

    auto search = std::make_shared<Search>();
    search->query = "waits";
    const auto wait = client->queueSearch(search);
    ASSERT_TRUE(wait);
    constexpr uint64_t twentyDays = 20ull * 24 * 3600 * 1000;
    EXPECT_GT(*wait, twentyDays);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, ClientSettingsTest,
                         ::testing::Values("adc://127.0.0.1:1", "dchub://127.0.0.1:1"));

} // namespace
} // namespace vesk

/*
 * Checks what happens when changed settings are applied: a holder notes the settings when it is
 * made, and its apply() compares them with the current ones and calls the services concerned. The
 * order is therefore the same everywhere: set the starting values, make the holder, change
 * settings, apply. The first tests replace the services by functions that note their names. The
 * later ones run the real services against a private network, a scripted HTTP server or a scripted
 * hub, with the connectivity step switched off where it would touch the machine's own network.
 */
#include <torvane/BufferedSocket.h>
#include <torvane/Exception.h>
#include <torvane/GeoManager.h>
#include <torvane/LanguageList.h>
#include <torvane/SettingHolder.h>
#include <torvane/SettingsManager.h>
#include <torvane/UpdateManager.h>

#include "support/BusyPort.h"
#include "support/ConnectivityTestBase.h"
#include "support/Eventually.h"
#include "support/HubClientEnvironment.h"
#include "support/LoopbackListener.h"
#include "support/LoopbackPort.h"
#include "support/PrivateNetwork.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCountryDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;

// Looks the instance up on every call, because one test replaces it for each case and a kept
// reference would then dangle.
S& settings() {
    return *S::getInstance();
}

// Services that only note, in order, which of them apply called.
SettingHolder::Services recordedServices(std::vector<std::string>& calls) {
    // The name is copied into the inner function since it is gone once record returns. The list is
    // held by reference, so it must outlive the services.
    const auto record = [&calls](const std::string& name) { return [&calls, name] { calls.push_back(name); }; };
    SettingHolder::Services services;
    // Each flag adds its protocol to the text; a bare "connectivity" means the step was called
    // with nothing to set up.
    services.applyConnectivity = [&calls](bool v4, bool v6) {
        calls.push_back(std::string("connectivity") + (v4 ? " v4" : "") + (v6 ? " v6" : ""));
    };
    services.updateSocks = record("socks");
    services.resendOwnInfo = record("hubs");
    services.reloadShareSkiplist = record("share skiplist");
    services.reloadQueueMatchers = record("queue matchers");
    services.reloadFreeSlotMatcher = record("free slot matcher");
    services.openGeoDatabase = record("open geo");
    services.checkGeoDatabaseAge = record("geo age");
    services.closeGeoDatabase = record("close geo");
    services.checkVersion = record("version");
    services.checkLanguage = record("language");
    return services;
}

class SettingHolderStepsTest : public ::testing::Test {
protected:
    test::ScopedInstances<S> instances;
    std::vector<std::string> calls;
    std::vector<std::string> messages;

    // The holder keeps a pointer to this fixture for its messages, so it must not outlive the
    // test.
    SettingHolder makeHolder(SettingHolder::Services services) {
        return SettingHolder([this](const std::string& text) { messages.push_back(text); }, std::move(services));
    }
    SettingHolder makeHolder() { return makeHolder(recordedServices(calls)); }
};

TEST_F(SettingHolderStepsTest, ExactlyTheServicesWhoseSettingsChangedAreCalledInOrder) {
    struct Case {
        const char* name;
        // Runs before the holder is made, so it shapes the starting point and does not count as a
        // change.
        std::function<void()> before;
        std::function<void()> change;
        std::vector<std::string> calls;
    };
    const auto none = [] {};
    // Connectivity and the hubs are called by every apply, even with nothing changed, which is why
    // both are in each list. A port serves both protocols and sets both flags, while a connection
    // mode sets the flag of its own protocol. The remaining services appear only when a setting of
    // theirs differs.
    const std::vector<Case> cases = {
        { "nothing", none, none, { "connectivity", "hubs" } },
        { "an unrelated setting", none, [] { settings().setStr(S::Description, "words"); }, { "connectivity", "hubs" } },
        { "the IPv6 bind address", none, [] { settings().setStr(S::BindAddress6, "::1"); },
          { "connectivity v4 v6", "hubs" } },
        { "the mapper", none, [] { settings().setStr(S::Mapper, "Other"); }, { "connectivity v4", "hubs" } },
        { "the IPv4 bind address", none, [] { settings().setStr(S::BindAddress, "127.0.0.1"); },
          { "connectivity v4", "hubs" } },
        { "the IPv4 mode", none, [] { settings().setInt(S::IncomingConnections, 2); }, { "connectivity v4", "hubs" } },
        { "the IPv6 mode", none, [] { settings().setInt(S::IncomingConnections6, 2); }, { "connectivity v6", "hubs" } },
        { "the transfer port", none, [] { settings().setInt(S::InPort, 4000); }, { "connectivity v4 v6", "hubs" } },
        { "the search port", none, [] { settings().setInt(S::UDPPort, 4001); }, { "connectivity v4 v6", "hubs" } },
        { "the encrypted port", none, [] { settings().setInt(S::TLSPort, 4002); }, { "connectivity v4 v6", "hubs" } },
        { "the proxy user", none, [] { settings().setStr(S::SocksUser, "someone"); },
          { "connectivity", "socks", "hubs" } },
        { "the download skiplist", none, [] { settings().setStr(S::SkiplistDownload, "*.nfo"); },
          { "connectivity", "hubs", "queue matchers" } },
        { "the download skiplist's method", none, [] { settings().setBool(S::DownloadSkiplistUseRegexp, true); },
          { "connectivity", "hubs", "queue matchers" } },
        { "the highest-priority names and their method, once",
          none,
          [] {
              // Both settings feed the same matchers, which must be reloaded once and not once per
              // setting.
              settings().setStr(S::HighPrioFiles, "*.txt");
              settings().setBool(S::HighestPriorityUseRegexp, true);
          },
          { "connectivity", "hubs", "queue matchers" } },
        { "the free-slot names", none, [] { settings().setStr(S::FreeSlotsExtensions, "*.txt"); },
          { "connectivity", "hubs", "free slot matcher" } },
        { "the share skiplist", none, [] { settings().setStr(S::SkiplistShare, "*.nfo"); },
          { "connectivity", "hubs", "share skiplist" } },
        { "the share skiplist's method", none, [] { settings().setBool(S::ShareSkiplistUseRegexp, false); },
          { "connectivity", "hubs", "share skiplist" } },
        { "countries on", [] { settings().setBool(S::GetUserCountry, false); },
          [] { settings().setBool(S::GetUserCountry, true); }, { "connectivity", "hubs", "open geo", "geo age" } },
        { "countries off", [] { settings().setBool(S::GetUserCountry, true); },
          [] { settings().setBool(S::GetUserCountry, false); }, { "connectivity", "hubs", "close geo" } },
        { "the update channel and the language",
          none,
          [] {
              // When both differ, the version check alone is expected; the language check shows up
              // only in the next case, where the channel stays the same.
              settings().setInt(S::UpdateChannel, 1);
              settings().setStr(S::LanguageFile, "fi-FI.xml");
          },
          { "connectivity", "hubs", "version" } },
        { "the language", none, [] { settings().setStr(S::LanguageFile, "de-DE.xml"); },
          { "connectivity", "hubs", "language" } },
    };
    for (const auto& c : cases) {
        // Fresh settings for each case, or the changes of earlier ones would pile up. This has to
        // come before the holder, which reads its starting values from the instance.
        S::newInstance();
        c.before();
        // Cleared so that only the calls of this case are compared.
        calls.clear();
        auto holder = makeHolder();
        c.change();
        holder.apply();
        EXPECT_EQ(calls, c.calls) << c.name;
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(SettingHolderStepsTest, ANonPositiveDisconnectSpeedBecomesOneEvenWhenUntouched) {
    // The value is stored before the holder exists, so to it nothing has changed; the correction
    // must not depend on a difference. Both 0 and -3 become 1, and 7 below stays.
    for (int stored : { 0, -3 }) {
        settings().setInt(S::DisconnectSpeed, stored);
        makeHolder().apply();
        EXPECT_EQ(settings().getInt(S::DisconnectSpeed), 1) << stored;
    }
    settings().setInt(S::DisconnectSpeed, 7);
    makeHolder().apply();
    EXPECT_EQ(settings().getInt(S::DisconnectSpeed), 7);
}

TEST_F(SettingHolderStepsTest, FailuresOfConnectivityAndProxyAreReportedAndTheLaterStepsStillRun) {
    auto services = recordedServices(calls);
    // The two replaced services throw instead of noting their names, so they are missing from the
    // calls expected below. The text of this exception is the name of the port and is put into the
    // longer message.
    services.applyConnectivity = [](bool, bool) { throw Exception("Transfer (TCP)"); };
    services.updateSocks = [] { throw SocketException("Connection refused"); };
    // Turned off before the holder is made, so that turning it on counts as a change.
    settings().setBool(S::GetUserCountry, false);
    auto holder = makeHolder(services);
    settings().setStr(S::SocksServer, "127.0.0.1");
    settings().setBool(S::GetUserCountry, true);
    settings().setInt(S::UpdateChannel, 2);
    holder.apply();

    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Unable to open Transfer (TCP) port. Searching or file transfers will not work correctly "
                            "until you change settings or turn off any application that might be using that port.",
                            "Connection refused" }));
    // Everything after the two failed steps ran, in its usual order.
    EXPECT_EQ(calls, (std::vector<std::string>{ "hubs", "open geo", "geo age", "version" }));

    // Without a message function the failures are dropped.
    calls.clear();
    // A new holder starts from the settings as they are now, so countries and channel no longer
    // differ and only the hubs are called. The proxy gets another address below, or its failing
    // step would not run at all.
    SettingHolder silent(nullptr, services);
    settings().setStr(S::SocksServer, "127.0.0.2");
    EXPECT_NO_THROW(silent.apply());
    EXPECT_EQ(calls, (std::vector<std::string>{ "hubs" }));
}

TEST_F(SettingHolderStepsTest, AChangedProxyIsAskedForItsRelayAndItsFailureReported) {
    // The socket reads the outgoing mode through it.
    test::ScopedInstances<ConnectivityManager> connectivity;
    auto services = recordedServices(calls);
    // Only the proxy step is the real one; the other services keep noting their names.
    services.updateSocks = SettingHolder::Services::running().updateSocks;
    auto holder = makeHolder(services);
    // Nothing listens on this port, so asking the proxy for its relay has to fail.
    const auto closedPort = test::freeLoopbackPort();
    settings().setInt(S::OutgoingConnections, 1);
    settings().setStr(S::SocksServer, "127.0.0.1");
    settings().setInt(S::SocksPort, std::stoi(closedPort));

    holder.apply();
    ASSERT_EQ(messages.size(), 1u);
    // The wording comes from the failed connection, so only its presence is checked.
    EXPECT_FALSE(messages[0].empty());

    messages.clear();
    // This holder is made after the proxy was changed, so it sees no difference.
    makeHolder(services).apply();
    EXPECT_TRUE(messages.empty()) << "the proxy is asked only when its settings changed";
}

// The real connectivity set-up in a network of the test's own.
class SettingHolderConnectivityTest : public test::ConnectivityTestBase {
protected:
    // The namespace must be entered before the adapter is added, so that the adapter lands in it
    // and not on the machine. After a skip the test body is left out, but TearDown still runs and
    // has to cope with listeners that were never started.
    void SetUp() override {
        if (!test::enterPrivateNetwork())
            GTEST_SKIP() << "no network namespace can be made here";
        if (!test::addNetworkAdapter("192.168.77.10", false))
            GTEST_SKIP() << "no network adapter can be made here";
        settings().setBool(S::AutoDetectIncomingConnection, false);
        settings().setBool(S::AutoDetectIncomingConnection6, false);
        // A free port as the starting value, so that the port a test picks later differs from it.
        settings().setInt(S::InPort, test::LoopbackPort::pickFree());
    }

    void TearDown() override {
        connectivity().closeMappings();
        connectivity().stopListeners();
    }
};

TEST_F(SettingHolderConnectivityTest, APortInUseIsReportedAndTheProxyStepStillRuns) {
    // Occupies the port for as long as this object lives, which covers both calls of apply below.
    test::BusyPort taken;
    ASSERT_NE(taken.port, 0);
    std::vector<std::string> messages;
    // Without a services argument the holder uses the running ones.
    SettingHolder holder([&messages](const std::string& text) { messages.push_back(text); });
    settings().setInt(S::InPort, taken.port);
    settings().setInt(S::OutgoingConnections, 1);
    settings().setStr(S::SocksServer, "127.0.0.1");
    settings().setInt(S::SocksPort, std::stoi(test::freeLoopbackPort()));
    holder.apply();

    // One message for each failed step, connectivity first.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Unable to open Transfer (TCP) port. Searching or file transfers will not work correctly "
                           "until you change settings or turn off any application that might be using that port.");
    EXPECT_FALSE(messages[1].empty()) << "the proxy's failure";
    // After the failure no transfer port is reported, not even the one that was wanted.
    EXPECT_EQ(ConnectionManager::getInstance()->getPort(), "");

    // A free port again: the listeners follow.
    const int port = test::LoopbackPort::pickFree();
    // The holder now starts from the occupied port, so the free one is a change and the listeners
    // are set up again. The proxy settings are the same as before, so the proxy is not asked and
    // the count stays at two.
    SettingHolder freed([&messages](const std::string& text) { messages.push_back(text); });
    settings().setInt(S::InPort, port);
    freed.apply();
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(ConnectionManager::getInstance()->getPort(), std::to_string(port));
}

using test::ScriptedHttpServer;

// The real country database and update checks against an update service on 127.0.0.1.
class SettingHolderUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list of languages is static and outlives a test, so it is emptied before it is
        // filled and again in TearDown.
        LanguageList::languages.clear();
        LanguageList::init();
        settings().setBool(S::IPUpdate, false);
        settings().setBool(S::IPUpdate6, false);
        UpdateEndpoints endpoints;
        // The update channel is the index into this list: channel 2 asks for the nightly address.
        endpoints.versionUrls = { server.url("/version.xml"), server.url("/beta.xml"), server.url("/nightly.xml") };
        endpoints.geoUrl = server.url("/geo.gz");
        endpoints.languageBaseUrl = server.url("/tx/");
        // Made here and not among the scoped instances because it needs the addresses of the
        // server.
        UpdateManager::newInstance(endpoints);
    }

    void TearDown() override {
        // Deleted while the managers held as members still exist; they go only after this method.
        UpdateManager::deleteInstance();
        LanguageList::languages.clear();
        // Sockets finish in the background, so this waits until their number is back to that
        // before the test, to keep them from running on into the next one.
        test::eventually([this] { return BufferedSocket::liveCount == liveBefore; });
    }

    // The checks send their requests in the background, so the server's list is polled until the
    // target shows up or the time is over.
    bool requested(const std::string& target) {
        return test::eventually([this, &target] {
            for (const auto& request : server.requests()) {
                if (request.target == target)
                    return true;
            }
            return false;
        });
    }

    // Connectivity is left alone: its set-up would run on the machine's own network.
    static SettingHolder makeHolder() {
        auto services = SettingHolder::Services::running();
        services.applyConnectivity = [](bool, bool) {};
        return SettingHolder(nullptr, services);
    }

    // Declared before the instances, so the directory is there when they are made and is removed
    // only after they are gone.
    test::TempConfigDirectory config;
    // The update checks read the connectivity settings.
    test::ScopedInstances<S, LogManager, TimerManager, ConnectivityManager, GeoManager> instances;
    // Every request gets a 404: the tests look at what was asked for, not at what an answer would
    // lead to.
    ScriptedHttpServer server{ [](const ScriptedHttpServer::Request&) {
        return ScriptedHttpServer::answer("", "404 Not Found");
    } };
    // Read while the fixture is built, before SetUp starts any update service.
    int liveBefore = BufferedSocket::liveCount;
};

TEST_F(SettingHolderUpdatesTest, CountriesTurnedOnOpenTheDatabaseAndCheckItsAgeAndTurnedOffCloseIt) {
    if (!test::TestCountryDatabase::available())
        GTEST_SKIP() << "the MaxMind DB writer or mmdblookup is not installed";
    // The database must be in place before apply, which opens it.
    ASSERT_TRUE(test::TestCountryDatabase::write(GeoManager::databasePath(), "FI"));
    settings().setBool(S::GetUserCountry, false);

    auto on = makeHolder();
    settings().setBool(S::GetUserCountry, true);
    on.apply();
    EXPECT_EQ(GeoManager::getInstance()->lookupCountry("10.1.2.3"), "FI");
    EXPECT_TRUE(requested("/geo.gz")) << "no download beside the database: its age check fetches one";

    // A second holder, whose starting point has countries turned on; turning them off is then the
    // change that closes the database.
    auto off = makeHolder();
    settings().setBool(S::GetUserCountry, false);
    off.apply();
    // The file is still on disk and the address is the same, so the empty answer shows that the
    // database was closed.
    EXPECT_EQ(GeoManager::getInstance()->lookupCountry("10.1.2.3"), "");
}

TEST_F(SettingHolderUpdatesTest, ANewUpdateChannelChecksItsVersionAndANewLanguageItsRevision) {
    auto channel = makeHolder();
    settings().setInt(S::UpdateChannel, 2);
    channel.apply();
    // The version check asks for the signature of the channel's file, with ".sign" added to its
    // address.
    EXPECT_TRUE(requested("/nightly.xml.sign"));

    auto language = makeHolder();
    settings().setStr(S::LanguageFile, "fi-FI.xml");
    language.apply();
    // The language code is the file name without ".xml", and the request goes below the language
    // base address.
    EXPECT_TRUE(requested("/tx/checkLangVersion.php?lc=fi-FI"));
}

TEST(SettingHolderHubTest, HubsHearOfAnAnnouncedSettingAndOfNothingWhenNothingChanged) {
    // Declared first so that it outlives the environment, whose connection reports to it.
    test::HubEvents events;
    test::HubClientEnvironment environment;
    test::ScriptedAdcHub hub;
    // The hub's side of the login is prepared before the client connects.
    hub.login();
    environment.connect(hub.url(), events);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_NORMAL)));
    // Takes the INF of the login out of the way, so that the next one read is the one apply
    // causes.
    ASSERT_TRUE(hub.waitForLine("BINF AAAB ID")) << "the login's own INF";

    // The hubs alone: no connectivity set-up on the machine's own network.
    auto services = SettingHolder::Services::running();
    services.applyConnectivity = [](bool, bool) {};
    SettingHolder holder(nullptr, services);
    settings().setStr(S::Description, "new words");
    holder.apply();
    // Only the changed fields, among them the hub count that the finished login raised.
    EXPECT_EQ(hub.waitForLine("BINF").value_or("(none)"), "BINF AAAB DEnew\\swords HN1");

    // apply asks for the own information to be sent again every time, so it is the hub connection
    // that holds it back when no field differs.
    SettingHolder(nullptr, services).apply();
    // Nothing can announce that a line will not come, so the test waits 200 ms for it.
    EXPECT_FALSE(hub.waitForLine("BINF", std::chrono::milliseconds(200)));
}

} // namespace
} // namespace vesk

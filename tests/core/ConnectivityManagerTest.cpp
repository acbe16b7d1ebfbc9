/*
 * Checks where connectivity values come from: the settings store when they are set by hand, or
 * values found by detection, which are read in front of the store and leave the user's settings
 * there untouched. Tests prepare adapters, a scripted gateway and settings first, then call
 * runAutoDetection or applySettings and compare events, reported lines, listener ports and gateway
 * rules. Port mapping runs on worker threads, so results that depend on it are read after
 * closeMappings or polled with eventually. The plain fixture needs just the two managers, while
 * the detection fixtures work in a network namespace and skip where none can be made.
 */
#include <torvane/CryptoManager.h>
#include <torvane/StartupLoader.h>

#include <gtest/gtest.h>

#include "support/BusyPort.h"
#include "support/ConnectivityTestBase.h"
#include "support/Eventually.h"
#include "support/LoopbackPort.h"
#include "support/PrivateNetwork.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

class ConnectivityManagerTest : public ::testing::Test {
protected:
    // Held as a member, so the managers live as long as the fixture object, which gtest makes anew
    // for each test.
    test::ScopedInstances<SettingsManager, ConnectivityManager> instances;

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static ConnectivityManager& connectivity() { return *ConnectivityManager::getInstance(); }

    // Sets both switches each time, so a test does not depend on their defaults or on an earlier
    // call.
    static void setAutoDetection(bool ipv4, bool ipv6) {
        settings().setBool(SettingsManager::AutoDetectIncomingConnection, ipv4);
        settings().setBool(SettingsManager::AutoDetectIncomingConnection6, ipv6);
    }
};

TEST_F(ConnectivityManagerTest, WithoutDetectionTextsGoToTheSettings) {
    setAutoDetection(false, false);
    connectivity().setText(SettingsManager::ExternalIp, "203.0.113.1");
    EXPECT_EQ(settings().getStr(SettingsManager::ExternalIp), "203.0.113.1");
    EXPECT_EQ(connectivity().getStr(SettingsManager::ExternalIp), "203.0.113.1");
}

TEST_F(ConnectivityManagerTest, DetectedValuesWinOnlyWhileDetectionIsOn) {
    // One family's switch is enough: with only IPv6 detected, ExternalIp is still taken as a
    // detected value and kept out of the store.
    setAutoDetection(false, true);
    // The stored and the detected address differ, so each read below shows which source answered.
    settings().setStr(SettingsManager::ExternalIp, "198.51.100.1");
    connectivity().setText(SettingsManager::ExternalIp, "203.0.113.1");
    EXPECT_EQ(settings().getStr(SettingsManager::ExternalIp), "198.51.100.1");
    EXPECT_EQ(connectivity().getStr(SettingsManager::ExternalIp), "203.0.113.1");

    // Settings the detection never chose are read from the store.
    settings().setStr(SettingsManager::BindAddress, "192.0.2.5");
    EXPECT_EQ(connectivity().getStr(SettingsManager::BindAddress), "192.0.2.5");
    // Compared with the store instead of a fixed number, so the check holds whatever the defaults
    // are.
    EXPECT_EQ(connectivity().getInt(SettingsManager::InPort), settings().getInt(SettingsManager::InPort));
    EXPECT_EQ(connectivity().getBool(SettingsManager::NoIpOverride), settings().getBool(SettingsManager::NoIpOverride));

    setAutoDetection(false, false);
    EXPECT_EQ(connectivity().getStr(SettingsManager::ExternalIp), "198.51.100.1");
}

TEST_F(ConnectivityManagerTest, DetectedValuesAreIgnoredWhileDetectionIsOff) {
    setAutoDetection(true, false);
    settings().setInt(SettingsManager::IncomingConnections, 2);
    // Set while detection is on, so the text never reaches the store. That is why the read after
    // the switch-off gives the empty default instead of 203.0.113.1.
    connectivity().setText(SettingsManager::ExternalIp, "203.0.113.1");
    setAutoDetection(false, false);
    EXPECT_EQ(connectivity().getStr(SettingsManager::ExternalIp), "");
    EXPECT_EQ(connectivity().getInt(SettingsManager::IncomingConnections), 2);
}

using S = SettingsManager;

// The detection's events as texts, in the order they came, from whichever thread.
class DetectionEvents : public ConnectivityManagerListener {
public:
    // The "message " prefix is what changes() filters on, so the two must stay in step.
    void on(Message, const std::string& message) noexcept override { add("message " + message); }
    void on(Started, bool v6) noexcept override { add(std::string("started ") + family(v6)); }
    // For example, v6 false with failed true gives "finished IPv4 failed".
    void on(Finished, bool v6, bool failed) noexcept override {
        add(std::string("finished ") + family(v6) + (failed ? " failed" : " ok"));
    }

    // Returns a copy made under the lock, so a caller can walk through it while a mapping worker
    // adds further events.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> l(cs);
        return events;
    }
    // Without the messages.
    std::vector<std::string> changes() {
        std::vector<std::string> found;
        // all() takes and releases the lock itself. Holding cs here as well would deadlock, since
        // std::mutex is not recursive.
        for (const auto& event : all()) {
            // rfind from position 0 can match only at the very start, so "message IPv4: ..." is
            // dropped and "started IPv4" is kept.
            if (event.rfind("message ", 0) != 0)
                found.push_back(event);
        }
        return found;
    }

private:
    static const char* family(bool v6) { return v6 ? "IPv6" : "IPv4"; }
    void add(const std::string& event) {
        // Runs on whichever thread fires the event, so the lock here pairs with the one in all().
        std::lock_guard<std::mutex> l(cs);
        events.push_back(event);
    }

    std::mutex cs;
    std::vector<std::string> events;
};

// Whether a TCP socket can take the IPv4 address and port, that is no listener holds them.
bool freeOn(const std::string& ip, const std::string& port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // std::stoi throws on an empty text, so a caller must first make sure that the listener has a
    // port.
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    // SO_REUSEADDR is not set, so the bind below also fails when a listener holds the port on the
    // wildcard address, not just on this one.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Any failure counts as not free, also an address that no adapter has. Pass only addresses
    // that exist in the test's network.
    const bool bound = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(descriptor);
    return bound;
}

// Detection in a network of the test's own, whose adapters the test chooses; the mapping workers
// are waited for with closeMappings.
class ConnectivityDetectionTest : public test::ConnectivityTestBase {
protected:
    void SetUp() override {
        // The skip returns before the listener is added, but gtest still runs TearDown, which
        // therefore has to cope with a listener that was never registered.
        if (!test::enterPrivateNetwork())
            GTEST_SKIP() << "no network namespace can be made here";
        // Registered before the test body runs, so that the first "started" event is not missed.
        connectivity().addListener(&events);
    }

    void TearDown() override {
        // The recorder goes first, because it is a member and dies with the fixture. The mapping
        // workers are then waited for before the listeners stop.
        connectivity().removeListener(&events);
        connectivity().closeMappings();
        connectivity().stopListeners();
    }

    DetectionEvents events;
};

TEST_F(ConnectivityDetectionTest, PublicAddressMeansActiveAndIpv6WithoutOneIsDisabled) {
    if (!test::addNetworkAdapter("203.0.113.5", false))
        GTEST_SKIP() << "no network adapter can be made here";
    // Both families detected: the listeners take the default ports, whatever the user set.
    settings().setInt(S::InPort, 3000);
    connectivity().runAutoDetection();

    // The events can be compared right after the call: a public address needs no mapping worker,
    // so both families finish before runAutoDetection returns.
    EXPECT_EQ(events.all(),
              (std::vector<std::string>{
                  "started IPv4", "started IPv6",
                  "message IPv4 & IPv6: Determining the best connectivity settings...",
                  "message IPv4: Public IP address detected, selecting active mode with direct connection",
                  "finished IPv4 ok",
                  "message IPv6: IPv6 connectivity has been disabled as no public IPv6 address was detected",
                  "finished IPv6 ok" }));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "Connectivity (IPv4 & IPv6) " + info + " Determining the best connectivity settings...",
                  "Connectivity (IPv4) " + info +
                      " Public IP address detected, selecting active mode with direct connection",
                  "Connectivity (IPv6) " + info +
                      " IPv6 connectivity has been disabled as no public IPv6 address was detected" }));
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections), 0);
    // The disabled mode, -1, is a detected value only. The store keeps its 0, so the user's choice
    // is back once detection is switched off.
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections6), -1);
    EXPECT_EQ(settings().getInt(S::IncomingConnections6), 0);
    EXPECT_EQ(connectivity().getInt(S::InPort), settings().getDefault(S::InPort));
    // Asks the listener itself, since a right value in the settings would not prove that the port
    // was opened.
    EXPECT_EQ(ConnectionManager::getInstance()->getPort(), std::to_string(settings().getDefault(S::InPort)));
    EXPECT_EQ(connectivity().getStatusText(false),
              "Public IP address detected, selecting active mode with direct connection");
}

TEST_F(ConnectivityDetectionTest, OnlyTheAutomaticFamilyIsDetectedAndKeepsTheUsersPorts) {
    if (!test::addNetworkAdapter("2001:db8::5", true))
        GTEST_SKIP() << "no network adapter can be made here";
    settings().setBool(S::AutoDetectIncomingConnection, false);
    // A mode set by hand that differs from the 0 detected for IPv6, so a mix-up of the families
    // would show in the checks below.
    settings().setInt(S::IncomingConnections, 2);
    const uint16_t port = test::LoopbackPort::pickFree();
    // InPort serves both families. With IPv4 set by hand the user's port has to stay, although
    // IPv6 is detected.
    settings().setInt(S::InPort, port);
    connectivity().runAutoDetection();

    EXPECT_EQ(events.changes(), (std::vector<std::string>{ "started IPv6", "finished IPv6 ok" }));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Connectivity (IPv6) " + info + " Determining the best connectivity settings...",
                           "Connectivity (IPv6) " + info +
                               " Public IP address detected, selecting active mode with direct connection" }));
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections6), 0);
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections), 2);
    EXPECT_EQ(ConnectionManager::getInstance()->getPort(), std::to_string(port));
    // No detection ran for IPv4, so there is no status to tell.
    EXPECT_EQ(connectivity().getStatusText(false), "");
}

TEST_F(ConnectivityDetectionTest, PrivateAddressIsMappedOnTheGateway) {
    if (!test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    if (!test::addNetworkAdapter("2001:db8::5", true))
        GTEST_SKIP() << "no network adapter can be made here";
    // Has to listen before the detection starts, since the mapping looks for a gateway then.
    test::ScriptedGateway gateway;
    ASSERT_TRUE(gateway.listening());
    connectivity().runAutoDetection();
    // IPv4 runs until the mapping ends: a second request is ignored meanwhile.
    connectivity().runAutoDetection();
    // Waits for the mapping worker and then removes its rules, which is why the lines below
    // include a removal.
    connectivity().closeMappings();

    // IPv6 finishes within the call, whereas IPv4 has to wait for its mapping and so comes last,
    // although it started first.
    EXPECT_EQ(events.changes(),
              (std::vector<std::string>{ "started IPv4", "started IPv6", "finished IPv6 ok", "finished IPv4 ok" }));
    const auto found = lines();
    // An assertion that stops the test, because the checks below index up to found[4]. Entries 2
    // to 4 belong to the mapping: the attempt, the creation and the removal.
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[2], "Connectivity (IPv4) " + info +
                            " Local network with possible NAT detected, trying to map the ports...");
    const std::string port = std::to_string(settings().getDefault(S::InPort));
    // The UDP search listener is up, so its port is mapped beside the transfer port.
    const std::string searchPort = SearchManager::getInstance()->getPort();
    ASSERT_FALSE(searchPort.empty());
    EXPECT_EQ(found[3], "Connectivity (IPv4) " + info + " Port mapping: Successfully created port mappings (Transfers: " +
                            port + ", Search: " + searchPort +
                            ", Encrypted transfers: ) on the \"Generic\" device with the MiniUPnP interface");
    EXPECT_EQ(found[4], "Connectivity (IPv4) " + info +
                            " Port mapping: Successfully removed port mappings from the \"Generic\" device with the "
                            "MiniUPnP interface");
    // rules() records each rule the gateway was asked for and does not shrink on removal. After
    // closeMappings it still holds both, and removed() counts two as well.
    const auto rules = gateway.rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].port, port);
    EXPECT_EQ(rules[0].client, "192.168.77.10");
    EXPECT_EQ(rules[1].port, searchPort);
    EXPECT_EQ(rules[1].protocol, "UDP");
    EXPECT_EQ(gateway.removed().size(), 2u);
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections), 1);
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections6), 0);
    // The router's address is kept as a detected value, so the stored ExternalIp stays empty.
    EXPECT_EQ(connectivity().getStr(S::ExternalIp), "11.22.33.44");
    EXPECT_EQ(settings().getStr(S::ExternalIp), "");
    // Unlike the address, the name of the mapper that worked is written to the store.
    EXPECT_EQ(settings().getStr(S::Mapper), "MiniUPnP");
}

// A detection of IPv4 restarts the listeners and removes every mapping, also the one of IPv6 set
// by hand, which it then makes again.
TEST_F(ConnectivityDetectionTest, DetectingIpv4MapsTheIpv6PortsSetByHandAgain) {
    if (!test::addNetworkAdapter("192.168.77.10", false) || !test::addNetworkAdapter("2001:db8::5", true))
        GTEST_SKIP() << "no network adapter can be made here";
    test::ScriptedGateway gateway("11.22.33.44", test::networkAdapterPeer());
    ASSERT_TRUE(gateway.listening());
    settings().setBool(S::AutoDetectIncomingConnection6, false);
    // IPv6 is in mapping mode, 1, by hand. Its bind address becomes the client of its rules, by
    // which ipv6Rules tells them from the IPv4 ones.
    settings().setInt(S::IncomingConnections6, 1);
    settings().setStr(S::BindAddress6, "2001:db8::5");
    const auto ipv6Rules = [](const std::vector<test::ScriptedGateway::Rule>& rules) {
        return std::count_if(rules.begin(), rules.end(), [](const auto& rule) { return rule.client == "2001:db8::5"; });
    };
    // Starts the IPv6 mapping and also a first IPv4 detection, whose switch is still on. This
    // gives the first of the two "started IPv4" events counted below.
    connectivity().applySettings(true, true);
    ASSERT_TRUE(test::eventually([&] { return ipv6Rules(gateway.rules()) == 2; }));

    // Refused while either mapping still runs.
    ASSERT_TRUE(test::eventually([this] {
        // Part of the polled condition on purpose: a refused request leaves no event, so it is
        // repeated until one is accepted and the count reaches 2.
        connectivity().runAutoDetection();
        const auto changes = events.changes();
        return std::count(changes.begin(), changes.end(), "started IPv4") == 2;
    }));
    // Both families' rules were removed.
    EXPECT_EQ(gateway.removed().size(), 4u);
    // The new IPv6 rules come from a worker, hence the wait. The record keeps the two removed
    // ones, so 2 old and 2 new give 4.
    EXPECT_TRUE(test::eventually([&] { return ipv6Rules(gateway.rules()) == 4; }));
}

TEST_F(ConnectivityDetectionTest, WithoutAGatewayThePrivateFamilyTurnsPassive) {
    if (!test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    connectivity().runAutoDetection();
    // The attempt to map ends on a worker, so the failure is known only after this wait.
    connectivity().closeMappings();

    // IPv6 has no public address either, but being disabled counts as a finished detection, not as
    // a failed one.
    EXPECT_EQ(events.changes(), (std::vector<std::string>{ "started IPv4", "started IPv6", "finished IPv6 ok",
                                                           "finished IPv4 failed" }));
    EXPECT_EQ(lines().back(), "Connectivity (IPv4) " + warning +
                                  " Active mode could not be achieved; a manual configuration is recommended for "
                                  "better connectivity");
    // Passive mode, 2, is what remains when a private address cannot be mapped.
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections), 2);
    EXPECT_EQ(connectivity().getStatusText(false),
              "Active mode could not be achieved; a manual configuration is recommended for better connectivity");
}

TEST_F(ConnectivityDetectionTest, ANewBindAddressMovesTheListenersWhileTheOtherFamilyIsDetected) {
    if (!test::addNetworkAdapter("192.168.77.10", false) || !test::addNetworkAdapter("2001:db8::5", true))
        GTEST_SKIP() << "no network adapter can be made here";
    settings().setBool(S::AutoDetectIncomingConnection, false);
    settings().setInt(S::IncomingConnections, 0);
    settings().setInt(S::InPort, test::LoopbackPort::pickFree());
    // Opens the listeners without a bind address, so they hold the port on all IPv4 addresses,
    // loopback included.
    connectivity().applySettings(true, true);
    ASSERT_EQ(events.changes(), (std::vector<std::string>{ "started IPv6", "finished IPv6 ok" }));
    const std::string port = ConnectionManager::getInstance()->getPort();
    // Guards the std::stoi in freeOn, which would throw on an empty port.
    ASSERT_FALSE(port.empty());
    EXPECT_FALSE(freeOn("127.0.0.1", port));

    settings().setStr(S::BindAddress, "192.168.77.10");
    connectivity().applySettings(true, false);
    ASSERT_EQ(ConnectionManager::getInstance()->getPort(), port);
    // Both probes are needed: the port taken on the new address shows that the listener is there,
    // and the port free on loopback shows that it no longer holds the wildcard address.
    EXPECT_FALSE(freeOn("192.168.77.10", port));
    EXPECT_TRUE(freeOn("127.0.0.1", port));
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections6), 0);
}

// Detection ran both families on the default ports; a family set by hand from then on has the
// user's, and so do the listeners, while the other family stays detected.
TEST_F(ConnectivityDetectionTest, DetectionTurnedOffForOneFamilyMovesTheListenersToTheUsersPorts) {
    if (!test::addNetworkAdapter("203.0.113.5", false) || !test::addNetworkAdapter("2001:db8::5", true))
        GTEST_SKIP() << "no network adapter can be made here";
    for (const bool v6 : { false, true }) {
        SCOPED_TRACE(v6 ? "IPv6 set by hand" : "IPv4 set by hand");
        // Both switches are set again in each round, because the round before left one of them
        // off.
        settings().setBool(S::AutoDetectIncomingConnection, true);
        settings().setBool(S::AutoDetectIncomingConnection6, true);
        const std::string port = std::to_string(test::LoopbackPort::pickFree());
        settings().setInt(S::InPort, std::stoi(port));
        connectivity().applySettings(true, true);
        // With both families detected the default port applies, although the store already holds
        // the user's. This is the state from which the listeners have to move.
        ASSERT_EQ(ConnectionManager::getInstance()->getPort(), std::to_string(settings().getDefault(S::InPort)));

        // Only the switch changes: no port, mode or address that the settings writer compares.
        settings().setBool(v6 ? S::AutoDetectIncomingConnection6 : S::AutoDetectIncomingConnection, false);
        // Neither argument announces a change, so the call has to find out for itself that the
        // listeners are on ports that no longer apply.
        connectivity().applySettings(false, false);
        EXPECT_EQ(connectivity().getInt(S::InPort), std::stoi(port));
        EXPECT_EQ(ConnectionManager::getInstance()->getPort(), port);
        // One family's 0 is now read from the store and the other's is still the detected one.
        // Both mean direct active mode.
        EXPECT_EQ(connectivity().getInt(S::IncomingConnections), 0);
        EXPECT_EQ(connectivity().getInt(S::IncomingConnections6), 0);
    }
}

TEST_F(ConnectivityDetectionTest, TheRoutersAddressOfAManualMappingOutlivesASettingsWrite) {
    if (!test::addNetworkAdapter("192.168.77.10", false) || !test::addNetworkAdapter("2001:db8::5", true))
        GTEST_SKIP() << "no network adapter can be made here";
    test::ScriptedGateway gateway;
    ASSERT_TRUE(gateway.listening());
    settings().setBool(S::AutoDetectIncomingConnection, false);
    settings().setInt(S::IncomingConnections, 1);
    settings().setInt(S::InPort, test::LoopbackPort::pickFree());
    connectivity().applySettings(true, true);
    // The mapping set by hand also runs on a worker, so the router's address arrives some time
    // after applySettings returns.
    ASSERT_TRUE(test::eventually([] { return connectivity().getStr(S::ExternalIp) == "11.22.33.44"; }));

    // A write that changes nothing keeps the mapping, and so the address its router told.
    connectivity().applySettings(false, false);
    EXPECT_EQ(connectivity().getStr(S::ExternalIp), "11.22.33.44");
    // The address alone could also come from a quick new mapping. That nothing was removed shows
    // that the old one was kept.
    EXPECT_TRUE(gateway.removed().empty());

    // A new port is mapped afresh, and the router asked again.
    const uint16_t port = test::LoopbackPort::pickFree();
    settings().setInt(S::InPort, port);
    connectivity().applySettings(true, true);
    // The two rules of the old port are gone when applySettings returns, so this needs no wait,
    // unlike the new rules below.
    EXPECT_EQ(gateway.removed().size(), 2u);
    ASSERT_TRUE(test::eventually([&gateway] { return gateway.rules().size() == 4u; }));
    // The record still starts with the two old rules, so index 2 is the first new one, and the
    // transfer port is mapped before the search port.
    EXPECT_EQ(gateway.rules()[2].port, std::to_string(port));
    EXPECT_TRUE(test::eventually([] { return connectivity().getStr(S::ExternalIp) == "11.22.33.44"; }));

    // The user's own address, once it is to win.
    settings().setStr(S::ExternalIp, "198.51.100.7");
    // NoIpOverride makes the stored address win over the one the router told, which is still known
    // at this point.
    settings().setBool(S::NoIpOverride, true);
    connectivity().applySettings(false, false);
    EXPECT_EQ(connectivity().getStr(S::ExternalIp), "198.51.100.7");
}

TEST_F(ConnectivityDetectionTest, TheRoutersAddressOfADetectionNeverOverwritesTheUsersOwnAddress) {
    if (!test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    test::ScriptedGateway gateway;
    ASSERT_TRUE(gateway.listening());
    // A stored mode of -1 leaves IPv6 out of the detection although its switch is on, so only the
    // IPv4 mapping is under way.
    settings().setInt(S::IncomingConnections6, -1);
    settings().setStr(S::ExternalIp, "dc.example.org");
    // Has to be set before the detection starts. The gateway then accepts the rules but holds back
    // its address, which stops the worker at a known point.
    gateway.holdAddressAfterRules();
    connectivity().runAutoDetection();
    ASSERT_TRUE(gateway.waitForHeldAddress());

    // The user sets IPv4 by hand while the detection's mapping waits for the router's address.
    settings().setBool(S::AutoDetectIncomingConnection, false);
    settings().setBool(S::AutoDetectIncomingConnection6, false);
    settings().setInt(S::IncomingConnections, 0);
    gateway.releaseAddress();
    connectivity().applySettings(true, false);

    EXPECT_EQ(settings().getStr(S::ExternalIp), "dc.example.org");
    EXPECT_EQ(connectivity().getStr(S::ExternalIp), "dc.example.org");
    // The two counts are compared with each other: whatever was mapped for the detection has been
    // removed again.
    EXPECT_EQ(gateway.removed().size(), gateway.rules().size());
}

TEST_F(ConnectivityDetectionTest, DetectionSwitchedOffDuringItsMappingStillFinishes) {
    if (!test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    test::ScriptedGateway gateway;
    ASSERT_TRUE(gateway.listening());
    settings().setInt(S::IncomingConnections6, -1);
    gateway.holdAddressAfterRules();
    connectivity().runAutoDetection();
    ASSERT_TRUE(gateway.waitForHeldAddress());

    // Switched off while the worker still waits for the address, so the mapping ends under other
    // settings than it started with.
    settings().setBool(S::AutoDetectIncomingConnection, false);
    gateway.releaseAddress();
    // Waits until the worker is done, so its "finished" event is recorded before the comparison.
    connectivity().closeMappings();

    // Whoever was told that IPv4 detection started learns that it ended.
    EXPECT_EQ(events.changes(), (std::vector<std::string>{ "started IPv4", "finished IPv4 ok" }));
}

TEST_F(ConnectivityDetectionTest, NothingListensOrMapsOnceTheShutDownStoppedTheListeners) {
    if (!test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    test::ScriptedGateway gateway;
    ASSERT_TRUE(gateway.listening());
    settings().setInt(S::IncomingConnections6, -1);
    // Final for this manager: the later calls below may neither open a listener nor start a
    // mapping.
    connectivity().stopListeners();

    // A detect request and a settings write that the web API still takes while the core shuts down.
    connectivity().runAutoDetection();
    settings().setBool(S::AutoDetectIncomingConnection, false);
    // Mapping mode with a free port and a gateway that answers, so nothing but the stop keeps this
    // from listening and mapping.
    settings().setInt(S::IncomingConnections, 1);
    settings().setInt(S::InPort, test::LoopbackPort::pickFree());
    connectivity().applySettings(true, false);
    // Waits for workers, so that the empty records below are not merely read too early.
    connectivity().closeMappings();

    EXPECT_TRUE(events.changes().empty());
    EXPECT_TRUE(gateway.rules().empty());
    EXPECT_TRUE(ConnectionManager::getInstance()->getPort().empty());
    EXPECT_TRUE(SearchManager::getInstance()->getPort().empty());
}

// With the TLS listener beside the plain one.
class SecureConnectivityDetectionTest : public ConnectivityDetectionTest {
protected:
    void SetUp() override {
        ConnectivityDetectionTest::SetUp();
        // GTEST_SKIP in the base SetUp returns from that function only, so the skip has to be
        // checked here before going on.
        if (IsSkipped())
            return;
        // The certificates have to exist before a test opens the listeners, or there would be no
        // TLS port to check.
        CryptoManager::getInstance()->setupCertificates();
        ASSERT_TRUE(CryptoManager::getInstance()->isTlsAvailable());
    }

    // Built after the base fixture's members and destroyed before them, as a member of the derived
    // class.
    test::ScopedInstances<CryptoManager> crypto;
};

TEST_F(SecureConnectivityDetectionTest, EqualPortsOfTheUserAreNoClashWhileDetectionUsesTheDefaults) {
    if (!test::addNetworkAdapter("203.0.113.5", false))
        GTEST_SKIP() << "no network adapter can be made here";
    const uint16_t port = test::LoopbackPort::pickFree();
    settings().setInt(S::InPort, port);
    // The same number for both ports would be a clash if the stored values were compared. With
    // both families detected, the two differing defaults are used instead.
    settings().setInt(S::TLSPort, port);
    connectivity().runAutoDetection();

    EXPECT_EQ(ConnectionManager::getInstance()->getPort(), std::to_string(settings().getDefault(S::InPort)));
    EXPECT_EQ(ConnectionManager::getInstance()->getSecurePort(), std::to_string(settings().getDefault(S::TLSPort)));
    for (const auto& line : lines())
        EXPECT_EQ(line.find("cannot be the same"), std::string::npos) << line;

    // Ports the listeners do take are still told apart.
    settings().setBool(S::AutoDetectIncomingConnection, false);
    settings().setBool(S::AutoDetectIncomingConnection6, false);
    // With both families set by hand the equal stored ports are the ones to open, so the settings
    // are refused with an exception as well as a reported line.
    EXPECT_THROW(connectivity().applySettings(true, true), Exception);
    EXPECT_EQ(lines().back(), "Connectivity " + error +
                                  " The encrypted transfers port (TLS/TCP) cannot be the same as the transfers port "
                                  "(TCP)");
}

TEST_F(ConnectivityDetectionTest, PortThatCannotBeOpenedMakesBothFamiliesPassive) {
    if (!test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    test::BusyPort taken;
    ASSERT_NE(taken.port, 0);
    settings().setInt(S::InPort, taken.port);
    // One family set by hand makes the user's ports apply. Otherwise the detection would open the
    // default port and never meet the busy one.
    settings().setBool(S::AutoDetectIncomingConnection6, false);
    connectivity().runAutoDetection();

    // The listeners serve both families, so IPv6 is told of the failure too, although its
    // detection never started.
    EXPECT_EQ(events.changes(), (std::vector<std::string>{ "started IPv4", "finished IPv4 failed", "finished IPv6 failed" }));
    EXPECT_EQ(lines().back(), "Connectivity " + error +
                                  " Unable to open Transfer (TCP) port(s); connectivity settings must be configured "
                                  "manually");
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections), 2);
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections6), 2);
    // The passive mode is held outside the store, which keeps the user's 0.
    EXPECT_EQ(settings().getInt(S::IncomingConnections), 0);
    // The status tells the failure, not a detection still under way.
    EXPECT_EQ(connectivity().getStatusText(false),
              "Unable to open Transfer (TCP) port(s); connectivity settings must be configured manually");
    EXPECT_EQ(connectivity().getStatusText(true), "");

    // Nothing is running any more: the next request detects again.
    connectivity().runAutoDetection();
    // Each failed run adds the same three events, so two runs make six. A request ignored as still
    // running would leave three.
    EXPECT_EQ(events.changes().size(), 6u);
}

TEST_F(ConnectivityDetectionTest, StartupWithManualModesReportsABusyPortAndMapsOnlyWhenAsked) {
    if (!test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    test::BusyPort taken;
    ASSERT_NE(taken.port, 0);
    settings().setBool(S::AutoDetectIncomingConnection, false);
    settings().setBool(S::AutoDetectIncomingConnection6, false);
    settings().setInt(S::InPort, taken.port);
    std::vector<std::string> messages;
    // Puts both flags into the text, so one comparison covers the wording and the kind of message.
    // The expected text ends in " error" and has no " question".
    StartupLoader::MessageFunction messageF = [&messages](const std::string& text, bool question, bool isError) {
        messages.push_back(text + (question ? " question" : "") + (isError ? " error" : ""));
        return true;
    };
    StartupLoader::ProgressFunction progressF = [](float) {};
    StartupLoader loader(nullptr, progressF, messageF);
    // A port that cannot be opened is told through the loader's message function, so the startup
    // goes on instead of ending in an exception.
    connectivity().startupConnectivity(loader);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Unable to open Transfer (TCP) port. Searching or file transfers will not work correctly "
                            "until you change settings or turn off any application that might be using that port. "
                            "error" }));

    // A mode set to mapping by hand maps at once, and its end is no detection.
    test::ScriptedGateway gateway;
    ASSERT_TRUE(gateway.listening());
    // Replaces the busy port, so that the listeners open this time and there is a port to map.
    settings().setInt(S::InPort, test::LoopbackPort::pickFree());
    settings().setInt(S::IncomingConnections, 1);
    connectivity().applySettings(true, false);
    // Waits for the mapping and removes it. The gateway's record keeps the rules, so they can
    // still be counted.
    connectivity().closeMappings();
    // The transfer port and the UDP search port.
    EXPECT_EQ(gateway.rules().size(), 2u);
    EXPECT_TRUE(events.changes().empty());
    // A mapping set by hand leaves the stored mapper alone, whereas a successful detection writes
    // it.
    EXPECT_EQ(settings().getStr(S::Mapper), settings().getDefault(S::Mapper));
    EXPECT_FALSE(ConnectionManager::getInstance()->getPort().empty());
}

} // namespace
} // namespace vesk

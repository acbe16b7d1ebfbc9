/*
 * Drives the port mapping manager against two kinds of router: a fake mapper that answers from a
 * struct the test fills in, and a scripted gateway that the UPnP mapper finds in a private
 * network. An attempt runs apart from the test's thread, so a test starts it with beginMapping,
 * waits with join, and only then looks at the log lines, the settings and what the router
 * recorded. closeMapping takes the rules back and ends each mapping. The fakes hold references to
 * their router, which therefore has to outlive the mappers made for it.
 */
#include <torvane/MappingManager.h>

#include "support/ConnectivityTestBase.h"
#include "support/PrivateNetwork.h"
#include "support/ScriptedGateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

class MappingTestBase : public test::ConnectivityTestBase {
protected:
    // In order the transfer, encrypted transfer and search port. Managers get them through a
    // callback that returns a copy, so a test can still change them after the manager is built, as
    // long as it does so before the attempt starts.
    MappedPorts ports{ "4100", "4101", "4102" };
};

// The router behind a fake mapper, scripted by the test.
struct FakeRouter {
    // Guards the hold flag and the records while an attempt runs on another thread. The tests read
    // the records without it, after join or closeMapping has returned.
    std::mutex mutex;
    std::condition_variable released;
    bool holdInitialize = false;
    bool initializes = true;
    int renewalMinutes = 0;
    int addressQueries = 0;
    std::string externalAddress = "198.51.100.20";
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> localAddresses;

    // Keeps the next initialize waiting, or lets a waiting one go on. The flag changes under the
    // mutex, so a waiter cannot miss it between testing the flag and going to sleep; the notice
    // goes out after the lock is dropped, so the woken thread can take it at once.
    void hold(bool held) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            holdInitialize = held;
        }
        released.notify_all();
    }
};

class FakeMapper : public Mapper {
public:
    // Notes the local address at construction, which leaves one entry in localAddresses for each
    // mapper the manager has made.
    FakeMapper(FakeRouter& router, const std::string& localIp, bool v6, std::string name)
        : Mapper(localIp, v6), router(router), name(std::move(name)) {
        std::lock_guard<std::mutex> lock(router.mutex);
        router.localAddresses.push_back(localIp);
    }

    bool initialize() override {
        std::unique_lock<std::mutex> lock(router.mutex);
        // The wait gives the mutex up while it blocks, so that hold(false) can take it to clear
        // the flag. When nothing is held the condition is true at the first look and the call
        // returns without waiting.
        router.released.wait(lock, [this] { return !router.holdInitialize; });
        return router.initializes;
    }
    void release() override {}
    int renewalMinutes() override { return router.renewalMinutes; }
    std::string deviceName() override { return {}; }
    std::string externalAddress() override {
        std::lock_guard<std::mutex> lock(router.mutex);
        ++router.addressQueries;
        return router.externalAddress;
    }
    std::string mapperName() const override { return name; }
    // Accepts both families, so the same fake serves the IPv4 and the IPv6 managers.
    bool supportsFamily(bool) const override { return true; }

protected:
    // Records the rule as port and protocol, such as "4100 TCP", and accepts it every time. A
    // refused rule is therefore tested against the scripted gateway instead.
    bool addRule(const std::string& port, Protocol protocol, const std::string&) override {
        std::lock_guard<std::mutex> lock(router.mutex);
        router.added.push_back(port + " " + protocolText(protocol));
        return true;
    }
    bool removeRule(const std::string& port, Protocol protocol) override {
        std::lock_guard<std::mutex> lock(router.mutex);
        router.removed.push_back(port + " " + protocolText(protocol));
        return true;
    }

private:
    // A reference, so that the records are still there for the test when the manager has dropped
    // the mapper.
    FakeRouter& router;
    const std::string name;
};

class MappingManagerTest : public MappingTestBase {
protected:
    // The UPnP mapper first, as every manager has it, then the fake one. Tests that map set the
    // Mapper setting to the fake, so that the UPnP mapper never looks for a router.
    std::unique_ptr<MappingManager> managerWithFake(bool v6, const std::string& name = "Fake") {
        auto manager = std::make_unique<MappingManager>(v6, [this] { return ports; });
        // The name is captured by copy because the factory is kept beyond this call. The router is
        // reached through the fixture, which outlives the managers, as those are locals of the
        // tests.
        manager->addMapper(name, [this, name](const std::string& localIp, bool family) {
            return std::make_unique<FakeMapper>(router, localIp, family, name);
        });
        return manager;
    }

    // Maps and waits for the attempt to end.
    static void map(MappingManager& manager) {
        // A failed assertion leaves only this helper: join is skipped, and the calling test goes
        // on with the failure recorded.
        ASSERT_TRUE(manager.beginMapping());
        manager.join();
    }

    FakeRouter router;
};

TEST_F(MappingManagerTest, PreferredMapperIsTriedFirstAndStaysFirst) {
    auto manager = managerWithFake(false);
    EXPECT_EQ(manager->getMapperNames(), (std::vector<std::string>{ "MiniUPnP", "Fake" }));
    settings().setStr(S::Mapper, "Fake");
    map(*manager);
    // The line lists the search port before the encrypted one, while the rules themselves are
    // added as transfer, encrypted transfer, search.
    EXPECT_EQ(lines().back(), "Connectivity (IPv4) " + info +
                                  " Port mapping: Successfully created port mappings (Transfers: 4100, Search: 4102, "
                                  "Encrypted transfers: 4101) on the \"Generic\" device with the Fake interface");
    // A successful attempt with the preferred mapper has moved it to the front of the list, and
    // closing does not restore the order of registration.
    EXPECT_EQ(manager->getMapperNames(), (std::vector<std::string>{ "Fake", "MiniUPnP" }));
    manager->closeMapping();
    EXPECT_EQ(manager->getMapperNames(), (std::vector<std::string>{ "Fake", "MiniUPnP" }));
}

TEST_F(MappingManagerTest, OnlyOneAttemptRunsAtATime) {
    settings().setStr(S::Mapper, "Fake");
    auto manager = managerWithFake(false);
    // Held before the attempt starts; otherwise it could end before the second beginMapping, which
    // would then find a finished mapping and not a running attempt.
    router.hold(true);
    ASSERT_TRUE(manager->beginMapping());
    EXPECT_FALSE(manager->beginMapping());
    EXPECT_EQ(lines(), (std::vector<std::string>{ "Connectivity (IPv4) " + info +
                                                  " Port mapping: Another port mapping attempt is in progress..." }));
    // The hold has to end before join, which would otherwise wait for an initialize that never
    // returns.
    router.hold(false);
    manager->join();

    // Mapped: nothing more to do, and nothing said about it.
    const size_t count = lines().size();
    // Both refusals return false, so only the log tells them apart: a running attempt adds a line,
    // while a finished mapping leaves the count as it was.
    EXPECT_FALSE(manager->beginMapping());
    EXPECT_EQ(lines().size(), count);
    manager->closeMapping();
    EXPECT_EQ(lines().back(), "Connectivity (IPv4) " + info +
                                  " Port mapping: Successfully removed port mappings from the \"Generic\" device "
                                  "with the Fake interface");
    EXPECT_EQ(router.removed, (std::vector<std::string>{ "4100 TCP", "4101 TCP", "4102 UDP" }));
    EXPECT_FALSE(manager->hasWorkingMapper());
}

TEST_F(MappingManagerTest, BindAddressIsTheLocalAddressOnlyWhenSet) {
    settings().setStr(S::Mapper, "Fake");
    auto manager = managerWithFake(false);
    map(*manager);
    manager->closeMapping();
    settings().setStr(S::BindAddress, "192.0.2.5");
    map(*manager);
    manager->closeMapping();
    // Two attempts leave exactly two entries, so a mapper is made anew for each attempt and reads
    // the bind address then. While the setting is unset the mapper gets an empty string, not a
    // default address.
    EXPECT_EQ(router.localAddresses, (std::vector<std::string>{ "", "192.0.2.5" }));
}

TEST_F(MappingManagerTest, ExternalAddressIsStoredOnlyForItsOwnFamily) {
    settings().setStr(S::Mapper, "Fake");
    // With detection off an address from the router goes to the user's own settings, which this
    // test reads. With detection on it would land in the detected values, as the UPnP test below
    // shows.
    settings().setBool(S::AutoDetectIncomingConnection, false);
    settings().setBool(S::AutoDetectIncomingConnection6, false);
    settings().setStr(S::ExternalIp6, "2001:db8::1");

    // A gateway asked by the IPv6 manager still answers its IPv4 address.
    auto v6 = managerWithFake(true);
    map(*v6);
    EXPECT_EQ(lines().back(), "Connectivity (IPv6) " + warning + " Port mapping: Failed to get external IP");
    v6->closeMapping();
    EXPECT_EQ(settings().getStr(S::ExternalIp6), "2001:db8::1");

    router.externalAddress = "2001:db8::20";
    map(*v6);
    v6->closeMapping();
    EXPECT_EQ(settings().getStr(S::ExternalIp6), "2001:db8::20");

    router.externalAddress = "198.51.100.30";
    auto v4 = managerWithFake(false);
    map(*v4);
    v4->closeMapping();
    EXPECT_EQ(settings().getStr(S::ExternalIp), "198.51.100.30");

    // Not even asked for while the user keeps the address.
    settings().setBool(S::NoIpOverride, true);
    router.externalAddress = "198.51.100.40";
    const int queries = router.addressQueries;
    map(*v4);
    v4->closeMapping();
    // The query count shows that the router was not asked at all; the stored address alone could
    // not tell that from an answer thrown away.
    EXPECT_EQ(router.addressQueries, queries);
    EXPECT_EQ(settings().getStr(S::ExternalIp), "198.51.100.30");
}

// A router that is itself behind another, or not connected yet, answers an address no peer can reach.
TEST_F(MappingManagerTest, AnExternalAddressNoPeerCanReachIsNotStored) {
    settings().setStr(S::Mapper, "Fake");
    settings().setBool(S::AutoDetectIncomingConnection, false);
    settings().setBool(S::AutoDetectIncomingConnection6, false);
    settings().setStr(S::ExternalIp, "198.51.100.1");
    settings().setStr(S::ExternalIp6, "2001:db8::1");

    // Each answer goes to a manager of the given family. The last one wraps an address of the kind
    // the IPv4 manager stores in the test above, yet as an IPv6 answer it is turned down.
    const struct {
        bool v6;
        const char* answer;
    } cases[] = {
        { false, "" },          { false, "0.0.0.0" },  { false, "192.168.1.1" }, { false, "10.0.0.138" },
        { false, "172.16.5.4" }, { false, "127.0.0.1" }, { false, "169.254.3.3" }, { true, "::" },
        { true, "fd00::1" },    { true, "fe80::1" },   { true, "::1" },
        // A group or the broadcast address is no one host, and an IPv4 address written as IPv6 is
        // none that IPv6 peers connect to.
        { false, "224.0.0.1" }, { false, "239.255.255.250" }, { false, "255.255.255.255" },
        { true, "ff02::1" },    { true, "ff0e::1" },   { true, "::ffff:0.0.0.0" },
        { true, "::ffff:192.168.1.1" }, { true, "::ffff:198.51.100.7" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        router.externalAddress = c.answer;
        auto manager = managerWithFake(c.v6);
        map(*manager);
        EXPECT_EQ(lines().back(), std::string(c.v6 ? "Connectivity (IPv6) " : "Connectivity (IPv4) ") + warning +
                                      " Port mapping: Failed to get external IP");
        manager->closeMapping();
    }
    // One look after the loop is enough: no case answers either of the addresses set at the start,
    // so an answer stored along the way would still show here.
    EXPECT_EQ(settings().getStr(S::ExternalIp), "198.51.100.1");
    EXPECT_EQ(settings().getStr(S::ExternalIp6), "2001:db8::1");
}

TEST_F(MappingManagerTest, RulesOfARenewingMapperAreAddedAgainWhenDue) {
    settings().setStr(S::Mapper, "Fake");
    router.renewalMinutes = 3;
    auto manager = managerWithFake(false);
    map(*manager);
    EXPECT_EQ(router.added.size(), 3u);

    // At least ten minutes, whatever the mapper asks for.
    const uint64_t mapped = TimerManager::getTick();
    // The minute event is called by hand with a tick in the future, so nothing has to wait. The
    // join lets a renewal, if one was started, finish before the rules are counted.
    manager->on(TimerManagerListener::Minute(), mapped + 9 * 60 * 1000);
    manager->join();
    EXPECT_EQ(router.added.size(), 3u);
    manager->on(TimerManagerListener::Minute(), mapped + 10 * 60 * 1000);
    manager->join();
    EXPECT_EQ(router.added, (std::vector<std::string>{ "4100 TCP", "4101 TCP", "4102 UDP", "4100 TCP", "4101 TCP",
                                                       "4102 UDP" }));
    manager->closeMapping();
    // Six rules were added but only three are removed: the renewal adds the same rules again
    // without taking them back first, and closing removes each port once.
    EXPECT_EQ(router.removed.size(), 3u);
}

TEST_F(MappingManagerTest, CloseWithoutMappingSaysNothing) {
    auto manager = managerWithFake(false);
    manager->closeMapping();
    EXPECT_TRUE(lines().empty());
}

// Against a scripted gateway in a network of the test's own.
class UpnpMappingTest : public MappingTestBase {
protected:
    void SetUp() override {
        // Skipping returns from here with the gateway and the manager still null; the test body is
        // then not run, but TearDown is.
        if (!test::enterPrivateNetwork())
            GTEST_SKIP() << "no network namespace can be made here";
        gateway = std::make_unique<test::ScriptedGateway>();
        ASSERT_TRUE(gateway->listening());
        // Discovery multicasts from the loopback, where the gateway listens.
        settings().setStr(S::BindAddress, "127.0.0.1");
        manager = std::make_unique<MappingManager>(false, [this] { return ports; });
    }

    void TearDown() override {
        // Null when SetUp was skipped or failed before it made the manager.
        if (manager)
            manager->closeMapping();
    }

    void map() {
        ASSERT_TRUE(manager->beginMapping());
        manager->join();
    }

    std::unique_ptr<test::ScriptedGateway> gateway;
    // Declared after the gateway and so destroyed before it.
    std::unique_ptr<MappingManager> manager;
};

TEST_F(UpnpMappingTest, PortsAreMappedOnTheGatewayAndRemovedAtClose) {
    map();
    EXPECT_EQ(lines().back(),
              "Connectivity (IPv4) " + info + " Port mapping: Successfully created port mappings (Transfers: 4100, "
              "Search: 4102, Encrypted transfers: 4101) on the \"Generic\" device with the MiniUPnP interface");
    const auto rules = gateway->rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].description, "Rozuvoro Transfer port (4100 TCP)");
    EXPECT_EQ(rules[1].description, "Rozuvoro Encrypted transfer port (4101 TCP)");
    EXPECT_EQ(rules[2].description, "Rozuvoro Search port (4102 UDP)");
    EXPECT_EQ(rules[1].protocol, "TCP");
    EXPECT_EQ(rules[2].protocol, "UDP");
    EXPECT_EQ(rules[0].client, "127.0.0.1");
    EXPECT_TRUE(manager->hasWorkingMapper());
    // Detection is on: the router's address lives in the detected values, and the mapper is remembered.
    EXPECT_EQ(connectivity().getStr(S::ExternalIp), "11.22.33.44");
    EXPECT_EQ(settings().getStr(S::ExternalIp), "");
    EXPECT_EQ(settings().getStr(S::Mapper), "MiniUPnP");

    manager->closeMapping();
    EXPECT_EQ(lines().back(), "Connectivity (IPv4) " + info +
                                  " Port mapping: Successfully removed port mappings from the \"Generic\" device "
                                  "with the MiniUPnP interface");
    const auto removed = gateway->removed();
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0].port + " " + removed[0].protocol, "4100 TCP");
    EXPECT_FALSE(manager->hasWorkingMapper());
}

TEST_F(UpnpMappingTest, WithoutTlsOnlyTheOtherPortsAreMapped) {
    // The manager already exists, but it asks for the ports when the attempt starts. An empty port
    // gets no rule, while its label stays in the log line with nothing after it.
    ports.encryptedTransfer.clear();
    map();
    EXPECT_NE(lines().back().find("(Transfers: 4100, Search: 4102, Encrypted transfers: ) on"), std::string::npos);
    EXPECT_EQ(gateway->rules().size(), 2u);
}

TEST_F(UpnpMappingTest, RefusedRuleTakesBackTheOthersAndTheFamilyTurnsPassive) {
    // The search port is the only UDP rule and comes last, so both TCP rules already stand when it
    // is refused and have to be taken back.
    gateway->refuse("UDP");
    map();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "Connectivity (IPv4) " + warning +
                      " Port mapping: Failed to map the Search port (4102 UDP) with the MiniUPnP interface",
                  "Connectivity (IPv4) " + error + " Port mapping: Failed to create port mappings",
                  "Connectivity (IPv4) " + warning +
                      " Active mode could not be achieved; a manual configuration is recommended for better "
                      "connectivity" }));
    // The gateway's list keeps the rules it once accepted, so it still holds two here; that they
    // were taken back shows in the removed list.
    EXPECT_EQ(gateway->rules().size(), 2u);
    const auto removed = gateway->removed();
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].protocol + removed[1].protocol, "TCPTCP");
    EXPECT_FALSE(manager->hasWorkingMapper());
    EXPECT_EQ(connectivity().getInt(S::IncomingConnections), 2);
}

TEST_F(UpnpMappingTest, WithoutBindAddressTheAdapterFacingTheGatewayIsTheInternalClient) {
    if (!test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    // SetUp has bound to the loopback; the default is put back so that the client address has to
    // come from the adapter.
    settings().setStr(S::BindAddress, settings().getDefault(S::BindAddress));
    map();
    const auto rules = gateway->rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].client, "192.168.77.10");
}

// The library looks for IPv6 gateways on a named adapter, so the bind address leads to its adapter.
TEST_F(UpnpMappingTest, Ipv6BindAddressSearchesOnItsAdapterAndIsTheInternalClient) {
    if (!test::addNetworkAdapter("2001:db8::5", true))
        GTEST_SKIP() << "no network adapter can be made here";
    // Dropped first, because the assignment below would build the new gateway while the old one
    // was still alive.
    gateway.reset();
    gateway = std::make_unique<test::ScriptedGateway>("11.22.33.44", test::networkAdapterPeer());
    ASSERT_TRUE(gateway->listening());
    settings().setStr(S::BindAddress6, "2001:db8::5");
    MappingManager manager6(true, [this] { return ports; });

    ASSERT_TRUE(manager6.beginMapping());
    manager6.join();
    EXPECT_TRUE(manager6.hasWorkingMapper());
    const auto rules = gateway->rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].client, "2001:db8::5");
    // TearDown closes only the fixture's IPv4 manager, so this one is closed by the test.
    manager6.closeMapping();
    EXPECT_EQ(gateway->removed().size(), 3u);
}

// Without a gateway the UPnP mapper finds no device; with an unknown preferred name the mappers
// are tried in the order they were registered, each until one maps every port.
TEST_F(UpnpMappingTest, MappersAreTriedInTurnUntilOneMaps) {
    gateway.reset();
    settings().setStr(S::Mapper, "Unknown");
    FakeRouter broken;
    broken.initializes = false;
    FakeRouter working;
    for (auto* router : { &broken, &working }) {
        const std::string name = router == &broken ? "Broken" : "Working";
        // Pointer and name are captured by value, since both loop variables are gone when the
        // manager calls the factory.
        manager->addMapper(name, [router, name](const std::string& localIp, bool family) {
            return std::make_unique<FakeMapper>(*router, localIp, family, name);
        });
    }
    map();
    const auto found = lines();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], "Connectivity (IPv4) " + warning + " Port mapping: Failed to initialize the MiniUPnP interface");
    EXPECT_EQ(found[1], "Connectivity (IPv4) " + warning + " Port mapping: Failed to initialize the Broken interface");
    EXPECT_NE(found[2].find("with the Working interface"), std::string::npos) << found[2];
    EXPECT_EQ(working.added, (std::vector<std::string>{ "4100 TCP", "4101 TCP", "4102 UDP" }));
    // Unlike a known preferred mapper, the one that worked does not move to the front here.
    EXPECT_EQ(manager->getMapperNames(), (std::vector<std::string>{ "MiniUPnP", "Broken", "Working" }));
    // Closed while the working router still exists: TearDown runs only after the test's locals are
    // gone.
    manager->closeMapping();
}

} // namespace
} // namespace vesk

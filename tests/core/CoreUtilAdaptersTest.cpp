/*
 * Checks how the machine's network adapters are listed and how the local address and the choices
 * of bind address follow from them and from the settings. The real interfaces are used, so the
 * tests compare the functions with each other and check properties instead of fixed addresses. The
 * first tests call the listing alone. The fixture adds the settings and connectivity managers,
 * which the bind address tests need.
 */
#include <torvane/ConnectivityManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include "support/DescriptorsUsedUp.h"
#include "support/ScopedInstances.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>

using vesk::CoreUtil;

namespace {

bool isLoopback(const std::string& address, bool ipv6) {
    if (ipv6) {
        in6_addr parsed {};
        // Parsed before comparing, because an IPv6 address can be written in several ways, such as
        // "::1" and "0:0:0:0:0:0:0:1".
        return inet_pton(AF_INET6, address.c_str(), &parsed) == 1 && IN6_IS_ADDR_LOOPBACK(&parsed);
    }
    return address.rfind("127.", 0) == 0;
}

bool parses(const std::string& address, bool ipv6) {
    // Large enough for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6.
    in6_addr parsed {};
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), &parsed) == 1;
}

} // namespace

// The machine's interfaces vary; only what holds on any machine is checked.
TEST(CoreUtilAdapters, RealInterfacesGiveNumericAddressesWithoutLoopback) {
    for (bool ipv6 : { false, true }) {
        for (const auto& adapter : CoreUtil::getNetworkAdapters(ipv6)) {
            EXPECT_EQ(adapter.name, "Unknown");
            EXPECT_EQ(adapter.prefix, 0);
            // inet_pton takes no scope suffix, so an address such as "fe80::1%eth0" would fail
            // here.
            EXPECT_TRUE(parses(adapter.address, ipv6)) << adapter.address;
            EXPECT_FALSE(parses(adapter.address, !ipv6)) << adapter.address;
            EXPECT_FALSE(isLoopback(adapter.address, ipv6)) << adapter.address;
        }
    }
}

// Without a descriptor for the system's interface list, the failure is told apart from a machine
// without interfaces; the plain list is empty then.
TEST(CoreUtilAdapters, InterfacesThatCannotBeListedGiveNoList) {
    for (bool ipv6 : { false, true }) {
        // Declared inside the loop, so the descriptors are free again after each round and for the
        // check after the loop.
        vesk::test::DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.active);
        EXPECT_FALSE(CoreUtil::findNetworkAdapters(ipv6).has_value());
        EXPECT_TRUE(CoreUtil::getNetworkAdapters(ipv6).empty());
    }
    // The same call works again now, which ties the failure above to the missing descriptors. A
    // machine without interfaces would give an empty list here, still with a value.
    EXPECT_TRUE(CoreUtil::findNetworkAdapters(false).has_value());
}

namespace vesk {
namespace {

class CoreUtilBindAddresses : public ::testing::Test {
protected:
    test::ScopedInstances<SettingsManager, ConnectivityManager> instances;

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
};

TEST_F(CoreUtilBindAddresses, ConfiguredBindAddressIsTheLocalAddress) {
    settings().setBool(SettingsManager::AutoDetectIncomingConnection, false);
    settings().setBool(SettingsManager::AutoDetectIncomingConnection6, false);
    settings().setStr(SettingsManager::BindAddress, "203.0.113.7");
    settings().setStr(SettingsManager::BindAddress6, "2001:db8::7");
    EXPECT_EQ(CoreUtil::getLocalIp(false), "203.0.113.7");
    EXPECT_EQ(CoreUtil::getLocalIp(true), "2001:db8::7");
}

TEST_F(CoreUtilBindAddresses, WithoutBindAddressTheLocalAddressIsOneOfTheMachines) {
    for (bool ipv6 : { false, true }) {
        const auto adapters = CoreUtil::getNetworkAdapters(ipv6);
        const auto local = CoreUtil::getLocalIp(ipv6);
        // Without any adapter in this family there is no local address, and the result is an empty
        // text.
        if (adapters.empty()) {
            EXPECT_EQ(local, "");
            continue;
        }
        auto isLocal = [&local](const NetworkAdapter& adapter) { return adapter.address == local; };
        EXPECT_TRUE(std::any_of(adapters.begin(), adapters.end(), isLocal)) << local;
        // A public address is preferred whenever there is one.
        auto isPublic = [ipv6](const NetworkAdapter& adapter) { return Util::isPublicIp(adapter.address, ipv6); };
        // A private result is accepted only if no adapter has a public address.
        if (std::any_of(adapters.begin(), adapters.end(), isPublic)) {
            EXPECT_TRUE(Util::isPublicIp(local, ipv6)) << local;
        }
    }
}

TEST_F(CoreUtilBindAddresses, BindChoicesStartWithAnyAndHoldTheCurrentSetting) {
    struct Case {
        bool ipv6;
        const char* any;
        const char* unknownAddress;
    };
    for (const Case& c : { Case { false, "0.0.0.0", "198.51.100.9" }, Case { true, "::", "2001:db8::9" } }) {
        auto choices = CoreUtil::getBindAdapters(c.ipv6);
        ASSERT_FALSE(choices.empty());
        EXPECT_EQ(choices.front().name, "Any");
        EXPECT_EQ(choices.front().address, c.any);
        auto isAny = [&c](const NetworkAdapter& adapter) { return adapter.address == c.any; };
        EXPECT_EQ(std::count_if(choices.begin(), choices.end(), isAny), 1);
        // The bind address is not set yet, so "Any" is the one extra entry: three adapters give
        // four choices.
        EXPECT_EQ(choices.size(), CoreUtil::getNetworkAdapters(c.ipv6).size() + 1);

        settings().setStr(c.ipv6 ? SettingsManager::BindAddress6 : SettingsManager::BindAddress, c.unknownAddress);
        choices = CoreUtil::getBindAdapters(c.ipv6);
        // Listed adapters are called "Unknown" too, so it is the address below that proves the
        // configured one was appended, although no adapter has it.
        EXPECT_EQ(choices.back().name, "Unknown");
        EXPECT_EQ(choices.back().address, c.unknownAddress);
    }
}

} // namespace
} // namespace vesk

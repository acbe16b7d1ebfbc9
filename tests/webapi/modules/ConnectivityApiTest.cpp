/*
 * Checks the connectivity routes of a running web server: the status answer, the detection run,
 * its events and the permissions around them. The fixture builds the whole server in a private
 * network, so a test first shapes the settings, adapters or listening ports through the core's
 * managers and then reads the result through the API. Status is read over HTTP, while detection
 * runs through a web socket, whose helper stores the events that arrive ahead of each answer so
 * that tests can compare them in order. Where the private network or an adapter can't be made, a
 * test is skipped and does not fail.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "support/PrivateNetwork.h"
#include "support/ScopedInstances.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace webserver;
using nlohmann::json;
using S = vesk::SettingsManager;

namespace {

// The server runs in a network of the test's own, entered before any of its threads exist, so that
// a detection sees only the adapter the test gives it.
class ConnectivityApiTest : public ::testing::Test {
protected:
    ConnectivityApiTest() {
        env.addUser("admin", "secret");
        // This user holds only the right to view settings, which is enough for the status and not
        // for a detection.
        env.addUser("viewer", "secret", {"settings_view"});
        adminInfo = env.login("admin", "secret");
        admin = test::ApiTestEnvironment::bearer(adminInfo["auth_token"]);
        viewer = test::ApiTestEnvironment::bearer(env.login("viewer", "secret")["auth_token"]);
    }

    void SetUp() override {
        if (!privateNetwork)
            GTEST_SKIP() << "no network namespace can be made here";
    }

    // gtest also runs this after a skip in SetUp(). It comes before the members are destroyed, so
    // the managers in core still exist here.
    void TearDown() override {
        vesk::ConnectivityManager::getInstance()->closeMappings();
        vesk::ConnectivityManager::getInstance()->stopListeners();
    }

    static S& settings() { return *S::getInstance(); }

    json status() {
        const auto answer = env.http("GET", "connectivity/status", nullptr, admin);
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body;
    }

    // One request on the socket; the events that come before its answer are kept.
    json request(const std::string& method, const std::string& path) {
        // The loop below does not compare callback ids: the first message with a code is taken as
        // the answer. So only one request may be open on the socket at a time.
        socket->send(json{{"method", method}, {"path", path}, {"callback_id", ++callbackId}}.dump());
        for (;;) {
            auto answer = test::ApiTestEnvironment::readJson(*socket);
            // A null ends the loop too. The caller's check of the code then fails, and the test
            // doesn't wait forever for an answer.
            if (answer.is_null() || answer.contains("code")) {
                return answer;
            }
            events.push_back(std::move(answer));
        }
    }

    // Opens the socket that request() needs, so it has to come before any other use of that
    // method.
    void subscribe(const std::vector<std::string>& names) {
        socket = env.openSocket(adminInfo["auth_token"]);
        for (const auto& name : names) {
            EXPECT_EQ(request("POST", "connectivity/listeners/" + name)["code"], 204);
        }
    }

    // Has to stay the first member: members are initialised in the order of their declaration, and
    // core and env below must already find themselves inside the private network.
    const bool privateNetwork = vesk::test::enterPrivateNetwork();
    // Outlive the sessions' modules.
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::SearchManager, vesk::ClientManager, vesk::ConnectionManager,
                                vesk::ConnectivityManager>
        core;
    test::ApiTestEnvironment env;
    json adminInfo;
    test::ApiTestEnvironment::Headers admin;
    test::ApiTestEnvironment::Headers viewer;
    std::unique_ptr<vesk::test::WebSocketTestClient> socket;
    int callbackId = 0;
    std::vector<json> events;
};

TEST_F(ConnectivityApiTest, StatusNamesTheModeSetByHand) {
    struct Case {
        int mode;
        bool autoDetect;
        json expected;
    };
    // In the first case detection is switched on but the mode is -1, and the expected auto_detect
    // is still false: a disabled protocol does not count as detecting. Mode 5 stands for a number
    // with no meaning of its own, which must give a text and not an error.
    const std::vector<Case> cases = {
        {-1, true, {{"auto_detect", false}, {"enabled", false}, {"text", "Disabled"}}},
        {0, false, {{"auto_detect", false}, {"enabled", true},
                    {"text", "Active mode (no router or manual router configuration)"}}},
        {1, false, {{"auto_detect", false}, {"enabled", true},
                    {"text", "Active mode with NAT-PMP / UPnP (let the client configure my router)"}}},
        {2, false, {{"auto_detect", false}, {"enabled", true},
                    {"text", "Passive mode (last resort - has serious limitations)"}}},
        {5, false, {{"auto_detect", false}, {"enabled", true}, {"text", "Invalid configuration"}}},
    };
    for (const auto& c : cases) {
        // Both protocols get the same mode, so one status answer checks the case twice, with only
        // the bind address differing.
        for (bool v6 : {false, true}) {
            settings().setInt(v6 ? S::IncomingConnections6 : S::IncomingConnections, c.mode);
            settings().setBool(v6 ? S::AutoDetectIncomingConnection6 : S::AutoDetectIncomingConnection, c.autoDetect);
        }
        const auto answer = status();
        for (bool v6 : {false, true}) {
            json expected = c.expected;
            expected["bind_address"] = v6 ? "::" : "0.0.0.0";
            expected["external_ip"] = "undefined";
            EXPECT_EQ(answer[v6 ? "status_v6" : "status_v4"], expected) << c.mode << " " << v6;
        }
    }
}

TEST_F(ConnectivityApiTest, StatusCarriesTheAddressesAndTheListeningPorts) {
    if (!vesk::test::addNetworkAdapter("192.168.77.10", false))
        GTEST_SKIP() << "no network adapter can be made here";
    settings().setBool(S::AutoDetectIncomingConnection, false);
    settings().setBool(S::AutoDetectIncomingConnection6, false);
    settings().setStr(S::BindAddress, "127.0.0.1");
    settings().setStr(S::ExternalIp6, "2001:db8::7");
    // Nothing listens yet, and a port without a listener is an empty string, not zero or null.
    EXPECT_EQ(status()["tcp_port"], "");
    EXPECT_EQ(status()["status_v4"]["bind_address"], "127.0.0.1");
    // Only the IPv6 external address was set, so the IPv4 one must still read as undefined: the
    // two are kept apart.
    EXPECT_EQ(status()["status_v4"]["external_ip"], "undefined");
    EXPECT_EQ(status()["status_v6"]["external_ip"], "2001:db8::7");

    vesk::ConnectionManager::getInstance()->listen();
    const auto answer = status();
    // The port is passed on as the manager's own string. Only the connection manager was told to
    // listen, so the UDP port stays empty.
    EXPECT_EQ(answer["tcp_port"], vesk::ConnectionManager::getInstance()->getPort());
    EXPECT_NE(answer["tcp_port"], "");
    EXPECT_EQ(answer["tls_port"], "");
    EXPECT_EQ(answer["udp_port"], "");
}

TEST_F(ConnectivityApiTest, DetectionReachesOnlyTheSubscribedEventsAndTheStatus) {
    if (!vesk::test::addNetworkAdapter("203.0.113.5", false))
        GTEST_SKIP() << "no network adapter can be made here";
    subscribe({"connectivity_detection_finished"});
    EXPECT_EQ(request("POST", "connectivity/detect")["code"], 204);
    // request() returns at the answer, so both events must have been sent before the 204. Each
    // protocol reports its own end, IPv4 first.
    EXPECT_EQ(events, (std::vector<json>{
                          {{"event", "connectivity_detection_finished"}, {"data", {{"v6", false}, {"failed", false}}}},
                          {{"event", "connectivity_detection_finished"}, {"data", {{"v6", true}, {"failed", false}}}},
                      }));

    // The first subscription still holds; clearing only makes the count of seven below start from
    // nothing.
    events.clear();
    EXPECT_EQ(request("POST", "connectivity/listeners/connectivity_detection_started")["code"], 204);
    EXPECT_EQ(request("POST", "connectivity/listeners/connectivity_detection_message")["code"], 204);
    EXPECT_EQ(request("POST", "connectivity/detect")["code"], 204);
    // An ASSERT, because the lines below index into the list. Only the first three events are
    // compared; the other four just have to be there.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0], (json{{"event", "connectivity_detection_started"}, {"data", {{"v6", false}}}}));
    EXPECT_EQ(events[1], (json{{"event", "connectivity_detection_started"}, {"data", {{"v6", true}}}}));
    EXPECT_EQ(events[2], (json{{"event", "connectivity_detection_message"},
                               {"data", "IPv4 & IPv6: Determining the best connectivity settings..."}}));

    const auto answer = status();
    EXPECT_EQ(answer["status_v4"]["auto_detect"], true);
    EXPECT_EQ(answer["status_v4"]["text"], "Public IP address detected, selecting active mode with direct connection");
    // The IPv6 detection reported failed as false above, although it ended in disabling the
    // protocol: finding no public address is a result, not a failure.
    EXPECT_EQ(answer["status_v6"]["text"], "IPv6 connectivity has been disabled as no public IPv6 address was detected");
    EXPECT_EQ(answer["tcp_port"], std::to_string(settings().getDefault(S::InPort)));
}

TEST_F(ConnectivityApiTest, DetectionNeedsTheRightToEditSettings) {
    EXPECT_EQ(env.http("GET", "connectivity/status", nullptr, viewer).status, 200);
    EXPECT_EQ(env.http("POST", "connectivity/detect", nullptr, viewer).status, 403);
}

} // namespace

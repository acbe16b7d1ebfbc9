#include <torvane/ActivityManager.h>
#include <torvane/AdcHub.h>
#include <torvane/BufferedSocket.h>
#include <torvane/ChatMessage.h>
#include <torvane/ClientManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/SearchInstance.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/ActionHook.h>
#include <torvane/MessageCache.h>
#include <torvane/ResourceManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/DebugManager.h>
#include <torvane/LogMessage.h>
#include <torvane/OnlineUser.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/QueueManager.h>
#include <torvane/Base32.h>
#include <torvane/SearchManager.h>
#include <torvane/SSLSocket.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/UserCommand.h>

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/HashTestEnvironment.h"
#include "support/HubEvents.h"
#include "support/LiveHeapBytes.h"
#include "support/ReceivedResults.h"
#include "support/RunTogether.h"
#include "support/LoopbackListener.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedAdcHub.h"
#include "support/ShareTreeEditor.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCertificates.h"
#include "support/TestTimerClock.h"
#include "support/ThreadStackShortage.h"
#include "support/TrafficRecorder.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;

using test::HubEvents;

bool holdsLogLine(const Client& client, const std::string& text) {
    const auto messages = client.getCache().getLogMessages();
    return std::any_of(messages.begin(), messages.end(),
                       [&text](const auto& message) { return message->getText() == text; });
}

// One hub client against the scripted hub, with the managers it talks to; time moves only by hand.
class AdcHubTest : public ::testing::Test {
protected:
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

    void TearDown() override {
        if (client) {
            client->removeListener(&events);
            ClientManager::getInstance()->removeClient(client);
            client.reset();
        }
        for (int i = 0; i < 500 && BufferedSocket::liveCount > liveBefore; ++i)
            std::this_thread::sleep_for(10ms);
    }

    std::shared_ptr<AdcHub> connectClient(const std::string& url) {
        auto created = ClientManager::getInstance()->createClient(url);
        client = std::static_pointer_cast<AdcHub>(created);
        client->addListener(&events);
        client->connect();
        return client;
    }

    // The hub reads nothing past the client's first line until the password is in place, so it
    // cannot ask for it before.
    void connectClientWithPassword(const std::string& url, const std::string& password) {
        hub.pauseReading();
        connectClient(url);
        client->setPassword(password);
        hub.resumeReading();
    }

    // Logs in with the hub's default script and waits until the client is logged in.
    void logIn(const test::ScriptedAdcHub::Login& login = {}) { logInTo(hub, hub.url(), login); }

    // Asks for a check of our IPv6 address through the hub and takes its connection, once the
    // check has sent its request.
    std::unique_ptr<Socket> acceptSecondAddressCheck(test::LoopbackListener& validator) {
        hub.send("ITCP I6::1 P6" + validator.getPort() + " TOabc");
        auto accepted = validator.accept();
        const std::string expected = "HTCP I6:: TOabc\n";
        if (!accepted || test::receive(*accepted, expected.size()) != expected)
            return nullptr;
        return accepted;
    }

    void logInTo(test::ScriptedAdcHub& target, const std::string& url,
                 const test::ScriptedAdcHub::Login& login = {}) {
        target.login(login);
        connectClient(url);
        ASSERT_TRUE(target.waitForScript()) << target.failure();
        ASSERT_TRUE(waitForState(Client::STATE_NORMAL));
    }

    // Connects to a hub whose login asks for the password, and waits until we are asked.
    void connectAskedForPassword(const std::string& password) {
        test::ScriptedAdcHub::Login login;
        login.password = password;
        hub.login(login);
        connectClient(hub.url());
        ASSERT_TRUE(events.waitFor(events.passwordRequests, "asked"));
    }

    // A hub whose INF lacks the hub marks, so its pseudo-user is reported like any user.
    void logInToAHubReportedLikeAUser() {
        hub.expectPrefix("HSUP ");
        hub.send("ISUP ADBASE ADTIGR").send("ISID AAAB").send("IINF NIPlain\\shub");
        hub.expectPrefix("BINF AAAB ");
        hub.reply([](const std::string& line) { return line; }, "BINF AAAB ");
        connectClient(hub.url());
        ASSERT_TRUE(hub.waitForScript()) << hub.failure();
        ASSERT_TRUE(waitForState(Client::STATE_NORMAL));
    }

    // Polls for what the hub records, a few seconds at most.
    static bool waitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i)
            std::this_thread::sleep_for(10ms);
        return done();
    }

    bool waitForState(uint8_t state) { return events.waitFor(events.states, std::to_string(state)); }

    // Sends lines from the hub and waits until the client has handled them: a chat line from the
    // hub pseudo-user follows them and must arrive.
    void hubSays(const std::string& lines) {
        ++markers;
        hub.sendRaw(lines).send("ISTA 100 done\\s" + std::to_string(markers));
        ASSERT_TRUE(events.waitFor(events.chats, "done " + std::to_string(markers)));
    }

    // A request of no filter bits, answered with a line of its own that ends whatever filter
    // bytes came before it: true once that line has arrived.
    bool askForAnEmptyFilterAndWait() {
        hub.send("IGET blom / 0 0 BK8 BH24");
        return waitUntil([&] {
            const auto lines = hub.lines();
            return !lines.empty() && lines.back().size() >= emptyFilterAnswer.size() &&
                   lines.back().compare(lines.back().size() - emptyFilterAnswer.size(), emptyFilterAnswer.size(),
                                        emptyFilterAnswer) == 0;
        });
    }
    static inline const std::string emptyFilterAnswer = "HSND blom / 0 0 BK8";
    std::set<size_t> requestBloomBits(size_t bytes);

    // The next line from the client that begins with the prefix.
    std::string next(const std::string& prefix) { return hub.waitForLine(prefix).value_or("(no line)"); }

    void passTime(std::chrono::milliseconds time) {
        clock.advance(time);
        TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    }

    static S& settings() { return *S::getInstance(); }

    test::TempConfigDirectory config;
    test::HashTestEnvironment environment;
    test::TestTimerClock clock;
    test::ScopedInstances<TimerManager, ConnectivityManager, ClientManager, CryptoManager, ShareManager, QueueManager,
                          ConnectionManager, UploadManager, SearchManager, ThrottleManager, ActivityManager>
        managers;
    test::ScriptedAdcHub hub;
    HubEvents events;
    std::shared_ptr<AdcHub> client;
    int markers = 0;
    const int liveBefore = BufferedSocket::liveCount;
};

TEST_F(AdcHubTest, LogsInWithTheExactSupAndAFullInfo) {
    settings().setStr(S::Nick, "tester");
    settings().setStr(S::Description, "my share");
    logIn();

    const auto lines = hub.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "HSUP ADBAS0 ADBASE ADTIGR ADUCM0 ADZLIF ADHBRI");
    const auto& inf = lines[1];
    const std::string ownCid = ClientManager::getInstance()->getOwnCid().toBase32();
    EXPECT_EQ(inf.rfind("BINF AAAB ID" + ownCid + " PD", 0), 0u) << inf;
    // The fields in their fixed order.
    std::vector<std::string> order{" ID", " PD", " NItester", " DEmy\\sshare", " SL", " FS", " SS0", " SF0",
                                   " HN", " HR", " HO", " VE", " LC", " DS", " US", " SU", " I40.0.0.0"};
    size_t position = 0;
    for (const auto& field : order) {
        const auto found = inf.find(field, position);
        ASSERT_NE(found, std::string::npos) << field << " in " << inf;
        position = found;
    }
    EXPECT_EQ(inf.find(" AW"), std::string::npos);
    EXPECT_EQ(inf.find(" KP"), std::string::npos) << "no TLS, no keyprint";
    EXPECT_NE(inf.find(" SUSEGA,TCP4,UDP4,ASCH"), std::string::npos) << inf;
    EXPECT_EQ(client->getMyIdentity().getNick(), "tester");
    EXPECT_EQ(client->getHubName(), "Scripted hub");
}

TEST_F(AdcHubTest, SupAsksForUserCommandsAndBloomOnlyWhenSet) {
    settings().setBool(S::HubUserCommands, false);
    settings().setInt(S::BloomMode, 1);
    hub.expect("HSUP ADBAS0 ADBASE ADTIGR ADBLO0 ADZLIF ADHBRI");
    connectClient(hub.url());
    EXPECT_TRUE(hub.waitForScript()) << hub.failure();
}

TEST_F(AdcHubTest, LaterInfosCarryOnlyWhatChanged) {
    logIn();
    next("BINF");
    // Logged in, the hub is counted: that is the only change.
    client->info();
    EXPECT_EQ(next("BINF"), "BINF AAAB HN1");
    client->info();
    settings().setStr(S::Description, "changed");
    client->info();
    EXPECT_EQ(next("BINF"), "BINF AAAB DEchanged");
    // Away and back: the field goes out once with its value, then once empty.
    ActivityManager::getInstance()->setAwayMode(AWAY_MANUAL);
    client->info();
    EXPECT_EQ(next("BINF"), "BINF AAAB AW1");
    ActivityManager::getInstance()->setAwayMode(AWAY_OFF);
    client->info();
    EXPECT_EQ(next("BINF"), "BINF AAAB AW");
    client->info();
    hubSays("");
    const auto lines = hub.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("BINF", 0) == 0; }),
              5);
}

// A speed setting takes any number of digits; its bytes per second are held to what the field holds.
TEST_F(AdcHubTest, SpeedsBeyondTheFieldsRangeAreSentAsItsLargestValue) {
    logIn();
    next("BINF");
    // The slot count follows the upload speed; only the speeds are looked at.
    auto speedsOf = [](const std::string& info) {
        const AdcCommand parsed(info, false);
        std::string speeds;
        for (const auto& field : parsed.getParameters())
            if (field.rfind("DS", 0) == 0 || field.rfind("US", 0) == 0)
                speeds += (speeds.empty() ? "" : " ") + field;
        return speeds;
    };
    settings().setStr(S::DownloadSpeed, "1" + std::string(30, '0'));
    settings().setStr(S::UploadSpeed, "100000000000000");
    client->info();
    EXPECT_EQ(speedsOf(next("BINF")), "DS9223372036854775807 US9223372036854775807");
    settings().setStr(S::UploadSpeed, "73786976294");
    client->info();
    EXPECT_EQ(speedsOf(next("BINF")), "US9223372036750000");
}

TEST_F(AdcHubTest, TheOwnSidIsReadWhileTheHubRepeatsTheOwnInfo) {
    logIn();
    const auto me = ClientManager::getInstance()->getOwnUser();
    std::atomic<bool> reading{true};
    std::atomic<bool> readOnce{false};
    std::atomic<int> wrongSids{0};
    std::thread reader([&] {
        while (reading) {
            std::string url = hub.url();
            if (ClientManager::getInstance()->findMySID(me, url, false) != "AAAB")
                ++wrongSids;
            readOnce = true;
        }
    });
    while (!readOnce)
        std::this_thread::yield();
    for (const auto* description : {"one", "two", "three"})
        hubSays("BINF AAAB DE" + std::string(description) + "\n");
    reading = false;
    reader.join();
    EXPECT_EQ(wrongSids, 0);
    EXPECT_EQ(client->getMyIdentity().getDescription(), "three");
}

// Looks the own user up in the registry, on the hub's thread, as each login is announced.
class OwnLookupsAtLogin : public ClientListener {
public:
    void on(ConnectStateChanged, const Client* hub, uint8_t state) noexcept override {
        if (state != Client::STATE_NORMAL)
            return;
        auto* registry = ClientManager::getInstance();
        std::string url = hub->getHubUrl();
        const auto sid = registry->findMySID(registry->getOwnUser(), url, false);
        const bool online = registry->findOnlineUser(registry->getOwnCid(), hub->getHubUrl(), false) != nullptr;
        std::lock_guard<std::mutex> l(mutex);
        seen.push_back((online ? "online " : "offline ") + sid);
    }

    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> l(mutex);
        return seen;
    }

private:
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Whoever hears that the hub let us in finds us on it, under the SID of this connection.
TEST_F(AdcHubTest, TheOwnUserIsOnlineUnderTheNewSidWhenEachLoginIsAnnounced) {
    test::ScriptedAdcHub::Login first;
    hub.login(first).disconnect();
    test::ScriptedAdcHub::Login second;
    second.sid = "AAAC";
    hub.login(second);
    OwnLookupsAtLogin lookups;
    hub.pauseReading();
    connectClient(hub.url());
    client->addListener(&lookups);
    hub.resumeReading();
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    passTime(std::chrono::milliseconds(client->getLastActivity() + client->getReconnDelay() * 1000 + 1 -
                                       TimerManager::getTick()));
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(waitUntil([&] { return lookups.copy().size() == 2; }));
    client->removeListener(&lookups);
    EXPECT_EQ(lookups.copy(), (std::vector<std::string>{"online AAAB", "online AAAC"}));
}

TEST_F(AdcHubTest, AwayModeChangesAreSentWithoutBeingAsked) {
    logIn();
    next("BINF");
    client->info();
    EXPECT_EQ(next("BINF"), "BINF AAAB HN1");
    ActivityManager::getInstance()->setAwayMode(AWAY_MANUAL);
    EXPECT_EQ(next("BINF"), "BINF AAAB AW1");
    ActivityManager::getInstance()->setAwayMode(AWAY_OFF);
    EXPECT_EQ(next("BINF"), "BINF AAAB AW");
}

TEST_F(AdcHubTest, TlsAndActiveIpv4AreAnnounced) {
    CryptoManager::getInstance()->setupCertificates();
    ASSERT_TRUE(CryptoManager::getInstance()->isTlsAvailable());
    logIn();
    const auto inf = hub.lines()[1];
    EXPECT_NE(inf.find(" SUSEGA,ADC0,CCPM,TCP4,UDP4,ASCH"), std::string::npos) << inf;
    const auto kp = inf.find(" KPSHA256/");
    ASSERT_NE(kp, std::string::npos) << inf;
    const auto end = inf.find(' ', kp + 1);
    EXPECT_EQ(end - kp - 10, 52u) << inf;
}

TEST_F(AdcHubTest, PassiveAndDisabledModesChangeTheFeatures) {
    settings().setInt(S::IncomingConnections, 2);
    logIn();
    EXPECT_NE(hub.lines()[1].find(" SUSEGA,NAT0,ASCH"), std::string::npos) << hub.lines()[1];
    EXPECT_EQ(hub.lines()[1].find(" U4"), std::string::npos);
}

TEST_F(AdcHubTest, PasswordRequestIsAnsweredWithTheSaltedHash) {
    connectAskedForPassword("secret pass");
    client->password("secret pass");
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    EXPECT_TRUE(waitForState(Client::STATE_NORMAL));
}

// Asked for at any other time, a password would put the hub back to logging in: before the SID the
// login would never go on, and once logged in searches and private messages would stop.
TEST_F(AdcHubTest, APasswordRequestOutsideTheLoginIsIgnored) {
    hub.expectPrefix("HSUP ").send("ISUP ADBASE ADTIGR").send("IGPA " + std::string(8, 'A')).send("ISID AAAB");
    hub.expectPrefix("BINF AAAB ");
    hub.reply([](const std::string& line) { return line; }, "BINF AAAB ");
    connectClient(hub.url());
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(waitForState(Client::STATE_NORMAL));

    hubSays("IGPA " + std::string(8, 'B') + "\n");
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_TRUE(events.copy(events.passwordRequests).empty());
}

// The password comes on the API's thread while the hub, asking again, changes the salt on its own:
// each answer is still the hash of one whole salt.
TEST_F(AdcHubTest, APasswordTypedWhileTheHubAsksAgainAnswersOneWholeSalt) {
    hub.expectPrefix("HSUP ").send("ISUP ADBASE ADTIGR").send("ISID AAAB").expectPrefix("BINF AAAB ");
    hub.send("IGPA " + std::string(8, 'A'));
    connectClient(hub.url());
    ASSERT_TRUE(events.waitFor(events.passwordRequests, "asked"));
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();

    std::set<std::string> answers{"HPAS " + test::adcPasswordHash("secret", std::string(8, 'A'))};
    std::string requests;
    for (size_t i = 1; i <= 200; ++i) {
        const std::string salt(8 * i, "ABCDEFGH"[i % 8]);
        answers.insert("HPAS " + test::adcPasswordHash("secret", salt));
        requests += "IGPA " + salt + "\n";
    }
    std::atomic<bool> answered{false};
    std::thread api([&] {
        for (int i = 0; i < 5000 && !answered; ++i) {
            client->password("secret");
            std::this_thread::sleep_for(20us);
        }
    });
    hub.sendRaw(requests);
    const auto lastAnswer = "HPAS " + test::adcPasswordHash("secret", std::string(1600, 'A'));
    const bool lastAnswered = hub.waitForLine(lastAnswer).has_value();
    answered = true;
    api.join();
    hubSays("");
    ASSERT_TRUE(lastAnswered);
    for (const auto& line : hub.lines()) {
        if (line.rfind("HPAS ", 0) == 0) {
            EXPECT_EQ(answers.count(line), 1u) << line;
        }
    }
}

TEST_F(AdcHubTest, StoredPasswordIsSentWithoutAsking) {
    test::ScriptedAdcHub::Login login;
    login.password = "stored";
    hub.login(login);
    connectClientWithPassword(hub.url(), "stored");
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    EXPECT_TRUE(events.waitFor(events.statuses, "Stored password sent..."));
    EXPECT_FALSE(events.has(events.passwordRequests, "asked"));
}

TEST_F(AdcHubTest, HubWithoutBaseIsLeft) {
    hub.expectPrefix("HSUP ").send("ISUP ADTIGR");
    connectClient(hub.url());
    EXPECT_TRUE(events.waitFor(events.statuses, "Failed to negotiate base protocol"));
    EXPECT_TRUE(hub.waitForDisconnects(1));
}

// A SID is four characters; with another we could only send lines the hub would never take for ours.
TEST_F(AdcHubTest, HubGivingASidOfTheWrongLengthIsLeft) {
    for (const std::string sid : {"AB", "AAAAAA"}) {
        test::ScriptedAdcHub badHub;
        badHub.expectPrefix("HSUP ").send("ISUP ADBASE ADTIGR").send("ISID " + sid);
        connectClient(badHub.url());
        EXPECT_TRUE(events.waitFor(events.statuses, "The hub sent an invalid SID: " + sid)) << sid;
        EXPECT_TRUE(badHub.waitForDisconnects(1)) << sid;
        EXPECT_FALSE(badHub.waitForLine("BINF", 100ms)) << sid;
        client->removeListener(&events);
        ClientManager::getInstance()->removeClient(client);
        client.reset();
    }
}

// Whoever made a hub may connect it on another thread just after it was removed: nothing would
// ever close that connection again.
TEST_F(AdcHubTest, AHubRemovedBeforeItsConnectIsNotConnected) {
    client = std::static_pointer_cast<AdcHub>(ClientManager::getInstance()->createClient(hub.url()));
    ASSERT_TRUE(ClientManager::getInstance()->removeClient(client));
    client->connect();
    EXPECT_EQ(client->getConnectState(), Client::STATE_DISCONNECTED);
    EXPECT_EQ(BufferedSocket::liveCount, liveBefore) << "no socket for a removed hub";
}

TEST_F(AdcHubTest, AFailedHubRemovedBeforeItsReconnectIsNotConnectedAgain) {
    hub.expectPrefix("HSUP ").disconnect();
    connectClient(hub.url());
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    ASSERT_TRUE(ClientManager::getInstance()->removeClient(client));
    client->connect();
    EXPECT_EQ(client->getConnectState(), Client::STATE_DISCONNECTED);
}

TEST_F(AdcHubTest, HubWithoutTigerIsWarnedAboutAndUsesTheOldHash) {
    test::ScriptedAdcHub::Login login;
    login.features = "ADBASE";
    login.password = "pw";
    hub.login(login);
    connectClientWithPassword(hub.url(), "pw");
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    EXPECT_TRUE(events.waitForPrefix(events.statuses, "Hub probably uses an old version of ADC"));
    const auto pas = hub.waitForLine("HPAS ");
    ASSERT_TRUE(pas);
    const auto cid = ClientManager::getInstance()->getOwnCid().toBase32();
    EXPECT_EQ(*pas, "HPAS " + test::adcPasswordHash("pw", login.salt, cid));
}

// What a hub supports is learnt anew on each connection: one upgraded since the last must get
// the hash it now checks, and no address validation it stopped offering.
TEST_F(AdcHubTest, AReconnectForgetsWhatTheLastConnectionsHubSupported) {
    test::ScriptedAdcHub::Login before;
    before.features = "ADBASE ADHBRI";
    before.password = "pw";
    hub.login(before).disconnect();
    test::ScriptedAdcHub::Login after;
    after.features = "ADBASE ADTIGR";
    after.password = "pw";
    hub.login(after);

    connectClientWithPassword(hub.url(), "pw");
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    passTime(std::chrono::milliseconds(client->getLastActivity() + client->getReconnDelay() * 1000 + 1 -
                                       TimerManager::getTick()));
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    EXPECT_TRUE(hub.waitForConnections(2));
    std::vector<std::string> infos;
    for (const auto& line : hub.lines()) {
        if (line.rfind("BINF AAAB ", 0) == 0)
            infos.push_back(line);
    }
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_NE(infos[0].find(" I6"), std::string::npos) << infos[0];
    EXPECT_EQ(infos[1].find(" I6"), std::string::npos) << infos[1];
}

TEST_F(AdcHubTest, KeepAliveAfterTwoIdleMinutes) {
    logIn();
    const auto emptyLines = [this] {
        const auto lines = hub.lines();
        return std::count(lines.begin(), lines.end(), std::string());
    };
    const auto idleSince = client->getLastActivity();
    passTime(std::chrono::milliseconds(idleSince + 120000 - TimerManager::getTick()));
    passTime(1ms);
    EXPECT_TRUE(waitUntil([&] { return emptyLines() == 1; }));
    passTime(1000ms);
    hubSays("");
    EXPECT_EQ(emptyLines(), 1);
}

TEST_F(AdcHubTest, MalformedLinesAreDroppedSilently) {
    logIn();
    const std::vector<std::string> malformed{"BIN", "XINF AAAC", "BINF", "BINF AAA NIx", "DMSG AAAC",
                                             "FSCH AAAC +TCP ANx", "FSCH AAAC", "BMSG AAAC a\\x", "BMSG AAAC a\\"};
    std::string lines;
    for (const auto& line : malformed)
        lines += line + "\n";
    hubSays(lines);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(events.copy(events.chats), std::vector<std::string>{"done 1"});
}

TEST_F(AdcHubTest, InvalidUtf8IsShownWithItsBadBytesReplaced) {
    logIn();
    hubSays("BMSG AAAB bad\xC3\x28text\n");
    EXPECT_TRUE(events.has(events.statuses, "UTF-8 validation failed for the received data(BMSG AAAB bad_(text)"));
}

// Users on the hub besides us: an active one with NAT traversal and a passive one.
const std::string otherUsers =
    "BINF AAAC IDAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIactive SS100 SUSEGA,TCP4,UDP4,NAT0 I4127.0.0.2 U45000\n"
    "BINF AAAD IDAUBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIpassive SS50 SUSEGA I4127.0.0.3\n";

// With the protocol trace on; it outlives the hub client, which the base removes at tear-down.
class AdcHubTraceTest : public AdcHubTest {
protected:
    test::ScopedInstances<DebugManager> debug;
    test::TrafficRecorder trace;
};

TEST_F(AdcHubTraceTest, HubLinesAreReportedBothWaysWithTheHubAddress) {
    logIn();
    hubSays("IMSG traced\n");
    const std::string address = "127.0.0.1:" + hub.getPort();
    using L = DebugManagerListener;
    EXPECT_TRUE(trace.has({"HSUP ADBAS0 ADBASE ADTIGR ADUCM0 ADZLIF ADHBRI\n", L::KIND_HUB, L::OUTGOING, address}));
    EXPECT_TRUE(trace.has({"ISUP ADBASE ADTIGR", L::KIND_HUB, L::INCOMING, address}));
    EXPECT_TRUE(trace.has({"IMSG traced", L::KIND_HUB, L::INCOMING, address}));
}

// The address check runs on a connection of its own, to the address it checks.
TEST_F(AdcHubTraceTest, TheSecondAddressCheckIsReportedUnderTheAddressItChecks) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 here";
    logIn();
    test::LoopbackListener validator(true);
    const auto accepted = acceptSecondAddressCheck(validator);
    ASSERT_TRUE(accepted);
    test::sendAll(*accepted, "ISTA 000 ok\n");
    ASSERT_TRUE(events.waitFor(events.statuses, "Validation succeeded"));
    const std::string address = "::1:" + validator.getPort();
    using L = DebugManagerListener;
    EXPECT_TRUE(trace.has({"HTCP I6:: TOabc\n", L::KIND_HUB, L::OUTGOING, address}));
    EXPECT_TRUE(trace.has({"ISTA 000 ok", L::KIND_HUB, L::INCOMING, address}));
}

class AdcHubUsersTest : public AdcHubTest {
protected:
    void logInWithUsers() {
        test::ScriptedAdcHub::Login login;
        login.usersBefore = otherUsers;
        logIn(login);
        ASSERT_TRUE(events.waitFor(events.joins, "passive"));
    }

    OnlineUserPtr user(const std::string& nick) { return client->findUser(nick); }

    // A request that cannot go out fails at once, on the hub and through the registry, with its
    // reason and as no fault of the other client, and nothing reaches the hub.
    void expectConnectFailsAtOnce(int code, const std::string& reason, const std::string& registryNick) {
        std::string error;
        EXPECT_EQ(client->connect(user("active"), "t1", error), code);
        EXPECT_TRUE(ConnectionManager::getInstance()->findExpectedAdcConnection("t1").first.empty());
        std::string hubUrl = client->getHubUrl();
        bool protocolError = true;
        EXPECT_FALSE(ClientManager::getInstance()->connect(HintedUser(user(registryNick)->getUser(), hubUrl), "t2",
                                                           false, error, hubUrl, protocolError, 0));
        EXPECT_EQ(error, reason);
        EXPECT_FALSE(protocolError);
        EXPECT_FALSE(hub.waitForLine("DCTM", 100ms));
    }
};

TEST_F(AdcHubUsersTest, UserListFollowsInfAndQui) {
    logInWithUsers();
    EXPECT_EQ(client->getUserCount(), 3u);
    EXPECT_EQ(client->getAvailableBytes(), 150 + client->getMyIdentity().getShareSize());
    EXPECT_TRUE(user("active"));
    EXPECT_FALSE(user("Active")) << "nicks match exactly";
    EXPECT_TRUE(user("active")->getUser()->isSet(User::ONLINE));

    hubSays("BINF AAAC SS250\nIQUI AAAD\n");
    EXPECT_EQ(client->getAvailableBytes(), 250 + client->getMyIdentity().getShareSize());
    EXPECT_TRUE(events.has(events.parts, "passive"));
    EXPECT_FALSE(user("passive"));
}

// Holds the hub's thread in the delivery of the chat line "hold" until released, and records the
// updates and removals of users, by nick, in the order they came.
class HeldUserEvents : public ClientListener {
public:
    void on(Message, const Client*, const ChatMessagePtr& message) noexcept override {
        if (message->getText() != "hold")
            return;
        entered.set_value();
        released.get_future().wait();
    }
    void on(UserUpdated, const Client*, const OnlineUserPtr& user) noexcept override {
        record("updated " + user->getIdentity().getNick());
    }
    void on(UserRemoved, const Client*, const OnlineUserPtr& user) noexcept override {
        record("removed " + user->getIdentity().getNick());
    }

    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> l(mutex);
        return seen;
    }

    std::promise<void> entered;
    std::promise<void> released;

private:
    void record(const std::string& entry) {
        std::lock_guard<std::mutex> l(mutex);
        seen.push_back(entry);
    }

    std::mutex mutex;
    std::vector<std::string> seen;
};

// A change made elsewhere to a user (ignoring him) is announced on the hub's thread; when he has
// left the hub before that thread gets to it, his removal was announced already and no update
// follows it.
TEST_F(AdcHubUsersTest, AUserChangedAsHeLeavesIsNotAnnouncedAfterHisRemoval) {
    logInWithUsers();
    const auto leaving = user("passive");
    ASSERT_TRUE(leaving);
    HeldUserEvents held;
    client->addListener(&held);

    hub.sendRaw("ISTA 100 hold\nIQUI AAAD\n");
    held.entered.get_future().wait();
    ClientManager::getInstance()->userUpdated(leaving->getUser());
    held.released.set_value();
    // Calls run in the order they were queued: once this one has, so has the update's.
    std::promise<void> queuedAfter;
    client->callAsync([&queuedAfter] { queuedAfter.set_value(); });
    ASSERT_EQ(queuedAfter.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    client->removeListener(&held);

    EXPECT_EQ(held.copy(), std::vector<std::string>{"removed passive"});
}

TEST_F(AdcHubUsersTest, NickSearchesFindUsersOfTheListedHubsBestFirst) {
    logInWithUsers();
    hubSays("BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NI[tag]passer SUSEGA I4127.0.0.4\n");
    auto* registry = ClientManager::getInstance();
    auto nicks = [&](const std::string& pattern, size_t count, bool ignorePrefixes, const std::string& url) {
        std::vector<std::string> found;
        for (const auto& user : registry->searchNicks(pattern, count, ignorePrefixes, {url}))
            found.push_back(user->getIdentity().getNick());
        return found;
    };
    // A match at the start of the name scores above one behind a tag.
    EXPECT_EQ(nicks("PASS", 10, false, hub.url()), (std::vector<std::string>{"passive", "[tag]passer"}));
    EXPECT_EQ(nicks("pass", 1, false, hub.url()), std::vector<std::string>{"passive"});
    EXPECT_EQ(nicks("tag", 10, false, hub.url()), std::vector<std::string>{"[tag]passer"});
    EXPECT_EQ(nicks("tag", 10, true, hub.url()), std::vector<std::string>{});
    EXPECT_EQ(nicks("pass", 10, false, "adc://elsewhere:1"), std::vector<std::string>{});
    EXPECT_EQ(nicks(client->getMyIdentity().getNick(), 10, false, hub.url()), std::vector<std::string>{}) << "never the own user";
}

TEST_F(AdcHubUsersTest, TheShareTotalSaturatesAndComesBackExactly) {
    logInWithUsers();
    const int64_t own = client->getMyIdentity().getShareSize();
    const int64_t largest = std::numeric_limits<int64_t>::max();
    const int64_t smallest = std::numeric_limits<int64_t>::min();

    hubSays("BINF AAAC SS99999999999999999999999\n");
    EXPECT_EQ(client->getAvailableBytes(), largest);
    hubSays("BINF AAAD SS9223372036854775807\n");
    EXPECT_EQ(client->getAvailableBytes(), largest);
    hubSays("BINF AAAC SS-99999999999999999999999\nBINF AAAD SS-9223372036854775807\n");
    EXPECT_EQ(client->getAvailableBytes(), smallest);

    // Each user's figure leaves the total as it came: what is left is exact.
    hubSays("BINF AAAC SS7\nIQUI AAAD\n");
    EXPECT_EQ(client->getAvailableBytes(), 7 + own);
}

TEST_F(AdcHubUsersTest, HubItselfIsNoUser) {
    logInWithUsers();
    OnlineUserList listed;
    client->getUserList(listed, false);
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_FALSE(events.has(events.joins, "Scripted hub"));
    EXPECT_FALSE(ClientManager::getInstance()->findUser(CID())->isSet(User::ONLINE));
}

// The registry keeps plain pointers to online users: whatever a user's identity has become, its
// leaving takes it out.
TEST_F(AdcHubUsersTest, AUserWhoLeavesAsAHubLeavesTheRegistry) {
    logInWithUsers();
    const auto turned = user("active")->getUser();
    hubSays("BINF AAAC CT32\n");
    ASSERT_TRUE(user("active")->getIdentity().isHub());
    hubSays("IQUI AAAC\n");
    EXPECT_FALSE(turned->isSet(User::ONLINE));
    EXPECT_FALSE(ClientManager::getInstance()->findOnlineUser(turned->getCID(), hub.url(), false));
}

TEST_F(AdcHubTest, AHubReportedLikeAUserLeavesTheRegistryWithTheConnection) {
    logInToAHubReportedLikeAUser();
    const auto pseudoUser = ClientManager::getInstance()->findUser(CID());
    ASSERT_TRUE(pseudoUser->isSet(User::ONLINE)) << "a hub without the hub marks is reported like a user";

    client->disconnect(true);
    EXPECT_TRUE(waitUntil([&] { return !pseudoUser->isSet(User::ONLINE); }));
}

// The hub's own SID has no text form: nothing addressed to it may go out, and the caller learns why.
TEST_F(AdcHubTest, AHubReportedLikeAUserIsNeitherMessagedNorAskedToConnect) {
    settings().setInt(S::InPort, 0);
    ConnectionManager::getInstance()->listen();
    ASSERT_FALSE(ConnectionManager::getInstance()->getPort().empty());
    logInToAHubReportedLikeAUser();
    const auto pseudoUser = client->findUser(AdcCommand::HUB_SID);
    ASSERT_TRUE(pseudoUser);

    std::string error;
    for (const bool echo : {false, true}) {
        error.clear();
        EXPECT_FALSE(client->privateMessage(pseudoUser, "psst", error, false, echo));
        EXPECT_EQ(error, "You aren't allowed to send private messages to this user");
    }
    for (const int mode : {2, 0}) {
        settings().setInt(S::IncomingConnections, mode);
        error.clear();
        EXPECT_EQ(client->connect(pseudoUser, "t1", error), ClientBase::CONNECT_NO_COMMON_ADDRESS);
    }
    hub.send("ISTA 100 done");
    ASSERT_TRUE(events.waitFor(events.chats, "done"));
    const auto lines = hub.lines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find('\xFF') != std::string::npos || l.rfind("DMSG", 0) == 0 || l.rfind("EMSG", 0) == 0 ||
               l.rfind("DCTM", 0) == 0 || l.rfind("DRCM", 0) == 0;
    }));
    EXPECT_EQ(ConnectionManager::getInstance()->findExpectedAdcConnection("t1").second, "");
}

TEST_F(AdcHubUsersTest, SecondSidWithAKnownCidIsIgnored) {
    logInWithUsers();
    hubSays("BINF AAAE IDAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIcopy\n");
    EXPECT_FALSE(user("copy"));
    EXPECT_TRUE(events.has(events.statuses, "active (AAAC) has same CID {AQBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI} "
                                            "as copy (AAAE), ignoring."));
}

// Decoded anyway, "xyz" and "XYZ" would be one made-up user, and an empty ID the hub's all-zero one.
TEST_F(AdcHubUsersTest, AnIdThatIsNoCidNamesNobody) {
    logInWithUsers();
    const std::string zero(39, 'A');
    hubSays("BINF AAAE IDxyz NIjunk\nBINF AAAF IDXYZ NIcopy\nBINF AAAG ID NIempty\nBINF AAAH ID" + zero +
            " NIzero\nBINF AAAC IDxyz NIrenamed\n");
    for (const auto* nick : {"junk", "copy", "empty", "zero", "renamed"})
        EXPECT_FALSE(user(nick)) << nick;
    EXPECT_TRUE(user("active"));
    EXPECT_FALSE(ClientManager::getInstance()->findUser(CID("XYZ")));
    EXPECT_FALSE(ClientManager::getInstance()->findUser(CID())->isSet(User::ONLINE));
    EXPECT_TRUE(events.has(events.statuses, "junk (AAAE) has an invalid CID {xyz}, ignoring."));
    EXPECT_TRUE(events.has(events.statuses, "empty (AAAG) has an invalid CID {}, ignoring."));
    EXPECT_EQ(client->getUserCount(), 3u);
}

// A hub checks the INF a user broadcasts; one sent to a single user passes unchecked, and could give
// its sender another address (for our answers to go to), operator rights or a new identity.
TEST_F(AdcHubUsersTest, OnlyBroadcastInfosOfUsersCount) {
    logInWithUsers();
    hubSays("DINF AAAC AAAB I4203.0.113.9 U45001 CT4\nEINF AAAC AAAB DEdirect\nFINF AAAC +SEGA NIrenamed\n"
            "DINF AAAE AAAB IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIsneaked\n");
    const auto active = user("active");
    ASSERT_TRUE(active);
    EXPECT_EQ(active->getIdentity().getIp(), "127.0.0.2");
    EXPECT_EQ(active->getIdentity().getUdpPort(), "5000");
    EXPECT_FALSE(active->getIdentity().isOp());
    EXPECT_EQ(active->getIdentity().getDescription(), "");
    EXPECT_FALSE(user("renamed"));
    EXPECT_FALSE(user("sneaked"));

    hubSays("BINF AAAC DEbroadcast\n");
    EXPECT_EQ(active->getIdentity().getDescription(), "broadcast");
}

// The operator and hub marks that NMDC hubs fill in are no fields of a user's INF, so a hub passes
// them unread: from a user they would give him operators' extra slots, or the hub's name.
TEST_F(AdcHubUsersTest, AUserCannotMarkHimselfAnOperatorOrTheHub) {
    logInWithUsers();
    const auto hubName = client->getHubName();
    hubSays("BINF AAAC OP1\nBINF AAAD HU1 NIrenamed\\shub\n"
            "BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIfake\\shub HU1\n");

    const auto active = user("active");
    ASSERT_TRUE(active);
    EXPECT_FALSE(active->getIdentity().isOp());
    EXPECT_FALSE(ClientManager::getInstance()->isOp(active->getUser(), hub.url()));
    EXPECT_EQ(client->getHubName(), hubName);
    for (const auto* nick : {"renamed hub", "fake hub"}) {
        const auto marked = user(nick);
        ASSERT_TRUE(marked) << nick;
        EXPECT_FALSE(marked->getIdentity().isHub()) << nick;
        EXPECT_TRUE(ClientManager::getInstance()->findOnlineUser(marked->getUser()->getCID(), hub.url(), false))
            << nick;
    }
    EXPECT_TRUE(events.has(events.joins, "fake hub"));
    EXPECT_EQ(client->getUserCount(), 4u);
}

TEST_F(AdcHubTest, OwnCidUnderAnotherSidIsNotUs) {
    const std::string ownCid = ClientManager::getInstance()->getOwnCid().toBase32();
    test::ScriptedAdcHub::Login login;
    // Before the hub echoes our own INF, someone else shows our CID.
    login.usersBefore = "BINF AAAX ID" + ownCid + " NIimpostor CT4\n";
    logIn(login);
    EXPECT_EQ(client->getMyIdentity().getSIDString(), "AAAB");
    EXPECT_FALSE(client->isOp());
    EXPECT_FALSE(client->findUser(std::string("impostor")));
}

// Our SID is ours alone: another CID under it is nobody, before our own INF comes back and after.
TEST_F(AdcHubTest, AnotherCidUnderOwnSidIsNotTaken) {
    const std::string otherCid = "AYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI";
    test::ScriptedAdcHub::Login login;
    login.usersBefore = "BINF AAAB ID" + otherCid + " NIghost CT4\n";
    logIn(login);
    ASSERT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_FALSE(client->isOp());
    EXPECT_FALSE(client->findUser(std::string("ghost")));
    EXPECT_FALSE(ClientManager::getInstance()->findUser(CID(otherCid)));

    const auto ownNick = client->getMyIdentity().getNick();
    hubSays("BINF AAAB ID" + otherCid + " NIghost\n");
    EXPECT_EQ(client->getMyIdentity().getNick(), ownNick);
    const auto own = client->findUser(AdcCommand::toSID("AAAB"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->getUser(), ClientManager::getInstance()->getOwnUser());
    EXPECT_EQ(own->getIdentity().getNick(), ownNick);
    EXPECT_TRUE(events.has(events.statuses, "ghost (AAAB) names another CID {" + otherCid +
                                                "} under our own SID, ignoring."));
}

TEST_F(AdcHubUsersTest, ChatAndPrivateMessagesArrive) {
    logInWithUsers();
    hubSays("BMSG AAAC hello\\sall\nDMSG AAAC AAAB psst PMAAAC\nDMSG AAAC AAAB lost PMAAAZ\n");
    EXPECT_TRUE(events.has(events.chats, "hello all"));
    EXPECT_EQ(events.copy(events.privateMessages), std::vector<std::string>{"active: psst"});
}

TEST_F(AdcHubUsersTest, ChatAndPrivateMessagesAreSent) {
    logInWithUsers();
    std::string error;
    EXPECT_TRUE(client->sendMessageHooked(OutgoingChatMessage("hi there", nullptr, "", false), error));
    EXPECT_EQ(next("BMSG"), "BMSG AAAB hi\\sthere");
    EXPECT_TRUE(client->sendMessageHooked(OutgoingChatMessage("waves", nullptr, "", true), error));
    EXPECT_EQ(next("BMSG"), "BMSG AAAB waves ME1");
    EXPECT_TRUE(client->privateMessage(user("active"), "psst", error, false, false));
    EXPECT_EQ(next("DMSG"), "DMSG AAAB AAAC psst PMAAAB");
    EXPECT_TRUE(client->privateMessage(user("active"), "echo me", error, false, true));
    EXPECT_EQ(next("EMSG"), "EMSG AAAB AAAC echo\\sme PMAAAB");
    // A command is announced, not sent.
    EXPECT_FALSE(client->sendMessageHooked(OutgoingChatMessage("/away", nullptr, "", false), error));
    EXPECT_EQ(error, "");
}

TEST_F(AdcHubUsersTest, RefusedMainChatFailsUntilTheNextConnect) {
    logInWithUsers();
    hubSays("ISTA 125 Not\\sallowed FCBMSG\n");
    std::string error;
    EXPECT_FALSE(client->sendMessageHooked(OutgoingChatMessage("hi", nullptr, "", false), error));
    EXPECT_EQ(error, "You aren't allowed to send messages to main chat");
    EXPECT_TRUE(client->privateMessage(user("active"), "still fine", error, false, false));
}

TEST_F(AdcHubTest, MessagesWaitForTheLogin) {
    hub.expectPrefix("HSUP ");
    connectClient(hub.url());
    ASSERT_TRUE(hub.waitForScript());
    std::string error;
    EXPECT_FALSE(client->sendMessageHooked(OutgoingChatMessage("early", nullptr, "", false), error));
    EXPECT_EQ(error, "Connecting to the hub in progress");
}

TEST_F(AdcHubUsersTest, ConnectRequestsAreCheckedAndAnswered) {
    logInWithUsers();
    hubSays("DCTM AAAC AAAB ABC/9.9 4000 tok1\n");
    EXPECT_EQ(next("DSTA"), "DSTA AAAB AAAC 241 ABC/9.9\\sprotocol\\snot\\ssupported PRABC/9.9 TOtok1");

    // No TLS here: a secure request is ignored without an answer.
    hubSays("DCTM AAAC AAAB ADCS/0.10 4000 tok2\n");
    settings().setInt(S::TLSMode, 2);
    hubSays("DCTM AAAC AAAB ADC/1.0 4000 tok3\n");
    EXPECT_EQ(next("DSTA"), "DSTA AAAB AAAC 262 TLS\\sencryption\\srequired");
    const auto lines = hub.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("DSTA", 0) == 0; }), 2);
}

// A peer must not get past the limit by writing its address anew in each INF.
TEST_F(AdcHubUsersTest, ConnectRequestFloodCountsOneAddressHoweverItIsWritten) {
    logInWithUsers();
    const std::vector<std::string> spellings{"::1", "0:0::1", "0000:0000:0000:0000:0000:0000:0000:0001"};
    std::string lines;
    for (int i = 0; i < 18; ++i) {
        lines += "BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIsix SUSEGA,TCP6 I6" + spellings[i % 3] + "\n";
        // Port 1: nothing listens there, so the requests that pass fail at once.
        lines += "DCTM AAAE AAAB ADC/1.0 1 tok" + std::to_string(i) + "\n";
    }
    hubSays(lines);
    ASSERT_TRUE(user("six"));
    ASSERT_EQ(user("six")->getIdentity().getTcpConnectMode(), Identity::MODE_ACTIVE_V6);
    const auto statuses = events.copy(events.statuses);
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const std::string& status) {
                                return status.rfind("Connect request spam detected from ::1:1", 0) == 0;
                            }),
              1)
        << ::testing::PrintToString(statuses);
}

// One user can flood us with requests for his own address, which are refused; the hub is left
// only when a second user names that address too, as when a hub sends its users at a victim.
TEST_F(AdcHubUsersTest, OneUsersConnectFloodIsRefusedWhileTwoLeaveTheHub) {
    logInWithUsers();
    std::string lines;
    // Port 1: nothing listens there, so the requests that pass fail at once.
    for (int i = 0; i < 60; ++i)
        lines += "DCTM AAAC AAAB ADC/1.0 1 tok" + std::to_string(i) + "\n";
    hubSays(lines);
    auto leaves = [&] {
        const auto statuses = events.copy(events.statuses);
        return std::count_if(statuses.begin(), statuses.end(), [](const std::string& status) {
            return status.find("The hub will be disconnected") != std::string::npos;
        });
    };
    EXPECT_EQ(leaves(), 0);
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_NE(client->getReconnDelay(), 3600u);

    hub.sendRaw("BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIsame SUSEGA,TCP4 I4127.0.0.2\n"
                "DCTM AAAE AAAB ADC/1.0 1 tokSame\n");
    ASSERT_TRUE(hub.waitForDisconnects(1));
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    EXPECT_EQ(leaves(), 1);
    EXPECT_EQ(client->getReconnDelay(), 3600u);
}

class AdcHubConnectFloodSpellingTest : public AdcHubUsersTest,
                                       public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// The connection goes to 127.0.0.2, port 1, however either is written, so the users sent at one
// victim must not pass the address's count by spelling it anew.
TEST_P(AdcHubConnectFloodSpellingTest, CountsOneAddressAndPortHoweverWritten) {
    const auto& [address, port] = GetParam();
    logInWithUsers();
    std::string lines;
    for (int i = 0; i < 60; ++i)
        lines += "DCTM AAAC AAAB ADC/1.0 1 tok" + std::to_string(i) + "\n";
    hubSays(lines);
    ASSERT_EQ(client->getConnectState(), Client::STATE_NORMAL);

    hub.sendRaw("BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIsame SUSEGA,TCP4 I4" + address +
                "\nDCTM AAAE AAAB ADC/1.0 " + port + " tokSame\n");
    ASSERT_TRUE(hub.waitForDisconnects(1));
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    EXPECT_EQ(client->getReconnDelay(), 3600u);
}

INSTANTIATE_TEST_SUITE_P(Spellings, AdcHubConnectFloodSpellingTest,
                         ::testing::Values(std::pair<std::string, std::string>{"127.0.0.2", "\\s+0001"},
                                           std::pair<std::string, std::string>{"127.0.0.02", "1"},
                                           std::pair<std::string, std::string>{"127.2", "1"}));

// Each request opens a connection held until it times out: one user must not pass the limit by
// naming a port of his own address anew in each request.
TEST_F(AdcHubUsersTest, OneUserNamingANewPortInEachRequestIsRefusedPastTheLimit) {
    logInWithUsers();
    constexpr size_t severeLimit = 40;
    std::vector<std::unique_ptr<test::LoopbackListener>> listeners;
    std::string lines = "BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIports SUSEGA,TCP4 I4127.0.0.1\n";
    for (size_t i = 0; i < severeLimit + 5; ++i) {
        listeners.push_back(std::make_unique<test::LoopbackListener>());
        lines += "DCTM AAAE AAAB ADC/1.0 " + listeners.back()->getPort() + " tok" + std::to_string(i) + "\n";
    }
    hubSays(lines);

    for (size_t i = 0; i < severeLimit; ++i)
        ASSERT_TRUE(listeners[i]->accept()) << "request " << i;
    for (size_t i = severeLimit; i < listeners.size(); ++i)
        EXPECT_FALSE(listeners[i]->getSocket().wait(100, true, false).first) << "request " << i;
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
}

TEST_F(AdcHubUsersTest, MisdirectedRequestIsReported) {
    logInWithUsers();
    hubSays("DCTM AAAC AAAD ABC/9.9 4000 tok\n");
    EXPECT_TRUE(events.waitForPrefix(events.statuses, "SECURITY WARNING: received a DCTM message"));
}

TEST_F(AdcHubUsersTest, OwnConnectRequestsFollowTheModes) {
    // A free port: other tests listen at the same time.
    settings().setInt(S::InPort, 0);
    ConnectionManager::getInstance()->listen();
    const auto port = ConnectionManager::getInstance()->getPort();
    ASSERT_FALSE(port.empty());
    logInWithUsers();

    std::string error;
    EXPECT_EQ(client->connect(user("active"), "t1", error), 0);
    EXPECT_EQ(next("DCTM"), "DCTM AAAB AAAC ADC/1.0 " + port + " t1");
    EXPECT_EQ(ConnectionManager::getInstance()->findExpectedAdcConnection("t1").second, client->getHubUrl());

    EXPECT_EQ(client->connect(user("passive"), "t2", error), 0);
    EXPECT_EQ(next("DCTM"), "DCTM AAAB AAAD ADC/1.0 " + port + " t2");
}

// Nobody would answer a request that was never sent: the caller must not wait for it.
TEST_F(AdcHubUsersTest, ConnectRequestsTheHubRefusedFailAtOnce) {
    settings().setInt(S::InPort, 0);
    ConnectionManager::getInstance()->listen();
    logInWithUsers();
    hubSays("ISTA 125 Not\\sallowed FCDCTM\n");
    // Not a protocol error: the hub allows it again after a reconnect.
    expectConnectFailsAtOnce(ClientBase::CONNECT_REFUSED_BY_HUB, "Permission denied by the hub", "active");
}

TEST_F(AdcHubUsersTest, ConnectRequestsFailWhileNoPortListens) {
    ASSERT_TRUE(ConnectionManager::getInstance()->getPort().empty());
    logInWithUsers();
    // The fault is ours, not the other client's.
    expectConnectFailsAtOnce(ClientBase::CONNECT_NOT_LISTENING, "Not listening for connections - please restart Torvane",
                             "passive");
}

TEST_F(AdcHubUsersTest, PassiveClientAsksForReverseConnectionsAndNat) {
    settings().setInt(S::IncomingConnections, 2);
    settings().setInt(S::IncomingConnections6, 2);
    logInWithUsers();
    std::string error;
    EXPECT_EQ(client->connect(user("active"), "t1", error), 0);
    EXPECT_EQ(next("DRCM"), "DRCM AAAB AAAC ADC/1.0 t1");
    EXPECT_EQ(client->connect(user("passive"), "t2", error), 45);

    hubSays("DRCM AAAD AAAB ADC/1.0 r1\nDRCM AAAC AAAB ADC/1.0 r2\n");
    const auto nat = next("DNAT");
    EXPECT_EQ(nat.rfind("DNAT AAAB AAAC ADC/1.0 ", 0), 0u) << nat;
    EXPECT_EQ(nat.substr(nat.size() - 3), " r2");

    hubSays("ISTA 125 Not\\sallowed FCDRCM\n");
    EXPECT_EQ(client->connect(user("active"), "t3", error), ClientBase::CONNECT_REFUSED_BY_HUB);
}

TEST_F(AdcHubUsersTest, StatusCodesChangeWhatTheClientDoes) {
    logInWithUsers();
    hubSays("DSTA AAAC AAAB 241 no PRADCS/0.10 TOtok\nDSTA AAAC AAAB 24 x\n");
    EXPECT_TRUE(user("active")->getUser()->isSet(User::NO_ADCS_0_10));
    EXPECT_FALSE(user("active")->getUser()->isSet(User::TLS));

    client->setPassword("old");
    hubSays("ISTA 223 Bad\\spassword\nISTA 144 Wrong\\sstate FCBSCH\n");
    EXPECT_EQ(client->getPassword(), "");
    EXPECT_TRUE(events.has(events.chats, "Bad password"));
    EXPECT_TRUE(events.has(events.statuses, "Wrong state (command BSCH, client state 4)"));
}

// Only the hub knows in which state it took our commands: the same status from a user would put a
// text of his among the hub's own status lines, where nothing tells that he wrote it.
TEST_F(AdcHubUsersTest, AStateErrorFromAUserIsShownAsHisOwn) {
    logInWithUsers();
    hubSays("BSTA AAAC 144 Log\\sin\\sagain\\sat\\sevil.example FCHPAS\n"
            "DSTA AAAC AAAB 244 Your\\saccount\\sis\\slocked FCHPAS\n");
    EXPECT_TRUE(events.has(events.chats, "Log in again at evil.example"));
    EXPECT_TRUE(events.has(events.chats, "Your account is locked"));
    for (const auto& status : events.copy(events.statuses))
        EXPECT_EQ(status.find("(command HPAS"), std::string::npos) << status;
}

TEST_F(AdcHubUsersTest, UserCommandsFromTheHub) {
    logInWithUsers();
    hubSays("ICMD Remove RM1\nICMD Sep CT1 SP1\nICMD Kick CT2 TTHMSG\\s%[userNI]\\n CO1\nICMD Zero CT0 TTx\n");
    EXPECT_EQ(events.copy(events.userCommands),
              (std::vector<std::string>{"3 0 Remove ", "0 1 Sep ", "2 2 Kick HMSG %[userNI]\n"}));
}

TEST_F(AdcHubUsersTest, UserCommandsFromOtherUsersAreIgnored) {
    logInWithUsers();
    hubSays("BCMD AAAC Kick RM1\nBCMD AAAC Evil CT1 TTHMSG\\sx\\n\nDCMD AAAC AAAB Evil CT1 TTHMSG\\sx\\n\n"
            "ECMD AAAC AAAB Evil CT1 TTHMSG\\sx\\n\nICMD Kick CT2 TTHMSG\\sk\\n\n");
    EXPECT_EQ(events.copy(events.userCommands), (std::vector<std::string>{"1 2 Kick HMSG k\n"}));
}

// A filter goes out to the hub as raw bytes: one user's broadcast would make every client send it.
TEST_F(AdcHubUsersTest, BloomRequestsFromOtherUsersAreIgnored) {
    logInWithUsers();
    hubSays("BGET AAAC blom / 0 0 BK8 BH24\nDGET AAAC AAAB blom / 0 0 BK8 BH24\nBGET AAAC\n");
    hub.send("IGET blom / 0 0 BK8 BH24");
    EXPECT_EQ(next("HSND"), "HSND blom / 0 0 BK8");
    const auto lines = hub.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("HSND", 0) == 0 || l.rfind("HSTA", 0) == 0; }),
              1);
}

TEST_F(AdcHubUsersTest, QuitOfTheOwnUserSetsReconnecting) {
    logInWithUsers();
    hubSays("IQUI AAAB TL300\n");
    EXPECT_EQ(client->getReconnDelay(), 300u);
    EXPECT_TRUE(client->getAutoReconnect());
    hubSays("IQUI AAAB TL-1\n");
    EXPECT_FALSE(client->getAutoReconnect());
    // Only -1 means never; a time below it is no time to wait at all, not a wrapped count of seconds.
    hubSays("IQUI AAAB TL-2\n");
    EXPECT_TRUE(client->getAutoReconnect());
    EXPECT_EQ(client->getReconnDelay(), 0u);
    client->setReconnDelay(77);
    hubSays("IQUI AAAB TL-2147483648\n");
    EXPECT_EQ(client->getReconnDelay(), 0u);
}

TEST_F(AdcHubUsersTest, QuitWithAMessageTellsWhoKicked) {
    logInWithUsers();
    hubSays("IQUI AAAD IDAAAC MSbye\n");
    EXPECT_TRUE(events.has(events.statuses, "passive was kicked by active: bye"));
}

// A hub relays a user's broadcasts and direct messages: only its own QUI says who has left.
TEST_F(AdcHubUsersTest, QuitsSentByAUserChangeNothing) {
    logInWithUsers();
    client->setReconnDelay(77);
    hubSays("BQUI AAAC AAAD DI1\nDQUI AAAC AAAB AAAD\nEQUI AAAC AAAB AAAD\n"
            "BQUI AAAC AAAB TL-1 MSgone RDadc://127.0.0.1:1\nFQUI AAAC +SEGA AAAB TL0\n");
    EXPECT_TRUE(user("passive"));
    EXPECT_FALSE(events.has(events.parts, "passive"));
    EXPECT_TRUE(ClientManager::getInstance()->findOnlineUser(ClientManager::getInstance()->getOwnCid(), hub.url(), false));
    EXPECT_TRUE(client->getAutoReconnect());
    EXPECT_EQ(client->getReconnDelay(), 77u);
    EXPECT_EQ(client->getRedirectUrl(), "");
    const auto statuses = events.copy(events.statuses);
    EXPECT_TRUE(std::none_of(statuses.begin(), statuses.end(),
                             [](const std::string& status) { return status.find("kicked") != std::string::npos; }));
}

TEST_F(AdcHubUsersTest, ChatUserCommandsAreEscapedOnce) {
    logInWithUsers();
    ParameterMap params;
    params["userNI"] = "a b";
    client->sendUserCommand(UserCommand(1, UserCommand::TYPE_CHAT, UserCommand::CONTEXT_USER, UserCommand::FLAG_NOSAVE,
                                        "Greet", "hello %[userNI]", "", client->getHubUrl()),
                            params);
    EXPECT_EQ(next("BMSG"), "BMSG AAAB hello\\sa\\sb");
    client->sendUserCommand(UserCommand(2, UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, UserCommand::FLAG_NOSAVE,
                                        "Raw", "HMSG %[userNI]\n", "", client->getHubUrl()),
                            params);
    EXPECT_EQ(next("HMSG"), "HMSG a\\sb");
}

// A hub's command text without its line end must not run into the line we send next.
TEST_F(AdcHubUsersTest, ARawUserCommandWithoutItsLineEndIsEndedBeforeTheNextLine) {
    logInWithUsers();
    ParameterMap params;
    client->sendUserCommand(UserCommand(1, UserCommand::TYPE_RAW, UserCommand::CONTEXT_HUB, UserCommand::FLAG_NOSAVE,
                                        "Raw", "HMSG one", "", client->getHubUrl()),
                            params);
    client->sendUserCommand(UserCommand(2, UserCommand::TYPE_CHAT, UserCommand::CONTEXT_HUB, UserCommand::FLAG_NOSAVE,
                                        "Greet", "two", "", client->getHubUrl()),
                            params);
    EXPECT_EQ(next("HMSG"), "HMSG one");
    EXPECT_EQ(next("BMSG"), "BMSG AAAB two");
}

TEST_F(AdcHubUsersTest, RedirectToAnOpenHubIsRefused) {
    logInWithUsers();
    auto other = ClientManager::getInstance()->createClient("adc://127.0.0.1:1");
    ASSERT_TRUE(other);
    hubSays("IQUI AAAB RDadc://127.0.0.1:1\n");
    EXPECT_TRUE(events.has(events.statuses, "Redirect request received to a hub that's already connected"));
    ClientManager::getInstance()->removeClient(other);
}

TEST_F(AdcHubUsersTest, AFollowedRedirectJoinsTheNewHub) {
    SettingsManager::getInstance()->setBool(SettingsManager::AutoFollow, true);
    test::ScriptedAdcHub next;
    next.login();
    logInWithUsers();
    // No marker can follow: the client leaves on this line.
    hub.send("IQUI AAAB RD" + next.url());
    ASSERT_TRUE(next.waitForScript()) << next.failure();
    EXPECT_FALSE(ClientManager::getInstance()->findClient(client->getHubUrl()));
    auto followed = ClientManager::getInstance()->findClient(next.url());
    ASSERT_TRUE(followed);
    EXPECT_TRUE(test::eventually([&] { return followed->isConnected(); }));
    // The fixture ends the client that is in the registry now.
    client->removeListener(&events);
    client = std::static_pointer_cast<AdcHub>(followed);
}

// Two hubs that send the client to each other: followed on its own, the way back would start a
// round between them that never ends. It waits for the user instead.
TEST_F(AdcHubUsersTest, HubsThatRedirectToEachOtherAreNotFollowedRoundAndRound) {
    SettingsManager::getInstance()->setBool(SettingsManager::AutoFollow, true);
    SettingsManager::getInstance()->setInt(SettingsManager::HubMessageCache, 50);
    test::ScriptedAdcHub other;
    other.login();
    other.send("IQUI AAAB RD" + hub.url());
    logInWithUsers();
    const auto id = client->getClientId();
    hub.send("IQUI AAAB RD" + other.url());
    // Reached only by a client that came back.
    hub.login();
    hub.send("IQUI AAAB RD" + other.url());
    ASSERT_TRUE(other.waitForScript()) << other.failure();

    ClientPtr current;
    EXPECT_TRUE(test::eventually([&] {
        current = ClientManager::getInstance()->findClient(id);
        return current && holdsLogLine(*current, "Endless redirection loop (" + hub.url() + ")");
    }));
    EXPECT_FALSE(hub.waitForConnections(2, 0ms));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->getHubUrl(), other.url());
    EXPECT_EQ(current->getRedirectUrl(), hub.url());
    client->removeListener(&events);
    client = std::static_pointer_cast<AdcHub>(current);
}

// Followed by hand, the way back is the user's own choice again: nothing goes round, so no loop is
// reported.
TEST_F(AdcHubUsersTest, ARedirectBackIsNoLoopWhenRedirectsAreFollowedByHand) {
    SettingsManager::getInstance()->setBool(SettingsManager::AutoFollow, false);
    SettingsManager::getInstance()->setInt(SettingsManager::HubMessageCache, 50);
    test::ScriptedAdcHub other;
    other.login();
    other.send("IQUI AAAB RD" + hub.url());
    // Read once the redirect has been taken in: the client stays to wait for the user.
    other.send("IMSG taken");
    logInWithUsers();
    const auto id = client->getClientId();
    hub.send("IQUI AAAB RD" + other.url());
    ASSERT_TRUE(test::eventually([&] { return client->getRedirectUrl() == other.url(); }));
    client->doRedirect();
    ASSERT_TRUE(other.waitForScript()) << other.failure();

    ClientPtr current;
    ASSERT_TRUE(test::eventually([&] {
        current = ClientManager::getInstance()->findClient(id);
        return current && current->getCache().countUnreadChatMessages() == 1;
    }));
    EXPECT_EQ(current->getRedirectUrl(), hub.url());
    EXPECT_FALSE(holdsLogLine(*current, "Endless redirection loop (" + hub.url() + ")"));
    EXPECT_EQ(current->getHubUrl(), other.url());
    client->removeListener(&events);
    client = std::static_pointer_cast<AdcHub>(current);
}

// ---- Searches ----

// A search instance's queued and sent events, as "queued [<token> ]<hubs>" and "sent [<token> ]<hubs>".
class InstanceEvents : public SearchInstanceListener {
public:
    explicit InstanceEvents(bool withTokens) : withTokens(withTokens) {}

    void on(HubSearchQueued, const std::string& token, uint64_t, size_t hubs) noexcept override {
        add("queued", token, hubs);
    }
    void on(HubSearchSent, const std::string& token, int hubs) noexcept override { add("sent", token, hubs); }

    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> l(mutex);
        return names;
    }

private:
    void add(const std::string& kind, const std::string& token, size_t hubs) {
        std::lock_guard<std::mutex> l(mutex);
        names.push_back(kind + " " + (withTokens ? token + " " : "") + std::to_string(hubs));
    }

    const bool withTokens;
    std::mutex mutex;
    std::vector<std::string> names;
};

class AdcHubSearchTest : public AdcHubUsersTest {
protected:
    // Queues the search and lets the hub's queue send it.
    void searchFor(const SearchPtr& search) {
        client->queueSearch(search);
        passTime(20000ms);
    }

    static SearchPtr makeSearch(const std::string& query, std::vector<std::string> exts = {}) {
        auto search = std::make_shared<Search>();
        search->query = query;
        search->exts = std::move(exts);
        search->token = "s1";
        return search;
    }
};

TEST_F(AdcHubSearchTest, HubSearchCarriesTermsSizeAndType) {
    logInWithUsers();
    auto search = makeSearch("some \"quoted words\" here", {"mp3", "ogg"});
    search->sizeType = Search::SIZE_ATLEAST;
    search->size = 1000;
    search->excluded = {"bad"};
    search->fileType = Search::TYPE_FILE;
    search->key = "KEYKEYKEY";
    searchFor(search);
    EXPECT_EQ(next("BSCH"), "BSCH AAAB TO" + std::to_string(client->getClientId()) +
                                "/s1 GE1000 ANsome ANquoted\\swords ANhere NObad TY1 EXmp3 EXogg");
}

// What an instance tells of its hub searches: queued, then sent once the hub's queue let it go.
TEST_F(AdcHubSearchTest, InstancesTellWhenTheirHubSearchIsQueuedAndSent) {
    logInWithUsers();
    InstanceEvents events(true);
    const auto instance = SearchManager::getInstance()->createSearchInstance("test", 0);
    instance->addListener(&events);

    // The hub searched a moment ago: the search waits, and "sent" follows its leaving.
    auto info = instance->hubSearch({client->getHubUrl()}, makeSearch("first"));
    EXPECT_GE(info.queueTime, 1000u);
    EXPECT_EQ(events.copy(), std::vector<std::string>{"queued s1 1"});
    EXPECT_EQ(instance->getQueueCount(), 1u);
    passTime(20000ms);
    EXPECT_EQ(next("BSCH").find("ANfirst") != std::string::npos, true);
    EXPECT_TRUE(waitUntil([&] { return events.copy().size() == 2; }));
    EXPECT_EQ(events.copy().back(), "sent s1 1");
    EXPECT_EQ(instance->getSearchesSent(), 1);

    // Long after the last one, a search leaves at once.
    passTime(30000ms);
    info = instance->hubSearch({client->getHubUrl(), "adc://elsewhere.example:1511"}, makeSearch("second"));
    EXPECT_LT(info.queueTime, 1000u);
    EXPECT_EQ(info.error, "Hub was not found");
    EXPECT_EQ(events.copy(), (std::vector<std::string>{"queued s1 1", "sent s1 1", "queued s1 1", "sent s1 1"}));
    EXPECT_EQ(instance->getQueueCount(), 0u);
    EXPECT_NE(next("BSCH").find("ANsecond"), std::string::npos);
    instance->removeListener(&events);
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());
}

// The hub's timer may hand out the previous search just as a new one replaces it: that search's
// leaving tells nothing of the new one, which still waits.
TEST_F(AdcHubSearchTest, AReplacedSearchLeavingLateDoesNotCountAsTheNewOneSent) {
    logInWithUsers();
    InstanceEvents events(true);
    const auto instance = SearchManager::getInstance()->createSearchInstance("test", 0);
    instance->addListener(&events);

    const auto first = makeSearch("first");
    instance->hubSearch({client->getHubUrl()}, first);
    auto second = makeSearch("second");
    second->token = "s2";
    const auto info = instance->hubSearch({client->getHubUrl()}, second);
    ASSERT_GE(info.queueTime, 1000u);
    ClientManager::getInstance()->fire(ClientManagerListener::OutgoingSearch(), client->getHubUrl(), first);

    EXPECT_EQ(events.copy(), (std::vector<std::string>{"queued s1 1", "queued s2 1"}));
    EXPECT_EQ(instance->getSearchesSent(), 0);
    EXPECT_EQ(instance->getQueueCount(), 1u) << "the new search still waits on the hub";
    passTime(20000ms);
    EXPECT_NE(next("BSCH").find("ANsecond"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return events.copy().size() == 3; }));
    EXPECT_EQ(events.copy().back(), "sent s2 1");
    instance->removeListener(&events);
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());
}

// Runs the action on its own thread when the search first leaves a hub, and waits a while for it:
// long enough for a search that nothing holds back.
class RunWhenSent : public ClientManagerListener {
public:
    RunWhenSent(SearchPtr search, std::function<void()> action) : search(std::move(search)), action(std::move(action)) {}

    void on(OutgoingSearch, const std::string&, const SearchPtr& sent) noexcept override {
        if (sent != search || started.exchange(true))
            return;
        done = std::async(std::launch::async, action);
        done.wait_for(1s);
    }

    std::future<void> done;

private:
    const SearchPtr search;
    const std::function<void()> action;
    std::atomic<bool> started{false};
};

// Two sessions may search with one instance at once. The search that replaced the other must be
// the one every hub holds: else the hub still holding the replaced one sends it, its answers are
// dropped as another search's, and the instance waits for that hub for good.
TEST_F(AdcHubSearchTest, TwoHubSearchesOfOneInstanceAtOnceLeaveTheLaterOneQueuedOnEveryHub) {
    logInWithUsers();
    const auto firstHub = client;
    test::ScriptedAdcHub other;
    logInTo(other, other.url());
    const auto secondHub = client;
    client = firstHub;
    ASSERT_TRUE(waitUntil([&] { return secondHub->getConnectState() == Client::STATE_NORMAL; }));
    // The first hub may search now, the second has just searched.
    clock.advance(30000ms);
    ASSERT_EQ(secondHub->queueSearch(makeSearch("busy")), 0u);
    ASSERT_NE(other.waitForLine("BSCH").value_or("").find("ANbusy"), std::string::npos);

    InstanceEvents progress(true);
    const auto instance = SearchManager::getInstance()->createSearchInstance("test", 0);
    instance->addListener(&progress);
    const std::vector<std::string> hubs{firstHub->getHubUrl(), secondHub->getHubUrl()};
    const auto earlier = makeSearch("earlier");
    auto later = makeSearch("later");
    later->token = "s2";
    // The later search comes while the earlier one is being queued, after the first hub sent it.
    RunWhenSent runLater(earlier, [&] { instance->hubSearch(hubs, later); });
    ClientManager::getInstance()->addListener(&runLater);
    instance->hubSearch(hubs, earlier);
    ClientManager::getInstance()->removeListener(&runLater);
    ASSERT_TRUE(runLater.done.valid());
    runLater.done.get();

    EXPECT_EQ(instance->getCurrentSearch(), later);
    passTime(20000ms);
    EXPECT_NE(other.waitForLine("BSCH").value_or("").find("ANlater"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return !progress.copy().empty() && progress.copy().back() == "sent s2 2"; }))
        << ::testing::PrintToString(progress.copy());
    EXPECT_EQ(instance->getQueueCount(), 0u);

    instance->removeListener(&progress);
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());
    secondHub->removeListener(&events);
    ClientManager::getInstance()->removeClient(secondHub);
}

// Hubs are found by URL without regard to case; the hub's own events name it as it was registered.
TEST_F(AdcHubSearchTest, AnInstanceTellsItsSearchSentOnAHubNamedInAnotherCase) {
    logInWithUsers();
    InstanceEvents events(true);
    const auto instance = SearchManager::getInstance()->createSearchInstance("test", 0);
    instance->addListener(&events);
    auto url = client->getHubUrl();
    std::transform(url.begin(), url.end(), url.begin(), [](unsigned char c) { return std::toupper(c); });
    ASSERT_NE(url, client->getHubUrl());

    const auto info = instance->hubSearch({url}, makeSearch("first"));
    ASSERT_GE(info.queueTime, 1000u);
    EXPECT_EQ(info.queuedHubUrls, std::set<std::string>{client->getHubUrl()});
    passTime(20000ms);
    EXPECT_NE(next("BSCH").find("ANfirst"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return events.copy().size() == 2; }));
    EXPECT_EQ(events.copy(), (std::vector<std::string>{"queued s1 1", "sent s1 1"}));
    EXPECT_EQ(instance->getQueueCount(), 0u);

    instance->removeListener(&events);
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());
}

// A redirect takes the old hub away with its queue, and that hub never reports a failure: the
// instance must stop waiting for it there.
TEST_F(AdcHubSearchTest, AnInstanceStopsWaitingForAHubThatRedirectedAway) {
    logInWithUsers();
    InstanceEvents events(true);
    const auto instance = SearchManager::getInstance()->createSearchInstance("test", 0);
    instance->addListener(&events);
    ASSERT_GE(instance->hubSearch({client->getHubUrl()}, makeSearch("first")).queueTime, 1000u);
    ASSERT_EQ(instance->getQueueCount(), 1u);

    const auto successor = ClientManager::getInstance()->redirect(client->getHubUrl(), "adc://127.0.0.1:1/moved");
    ASSERT_TRUE(successor);
    EXPECT_EQ(instance->getQueueCount(), 0u);
    EXPECT_EQ(events.copy(), (std::vector<std::string>{"queued s1 1", "sent s1 0"}));
    EXPECT_EQ(instance->getQueueTime(), 0u);

    instance->removeListener(&events);
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());
    ClientManager::getInstance()->removeClient(successor);
}

// No second tick passes here: a search whose turn has come is sent by the queueing call itself,
// while one inside the interval still waits for the timer.
TEST_F(AdcHubSearchTest, ASearchWhoseTurnHasComeLeavesWithoutTheTimer) {
    logInWithUsers();
    clock.advance(30000ms);
    EXPECT_EQ(client->queueSearch(makeSearch("now")), 0u);
    EXPECT_NE(next("BSCH").find("ANnow"), std::string::npos);

    const auto wait = client->queueSearch(makeSearch("later"));
    ASSERT_TRUE(wait);
    EXPECT_GE(*wait, 15000u);
    passTime(std::chrono::milliseconds(*wait - 1000));
    EXPECT_TRUE(client->getQueueTime(nullptr));
    passTime(1000ms);
    EXPECT_NE(next("BSCH").find("ANlater"), std::string::npos);
    EXPECT_FALSE(client->getQueueTime(nullptr));
}

// The hub takes searches only once we are in: the registry queues none while the login waits for
// the password, and one queued before, whose turn comes meanwhile, stays queued and is not told
// as sent until it leaves.
TEST_F(AdcHubSearchTest, ASearchDueDuringTheLoginWaitsForTheNormalState) {
    connectAskedForPassword("secret");

    // Fired on the thread that pops: this one, by the queueing call or the tick.
    struct OutgoingSearches : ClientManagerListener {
        OutgoingSearches() { ClientManager::getInstance()->addListener(this); }
        ~OutgoingSearches() override { ClientManager::getInstance()->removeListener(this); }
        void on(OutgoingSearch, const std::string&, const SearchPtr& search) noexcept override {
            queries.push_back(search->query);
        }
        std::vector<std::string> queries;
    } listener;

    std::string error;
    EXPECT_FALSE(ClientManager::getInstance()->queueHubSearch(client->getHubUrl(), makeSearch("new"), error));
    EXPECT_EQ(error, "Hub is not connected");
    // One queued before, as when the hub dropped and is logging in again.
    clock.advance(30000ms);
    EXPECT_EQ(client->queueSearch(makeSearch("early")), 0u);
    passTime(1000ms);
    EXPECT_TRUE(listener.queries.empty()) << "nothing can leave before the login";
    EXPECT_TRUE(client->getQueueTime(nullptr));

    client->password("secret");
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(waitForState(Client::STATE_NORMAL));
    passTime(1000ms);
    EXPECT_NE(next("BSCH").find("ANearly"), std::string::npos);
    EXPECT_EQ(listener.queries, std::vector<std::string>{"early"});
}

// A hub that dropped sends nothing until it is back: its full queue must not stop the searches of
// every other hub meanwhile, and it keeps what it holds for when it returns.
TEST_F(AdcHubSearchTest, TheFullQueueOfAHubThatDroppedHoldsUpNoOtherSearches) {
    logInWithUsers();
    // Twenty seconds each: one past the twenty minutes.
    for (int i = 0; i < 61; ++i) {
        auto search = makeSearch("q" + std::to_string(i));
        search->priority = 0;
        client->queueSearch(search);
    }
    EXPECT_TRUE(ClientManager::getInstance()->hasSearchQueueOverflow());

    hub.disconnect();
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    EXPECT_FALSE(ClientManager::getInstance()->hasSearchQueueOverflow());
    EXPECT_TRUE(client->getQueueTime(nullptr)) << "kept for its return";
}

// One hub sends at once while another still waits: the instance waits for the second alone and
// tells "sent" once, with both hubs counted.
TEST_F(AdcHubSearchTest, AnInstanceWaitsOnlyForTheHubsThatHaveNotSent) {
    logInWithUsers();
    test::ScriptedAdcHub busyHub;
    busyHub.login({});
    const auto busy = ClientManager::getInstance()->createClient(busyHub.url());
    busy->connect();
    ASSERT_TRUE(busyHub.waitForScript()) << busyHub.failure();
    ASSERT_TRUE(waitUntil([&] { return busy->getConnectState() == Client::STATE_NORMAL; }));
    clock.advance(30000ms);
    EXPECT_EQ(busy->queueSearch(makeSearch("earlier")), 0u);
    EXPECT_TRUE(busyHub.waitForLine("BSCH"));

    InstanceEvents events(false);
    const auto instance = SearchManager::getInstance()->createSearchInstance("test", 0);
    instance->addListener(&events);

    const auto info = instance->hubSearch({client->getHubUrl(), busy->getHubUrl()}, makeSearch("both"));
    EXPECT_GE(info.queueTime, 1000u);
    EXPECT_NE(next("BSCH").find("ANboth"), std::string::npos);
    EXPECT_EQ(events.copy(), std::vector<std::string>{"queued 2"});
    EXPECT_EQ(instance->getQueueCount(), 1u);

    passTime(20000ms);
    const auto sent = busyHub.waitForLine("BSCH");
    EXPECT_TRUE(sent && sent->find("ANboth") != std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return events.copy().size() == 2; }));
    EXPECT_EQ(events.copy(), (std::vector<std::string>{"queued 2", "sent 2"}));
    EXPECT_EQ(instance->getQueueCount(), 0u);

    instance->removeListener(&events);
    SearchManager::getInstance()->removeSearchInstance(instance->getToken());
    ClientManager::getInstance()->removeClient(busy);
}

TEST_F(AdcHubSearchTest, TthSearchCarriesOnlyTheRoot) {
    logInWithUsers();
    auto search = makeSearch("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ", {"mp3", "ogg", "wav"});
    search->fileType = Search::TYPE_TTH;
    searchFor(search);
    EXPECT_EQ(next("BSCH"), "BSCH AAAB TO" + std::to_string(client->getClientId()) +
                                "/s1 TRLWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
}

TEST_F(AdcHubSearchTest, LongExtensionListsGoOutGrouped) {
    logInWithUsers();
    const auto audio = AdcHub::getSearchTypeExtensions(1);
    ASSERT_EQ(audio.size(), 10u);
    auto search = makeSearch("x", audio);
    search->token.clear();
    searchFor(search);
    EXPECT_EQ(next("FSCH"), "FSCH AAAB +SEGA ANx GR1");
    std::string plain = "FSCH AAAB -SEGA ANx";
    for (const auto& ext : audio)
        plain += " EX" + ext;
    EXPECT_EQ(next("FSCH"), plain);

    // Eight of ten still use the group with two exclusions; seven of ten do not.
    std::vector<std::string> eight(audio.begin() + 1, audio.end() - 1);
    searchFor(makeSearch("y", eight));
    EXPECT_EQ(next("FSCH"), "FSCH AAAB +SEGA TO" + std::to_string(client->getClientId()) + "/s1 ANy GR1 RXape RXwma");
    std::vector<std::string> seven(audio.begin() + 2, audio.end() - 1);
    auto ungrouped = makeSearch("z", seven);
    ungrouped->token.clear();
    searchFor(ungrouped);
    EXPECT_EQ(next("BSCH").rfind("BSCH AAAB ANz EXm4a", 0), 0u);
}

// Most users take the grouped form: it must carry the key and the restriction as the other does.
TEST_F(AdcHubSearchTest, BothFormsOfAGroupedSearchCarryTheKeyAndTheRestriction) {
    CryptoManager::getInstance()->setupCertificates();
    const auto hubCertificate = test::makeTestCertificate(config.path(), "hub");
    test::ScriptedAdcHub secureHub(&hubCertificate);
    ASSERT_NO_FATAL_FAILURE(logInTo(secureHub, secureHub.url() + "/?kp=" + hubCertificate.keyprint()));

    const auto audio = AdcHub::getSearchTypeExtensions(1);
    auto search = makeSearch("x", audio);
    search->token.clear();
    search->key = "SECRETKEY";
    search->aschOnly = true;
    searchFor(search);
    EXPECT_EQ(secureHub.waitForLine("FSCH").value_or(""), "FSCH AAAB +SEGA+ASCH ANx GR1 KYSECRETKEY");
    std::string plain = "FSCH AAAB -SEGA+ASCH ANx";
    for (const auto& ext : audio)
        plain += " EX" + ext;
    EXPECT_EQ(secureHub.waitForLine("FSCH").value_or(""), plain + " KYSECRETKEY");
}

// A search may wait in the hub's queue longer than a key lives: its answers must still open.
TEST_F(AdcHubSearchTest, AKeyLivesFifteenMinutesFromItsSearchLeavingTheQueue) {
    CryptoManager::getInstance()->setupCertificates();
    const auto hubCertificate = test::makeTestCertificate(config.path(), "hub");
    test::ScriptedAdcHub secureHub(&hubCertificate);
    ASSERT_NO_FATAL_FAILURE(logInTo(secureHub, secureHub.url() + "/?kp=" + hubCertificate.keyprint()));
    settings().setBool(S::EnableSUDP, true);
    auto* searches = SearchManager::getInstance();
    const auto passMinutes = [&](int minutes) {
        for (int i = 0; i < minutes; ++i) {
            clock.advance(60s);
            TimerManager::getInstance()->fire(TimerManagerListener::Minute(), TimerManager::getTick());
        }
    };

    auto search = makeSearch("x");
    search->key = searches->createSearchKey();
    uint8_t key[SearchManager::SUDP_KEY_SIZE];
    Base32::decode(search->key.c_str(), key, sizeof(key));
    const std::string cipher = SearchManager::encryptSUDP(key, "UUBN BU1\n");
    const auto decrypts = [&] {
        std::string plain;
        return searches->decryptSUDP(plain, cipher.size(), reinterpret_cast<const uint8_t*>(cipher.data()));
    };

    passMinutes(16);
    searchFor(search);
    EXPECT_EQ(secureHub.waitForLine("BSCH").value_or(""),
              "BSCH AAAB TO" + std::to_string(client->getClientId()) + "/s1 ANx KY" + search->key);
    passMinutes(14);
    EXPECT_TRUE(decrypts());
    passMinutes(2);
    EXPECT_FALSE(decrypts());
}

// An extension named twice is still one wanted extension, never one the group form excludes.
TEST_F(AdcHubSearchTest, AnExtensionNamedTwiceIsNotExcluded) {
    logInWithUsers();
    auto audio = AdcHub::getSearchTypeExtensions(1);
    audio.push_back("mp3");
    auto search = makeSearch("x", audio);
    search->token.clear();
    searchFor(search);
    EXPECT_EQ(next("FSCH"), "FSCH AAAB +SEGA ANx GR1");
    EXPECT_EQ(next("FSCH").rfind("FSCH AAAB -SEGA ANx EXape", 0), 0u);

    std::vector<std::string> eight(audio.begin() + 1, audio.end() - 2);
    eight.push_back("flac");
    auto twice = makeSearch("y", eight);
    twice->token.clear();
    searchFor(twice);
    EXPECT_EQ(next("FSCH"), "FSCH AAAB +SEGA ANy GR1 RXape RXwma");
}

TEST_F(AdcHubSearchTest, PassiveSearchGoesOnlyToThoseWhoCanAnswer) {
    settings().setInt(S::IncomingConnections, 2);
    settings().setInt(S::IncomingConnections6, 2);
    logInWithUsers();
    auto search = makeSearch("x");
    search->token.clear();
    searchFor(search);
    EXPECT_EQ(next("FSCH"), "FSCH AAAB +TCP4-NAT0 ANx");
    EXPECT_EQ(next("FSCH"), "FSCH AAAB +NAT0 ANx");
}

TEST_F(AdcHubSearchTest, DirectSearchOfAnExtendedSearcher) {
    logInWithUsers();
    hubSays("BINF AAAC SUSEGA,TCP4,UDP4,NAT0,ASCH\n");
    auto search = makeSearch("x");
    search->path = "/films/";
    search->requireReply = true;
    search->maxResults = 20;
    std::string error;
    EXPECT_TRUE(client->directSearch(user("active"), search, error));
    EXPECT_EQ(next("DSCH"), "DSCH AAAB AAAC TO" + std::to_string(client->getClientId()) + "/s1 ANx PA/films/ RE1 MR20");
    EXPECT_TRUE(client->directSearch(user("passive"), makeSearch("y"), error));
    EXPECT_EQ(next("DSCH"), "DSCH AAAB AAAD TO" + std::to_string(client->getClientId()) + "/s1 ANy");
}

// A user without SEGA reads no group: a direct search grouped for it would ask for files of every type.
TEST_F(AdcHubSearchTest, DirectSearchesGroupExtensionsOnlyForUsersThatReadGroups) {
    logInWithUsers();
    hubSays("BINF AAAD SUTCP4\n");
    const auto audio = AdcHub::getSearchTypeExtensions(1);
    const auto token = " TO" + std::to_string(client->getClientId()) + "/s1";
    std::string error;
    EXPECT_TRUE(client->directSearch(user("active"), makeSearch("x", audio), error));
    EXPECT_EQ(next("DSCH"), "DSCH AAAB AAAC" + token + " ANx GR1");

    EXPECT_TRUE(client->directSearch(user("passive"), makeSearch("x", audio), error));
    std::string plain = "DSCH AAAB AAAD" + token + " ANx";
    for (const auto& ext : audio)
        plain += " EX" + ext;
    EXPECT_EQ(next("DSCH"), plain);
}

TEST_F(AdcHubTest, BloomRequestsAreAnsweredOrRefused) {
    logIn();
    struct Case {
        std::string request;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"IGET", "HSTA 240 Too\\sfew\\sparameters\\sfor\\sGET"},
        {"IGET blom / 0", "HSTA 240 Too\\sfew\\sparameters\\sfor\\sblom"},
        {"IGET file x", "HSTA 250 Unknown\\stransfer\\stype"},
        {"IGET blom / 0 0 BK9 BH24", "HSTA 250 Unsupported\\sk"},
        {"IGET blom / 0 0 BK8 BH0", "HSTA 250 Unsupported\\sh"},
        {"IGET blom / 0 8 BK8 BH24", "HSTA 250 Unsupported\\sm"},
        {"IGET blom / 0 0 BK8 BH24", "HSND blom / 0 0 BK8"},
        // 2^29 bytes are 2^32 bits: in 32 bits the size would wrap to an empty filter and be "sent".
        {"IGET blom / 0 536870912 BK8 BH64", "HSTA 250 Unsupported\\sm"},
        {"IGET blom / 0 99999999999999999999 BK8 BH64", "HSTA 250 Unsupported\\sm"},
    };
    for (const auto& c : cases) {
        hub.send(c.request);
        EXPECT_EQ(hub.waitForLine(c.answer.substr(0, 4)).value_or(""), c.answer) << c.request;
    }
}

// Files of 100 bytes in one root of the default profile, whose filter is due to be made again.
std::vector<TTHValue> shareFilesOfTheDefaultProfile(const std::vector<std::string>& names) {
    auto& share = *ShareManager::getInstance();
    const int profile = SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile);
    if (!share.hasProfile(profile))
        share.addProfile(std::make_shared<ShareProfile>("Default", profile));
    test::ShareTreeEditor tree(share);
    const auto root = tree.addRoot("/srv/share/", "Share", {profile});
    std::vector<TTHValue> shared;
    for (const auto& name : names)
        shared.push_back(tree.addFile(root, name, 100)->tth);
    share.setProfilesDirty({profile}, true);
    return shared;
}

// The filter's bits, worked out here from each TTH as the hub reads them: position i of a TTH is
// its bits i*h ... i*h+h-1, least significant first, modulo m.
std::set<size_t> bloomBitsOf(const std::vector<TTHValue>& tths, size_t k, size_t h, size_t m) {
    std::set<size_t> bits;
    for (const auto& tth : tths) {
        for (size_t i = 0; i < k; ++i) {
            uint64_t x = 0;
            for (size_t j = 0; j < h; ++j) {
                const size_t bit = i * h + j;
                x |= static_cast<uint64_t>((tth.data[bit / 8] >> (bit % 8)) & 1) << j;
            }
            bits.insert(x % m);
        }
    }
    return bits;
}

// Asks for a filter of that many bytes with k = 8 and h = 24, and gives the bits set in the answer.
std::set<size_t> AdcHubTest::requestBloomBits(size_t bytes) {
    hub.send("IGET blom / 0 " + std::to_string(bytes) + " BK8 BH24");
    // A second answer ends the filter's bytes with a line.
    EXPECT_TRUE(askForAnEmptyFilterAndWait()) << ::testing::PrintToString(hub.lines());

    const auto lines = hub.lines();
    const auto first = std::find(lines.begin(), lines.end(), "HSND blom / 0 " + std::to_string(bytes) + " BK8");
    if (first == lines.end()) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    std::string filter;
    for (auto line = first + 1; line != lines.end(); ++line)
        filter += (line == first + 1 ? "" : "\n") + *line;
    filter.resize(filter.size() - emptyFilterAnswer.size());
    EXPECT_EQ(filter.size(), bytes);

    std::set<size_t> received;
    for (size_t bit = 0; bit < filter.size() * 8; ++bit) {
        if ((static_cast<uint8_t>(filter[bit / 8]) >> (bit % 8)) & 1)
            received.insert(bit);
    }
    return received;
}

TEST_F(AdcHubTest, ABloomRequestGetsTheBitsOfEverySharedTTH) {
    logIn();
    const auto shared = shareFilesOfTheDefaultProfile({"one.bin", "two.bin", "three.bin"});

    // At most five times the bits the three files need: 5 * 64.
    constexpr size_t bytes = 40;
    EXPECT_EQ(requestBloomBits(bytes), bloomBitsOf(shared, 8, 24, bytes * 8));
}

// Files that the hub's profile does not share stay out of its filter, as they stay out of the
// answers to its users' searches.
TEST_F(AdcHubTest, ABloomRequestLeavesOutTheFilesOfOtherProfiles) {
    logIn();
    const auto shared = shareFilesOfTheDefaultProfile({"one.bin", "two.bin", "three.bin"});
    auto& share = *ShareManager::getInstance();
    constexpr int privateProfile = 77;
    share.addProfile(std::make_shared<ShareProfile>("Private", privateProfile));
    test::ShareTreeEditor tree(share);
    const auto root = tree.addRoot("/srv/private/", "Private", {privateProfile});
    const std::vector<TTHValue> hidden = {tree.addFile(root, "secret.bin", 100)->tth};

    constexpr size_t bytes = 40;
    const auto expected = bloomBitsOf(shared, 8, 24, bytes * 8);
    const auto hiddenBits = bloomBitsOf(hidden, 8, 24, bytes * 8);
    ASSERT_FALSE(std::includes(expected.begin(), expected.end(), hiddenBits.begin(), hiddenBits.end()));
    EXPECT_EQ(requestBloomBits(bytes), expected);
}

// Each request costs a few bytes and its answer up to five filters' worth: a hub that asks again and
// again without reading must not pile the answers up in our memory.
TEST_F(AdcHubTest, FiltersDoNotPileUpForAHubThatStopsReading) {
    logIn();
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i)
        names.push_back("file" + std::to_string(i) + ".bin");
    shareFilesOfTheDefaultProfile(names);

    // The most that 10000 files allow with k = 8: 5 * 115456 bits.
    const std::string request = "IGET blom / 0 72160 BK8 BH24\n";
    std::string requests;
    for (int i = 0; i < 1000; ++i)
        requests += request;
    hub.pauseReading();
    hubSays(requests);
    // What the system's buffers do not take waits in ours: at most about a megabyte and one filter.
    EXPECT_LE(client->getQueuedBytes(), size_t(2) << 20);

    hub.resumeReading();
    EXPECT_TRUE(askForAnEmptyFilterAndWait());
}

// Any request whose answer goes back to the hub does it: here each one names a long text that the
// answer repeats. A hub that takes none of the answers is left once they pass what any hub leaves.
TEST_F(AdcHubTest, AHubThatLeavesOurAnswersUnreadIsLeft) {
    logIn();
    const std::string request = "IGET blom / 0 0 " + std::string(256 << 10, 'x') + " BK8 BH24\n";
    std::string requests;
    for (int i = 0; i < 256; ++i)
        requests += request;
    hub.pauseReading();
    hub.sendRaw(requests);

    EXPECT_TRUE(events.waitFor(events.statuses, "The hub does not read what we send, disconnecting"));
    EXPECT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    EXPECT_EQ(client->getQueuedBytes(), 0u);
}

// ---- What every hub connection shares ----

class HubClientTest : public AdcHubUsersTest {
protected:
    std::vector<std::string> cachedTexts() {
        std::vector<std::string> texts;
        for (const auto& message : client->getCache().getMessages())
            texts.push_back(message.type == MessageCache::Message::TYPE_CHAT ? message.chatMessage->getText()
                                                                              : message.logMessage->getText());
        return texts;
    }
    bool cached(const std::string& text) {
        const auto texts = cachedTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
};

TEST_F(HubClientTest, StatusLinesOfOthersAndSpamAreNotCached) {
    settings().setInt(S::HubMessageCache, 100);
    logInWithUsers();
    client->statusMessage("mine", LogMessage::SEV_INFO, LogMessage::TYPE_SERVER);
    client->statusMessage("spam", LogMessage::SEV_VERBOSE, LogMessage::TYPE_SPAM);
    client->statusMessage("private", LogMessage::SEV_INFO, LogMessage::TYPE_PRIVATE);
    client->statusMessage("owned", LogMessage::SEV_INFO, LogMessage::TYPE_SERVER, "", "session:1");
    EXPECT_TRUE(cached("mine"));
    EXPECT_FALSE(cached("spam"));
    EXPECT_FALSE(cached("private"));
    EXPECT_FALSE(cached("owned"));
    EXPECT_TRUE(events.has(events.statuses, "owned"));

    hubSays("BMSG AAAC hello\n");
    EXPECT_TRUE(cached("hello"));
    EXPECT_GT(client->clearCache(), 0u);
    EXPECT_EQ(client->clearCache(), 0u);
    EXPECT_EQ(events.copy(events.clears).size(), 1u);
}

TEST_F(HubClientTest, JoinLinesFollowTheSettings) {
    settings().setBool(S::ShowJoins, false);
    settings().setBool(S::FavShowJoins, true);
    logInWithUsers();
    user("active")->getUser()->setFlag(User::FAVORITE);
    hubSays("BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIstranger\n"
            "IQUI AAAC\nIQUI AAAE\n"
            "BINF AAAF IDA4BAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIhubbot CT32\n");
    EXPECT_TRUE(events.has(events.statuses, "Parts: active"));
    EXPECT_FALSE(events.has(events.statuses, "Joins: stranger"));
    EXPECT_FALSE(events.has(events.statuses, "Parts: stranger"));
    EXPECT_FALSE(events.has(events.statuses, "Joins: tester"));
    // A hub bot is announced as the hub, not put online.
    EXPECT_FALSE(events.has(events.joins, "hubbot"));
    EXPECT_FALSE(ClientManager::getInstance()->findUser(CID("A4BAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI"))->isSet(User::ONLINE));
}

TEST_F(HubClientTest, ChatCommandsAreAnnouncedAndNeverSent) {
    hub.expectPrefix("HSUP ");
    connectClient(hub.url());
    ASSERT_TRUE(hub.waitForScript());
    std::string error = "untouched";
    EXPECT_FALSE(client->sendMessageHooked(OutgoingChatMessage("/help", nullptr, "", false), error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(events.has(events.chatCommands, "/help"));
}

TEST_F(HubClientTest, OutgoingHookRejectionStopsTheMessage) {
    logInWithUsers();
    struct Rejecter {
        ActionHookResult<std::nullptr_t> reject(const OutgoingChatMessage&, const Client&,
                                                const ActionHookDataGetter<std::nullptr_t>& getter) {
            return getter.makeRejection("no", "not today");
        }
    } rejecter;
    auto& hook = ClientManager::getInstance()->outgoingHubMessageHook;
    hook.addSubscriber(ActionHookSubscriber("test", "Test hook", nullptr), &Rejecter::reject, &rejecter);
    std::string error;
    EXPECT_FALSE(client->sendMessageHooked(OutgoingChatMessage("hi", nullptr, "", false), error));
    EXPECT_EQ(error, "Test hook: not today");
    hook.removeSubscriber("test");
}

// The hooks may wait for their subscribers: a user who leaves meanwhile may pass its SID to someone
// else, who must not get the message.
TEST_F(HubClientTest, APrivateMessageWhoseUserLeftWhileTheHooksRanIsNotSent) {
    logInWithUsers();
    // The user leaves and its SID goes to a stranger while the hook runs.
    struct Stall {
        std::function<void()> meanwhile;
        ActionHookResult<std::nullptr_t> pass(const OutgoingChatMessage&, const HintedUser&, const bool&,
                                              const ActionHookDataGetter<std::nullptr_t>&) {
            if (meanwhile)
                std::exchange(meanwhile, nullptr)();
            return {};
        }
    } stall{[this] { hubSays("IQUI AAAC\nBINF AAAC IDA4BAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIstranger\n"); }};
    auto& hook = ClientManager::getInstance()->outgoingPrivateMessageHook;
    hook.addSubscriber(ActionHookSubscriber("stall", "Stalling hook", nullptr), &Stall::pass, &stall);
    const HintedUser recipient(user("active")->getUser(), hub.url());

    std::string error;
    EXPECT_FALSE(ClientManager::getInstance()->sendPrivateMessage(
        recipient, OutgoingChatMessage("for active only", nullptr, "", false), error, false));
    EXPECT_EQ(error, "User offline");
    ASSERT_TRUE(user("stranger"));

    EXPECT_TRUE(client->privateMessage(user("stranger"), "hello stranger", error, false, false));
    EXPECT_EQ(next("DMSG"), "DMSG AAAB AAAC hello\\sstranger PMAAAB") << "nothing went out before";
    hook.removeSubscriber("stall");
}

TEST_F(HubClientTest, AChatMessageWhoseHubDroppedWhileTheHooksRanIsNotReportedSent) {
    logInWithUsers();
    struct Stall {
        std::function<void()> meanwhile;
        ActionHookResult<std::nullptr_t> pass(const OutgoingChatMessage&, const Client&,
                                              const ActionHookDataGetter<std::nullptr_t>&) {
            meanwhile();
            return {};
        }
    } stall{[this] {
        client->disconnect(true);
        ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    }};
    auto& hook = ClientManager::getInstance()->outgoingHubMessageHook;
    hook.addSubscriber(ActionHookSubscriber("stall", "Stalling hook", nullptr), &Stall::pass, &stall);

    std::string error;
    EXPECT_FALSE(client->sendMessageHooked(OutgoingChatMessage("lost", nullptr, "", false), error));
    EXPECT_EQ(error, "Connecting to the hub in progress");
    hook.removeSubscriber("stall");
}

TEST_F(HubClientTest, TogglingAnUnsetFlagTurnsItOff) {
    logInWithUsers();
    client->setHubSetting(HubSettings::ShowJoins, HubSettings::TRI_UNSET);
    EXPECT_EQ(client->toggleHubSetting(HubSettings::ShowJoins), HubSettings::TRI_FALSE);
    EXPECT_EQ(client->toggleHubSetting(HubSettings::ShowJoins), HubSettings::TRI_TRUE);
}

TEST_F(HubClientTest, LostHubIsReconnectedAfterTheDelay) {
    logInWithUsers();
    const auto firstId = client->getClientId();
    hub.disconnect();
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    EXPECT_FALSE(user("active"));
    const auto delay = client->getReconnDelay();
    EXPECT_GE(delay, 120u);
    EXPECT_LT(delay, 180u);
    // Nothing is sent while disconnected, and that is no activity.
    const auto idleSince = client->getLastActivity();
    client->send("HMSG x\n");
    EXPECT_EQ(client->getLastActivity(), idleSince);

    passTime(std::chrono::milliseconds(idleSince + delay * 1000 - TimerManager::getTick()));
    EXPECT_FALSE(hub.waitForConnections(2, 200ms));
    passTime(1ms);
    EXPECT_TRUE(hub.waitForConnections(2));
    EXPECT_EQ(client->getClientId(), firstId);
}

TEST_F(HubClientTest, UnprotectedHubIsLeftWhenThatIsAsked) {
    settings().setBool(S::DisAllowConnectionToPassedHubs, true);
    const auto normalBefore = Client::getTotalCount(Client::COUNT_NORMAL);
    hub.login();
    connectClient(hub.url());
    EXPECT_TRUE(events.waitFor(events.statuses, ResourceManager::getString(ResourceManager::HubNotProtected)));
    EXPECT_TRUE(hub.waitForDisconnects(1));
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    EXPECT_FALSE(client->getAutoReconnect());
    EXPECT_EQ(Client::getTotalCount(Client::COUNT_NORMAL), normalBefore);
    // A hub left at the login was never logged in.
    const auto states = events.copy(events.states);
    EXPECT_EQ(std::count(states.begin(), states.end(), std::to_string(Client::STATE_NORMAL)), 0)
        << ::testing::PrintToString(states);
}

TEST_F(HubClientTest, SearchFloodIsReportedOnceAndThenDropped) {
    logInWithUsers();
    std::string searches;
    for (int i = 0; i < 25; ++i)
        searches += "BSCH AAAC ANx\n";
    hubSays(searches);
    const auto statuses = events.copy(events.statuses);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Search spam detected from 127.0.0.2:5000 (active)"), 1);
}

// Anyone on the hub can send a search to everyone: one user flooding alone only loses his searches,
// while a second one sending from the same address makes it the hub's doing.
TEST_F(HubClientTest, ASevereSearchFloodIsReportedOnceAsTheHubIsLeft) {
    logInWithUsers();
    std::string searches;
    for (int i = 0; i < 100; ++i)
        searches += "BSCH AAAC ANx\n";
    hubSays(searches);
    const auto spam = events.copy(events.statuses);
    EXPECT_EQ(std::count(spam.begin(), spam.end(), "Search spam detected from 127.0.0.2:5000 (active)"), 1);
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_NE(client->getReconnDelay(), 3600u);

    hub.sendRaw("BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIsame SUSEGA,TCP4,UDP4 I4127.0.0.2 U45000\n"
                "BSCH AAAE ANx\n");
    ASSERT_TRUE(hub.waitForDisconnects(1));
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    const auto statuses = events.copy(events.statuses);
    const auto severe = std::count_if(statuses.begin(), statuses.end(), [](const std::string& text) {
        return text.find("The hub will be disconnected") != std::string::npos;
    });
    EXPECT_EQ(severe, 1) << ::testing::PrintToString(statuses);
    EXPECT_EQ(client->getReconnDelay(), 3600u);
}

// A passive searcher is counted by his nick, which a hub may make as long as a line: each search
// counted must not keep a copy of it.
TEST_F(HubClientTest, SearchesOfUsersWithLongNicksKeepNoCopyOfTheNickEach) {
    logInWithUsers();
    const std::string longNick(300 * 1024, 'n');
    const std::vector<std::string> sids{"AAAE", "AAAF", "AAAG", "AAAH", "AAAI"};
    std::string infos;
    for (size_t i = 0; i < sids.size(); ++i)
        infos += "BINF " + sids[i] + " IDB" + std::string(1, char('A' + i)) +
                 "BAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NI" + longNick + std::to_string(i) + " SUSEGA I4127.0.0.9\n";
    hubSays(infos);
    ASSERT_TRUE(user(longNick + "4"));

    std::string searches;
    for (int round = 0; round < 61; ++round)
        for (const auto& sid : sids)
            searches += "BSCH " + sid + " ANx\n";
    const size_t before = test::liveHeapBytes();
    hubSays(searches);
    const size_t kept = test::liveHeapBytes() - before;
    // The five flood notices recorded here hold about 3 MiB; a copy of the nick per counted search
    // would be about 90 MiB.
    EXPECT_LT(kept, 16u << 20) << (kept >> 20) << " MiB kept";
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
}

TEST_F(HubClientTest, AHubRemovedWhileItConnectsLeavesNoSocketBehind) {
    for (int round = 0; round < 2000; ++round) {
        auto created = ClientManager::getInstance()->createClient(hub.url());
        ASSERT_TRUE(created);
        test::runTogether(2, [&, turn = std::make_shared<std::atomic<int>>(0)] {
            if ((*turn)++ == 0)
                created->connect();
            else
                ClientManager::getInstance()->removeClient(created);
            return true;
        });
    }
    for (int i = 0; i < 500 && BufferedSocket::liveCount > liveBefore; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(BufferedSocket::liveCount, liveBefore);
}

TEST_F(HubClientTest, SearchFloodCountsOneAddressHoweverItIsWritten) {
    logInWithUsers();
    const std::vector<std::string> spellings{"::1", "0:0::1", "0000:0000:0000:0000:0000:0000:0000:0001"};
    const std::vector<std::string> ports{"5000", "05000", "+5000", "5000"};
    std::string lines;
    for (int i = 0; i < 24; ++i) {
        lines += "BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIsix SUSEGA,TCP6,UDP6 I6" + spellings[i % 3] +
                 " U6" + ports[i % 4] + "\n";
        lines += "BSCH AAAE ANx\n";
    }
    hubSays(lines);
    ASSERT_TRUE(user("six"));
    ASSERT_TRUE(Identity::modeAllowsV6(user("six")->getIdentity().getUdpConnectMode()));
    const auto statuses = events.copy(events.statuses);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Search spam detected from ::1:5000 (six)"), 1)
        << ::testing::PrintToString(statuses);
}

// ---- Validation of the second address ----

TEST_F(AdcHubTest, SecondAddressIsValidatedOverTheOtherFamily) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 here";
    logIn();
    test::LoopbackListener validator(true);
    const auto accepted = acceptSecondAddressCheck(validator);
    ASSERT_TRUE(accepted);
    test::sendAll(*accepted, "ISTA 000 ok\n");
    EXPECT_TRUE(events.waitFor(events.statuses, "Validation succeeded"));
}

// The check answers for the connection that asked for it: once that is lost, its end must not be
// reported into the next connection as this hub's address failing.
TEST_F(AdcHubTest, ALostConnectionEndsItsAddressCheck) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 here";
    logIn();
    test::LoopbackListener validator(true);
    const auto accepted = acceptSecondAddressCheck(validator);
    ASSERT_TRUE(accepted);

    hub.disconnect();
    ASSERT_TRUE(waitForState(Client::STATE_DISCONNECTED));
    EXPECT_TRUE(waitUntil([&] {
        char byte;
        return accepted->read(&byte, 1) == 0;
    })) << "the check's connection is closed with the hub's";
    passTime(11s);
    const auto statuses = events.copy(events.statuses);
    EXPECT_TRUE(std::none_of(statuses.begin(), statuses.end(), [](const std::string& status) {
        return status.rfind("Validation failed: ", 0) == 0;
    })) << ::testing::PrintToString(statuses);
}

// Threads may be used up, by a flood of connections for one; the hub asking for a check then must
// not end the daemon. Runs in a child of its own, in which no other thread starts meanwhile.
TEST_F(AdcHubTest, AnAddressCheckWithoutAThreadForItFailsWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [this] {
        client = std::static_pointer_cast<AdcHub>(ClientManager::getInstance()->createClient(hub.url()));
        client->addListener(&events);
        AdcCommand check("ITCP I6::1 P61 TOabc", false);
        {
            test::ThreadStackShortage shortage;
            client->handle(AdcCommand::TCP(), check);
        }
        const auto statuses = events.copy(events.statuses);
        _exit(std::any_of(statuses.begin(), statuses.end(),
                          [](const std::string& status) { return status.rfind("Validation failed: ", 0) == 0; })
                  ? 0
                  : 1);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

TEST_F(AdcHubTest, ValidationOfAPinnedHubExpectsTheHubsCertificate) {
    if (!test::ipv6LoopbackAvailable())
        GTEST_SKIP() << "no ::1 here";
    CryptoManager::getInstance()->setupCertificates();
    const auto hubCertificate = test::makeTestCertificate(config.path(), "hub");
    test::ScriptedAdcHub secureHub(&hubCertificate);
    ASSERT_NO_FATAL_FAILURE(logInTo(secureHub, secureHub.url() + "/?kp=" + hubCertificate.keyprint()));
    ASSERT_TRUE(client->isSecure());

    // The validation endpoint shows another certificate than the pinned one.
    test::LoopbackListener validator(true);
    secureHub.send("ITCP I6::1 P6" + validator.getPort() + " TOabc");
    ASSERT_TRUE(validator.getSocket().wait(5000, true, false).first);
    SSLSocket impostor(CryptoManager::CONTEXT_SERVER, true, "");
    impostor.accept(validator.getSocket());
    try {
        bool accepted = false;
        for (int i = 0; i < 50 && !accepted; ++i)
            accepted = impostor.waitForAccept(100);
        if (accepted) {
            test::receive(impostor, 16);
            test::sendAll(impostor, "ISTA 000 ok\n");
        }
    } catch (const Exception&) {
        // The client refused the handshake.
    }
    EXPECT_TRUE(events.waitForPrefix(events.statuses, "Validation failed: "));
    EXPECT_FALSE(events.has(events.statuses, "Validation succeeded"));
}

// ---- Answers to searches ----

// An active searcher at a UDP receiver of the test and a passive one, and a share of 30 files
// "/Share/song NN.mp3" in the hub's profile.
class AdcSearchAnswerTest : public AdcHubTest {
protected:
    void logInWithSearchers() {
        test::ScriptedAdcHub::Login login;
        login.usersBefore = "BINF AAAC IDAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIactive SUSEGA,TCP4,UDP4 I4127.0.0.1 U4" +
                            seeker.port() +
                            "\n"
                            "BINF AAAD IDAUBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIpassive SUSEGA I4127.0.0.3\n";
        logIn(login);
        ASSERT_TRUE(events.waitFor(events.joins, "passive"));
        test::ShareTreeEditor tree(*ShareManager::getInstance());
        const auto root = tree.addRoot("/srv/share/", "Share", {0});
        for (int i = 10; i < 40; ++i)
            tree.addFile(root, "song " + std::to_string(i) + ".mp3", i, "song " + std::to_string(i), 1000 + i);
    }

    // The datagrams that arrive until none comes for a short while.
    std::vector<std::string> datagrams() {
        std::vector<std::string> received;
        while (auto datagram = seeker.receive(received.empty() ? 5s : 300ms))
            received.push_back(*datagram);
        return received;
    }

    // The lines from the client so far that begin with the prefix. The client's answers are queued on
    // its socket: a chat line of its own queued after them marks when they have all reached the hub.
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        hubSays("");
        const auto marker = "marker" + std::to_string(++markers);
        std::string error;
        EXPECT_TRUE(client->sendMessageHooked(OutgoingChatMessage(marker, nullptr, "", false), error)) << error;
        EXPECT_NE(next("BMSG AAAB " + marker), "(no line)");
        std::vector<std::string> found;
        for (const auto& line : hub.lines()) {
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        }
        return found;
    }

    test::UdpReceiver seeker;
};

TEST_F(AdcSearchAnswerTest, HubSearchesGetTenAnswersByUdpOrFiveThroughTheHub) {
    logInWithSearchers();
    hubSays("BSCH AAAC ANsong TOt1\n");
    const auto answers = datagrams();
    ASSERT_EQ(answers.size(), 10u);
    const auto ownCid = ClientManager::getInstance()->getOwnCid().toBase32();
    EXPECT_EQ(answers.front(), "URES " + ownCid + " SI10 SL" + std::to_string(UploadManager::getInstance()->getFreeSlots()) +
                                   " FN/Share/song\\s10.mp3 TR" + test::ShareTreeEditor::tthOf("song 10").toBase32() +
                                   " DM1010 TOt1\n");

    hubSays("BSCH AAAD ANsong TOt2\n");
    const auto relayed = linesStartingWith("DRES AAAB AAAD ");
    ASSERT_EQ(relayed.size(), 5u);
    EXPECT_EQ(relayed.front().substr(relayed.front().size() - 5), " TOt2") << relayed.front();
}

TEST_F(AdcSearchAnswerTest, ADualStackSearcherReachedOverIpv4GetsTheAnswersAtItsIpv4Port) {
    logInWithSearchers();
    // Its IPv6 port is taken by someone else on this host, where the answers must not land.
    test::UdpReceiver other;
    hubSays("BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIdual SUSEGA,TCP4,UDP4,TCP6,UDP6 I4127.0.0.1 U4" +
            seeker.port() + " I6::1 U6" + other.port() + "\n");
    hubSays("BSCH AAAE ANsong TOd\n");
    EXPECT_EQ(datagrams().size(), 10u);
    EXPECT_FALSE(other.receive(300ms));
}

// A hub that relays the "fill it in" address unfilled, or a group address, names no searcher: the
// answers would come back to our own host or go to every host that joined the group.
TEST_F(AdcSearchAnswerTest, ASearcherAtNoSingleHostGetsNoAnswerByUdp) {
    logInWithSearchers();
    hubSays("BINF AAAE IDAYBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIunfilled SUSEGA,TCP4,UDP4 I40.0.0.0 U4" +
            seeker.port() + "\nBINF AAAF IDA4BAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI NIgroup SUSEGA,TCP4,UDP4 I4224.0.0.1 U4" +
            seeker.port() + "\n");
    ASSERT_TRUE(events.waitFor(events.joins, "group"));
    hubSays("BSCH AAAE ANsong TOz\nBSCH AAAF ANsong TOg\n");
    EXPECT_FALSE(seeker.receive(300ms)) << "nothing came back to this host";
    // The answers are not sent through the hub either: the searcher said it listens by UDP.
    EXPECT_TRUE(linesStartingWith("DRES").empty());

    hubSays("BSCH AAAC ANsong TOa\n");
    EXPECT_EQ(datagrams().size(), 10u);
}

TEST_F(AdcSearchAnswerTest, DirectSearchesAskForFewerNeverMore) {
    logInWithSearchers();
    hubSays("DSCH AAAC AAAB ANsong MR50 TOa RE1\n");
    EXPECT_EQ(datagrams().size(), 20u);
    EXPECT_EQ(next("DSTA"), "DSTA AAAB AAAC 000 Succeed FCDSCH TOa RC20");

    hubSays("DSCH AAAD AAAB ANsong MR50 TOp\n");
    EXPECT_EQ(linesStartingWith("DRES AAAB AAAD ").size(), 10u);

    hubSays("DSCH AAAC AAAB ANsong MR3 TOb\n");
    EXPECT_EQ(datagrams().size(), 3u);
    // A negative count asks for nothing; the reply still says how many were found.
    hubSays("DSCH AAAC AAAB ANsong MR-5 TOc RE1\n");
    EXPECT_EQ(next("DSTA AAAB AAAC 000 Succeed FCDSCH TOc"), "DSTA AAAB AAAC 000 Succeed FCDSCH TOc RC0");
    EXPECT_FALSE(seeker.receive(300ms));
}

TEST_F(AdcSearchAnswerTest, DirectSearchesAreAnsweredWithAStatusEvenWithoutResults) {
    logInWithSearchers();
    hubSays("DSCH AAAC AAAB ANnothing\\sthere TOn RE1\n");
    EXPECT_EQ(next("DSTA"), "DSTA AAAB AAAC 000 Succeed FCDSCH TOn RC0");
    hubSays("DSCH AAAC AAAB ANsong PA/Unknown/ TOu RE1\n");
    EXPECT_EQ(next("DSTA AAAB AAAC 251"), "DSTA AAAB AAAC 251 File\\sNot\\sAvailable TOu");
    // Without RE1 nothing tells the searcher.
    hubSays("DSCH AAAC AAAB ANsong PA/Unknown/ TOv\n");
    EXPECT_EQ(linesStartingWith("DSTA").size(), 2u);
}

// Each term is compared with every shared name on the hub's socket thread.
TEST_F(AdcSearchAnswerTest, SearchesWithTooManyTermsAreAnsweredWithNothing) {
    logInWithSearchers();
    std::string terms;
    for (int i = 0; i < 65; ++i)
        terms += " ANs";
    hubSays("DSCH AAAC AAAB" + terms + " TOm RE1\n");
    EXPECT_EQ(next("DSTA"), "DSTA AAAB AAAC 000 Succeed FCDSCH TOm RC0");
    EXPECT_FALSE(seeker.receive(300ms));
}

// Results relayed by the hub carry the hub client's number before the searcher's own token.
TEST_F(AdcSearchAnswerTest, ResultsFromTheHubBecomeResultsOrAreDropped) {
    logInWithSearchers();
    test::ReceivedResults received;
    const auto tth = test::ShareTreeEditor::tthOf("song 12").toBase32();
    const auto token = " TO" + std::to_string(client->getClientId()) + "/mine";
    struct Case {
        std::string fields;
        bool kept;
    };
    const std::vector<Case> cases{
        {"SI10 SL2 FN/a/b.mp3 TR" + tth + " DM1700000000" + token, true},
        {"SI99 SL0 FN/a/Album/ FI12 FO3" + token, true},
        {"FN/a/b.mp3 SI10 TR" + tth + token, false},
        {"SL2 FN/a/b.mp3 TR" + tth + token, false},
        {"SI10 SL2 FN/a/b.mp3" + token, false},
        {"SI10 SL2 TR" + tth + token, false},
        {"SI10 SL2 FN/a/b.mp3 TR" + tth + " TOmine", false},
        {"SI10 SL2 FN/a/b.mp3 TR" + tth + " TO999999/mine", false},
        {"SI10 SL2 FN/a/b.mp3 TRnot\\sa\\stth" + token, false},
    };
    std::string lines;
    for (const auto& c : cases)
        lines += "DRES AAAC AAAB " + c.fields + "\n";
    hubSays(lines);
    const auto results = received.take();
    ASSERT_EQ(results.size(), 2u);

    const auto& file = *results[0];
    EXPECT_EQ(file.getPath(), "/a/b.mp3");
    EXPECT_EQ(file.getToken(), "mine");
    EXPECT_EQ(file.getSize(), 10);
    EXPECT_EQ(file.getFreeSlots(), 2);
    EXPECT_EQ(file.getDate(), 1700000000);
    EXPECT_EQ(file.getTTH().toBase32(), tth);
    EXPECT_EQ(file.getUser().hint, client->getHubUrl());
    EXPECT_EQ(file.getIP(), "127.0.0.1");
    EXPECT_EQ(file.getContent().files, -1);

    const auto& directory = *results[1];
    EXPECT_EQ(directory.getType(), SearchResult::TYPE_DIRECTORY);
    EXPECT_EQ(directory.getTTH(), CoreUtil::getNameSizeId("Album", 99));
    EXPECT_EQ(directory.getContent().directories, 3);
    EXPECT_EQ(directory.getContent().files, 12);
}

// A free slot count beyond a byte is taken as the most a result can show, not wrapped around to a few.
TEST_F(AdcSearchAnswerTest, ResultFreeSlotsBeyondAByteAreCapped) {
    logInWithSearchers();
    test::ReceivedResults received;
    const auto token = " TO" + std::to_string(client->getClientId()) + "/mine";
    hubSays("DRES AAAC AAAB SI99 SL256 FN/a/Album/" + token + "\n"
            "DRES AAAC AAAB SI99 SL-1 FN/a/Other/" + token + "\n");
    const auto results = received.take();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->getFreeSlots(), 255);
    EXPECT_EQ(results[1]->getFreeSlots(), 0);
}

// With the queue holding nothing, partial sources and bundles find nothing to answer.
TEST_F(AdcSearchAnswerTest, PartialSourceCommandsOfUnknownFilesGetNoAnswer) {
    settings().setBool(S::UsePartialSharing, true);
    logInWithSearchers();
    const auto tth = test::ShareTreeEditor::tthOf("unknown").toBase32();
    hubSays("DPSR AAAC AAAB HI127.0.0.1:" + hub.getPort() + " U4" + seeker.port() + " TR" + tth + " PC2 PI1,5,9,12\n"
            "DPSR AAAC AAAB HI127.0.0.1:" + hub.getPort() + " U4" + seeker.port() + " TR" + tth + " PC2 PI1,5,9\n"
            "DPBD AAAC AAAB HI127.0.0.1:" + hub.getPort() + " BU77 TH" + tth + " RE1 AD1\n"
            "DPBD AAAC AAAB BU77 RM1\n");
    EXPECT_FALSE(seeker.receive(300ms));
}

// A PBD relayed by the hub is held to partial sharing as one sent by UDP is: with it off, a user
// who asks to be told of our bundle is neither answered nor remembered.
TEST_F(AdcSearchAnswerTest, RelayedPartialBundleRequestsNeedPartialSharing) {
    logInWithSearchers();
    // Compiled as at start-up, so that the skiplist takes these files.
    QueueManager::getInstance()->setMatchers();
    const auto queueBundle = [this](const std::string& name) {
        BundleFileAddData file(name, test::ShareTreeEditor::tthOf(name), 1 << 20);
        return QueueManager::getInstance()
            ->createFileBundleHooked({config.path() + "downloads/", HintedUser(), nullptr}, file)
            .bundle;
    };
    const auto song = test::ShareTreeEditor::tthOf("song 12").toBase32();
    // The datagrams that answer a PBD asking for a reply, and the search behind it, which is
    // answered only once the PBD has been handled.
    const auto askForReply = [&](const std::string& name) {
        hubSays("DPBD AAAC AAAB HI127.0.0.1:" + hub.getPort() + " BU77 TH" +
                test::ShareTreeEditor::tthOf(name).toBase32() + " RE1\n"
                "BSCH AAAC TR" + song + " TOsong\n");
        const auto received = datagrams();
        EXPECT_FALSE(received.empty() || received.back().rfind("URES ", 0) != 0) << "the search is answered last";
        return std::count_if(received.begin(), received.end(),
                             [](const std::string& datagram) { return datagram.rfind("UPBD ", 0) == 0; });
    };
    const auto sender = client->findUser("active")->getUser();

    settings().setBool(S::UsePartialSharing, true);
    const auto first = queueBundle("first");
    EXPECT_EQ(askForReply("first"), 1);
    EXPECT_TRUE(first->isFinishNotifyUser(sender));

    settings().setBool(S::UsePartialSharing, false);
    const auto second = queueBundle("second");
    EXPECT_EQ(askForReply("second"), 0);
    EXPECT_FALSE(second->isFinishNotifyUser(sender));
}

TEST_F(AdcSearchAnswerTest, AnswersToASearchWithAKeyAreEncrypted) {
    logInWithSearchers();
    uint8_t key[SearchManager::SUDP_KEY_SIZE];
    for (size_t i = 0; i < sizeof(key); ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    std::string keyText;
    Base32::encode(key, sizeof(key), keyText);
    hubSays("BSCH AAAC TR" + test::ShareTreeEditor::tthOf("song 12").toBase32() + " TOk KY" + keyText + "\n");
    const auto answer = seeker.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size() % 16, 0u);
    EXPECT_EQ(answer->rfind("URES", 0), std::string::npos) << "nothing in the clear";
    std::string plain;
    ASSERT_TRUE(SearchManager::decryptSUDP(key, reinterpret_cast<const uint8_t*>(answer->data()), answer->size(), plain));
    EXPECT_EQ(plain.rfind("URES ", 0), 0u);
    EXPECT_NE(plain.find(" FN/Share/song\\s12.mp3 "), std::string::npos) << plain;

    // Any AES-128-CBC implementation reads it: a random block, the command, the padding.
    if (!test::ChildProcess::available("openssl"))
        return;
    std::string hexKey;
    for (const auto byte : key) {
        static const char digits[] = "0123456789abcdef";
        hexKey += digits[byte >> 4];
        hexKey += digits[byte & 15];
    }
    const std::vector<std::string> arguments{"enc", "-d", "-aes-128-cbc", "-nopad", "-K", hexKey, "-iv",
                                             std::string(32, '0')};
    test::ChildProcess openssl("openssl", arguments, true);
    openssl.writeInput(*answer);
    openssl.closeInput();
    ASSERT_EQ(openssl.waitForExit(), 0) << openssl.output();
    const auto& decrypted = openssl.output();
    ASSERT_EQ(decrypted.size(), answer->size());
    const auto padding = static_cast<size_t>(decrypted.back());
    EXPECT_EQ(decrypted.substr(16, decrypted.size() - 16 - padding), plain);
}

} // namespace
} // namespace vesk

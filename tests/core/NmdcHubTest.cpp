#include <torvane/ChatMessage.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/HintedUser.h>
#include <torvane/IgnoreManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/CryptoManager.h>
#include <torvane/DebugManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/NmdcHub.h>
#include <torvane/OnlineUser.h>
#include <torvane/OutgoingChatMessage.h>
#include <torvane/Search.h>
#include <torvane/SearchManager.h>
#include <torvane/SearchResult.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ShareProfile.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/UserCommand.h>

#include "support/HubClientEnvironment.h"
#include "support/Eventually.h"
#include "support/HubEvents.h"
#include "support/ReceivedResults.h"
#include "support/ScriptedLinePeer.h"
#include "support/ScriptedNmdcHub.h"
#include "support/ShareTreeEditor.h"
#include "support/TrafficRecorder.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;
using test::nmdcMyInfo;
using test::ScriptedNmdcHub;

// One NMDC hub client against the scripted hub; the hub's encoding is the default CP1252.
class NmdcHubTest : public ::testing::Test {
protected:
    NmdcHubTest() {
        settings().setStr(S::Nick, "tester");
        // The slot counts the tests set are the ones in force.
        settings().setBool(S::ULAutoDetect, false);
    }

    void logIn(ScriptedNmdcHub::Login login = {}) {
        if (login.nick.empty())
            login.nick = "tester";
        hub.login(login);
        client = env.connect<NmdcHub>(hub.url(), events);
        ASSERT_TRUE(hub.waitForScript()) << hub.failure();
        hubSays("");
    }

    // Logs in where the hub asks for a password, answering it with the one the user typed.
    void logInWithPassword(ScriptedNmdcHub::Login login, const std::string& typed) {
        login.nick = "tester";
        hub.login(login);
        client = env.connect<NmdcHub>(hub.url(), events);
        ASSERT_TRUE(events.waitFor(events.passwordRequests, "asked"));
        client->password(typed);
        ASSERT_TRUE(hub.waitForScript()) << hub.failure();
        hubSays("");
    }

    // The results of "$SR" lines from the user "jörg" on the hub, each closed with the hub's address.
    SearchResult::List resultsOfJoerg(const std::vector<std::string>& lines) {
        hubSays(nmdcMyInfo("j\xf6rg", "d", "<++ V:1,M:A>", "DSL", '\x01') + "|");
        test::ReceivedResults received;
        for (const auto& line : lines)
            SearchManager::getInstance()->onSR(line + " (127.0.0.1:" + hub.getPort() + ")", std::string());
        return received.take();
    }

    // Sends the lines and waits until the client has handled them: a status line follows them.
    void hubSays(const std::string& lines) {
        const auto marker = "done " + std::to_string(++markers);
        hub.sendRaw(lines).send(marker);
        ASSERT_TRUE(events.waitFor(events.statuses, marker));
    }

    std::string next(const std::string& prefix) { return hub.waitForLine(prefix).value_or("(no line)"); }

    // The hub's lines that begin with the prefix, once all that the client sent before has arrived:
    // a chat line sent after them came through.
    test::HubEvents::List linesSoFar(const std::string& prefix) {
        const auto marker = "sync " + std::to_string(++markers);
        std::string error;
        client->sendMessageHooked(OutgoingChatMessage(marker, nullptr, "", false), error);
        next("<tester> " + marker);
        test::HubEvents::List found;
        for (const auto& line : hub.lines())
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
        return found;
    }

    size_t countLines(const std::string& prefix) { return linesSoFar(prefix).size(); }

    // Read without a marker line: our own chat line would count as activity and put off the keep-alive.
    size_t keepAlivesSoFar() const {
        const auto lines = hub.lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), std::string()));
    }

    size_t countStatuses(const std::string& prefix) {
        const auto statuses = events.copy(events.statuses);
        return static_cast<size_t>(std::count_if(statuses.begin(), statuses.end(), [&](const std::string& status) {
            return status.rfind(prefix, 0) == 0;
        }));
    }

    // A Shift_JIS hub that asks for the password and lets us in once "日本" (0x93 0xfa 0x96 0x7b) came.
    void scriptShiftJisPasswordLogin() {
        settings().setStr(S::NmdcEncoding, "SHIFT_JIS");
        hub.send("$Lock EXTENDEDPROTOCOLabc Pk=x")
            .skipTo("$ValidateNick ")
            .send("$GetPass")
            .expect("$MyPass \x93\xfa\x96\x7b")
            .send("$Hello tester")
            .expect("$Version 1,0091");
    }

    OnlineUserPtr user(const std::string& nick) const { return client->findUser(nick); }

    std::string field(const std::string& nick, const char* name) const {
        const auto found = user(nick);
        return found ? found->getIdentity().getField(name) : "(no user)";
    }

    static S& settings() { return *S::getInstance(); }

    // For the tests that trace the protocol; it outlives the hub client.
    test::ScopedInstances<DebugManager> debug;
    test::HubEvents events;
    // For a test's second hub: declared before the environment, which removes that hub's client.
    test::HubEvents otherEvents;
    ScriptedNmdcHub hub;
    test::HubClientEnvironment env;
    std::shared_ptr<NmdcHub> client;
    int markers = 0;
};

// The own $MyINFO up to its share size, as the client sends it with these settings.
std::string ownInfo(const std::string& description, char status) {
    return "$MyINFO $ALL tester " + description + "<Rozuvoro V:2.12.1,M:A,H:" +
           std::to_string(Client::getTotalCount(Client::COUNT_NORMAL)) + "/" +
           std::to_string(Client::getTotalCount(Client::COUNT_REGISTERED)) + "/" +
           std::to_string(Client::getTotalCount(Client::COUNT_OP)) + ",S:3>$ $" +
           S::getInstance()->getStr(S::UploadSpeed) + status + "$mail@example.org$";
}

TEST_F(NmdcHubTest, LogsInWithSupportsKeyNickAndTheExactOwnInfo) {
    settings().setStr(S::Description, "my share");
    settings().setStr(S::EMail, "mail@example.org");
    settings().setInt(S::Slots, 3);
    ScriptedNmdcHub::Login login;
    login.lock = "EXTENDEDPROTOCOL::This_hub";
    logIn(login);

    const auto lines = hub.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "$Supports UserCommand NoGetINFO NoHello UserIP2 TTHSearch ZPipe0 ");
    EXPECT_EQ(lines[1], "$Key " + test::nmdcKey(login.lock));
    EXPECT_NE(lines[1].find("/%DCN000%/"), std::string::npos);
    EXPECT_EQ(lines[2], "$ValidateNick tester");
    EXPECT_EQ(lines[3], "$Version 1,0091");
    EXPECT_EQ(lines[4], "$GetNickList");
    // Active, not away, no TLS: 0x01 | 0x40.
    EXPECT_EQ(lines[5], ownInfo("my share", 'A') + "0$");
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_EQ(client->getHubName(), "Scripted");
    EXPECT_TRUE(user("tester")->getUser()->isSet(User::SAME_CLIENT));
}

TEST_F(NmdcHubTest, TlsIsOfferedAndAnnouncedInTheStatusByte) {
    CryptoManager::getInstance()->setupCertificates();
    ASSERT_TRUE(CryptoManager::getInstance()->isTlsAvailable());
    settings().setStr(S::EMail, "mail@example.org");
    settings().setInt(S::Slots, 3);
    logIn();
    const auto lines = hub.lines();
    EXPECT_EQ(lines[0], "$Supports UserCommand NoGetINFO NoHello UserIP2 TTHSearch ZPipe0 TLS ");
    EXPECT_EQ(lines[5], ownInfo("", 'A' + 0x10) + "0$");
}

TEST_F(NmdcHubTest, WithUploadDetectionOnTheTagCarriesTheDetectedSlotsNotTheStoredOnes) {
    settings().setBool(S::ULAutoDetect, true);
    settings().setStr(S::UploadSpeed, "100");
    settings().setInt(S::Slots, 7);
    logIn();
    const auto lines = hub.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_NE(lines[5].find(",S:19>"), std::string::npos) << lines[5];
}

TEST_F(NmdcHubTest, TakenNickEndsTheLogin) {
    hub.send("$Lock EXTENDEDPROTOCOLabc Pk=x").skipTo("$ValidateNick ").send("$ValidateDenide tester");
    client = env.connect<NmdcHub>(hub.url(), events);
    EXPECT_TRUE(events.waitFor(events.statuses, "Your nick was already taken, please change to something else!"));
    EXPECT_TRUE(hub.waitForDisconnects(1));
}

TEST_F(NmdcHubTest, PasswordIsAskedForAndSentInTheHubEncoding) {
    ScriptedNmdcHub::Login login;
    login.password = "s\xe9same";
    logInWithPassword(login, "s\xc3\xa9same");
    EXPECT_TRUE(client->getMyIdentity().isRegistered());
}

// In Shift_JIS "ポ" is 0x83 0x7C. A password is sent unescaped, so one whose form in the hub's
// encoding holds a "|" would be cut there, and its rest would reach the hub as a line of its own.
TEST_F(NmdcHubTest, APasswordThatWouldEndItsCommandEarlyIsNotSent) {
    scriptShiftJisPasswordLogin();
    client = env.connect<NmdcHub>(hub.url(), events);
    ASSERT_TRUE(events.waitFor(events.passwordRequests, "asked"));
    client->password("\xe3\x83\x9dsecret");
    client->password("pass|word");
    client->password("\xe6\x97\xa5\xe6\x9c\xac");
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    hubSays("");
    EXPECT_EQ(countStatuses("Not sent: in the encoding SHIFT_JIS"), 2u);
    for (const auto& line : hub.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(linesSoFar("word"), test::HubEvents::List());
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
}

// A favourite's password that cannot go out is not reported as sent: the user is asked for one.
TEST_F(NmdcHubTest, AStoredPasswordThatWouldEndItsCommandEarlyIsAskedForInstead) {
    const test::ScopedInstances<FavoriteManager> favorites;
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    entry->setServer(hub.url());
    entry->setPassword("\xe3\x83\x9dsecret");
    ASSERT_TRUE(FavoriteManager::getInstance()->addFavoriteHub(entry));
    scriptShiftJisPasswordLogin();
    client = env.connect<NmdcHub>(hub.url(), events);
    ASSERT_TRUE(events.waitForPrefix(events.statuses, "Not sent: in the encoding SHIFT_JIS"));
    EXPECT_TRUE(events.waitFor(events.passwordRequests, "asked"));
    EXPECT_EQ(countStatuses("Stored password sent"), 0u);
    client->password("\xe6\x97\xa5\xe6\x9c\xac");
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    hubSays("");
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_EQ(entry->getPassword(), "\xe3\x83\x9dsecret");
}

// Until the hub has asked for the password, we cannot know that we are registered: an operator list
// sent before it must not count the hub as one that let us in without a password.
TEST_F(NmdcHubTest, AnOperatorListDuringTheLoginDoesNotCountTheHub) {
    settings().setBool(S::DisAllowConnectionToPassedHubs, true);
    const auto normalBefore = Client::getTotalCount(Client::COUNT_NORMAL);
    hub.send("$Lock EXTENDEDPROTOCOLabc Pk=x")
        .skipTo("$ValidateNick ")
        .send("$OpList op$$")
        .send("$GetPass")
        .expect("$MyPass secret")
        .send("$Hello tester")
        .expect("$Version 1,0091");
    client = env.connect<NmdcHub>(hub.url(), events);
    ASSERT_TRUE(events.waitFor(events.passwordRequests, "asked"));
    EXPECT_EQ(Client::getTotalCount(Client::COUNT_NORMAL), normalBefore);
    client->password("secret");
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    hubSays("");
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_TRUE(client->getMyIdentity().isRegistered());
    EXPECT_EQ(countStatuses(ResourceManager::getString(ResourceManager::HubNotProtected)), 0u);
}

// A hub left at the login was never logged in: nothing that came with its $Hello is taken as from a
// hub we are on.
TEST_F(NmdcHubTest, AnUnprotectedHubLeftAtTheLoginIsNeverLoggedIn) {
    settings().setBool(S::DisAllowConnectionToPassedHubs, true);
    const auto normalBefore = Client::getTotalCount(Client::COUNT_NORMAL);
    hub.send("$Lock EXTENDEDPROTOCOLabc Pk=x")
        .skipTo("$ValidateNick ")
        .send("$Hello tester|$ConnectToMe tester 10.0.0.9:4000R");
    client = env.connect<NmdcHub>(hub.url(), events);
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    ASSERT_TRUE(hub.waitForDisconnects(1));
    ASSERT_TRUE(events.waitFor(events.states, std::to_string(Client::STATE_DISCONNECTED)));
    EXPECT_EQ(countStatuses(ResourceManager::getString(ResourceManager::HubNotProtected)), 1u);
    EXPECT_EQ(Client::getTotalCount(Client::COUNT_NORMAL), normalBefore);
    const auto states = events.copy(events.states);
    EXPECT_EQ(std::count(states.begin(), states.end(), std::to_string(Client::STATE_NORMAL)), 0)
        << ::testing::PrintToString(states);
    EXPECT_EQ(countStatuses("Dropped the connection request"), 0u) << "not handled at all";
}

// A password typed for one hub must not reach a hub that did not ask, such as the one a redirect led to.
TEST_F(NmdcHubTest, APasswordGoesOnlyToAHubThatAskedForIt) {
    logIn();
    client->password("secret");
    EXPECT_EQ(countLines("$MyPass"), 0u);
    EXPECT_EQ(client->getPassword(), "") << "nor kept for a later request";
}

// Asked for at any other time, a password would put the hub back to logging in: before the $Lock the
// login would never go on, and once logged in searches and private messages would stop.
TEST_F(NmdcHubTest, APasswordRequestOutsideTheLoginIsIgnored) {
    hub.send("$GetPass");
    logIn();
    hubSays("$GetPass|");
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_TRUE(events.copy(events.passwordRequests).empty());
}

// A hub that turns us away says so before the login and closes; one that then lets us in has not,
// though its rules may have warned that spammers get banned, and if it drops us later we come back.
TEST_F(NmdcHubTest, ABanNamedDuringTheLoginStopsReconnectingOnlyUntilTheLoginSucceeds) {
    hub.send("$Lock EXTENDEDPROTOCOLabc Pk=x")
        .skipTo("$ValidateNick ")
        .send("<Hub> Spammers get BANNED here")
        .send("rules sent")
        .expect("$Rules read")
        .send("$Hello tester")
        .expect("$Version 1,0091");
    client = env.connect<NmdcHub>(hub.url(), events);
    ASSERT_TRUE(events.waitFor(events.statuses, "rules sent"));
    EXPECT_FALSE(client->getAutoReconnect());
    client->send("$Rules read|");
    ASSERT_TRUE(hub.waitForScript()) << hub.failure();
    hubSays("");
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_TRUE(client->getAutoReconnect());
}

// Hubs name the hub they move us to as "host:port": one open under its full address is that hub, and
// a second login there would be refused or stand beside the first.
TEST_F(NmdcHubTest, AMoveToAHubOpenUnderItsFullAddressOpensNoSecondConnection) {
    settings().setBool(S::AutoFollow, true);
    ScriptedNmdcHub other;
    ScriptedNmdcHub::Login login;
    login.nick = "tester";
    other.login(login);
    env.connect<NmdcHub>(other.url(), otherEvents);
    ASSERT_TRUE(other.waitForScript()) << other.failure();
    logIn();

    hub.send("$ForceMove 127.0.0.1:" + other.getPort());
    EXPECT_TRUE(events.waitFor(events.statuses, "Redirect request received to a hub that's already connected"));
    EXPECT_FALSE(other.waitForConnections(2, 0ms));
    EXPECT_EQ(ClientManager::getInstance()->findClient(client->getClientId()), client);
}

TEST_F(NmdcHubTest, ASecondLockIsIgnored) {
    logIn();
    hubSays("$Lock EXTENDEDPROTOCOLagain Pk=x|");
    EXPECT_EQ(countLines("$Key "), 1u);
    EXPECT_EQ(countLines("$ValidateNick "), 1u);
}

TEST_F(NmdcHubTest, UserListFollowsMyInfoOpListAndQuit) {
    ScriptedNmdcHub::Login login;
    login.usersBefore = nmdcMyInfo("alice", "shares films", "<++ V:0.868,M:P,H:1/0/2,S:3,L:50>", "100", '\x01',
                                   "alice@example.org", "1000") +
                        "|" + nmdcMyInfo("bob", "b", "<++ V:0.868,M:A,H:1/0/0,S:1>", "100", '\x01', "", "2000") +
                        "|$OpList alice$$|";
    logIn(login);

    const auto alice = user("ALICE");
    ASSERT_TRUE(alice) << "nicks are found without regard to case";
    EXPECT_EQ(alice, user("alice"));
    EXPECT_EQ(field("alice", "AP"), "++");
    EXPECT_EQ(field("alice", "VE"), "0.868");
    EXPECT_EQ(field("alice", "HN") + field("alice", "HR") + field("alice", "HO"), "102");
    EXPECT_EQ(field("alice", "SL"), "3");
    EXPECT_EQ(field("alice", "US"), "51200");
    EXPECT_EQ(field("alice", "TA"), "<++ V:0.868,M:P,H:1/0/2,S:3,L:50>");
    EXPECT_EQ(field("alice", "DE"), "shares films");
    EXPECT_EQ(field("alice", "EM"), "alice@example.org");
    EXPECT_EQ(field("alice", "CO"), "100");
    EXPECT_TRUE(alice->getIdentity().isOp());
    EXPECT_TRUE(alice->getUser()->isSet(User::PASSIVE));
    EXPECT_TRUE(alice->getUser()->isSet(User::NMDC));
    EXPECT_FALSE(user("bob")->getUser()->isSet(User::PASSIVE));
    EXPECT_EQ(client->getAvailableBytes(), 3000);
    EXPECT_EQ(client->getUserCount(), 3u);
    EXPECT_TRUE(events.has(events.joins, "alice"));
    EXPECT_TRUE(ClientManager::getInstance()->findOnlineUser(alice->getUser()->getCID(), hub.url(), false));

    hubSays("$Quit bob|$Quit nobody|");
    EXPECT_EQ(events.copy(events.parts), test::HubEvents::List{"bob"});
    EXPECT_FALSE(user("bob"));
    EXPECT_EQ(client->getAvailableBytes(), 1000);
    EXPECT_EQ(client->getUserCount(), 2u);
}

// Asking the hub for its user list again must not lose what only the login told of us: counted as
// unregistered, we would leave a hub where unprotected hubs are refused, and announce another address.
TEST_F(NmdcHubTest, ARefreshedUserListKeepsWhatTheLoginToldOfUs) {
    settings().setBool(S::DisAllowConnectionToPassedHubs, true);
    ScriptedNmdcHub::Login login;
    login.password = "secret";
    const auto alice = nmdcMyInfo("alice", "d", "<++ V:1,M:A>", "100", '\x01', "", "1000") + "|";
    login.usersBefore = alice + "$UserIP tester 10.1.2.3$$|";
    logInWithPassword(login, "secret");
    const auto sharedBefore = client->getAvailableBytes();
    const auto registeredBefore = Client::getTotalCount(Client::COUNT_REGISTERED);

    client->refreshUserList(false);
    EXPECT_EQ(countLines("$GetNickList"), 2u) << "the list is asked for again";
    hubSays("$NickList tester$$alice$$|$OpList op$$|" + alice);

    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_EQ(countStatuses(ResourceManager::getString(ResourceManager::HubNotProtected)), 0u);
    EXPECT_TRUE(client->getMyIdentity().isRegistered());
    EXPECT_EQ(Client::getTotalCount(Client::COUNT_REGISTERED), registeredBefore);
    EXPECT_EQ(client->getMyIdentity().getField("I4"), "10.1.2.3");
    EXPECT_EQ(client->getAvailableBytes(), sharedBefore);
    EXPECT_EQ(client->getUserCount(), 3u);
    EXPECT_TRUE(user("alice"));
}

// A hub that lists us as leaving and coming back (as some do when a user's class changes) has not
// logged us out: the password it asked for still makes us registered there.
TEST_F(NmdcHubTest, OurOwnQuitAndReturnKeepUsRegistered) {
    settings().setBool(S::DisAllowConnectionToPassedHubs, true);
    ScriptedNmdcHub::Login login;
    login.password = "secret";
    logInWithPassword(login, "secret");
    const auto registeredBefore = Client::getTotalCount(Client::COUNT_REGISTERED);

    hubSays("$Quit tester|$Hello tester|" + ownInfo("", 'A') + "0$|$OpList op$$|");

    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_EQ(countStatuses(ResourceManager::getString(ResourceManager::HubNotProtected)), 0u);
    EXPECT_TRUE(client->getMyIdentity().isRegistered());
    EXPECT_EQ(Client::getTotalCount(Client::COUNT_REGISTERED), registeredBefore);
    ASSERT_TRUE(user("tester"));
    EXPECT_TRUE(user("tester")->getIdentity().isRegistered());
}

// The address the hub sees us at comes once, with the login: a hub that lists us as leaving and
// coming back sends it no more, and without it we would tell our peers an address they cannot reach.
TEST_F(NmdcHubTest, OurOwnQuitAndReturnKeepTheAddressTheHubSeesUsAt) {
    ScriptedNmdcHub::Login login;
    login.usersBefore = "$UserIP tester 10.1.2.3$$|";
    logIn(login);

    hubSays("$Quit tester|$Hello tester|" + ownInfo("", 'A') + "0$|");
    EXPECT_EQ(client->getMyIdentity().getField("I4"), "10.1.2.3");
    ASSERT_TRUE(user("tester"));
    EXPECT_EQ(user("tester")->getIdentity().getField("I4"), "10.1.2.3");

    // The address we announce is worked out again every minute.
    static_cast<TimerManagerListener&>(*client).on(TimerManagerListener::Minute(), 0);
    hubSays("$ConnectToMe tester 10.0.0.9:4000N alice|");
    const auto answer = next("$ConnectToMe alice ");
    EXPECT_EQ(answer.rfind("$ConnectToMe alice 10.1.2.3:", 0), 0u) << answer;
}

// The web API finds a hub's users by their SID, drawn at random for NMDC users: two draws that
// meet must not give two users one SID.
TEST_F(NmdcHubTest, TwoUsersNeverShareASid) {
    logIn();
    Util::seedRand(7);
    hubSays(nmdcMyInfo("alice") + "|");
    Util::seedRand(7);
    hubSays(nmdcMyInfo("bob") + "|");
    const auto alice = user("alice");
    const auto bob = user("bob");
    ASSERT_TRUE(alice && bob);
    EXPECT_NE(alice->getIdentity().getSID(), bob->getIdentity().getSID());
    EXPECT_EQ(client->findUser(bob->getIdentity().getSID()), bob);
}

// The registry keeps plain pointers to online users: one that leaves marked as the hub's (the
// hidden user made for a chat author it did not know) must leave the registry too.
TEST_F(NmdcHubTest, AHiddenChatAuthorLeavesTheRegistryWithItsQuit) {
    logIn();
    hubSays("<ghost> boo|");
    const auto ghost = user("ghost");
    ASSERT_TRUE(ghost);
    ASSERT_TRUE(ghost->getIdentity().isHub());
    const auto ghostUser = ghost->getUser();
    EXPECT_TRUE(ghostUser->isSet(User::ONLINE));

    hubSays("$Quit ghost|");
    EXPECT_FALSE(user("ghost"));
    EXPECT_FALSE(ghostUser->isSet(User::ONLINE));
    EXPECT_FALSE(ClientManager::getInstance()->findOnlineUser(ghostUser->getCID(), hub.url(), false));
}

TEST_F(NmdcHubTest, NumbersOutOfRangeSaturate) {
    logIn();
    const auto largest = std::to_string(std::numeric_limits<int64_t>::max());
    const auto smallest = std::to_string(std::numeric_limits<int64_t>::min());
    hubSays("$MyINFO $ALL alice d<x V:1,L:9999999999999999>$ $1\x01$$0$|" +
            nmdcMyInfo("bob", "d", "<x V:1,L:-9999999999999999>", "1", '\x01', "", "99999999999999999999") + "|" +
            nmdcMyInfo("carol", "d", "<x V:1,L:9007199254740992>", "1", '\x01', "", "9223372036854775807") + "|");
    EXPECT_EQ(field("alice", "US"), largest);
    EXPECT_EQ(field("bob", "US"), smallest);
    EXPECT_EQ(field("carol", "US"), largest);
    EXPECT_EQ(client->getAvailableBytes(), std::numeric_limits<int64_t>::max());

    hubSays("$Quit bob|$Quit carol|");
    EXPECT_EQ(client->getAvailableBytes(), client->getMyIdentity().getShareSize());
}

TEST_F(NmdcHubTest, StatusByteAndTagSetTheUserFlags) {
    logIn();
    hubSays(nmdcMyInfo("robot", "", "", "", '\x01') + "|" + nmdcMyInfo("secure", "d", "<++ V:1,M:P>", "10", '\x31') +
            "|" +
            nmdcMyInfo("ours", "d", "<Rozuvoro V:2.12.1,M:A,H:1/0/0,S:2>", "10", '\x01') + "|" +
            nmdcMyInfo("family", "d", "<Torvane V:1.0,M:A>", "10", '\x01') + "|" +
            nmdcMyInfo("other", "d", "<++ V:0.8,M:AB>", "10", '\x01') + "|");

    EXPECT_TRUE(user("robot")->getUser()->isSet(User::BOT));
    EXPECT_TRUE(user("robot")->getIdentity().isBot());
    const auto& secure = *user("secure")->getUser();
    EXPECT_TRUE(secure.isSet(User::TLS));
    EXPECT_TRUE(secure.isSet(User::NAT_TRAVERSAL));
    EXPECT_EQ(field("secure", "ST"), "49");
    EXPECT_TRUE(user("ours")->getUser()->isSet(User::SAME_CLIENT));
    EXPECT_TRUE(user("family")->getUser()->isSet(User::SAME_CLIENT));
    EXPECT_FALSE(user("other")->getUser()->isSet(User::SAME_CLIENT));
    EXPECT_FALSE(user("other")->getUser()->isSet(User::PASSIVE)) << "an M: piece of four bytes changes nothing";
}

TEST_F(NmdcHubTest, NickListAsksForInfoUnlessTheHubSaysNoGetInfo) {
    ScriptedNmdcHub::Login login;
    login.supports = "UserCommand";
    logIn(login);
    hubSays("$NickList alice$$bob$$|");
    EXPECT_EQ(next("$GetINFO"), "$GetINFO alice tester");
    EXPECT_EQ(next("$GetINFO"), "$GetINFO bob tester");
    EXPECT_TRUE(user("bob"));
}

TEST_F(NmdcHubTest, HubNameSplitsIntoNameAndDescription) {
    logIn();
    hubSays("$HubName Big hub - the best &#36; place|");
    EXPECT_EQ(client->getHubIdentity().getNick(), "Big hub");
    EXPECT_EQ(client->getHubIdentity().getDescription(), "the best $ place");
    hubSays("$HubName Word rest of it|");
    EXPECT_EQ(client->getHubIdentity().getNick(), "Word");
    EXPECT_EQ(client->getHubIdentity().getDescription(), "rest of it");
}

// Each user's and each chat's view of the hub carries its name, so a name as long as a hub line
// would be copied many times over.
TEST_F(NmdcHubTest, AHubNameTooLongIsRefusedAndTheOldNameStays) {
    logIn();
    hubSays("$HubName Big hub - the best place|");
    hubSays("$HubName " + std::string(1025, 'n') + " - desc|");
    EXPECT_EQ(countStatuses("Hub name too long (1025 bytes), ignored"), 1u);
    EXPECT_EQ(client->getHubName(), "Big hub");
    EXPECT_EQ(client->getHubIdentity().getDescription(), "the best place");
    hubSays("$HubName " + std::string(1024, 'n') + "|");
    EXPECT_EQ(client->getHubName(), std::string(1024, 'n'));
}

TEST_F(NmdcHubTest, OwnInfoIsSentAgainOnlyWhenDueAndChanged) {
    logIn();
    next("$MyINFO");
    client->info();
    settings().setStr(S::Description, "changed");
    client->info();
    hubSays("");
    EXPECT_EQ(countLines("$MyINFO"), 1u) << "within 15 seconds of the last";

    env.passTime(16s);
    client->info();
    EXPECT_NE(next("$MyINFO").find(" changed<Rozuvoro "), std::string::npos);
    env.passTime(16s);
    client->info();
    hubSays("");
    EXPECT_EQ(countLines("$MyINFO"), 2u) << "nothing changed";
}

TEST_F(NmdcHubTest, ALongDescriptionIsShortenedButNoFieldIsCut) {
    std::string description;
    for (int i = 0; i < 300; ++i)
        description += "\xc3\xa9";
    settings().setStr(S::Description, description);
    settings().setStr(S::EMail, "mail@example.org");
    logIn();
    const auto line = next("$MyINFO");
    ASSERT_GE(line.size(), 2u);
    EXPECT_LE(line.size(), 255u + 2u) << "the share size and its \"$\" follow the 255 bytes";
    const auto tag = line.find("<Rozuvoro V:2.12.1,M:A,H:");
    ASSERT_NE(tag, std::string::npos) << line;
    EXPECT_EQ(line.substr(13, 7), "tester ");
    EXPECT_EQ(line.substr(20, tag - 20), std::string(tag - 20, '\xe9')) << "whole characters in the hub encoding";
    EXPECT_EQ(line.substr(line.size() - 20), "$mail@example.org$0$");
}

// A favourite hub's description may be as long as a stored attribute: fitting it to the line must
// not take the hub's thread for a minute per $MyINFO.
TEST_F(NmdcHubTest, TheLongestStoredDescriptionIsShortenedToTheLongestStartThatFits) {
    std::string description;
    while (description.size() < SimpleXMLReader::MAX_ATTRIBUTE_SIZE)
        description += "\xc3\xa9$";
    const test::ScopedInstances<FavoriteManager> favorites;
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    entry->setServer(hub.url());
    entry->getStr(HubSettings::UserDescription) = description;
    entry->getStr(HubSettings::Email) = "mail@example.org";
    ASSERT_TRUE(FavoriteManager::getInstance()->addFavoriteHub(entry));
    logIn();

    const auto line = next("$MyINFO");
    const auto tag = line.find("<Rozuvoro V:2.12.1,M:A,H:");
    ASSERT_NE(tag, std::string::npos) << line;
    ASSERT_EQ(line.substr(line.size() - 20), "$mail@example.org$0$");
    const auto sent = line.substr(20, tag - 20);
    // Characters in the hub encoding, each whole: "\xe9" and the escaped "$" in turn.
    const auto room = 255 - (line.size() - 2 - sent.size());
    std::string expected;
    for (size_t i = 0;; ++i) {
        const std::string next = i % 2 == 0 ? "\xe9" : "&#36;";
        if (expected.size() + next.size() > room)
            break;
        expected += next;
    }
    EXPECT_EQ(sent, expected);
}

TEST_F(NmdcHubTest, MainChatIsReadAndWrittenInTheHubEncoding) {
    logIn();
    hubSays(nmdcMyInfo("alice") + "|<alice> caf\xe9 costs &#36;5|<alice> /me waves|");
    EXPECT_TRUE(events.has(events.chats, "caf\xc3\xa9 costs $5"));
    EXPECT_TRUE(events.has(events.chats, "waves"));

    std::string error;
    EXPECT_TRUE(client->sendMessageHooked(OutgoingChatMessage("na\xc3\xafve | $", nullptr, "", false), error)) << error;
    EXPECT_EQ(next("<tester>"), "<tester> na\xefve &#124; &#36;");
    EXPECT_TRUE(client->sendMessageHooked(OutgoingChatMessage("smiles", nullptr, "", true), error)) << error;
    EXPECT_EQ(next("<tester>"), "<tester> /me smiles");
}

TEST_F(NmdcHubTest, ChatLinesThatAreNoMessagesBecomeStatusLines) {
    logIn();
    hubSays("<ghost> boo|<alone>|<Hub-Security> bob was kicked by op|Welcome &#36;here|");
    EXPECT_TRUE(events.has(events.chats, "boo"));
    ASSERT_TRUE(user("ghost"));
    EXPECT_TRUE(user("ghost")->getIdentity().isHidden()) << "a writer outside the list is hidden";
    EXPECT_TRUE(events.has(events.statuses, "<alone>"));
    EXPECT_TRUE(events.has(events.statuses, "<Hub-Security> bob was kicked by op"));
    EXPECT_TRUE(events.has(events.statuses, "Welcome $here"));
}

TEST_F(NmdcHubTest, AnUtf8HubDropsBrokenText) {
    settings().setStr(S::NmdcEncoding, "UTF-8");
    logIn();
    hubSays("<alice> bad \xff text|<alice> good \xc3\xa9|");
    EXPECT_TRUE(events.has(events.statuses, "UTF-8 validation failed for the received data"));
    EXPECT_EQ(events.copy(events.chats), test::HubEvents::List{"good \xc3\xa9"});
}

// The author of an NMDC private message is only written in its text: an ignored user who writes
// our nick there is still the user who sent it.
TEST_F(NmdcHubTest, AnIgnoredUserNamingUsAsTheAuthorIsStillIgnored) {
    const test::ScopedInstances<IgnoreManager> ignores;
    logIn();
    hubSays(nmdcMyInfo("alice") + "|");
    ASSERT_TRUE(IgnoreManager::getInstance()->storeIgnore(user("alice")->getUser()));
    hubSays("$To: tester From: alice $<tester> let me in|$To: tester From: alice $<alice> me too|");
    EXPECT_TRUE(events.copy(events.privateMessages).empty());
    EXPECT_EQ(IgnoreManager::getInstance()->getIgnoredUsers().at(user("alice")->getUser()), 2);
}

// A line shaped like a kick notice is still its writer's: an ignored user cannot put his texts among
// the hub's status lines with one.
TEST_F(NmdcHubTest, AnIgnoredUsersLinesShapedLikeKickNoticesStayOut) {
    const test::ScopedInstances<IgnoreManager> ignores;
    logIn();
    hubSays(nmdcMyInfo("alice") + "|" + nmdcMyInfo("op") + "|");
    ASSERT_TRUE(IgnoreManager::getInstance()->storeIgnore(user("alice")->getUser()));
    hubSays("<alice> Hub-Security: bob was kicked by op, buy at x.example|"
            "<alice> op is kicking bob because: buy at x.example|<op> op is kicking bob because: spam|");
    EXPECT_FALSE(events.has(events.statuses, "<alice> Hub-Security: bob was kicked by op, buy at x.example"));
    EXPECT_FALSE(events.has(events.statuses, "<alice> op is kicking bob because: buy at x.example"));
    EXPECT_TRUE(events.has(events.statuses, "<op> op is kicking bob because: spam")) << "others' notices stay";
    EXPECT_TRUE(events.copy(events.chats).empty());
    EXPECT_EQ(IgnoreManager::getInstance()->getIgnoredUsers().at(user("alice")->getUser()), 2);
}

TEST_F(NmdcHubTest, PrivateMessagesGoBothWaysInTheHubEncoding) {
    logIn();
    hubSays(nmdcMyInfo("alice") + "|$To: tester From: alice $<alice> h\xe9llo &#124; there|" +
            "$To: tester From: ghost $<ghost> /me hides|$To: tester From: $<x> broken|");
    EXPECT_TRUE(events.has(events.privateMessages, "alice: h\xc3\xa9llo | there"));
    EXPECT_TRUE(events.has(events.privateMessages, "ghost: hides"));
    EXPECT_TRUE(user("ghost")->getIdentity().isHidden());
    EXPECT_EQ(events.copy(events.privateMessages).size(), 2u);

    std::string error;
    EXPECT_TRUE(client->privateMessage(user("alice"), "r\xc3\xa9ponse $", error, false, true)) << error;
    EXPECT_EQ(next("$To: "), "$To: alice From: tester $<tester> r\xe9ponse &#36;");
    EXPECT_TRUE(events.waitFor(events.privateMessages, "tester: r\xc3\xa9ponse $")) << "the echo";
}

// Our copy of a private message is the message as it went out, "/me" included.
TEST_F(NmdcHubTest, OurCopyOfAThirdPersonPrivateMessageIsInTheThirdPerson) {
    logIn();
    hubSays(nmdcMyInfo("alice") + "|");
    std::string error;
    EXPECT_TRUE(client->privateMessage(user("alice"), "waves", error, true, true)) << error;
    EXPECT_EQ(next("$To: "), "$To: alice From: tester $<tester> /me waves");
    EXPECT_TRUE(events.has(events.privateLines, "* tester waves")) << "made at once by the send";
    EXPECT_FALSE(events.has(events.privateLines, "<tester> waves"));
}

// A hub that no longer lists us (its $Quit of our own nick) gets no message that is then reported
// as failed.
TEST_F(NmdcHubTest, APrivateMessageWithoutTheOwnUserListedIsNotSent) {
    logIn();
    hubSays(nmdcMyInfo("alice") + "|$Quit tester|");
    ASSERT_FALSE(user("tester"));

    std::string error;
    EXPECT_FALSE(client->privateMessage(user("alice"), "lost", error, false, true));
    EXPECT_EQ(error, "User offline");
    EXPECT_EQ(countLines("$To: "), 0u);
    EXPECT_FALSE(events.has(events.privateMessages, "tester: lost"));
}

TEST_F(NmdcHubTest, UserCommandsOfTheHubAreAnnounced) {
    logIn();
    hubSays("$UserCommand 1 3 Menu\\Sub/item$<%[mynick]> !cmd %[nick]&#124;|$UserCommand 0 1|"
            "$UserCommand 255 7|$UserCommand 9 1 x$y|$UserCommand 1 3 nodollar|");
    EXPECT_EQ(events.copy(events.userCommands),
              (test::HubEvents::List{"1 3 Menu/Sub//item <%[mynick]> !cmd %[nick]|", "0 1  ", "255 7  "}));
}

TEST_F(NmdcHubTest, FilledInValuesCannotAddCommands) {
    logIn();
    ParameterMap params;
    params["userNI"] = "bad|$Quit x";
    UserCommand raw(1, UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, 0, "kick", "$Kick %[userNI]|", "", hub.url());
    client->sendUserCommand(raw, params);
    EXPECT_EQ(next("$Kick"), "$Kick bad&#124;&#36;Quit x");

    UserCommand chat(2, UserCommand::TYPE_CHAT, UserCommand::CONTEXT_USER, 0, "info", "!info %[userNI]", "",
                     hub.url());
    client->sendUserCommand(chat, params);
    EXPECT_EQ(next("<tester>"), "<tester> !info bad&#124;&#36;Quit x") << "escaped once";
    hubSays("");
    EXPECT_EQ(countLines("$Quit"), 0u);
}

// A hub's command text without its "|" must not run into the line we send next.
TEST_F(NmdcHubTest, ARawUserCommandWithoutItsLineEndIsEndedBeforeTheNextLine) {
    logIn();
    ParameterMap params;
    client->sendUserCommand(UserCommand(1, UserCommand::TYPE_RAW, UserCommand::CONTEXT_HUB, 0, "kick", "$Kick x", "",
                                        hub.url()),
                            params);
    client->sendUserCommand(UserCommand(2, UserCommand::TYPE_CHAT, UserCommand::CONTEXT_HUB, 0, "greet", "two", "",
                                        hub.url()),
                            params);
    EXPECT_EQ(next("$Kick"), "$Kick x");
    EXPECT_EQ(next("<tester>"), "<tester> two");
}

TEST_F(NmdcHubTest, OutgoingSearchesInEveryForm) {
    logIn();
    const auto send = [&](Search::SizeModes mode, int64_t size, Search::FileTypes type, const std::string& query,
                          bool aschOnly = false) {
        auto search = std::make_shared<Search>();
        search->sizeType = mode;
        search->size = size;
        search->fileType = type;
        search->query = query;
        search->aschOnly = aschOnly;
        client->queueSearch(search);
        env.passTime(60s);
    };
    const auto seeker = "127.0.0.1:" + SearchManager::getInstance()->getPort();
    send(Search::SIZE_DONTCARE, 0, Search::TYPE_AUDIO, "two \"words\"");
    EXPECT_EQ(next("$Search"), "$Search " + seeker + " F?T?0?2?two$words");
    send(Search::SIZE_DONTCARE, 0, Search::TYPE_TTH, "TTHROOTBASE32");
    EXPECT_EQ(next("$Search"), "$Search " + seeker + " F?T?0?9?TTH:TTHROOTBASE32");
    send(Search::SIZE_ATLEAST, 1000, Search::TYPE_FILE, "a$b");
    EXPECT_EQ(next("$Search"), "$Search " + seeker + " T?F?1000?1?a&#36;b");
    send(Search::SIZE_ATMOST, 5, Search::TYPE_ANY, "caf\xc3\xa9");
    EXPECT_EQ(next("$Search"), "$Search " + seeker + " T?T?5?1?caf\xe9");
    // A TTH search's text is escaped as any other: it cannot end the line and start a command.
    send(Search::SIZE_DONTCARE, 0, Search::TYPE_TTH, "X|$Kick victim");
    EXPECT_EQ(next("$Search"), "$Search " + seeker + " F?T?0?9?TTH:X&#124;&#36;Kick$victim");
    send(Search::SIZE_EXACT, 5, Search::TYPE_ANY, "asch", true);
    hubSays("");
    EXPECT_EQ(countLines("$Search"), 5u) << "no search for ASCH users only";
    EXPECT_EQ(countLines("$Kick"), 0u);
}

TEST_F(NmdcHubTest, PassiveClientsSearchThroughTheHub) {
    settings().setInt(S::IncomingConnections, 2);
    logIn();
    auto search = std::make_shared<Search>();
    search->query = "x";
    client->queueSearch(search);
    env.passTime(60s);
    EXPECT_EQ(next("$Search"), "$Search Hub:tester F?T?0?1?x");
    EXPECT_NE(hub.lines()[5].find(",M:P,"), std::string::npos);
}

TEST_F(NmdcHubTest, IncomingSearchesReachTheSearchSide) {
    logIn();
    const auto own = "127.0.0.1:" + SearchManager::getInstance()->getPort();
    hubSays(nmdcMyInfo("alice") + "|$Search 1.2.3.4:412 F?T?0?2?two$words|$Search Hub:alice T?F?100?1?x|" +
            "$Search Hub:TESTER F?T?0?1?mine|$Search Hub:nobody F?T?0?1?x|$Search " + own + " F?T?0?1?mine|" +
            "$Search Hub:alice F?T?0?1?|$Search 1.2.3.5:412 F?T?0?-2147483648?low|");
    // A type number of 0 or below, down to the smallest, names no type.
    EXPECT_EQ(events.copy(events.searches),
              (test::HubEvents::List{"1.2.3.4:412 0 0 1 two$words active", "alice 1 100 0 x passive",
                                     "1.2.3.5:412 0 0 -1 low active"}));
    EXPECT_TRUE(user("alice")->getUser()->isSet(User::PASSIVE));
}

// Searches that would be dropped anyway are no flood: a user naming a nick that is not on the hub
// in each of them must not make us leave the hub.
TEST_F(NmdcHubTest, PassiveSearchesOfANickNotOnTheHubAreDroppedWithoutLeavingIt) {
    logIn();
    std::string searches;
    for (int i = 0; i < 100; ++i)
        searches += "$Search Hub:nobody F?T?0?1?x|";
    hubSays(searches);
    EXPECT_TRUE(events.copy(events.searches).empty());
    EXPECT_EQ(countStatuses("Search spam detected"), 0u);
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    EXPECT_NE(client->getReconnDelay(), 3600u);
}

TEST_F(NmdcHubTest, TwoPassiveUsersSearchOnlyWithNatTraversal) {
    settings().setInt(S::IncomingConnections, 2);
    logIn();
    hubSays(nmdcMyInfo("plain") + "|" + nmdcMyInfo("nat", "d", "<++ V:1,M:P>", "10", '\x21') +
            "|$Search Hub:plain F?T?0?1?x|$Search Hub:nat F?T?0?1?y|");
    EXPECT_EQ(events.copy(events.searches), test::HubEvents::List{"nat 0 0 0 y passive"});
}

// "127.0.0.01" and the like connect to 127.0.0.1 too: each new spelling must not start a new count.
TEST_F(NmdcHubTest, ConnectRequestFloodCountsOneAddressHoweverItIsWritten) {
    logIn();
    std::string requests;
    // Port 1: nothing listens there, so the requests that pass fail at once.
    for (size_t zeros = 0; zeros < 20; ++zeros)
        requests += "$ConnectToMe tester 127.0.0." + std::string(zeros, '0') + "1:1|";
    hubSays(requests);
    EXPECT_EQ(countStatuses("Connect request spam detected from 127.0.0.1"), 1u);
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
}

TEST_F(NmdcHubTest, ConnectRequestsAreTakenOnlyForTheOwnNick) {
    logIn();
    hubSays("$ConnectToMe someone 10.0.0.9:4000|$ConnectToMe tester 10.0.0.9:4000|");
    EXPECT_EQ(countStatuses("Dropped the connection request \"$ConnectToMe someone 10.0.0.9:4000\""), 1u);
    EXPECT_EQ(countStatuses("Dropped the connection request \"$ConnectToMe tester"), 0u);

    // A NAT traversal request of another user is answered with our address and the "R" form.
    hubSays("$ConnectToMe tester 10.0.0.9:4000N alice|$ConnectToMe tester 10.0.0.9:4000N|");
    const auto answer = next("$ConnectToMe alice ");
    EXPECT_EQ(answer.rfind("$ConnectToMe alice 127.0.0.1:", 0), 0u) << answer;
    EXPECT_EQ(answer.back(), 'R') << answer;
    EXPECT_EQ(countLines("$ConnectToMe"), 1u) << "no answer without a sender";
}

TEST_F(NmdcHubTest, NatAnswersAreTakenOnlyWhileOurRequestWaits) {
    settings().setInt(S::IncomingConnections, 2);
    logIn();
    const auto dropped = "Dropped the connection request \"$ConnectToMe tester 10.0.0.9:4000R\"";
    hubSays("$ConnectToMe tester 10.0.0.9:4000R|");
    EXPECT_EQ(countStatuses(dropped), 1u) << "no request of ours waits";

    hubSays(nmdcMyInfo("nat", "d", "<++ V:1,M:P>", "10", '\x21') + "|$RevConnectToMe nat tester|");
    const auto request = next("$ConnectToMe nat ");
    EXPECT_EQ(request.rfind("$ConnectToMe nat 127.0.0.1:", 0), 0u) << request;
    EXPECT_EQ(request.substr(request.size() - 8), "N tester") << request;
    hubSays("$ConnectToMe tester 10.0.0.9:4000R|");
    EXPECT_EQ(countStatuses(dropped), 1u) << "the answer to our request";
    hubSays("$ConnectToMe tester 10.0.0.9:4000R|");
    EXPECT_EQ(countStatuses(dropped), 2u) << "one answer per request";

    hubSays("$RevConnectToMe nat tester|");
    env.passTime(std::chrono::milliseconds(NmdcHub::NAT_REQUEST_TIMEOUT_MS + 1000));
    hubSays("$ConnectToMe tester 10.0.0.9:4000R|");
    EXPECT_EQ(countStatuses(dropped), 3u) << "the request timed out";
}

// A letter without a port names no address to meet at, and an answer to the own nick would come
// back to us as though it answered a request of ours.
TEST_F(NmdcHubTest, NatRequestsWithoutAPortOrFromTheOwnNickAreDropped) {
    settings().setInt(S::IncomingConnections, 2);
    logIn();
    hubSays("$ConnectToMe tester 10.0.0.9:N alice|$ConnectToMe tester 10.0.0.9:NS alice|"
            "$ConnectToMe tester 10.0.0.9:4000N tester|");
    EXPECT_EQ(countLines("$ConnectToMe"), 0u);

    hubSays(nmdcMyInfo("nat", "d", "<++ V:1,M:P>", "10", '\x21') + "|$RevConnectToMe nat tester|");
    next("$ConnectToMe nat ");
    hubSays("$ConnectToMe tester 10.0.0.9:R|$ConnectToMe tester 10.0.0.9:4000R|");
    EXPECT_EQ(countStatuses("Dropped the connection request \"$ConnectToMe tester 10.0.0.9:4000R\""), 0u)
        << "the line without a port left our request waiting for its answer";
}

TEST_F(NmdcHubTest, ReverseConnectRequestsAreAnswered) {
    logIn();
    hubSays(nmdcMyInfo("alice") + "|$RevConnectToMe alice tester|");
    std::string error;
    EXPECT_EQ(client->connect(user("alice"), "token", error), ClientBase::CONNECT_NOT_LISTENING);
    EXPECT_EQ(countLines("$ConnectToMe"), 0u) << "no request without a listening port";

    settings().setInt(S::InPort, 0);
    ConnectionManager::getInstance()->listen();
    const auto port = ConnectionManager::getInstance()->getPort();
    ASSERT_FALSE(port.empty());
    hubSays("$RevConnectToMe alice tester|$RevConnectToMe nobody tester|");
    EXPECT_EQ(next("$ConnectToMe"), "$ConnectToMe alice 127.0.0.1:" + port);
    EXPECT_EQ(ConnectionManager::getInstance()->findExpectedNmdcConnection("alice"),
              std::make_pair(std::string("tester"), hub.url()));

    EXPECT_EQ(client->connect(user("alice"), "token", error), 0);
    EXPECT_EQ(next("$ConnectToMe"), "$ConnectToMe alice 127.0.0.1:" + port);
    EXPECT_EQ(countLines("$ConnectToMe"), 2u);
    ConnectionManager::getInstance()->stopListening();
}

// Answering a request of our own nick would connect us to ourselves; one for another nick was not
// meant for us.
TEST_F(NmdcHubTest, ReverseConnectRequestsFromTheOwnNickOrForAnotherAreDropped) {
    settings().setInt(S::InPort, 0);
    ConnectionManager::getInstance()->listen();
    ASSERT_FALSE(ConnectionManager::getInstance()->getPort().empty());
    logIn();
    hubSays(nmdcMyInfo("alice") + "|$RevConnectToMe tester tester|$RevConnectToMe alice bob|");
    EXPECT_EQ(countLines("$ConnectToMe"), 0u);
    EXPECT_EQ(ConnectionManager::getInstance()->findExpectedNmdcConnection("tester").first, "");
    ConnectionManager::getInstance()->stopListening();
}

TEST_F(NmdcHubTest, APassiveClientAsksNoNatTraversalOfItself) {
    settings().setInt(S::IncomingConnections, 2);
    logIn();
    ASSERT_TRUE(Util::toInt(field("tester", "ST")) & 0x20) << "our own info as the hub relayed it";
    hubSays("$RevConnectToMe tester tester|");
    EXPECT_EQ(countLines("$ConnectToMe"), 0u);
}

TEST_F(NmdcHubTest, APeerAskedToConnectIsKnownByTheNickAsItSpellsIt) {
    logIn();
    settings().setInt(S::InPort, 0);
    ConnectionManager::getInstance()->listen();
    const auto port = ConnectionManager::getInstance()->getPort();
    hubSays(nmdcMyInfo("jos\xe9") + "|$RevConnectToMe jos\xe9 tester|");
    EXPECT_EQ(next("$ConnectToMe"), "$ConnectToMe jos\xe9 127.0.0.1:" + port);

    // The peer names itself in the hub's encoding, as the hub showed it to everyone.
    test::ScriptedLinePeer peer('|', port, false);
    peer.send("$MyNick jos\xe9").send("$Lock EXTENDEDPROTOCOLabc Pk=x").expect("$MyNick tester");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    ConnectionManager::getInstance()->stopListening();
}

TEST_F(NmdcHubTest, PassiveClientsAskPassiveUsersOnce) {
    settings().setInt(S::IncomingConnections, 2);
    logIn();
    hubSays(nmdcMyInfo("bob") + "|$RevConnectToMe bob tester|$RevConnectToMe bob tester|");
    EXPECT_EQ(next("$RevConnectToMe"), "$RevConnectToMe tester bob");
    EXPECT_EQ(countLines("$RevConnectToMe"), 1u);
    EXPECT_TRUE(user("bob")->getUser()->isSet(User::PASSIVE));

    std::string error;
    EXPECT_EQ(client->connect(user("bob"), "token", error), 0);
    EXPECT_EQ(next("$RevConnectToMe"), "$RevConnectToMe tester bob");
}

TEST_F(NmdcHubTest, SearchResultsFindTheirUserByHubAddressOrNick) {
    logIn();
    hubSays(nmdcMyInfo("j\xf6rg", "d", "<++ V:1,M:A>", "DSL", '\x01') + "|");
    const auto jorg = user("j\xc3\xb6rg");
    ASSERT_TRUE(jorg);
    auto* registry = ClientManager::getInstance();

    std::string encoding;
    auto found = registry->findNmdcResultUser("j\xf6rg", "127.0.0.1:" + hub.getPort(), "10.1.2.3", encoding);
    EXPECT_EQ(found.user, jorg->getUser());
    EXPECT_EQ(found.hint, hub.url());
    EXPECT_EQ(encoding, "CP1252");
    EXPECT_EQ(jorg->getIdentity().getField("I4"), "10.1.2.3");

    // A hub address nobody is connected to: the nick is looked up on every NMDC hub.
    found = registry->findNmdcResultUser("j\xf6rg", "192.0.2.1:411", "10.1.2.4", encoding);
    EXPECT_EQ(found.user, jorg->getUser());
    EXPECT_EQ(found.hint, hub.url());
    EXPECT_FALSE(registry->findNmdcResultUser("nobody", "192.0.2.1:411", "10.1.2.4", encoding).user);

    HintedUser resolved;
    std::string connection;
    EXPECT_TRUE(registry->resolveNmdcResult("10.1.2.5", "127.0.0.1:" + hub.getPort(), "j\xf6rg", resolved, connection,
                                            encoding));
    EXPECT_EQ(resolved.user, jorg->getUser());
    EXPECT_EQ(connection, "DSL");
    EXPECT_FALSE(registry->resolveNmdcResult("10.1.2.5", "127.0.0.1:" + hub.getPort(), "nobody", resolved,
                                             connection, encoding));

    auto partial = registry->findNmdcPartialSource("j\xc3\xb6rg", "192.0.2.1:411", "10.1.2.6");
    EXPECT_EQ(partial.user, jorg->getUser());
    EXPECT_EQ(jorg->getIdentity().getField("I4"), "10.1.2.6");
    // A partial-source command carries the sender's nick in the hub's encoding, as its results do.
    for (const std::string& hubAddress : {"127.0.0.1:" + hub.getPort(), std::string("192.0.2.1:411")}) {
        partial = registry->findNmdcPartialSource("j\xf6rg", hubAddress, "10.1.2.7");
        EXPECT_EQ(partial.user, jorg->getUser()) << hubAddress;
        EXPECT_EQ(partial.hint, hub.url()) << hubAddress;
    }
}

// We hear no results of our own: a datagram naming our nick comes from someone else, and must not
// make us a source nor move our address.
TEST_F(NmdcHubTest, SearchResultsNamingTheOwnNickHaveNoUser) {
    logIn();
    const auto own = user("tester");
    ASSERT_TRUE(own);
    const auto ownAddress = own->getIdentity().getField("I4");
    auto* registry = ClientManager::getInstance();
    for (const std::string& hubAddress : {std::string("192.0.2.1:411"), "127.0.0.1:" + hub.getPort()}) {
        SCOPED_TRACE(hubAddress);
        std::string encoding;
        EXPECT_FALSE(registry->findNmdcResultUser("tester", hubAddress, "10.1.2.3", encoding).user);
        HintedUser resolved;
        std::string connection;
        EXPECT_FALSE(registry->resolveNmdcResult("10.1.2.4", hubAddress, "tester", resolved, connection, encoding));
        EXPECT_FALSE(registry->findNmdcPartialSource("tester", hubAddress, "10.1.2.5").user);
        EXPECT_EQ(own->getIdentity().getField("I4"), ownAddress);
    }
}

// The texts of the NMDC searches the registry heard of, as its listeners get them.
class IncomingSearches : public ClientManagerListener {
public:
    IncomingSearches() { ClientManager::getInstance()->addListener(this); }
    ~IncomingSearches() override { ClientManager::getInstance()->removeListener(this); }

    void on(IncomingSearch, const std::string& text) noexcept override {
        std::lock_guard<std::mutex> l(mutex);
        texts.push_back(text);
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> l(mutex);
        return texts;
    }

private:
    std::mutex mutex;
    std::vector<std::string> texts;
};

TEST_F(NmdcHubTest, SearchesOfOthersReachTheRegistryAndAnEmptyShareAnswersNone) {
    test::UdpReceiver seeker;
    const auto seekerAddress = seeker.address();
    settings().setInt(S::ExtraPartialSlots, 2);
    logIn();
    IncomingSearches heard;
    const std::string tth(39, 'A');
    hubSays(nmdcMyInfo("alice") + "|$Search " + seekerAddress + " F?T?0?2?two$words|$Search Hub:alice F?T?0?1?x|" +
            "$Search " + seekerAddress + " F?T?0?9?TTH:" + tth + "|$Search " + seekerAddress + " F?T?0?9?TTH:bad|");

    EXPECT_EQ(heard.copy(), (std::vector<std::string>{"two$words", "x", "TTH:" + tth, "TTH:bad"}));
    // The handler runs before the next line is read, so an answer would be here by now.
    EXPECT_EQ(countLines("$SR"), 0u);
    EXPECT_FALSE(seeker.receive(0ms)) << "no datagram for the seeker";
}

TEST_F(NmdcHubTest, OwnResultsAreRepliesInTheHubEncoding) {
    settings().setInt(S::Slots, 3);
    logIn();
    TTHValue tth;
    tth.data[0] = 1;
    const SearchResult file(SearchResult::TYPE_FILE, 1000, "/Music/caf\xc3\xa9 b.mp3", tth, 0, {});
    EXPECT_EQ(file.toSR(*client), "$SR tester Music\\caf\xe9 b.mp3\x05" "1000 3/3\x05TTH:" + tth.toBase32() + " (" +
                                      client->getIpPort() + ")|");
    const SearchResult directory(SearchResult::TYPE_DIRECTORY, 5000, "/Music/Album/", TTHValue(), 0, {2, 10});
    EXPECT_EQ(directory.toSR(*client),
              "$SR tester Music\\Album 3/3\x05TTH:" + TTHValue().toBase32() + " (" + client->getIpPort() + ")|");
}

// The TTH of a shared test file, one per number.
TTHValue rootOf(int number) { return test::ShareTreeEditor::tthOf("file " + std::to_string(number)); }

// A root of the default profile in the share's own tree, virtual name "Share" unless named.
test::ShareTreeEditor::DirectoryPtr addSharedRoot(test::ShareTreeEditor& tree, const std::string& virtualName = "Share") {
    return tree.addRoot("/srv/" + virtualName + "/", virtualName, {0});
}

// The own reply to a search of this test's hub for a file of the share, without its closing "|".
std::string fileReply(const ScriptedNmdcHub& hub, const std::string& nmdcPath, int64_t size, const TTHValue& root,
                      const std::string& slots) {
    return "$SR tester " + nmdcPath + "\x05" + std::to_string(size) + " " + slots + "\x05TTH:" + root.toBase32() +
           " (127.0.0.1:" + hub.getPort() + ")";
}

TEST_F(NmdcHubTest, PassiveSearchesGetAtMostFiveAnswersThroughTheHub) {
    settings().setInt(S::Slots, 3);
    logIn();
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    const auto album = tree.addDirectory(addSharedRoot(tree, "Music"), "Caf\xc3\xa9");
    for (int i = 1; i <= 6; ++i)
        tree.addFile(album, "track " + std::to_string(i) + ".mp3", 1000 + i, "file " + std::to_string(i));

    // Each reply ends in 0x05 and the searcher's nick, in the hub's encoding, for the hub to route it.
    const std::string target = "\x05j\xf6rg";
    auto track = [&](int i) {
        return fileReply(hub, "Music\\Caf\xe9\\track " + std::to_string(i) + ".mp3", 1000 + i, rootOf(i), "3/3") +
               target;
    };
    // The directory named by the search comes first, then the files below it in their order.
    hubSays(nmdcMyInfo("j\xf6rg") + "|$Search Hub:j\xf6rg F?T?0?1?caf\xe9|");
    test::HubEvents::List expected{"$SR tester Music\\Caf\xe9 3/3\x05TTH:" + TTHValue().toBase32() + " (127.0.0.1:" +
                                   hub.getPort() + ")" + target};
    for (int i = 1; i <= 4; ++i)
        expected.push_back(track(i));
    EXPECT_EQ(linesSoFar("$SR"), expected);

    // A minimum size leaves the directory out and the smaller files.
    hubSays("$Search Hub:j\xf6rg T?F?1003?1?caf\xe9|");
    for (int i = 3; i <= 6; ++i)
        expected.push_back(track(i));
    EXPECT_EQ(linesSoFar("$SR"), expected);

    // A hub that shares the hidden profile offers nothing.
    settings().setInt(S::DefaultShareProfile, ShareManager::PROFILE_HIDDEN);
    client->reloadSettings(false);
    hubSays("$Search Hub:j\xf6rg F?T?0?1?track|");
    EXPECT_EQ(linesSoFar("$SR").size(), 9u);
}

// A hub given a profile of its own must not learn of the default profile's files, which its users
// could not download anyway; and it finds those of its own profile.
TEST_F(NmdcHubTest, SearchesAreAnsweredFromTheProfileOfTheHub) {
    const test::ScopedInstances<FavoriteManager> favorites;
    auto& share = *ShareManager::getInstance();
    constexpr int friendsProfile = 77;
    share.addProfile(std::make_shared<ShareProfile>("Friends", friendsProfile));
    test::ShareTreeEditor tree(share);
    tree.addFile(addSharedRoot(tree, "Public"), "public song.mp3", 1001, "file 1");
    tree.addFile(tree.addRoot("/srv/Friends/", "Friends", {friendsProfile}), "friends song.mp3", 1002, "file 2");

    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    entry->setServer(hub.url());
    entry->getInt(HubSettings::ShareProfile) = friendsProfile;
    ASSERT_TRUE(FavoriteManager::getInstance()->addFavoriteHub(entry));
    logIn();
    ASSERT_EQ(client->getInt(HubSettings::ShareProfile), friendsProfile);

    hubSays(nmdcMyInfo("alice") + "|$Search Hub:alice F?T?0?1?song|");
    EXPECT_EQ(linesSoFar("$SR"), test::HubEvents::List{fileReply(hub, "Friends\\friends song.mp3", 1002, rootOf(2),
                                                                 "2/2") + "\x05" "alice"});
}

// A file name may hold a "|", which would end the reply early: the rest of the name would reach
// the hub as commands of ours.
TEST_F(NmdcHubTest, AReplyThroughTheHubKeepsAFileNameWithABarInOneLine) {
    logIn();
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    tree.addFile(addSharedRoot(tree), "song|<tester> I said it.mp3", 1001, "file 1");
    hubSays(nmdcMyInfo("alice") + "|$Search Hub:alice F?T?0?1?song|");
    EXPECT_EQ(linesSoFar("$SR"), test::HubEvents::List{fileReply(hub, "Share\\song&#124;<tester> I said it.mp3", 1001,
                                                                 rootOf(1), "2/2") + "\x05" "alice"});
    EXPECT_EQ(countLines("<tester> I said it"), 0u);
}

// The answers the registry sent by UDP, as the protocol trace saw them: (text, address).
std::vector<std::pair<std::string, std::string>> udpAnswers(const test::TrafficRecorder& trace) {
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& report : trace.reports())
        if (report.kind == DebugManagerListener::KIND_CLIENT_UDP && report.direction == DebugManagerListener::OUTGOING)
            answers.emplace_back(report.text, report.address);
    return answers;
}

// "f01" to "f12": the names sort as their numbers.
std::string numberedName(int i) { return (i < 10 ? "f0" : "f") + std::to_string(i); }

TEST_F(NmdcHubTest, ActiveSearchesGetAtMostTenAnswersByUdp) {
    settings().setInt(S::Slots, 2);
    logIn();
    test::TrafficRecorder trace;
    test::UdpReceiver seeker;
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    const auto root = addSharedRoot(tree);
    for (int i = 1; i <= 12; ++i)
        tree.addFile(root, numberedName(i), i, "file " + std::to_string(i));

    hubSays("$Search " + seeker.address() + " F?T?0?1?f|");
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 1; i <= 10; ++i) {
        const auto reply = fileReply(hub, "Share\\" + numberedName(i), i, rootOf(i), "2/2") + "|";
        EXPECT_EQ(seeker.receive().value_or("(none)"), reply);
        expected.emplace_back(reply, seeker.address());
    }
    // The registry sent every datagram before the hub's next line was read.
    EXPECT_FALSE(seeker.receive(0ms)) << "ten answers at most";
    EXPECT_EQ(udpAnswers(trace), expected);
    EXPECT_EQ(linesSoFar("$SR").size(), 0u) << "nothing through the hub";
}

TEST_F(NmdcHubTest, AnActiveSearcherWithoutAPortIsAnsweredAtTheDefaultOneAndAMalformedOneNotAtAll) {
    logIn();
    test::TrafficRecorder trace;
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    const auto root = addSharedRoot(tree);
    tree.addFile(root, "x1", 1);
    tree.addFile(root, "x2", 2);

    // A searcher names an address: a host name would be looked up on the hub's thread at a resolver
    // of the searcher's choosing.
    hubSays("$Search 127.0.0.1 F?T?0?1?x|$Search bad*host:4000 F?T?0?1?x|$Search :4000 F?T?0?1?x|"
            "$Search 127.0.0.1:noport F?T?0?1?x|$Search localhost:4000 F?T?0?1?x|");
    const auto answers = udpAnswers(trace);
    std::vector<std::string> addresses;
    for (const auto& answer : answers)
        addresses.push_back(answer.second);
    // A port that cannot be sent to ends the answer after its first datagram.
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1:412", "127.0.0.1:412", "127.0.0.1:noport"}));
    EXPECT_EQ(ShareManager::getInstance()->getSearchStats().totalSearches, 5u);

    // The client goes on answering.
    test::UdpReceiver seeker;
    hubSays("$Search " + seeker.address() + " F?T?0?1?x|");
    EXPECT_TRUE(seeker.receive());
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
}

// An address that is no one host would bring the answers back to our own host ("0.0.0.0" and "::"
// reach it) or to every host of a network that joined the group.
TEST_F(NmdcHubTest, AnActiveSearcherNamingNoSingleHostGetsNoAnswer) {
    logIn();
    test::TrafficRecorder trace;
    test::UdpReceiver seeker;
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    tree.addFile(addSharedRoot(tree), "x1", 1);

    for (const std::string address : {"0.0.0.0", "0", "224.0.0.1", "239.255.255.250", "255.255.255.255", "::",
                                      "ff02::1", "::ffff:224.0.0.1", "::ffff:0.0.0.0", "::ffff:255.255.255.255"}) {
        const auto before = udpAnswers(trace).size();
        hubSays("$Search " + address + ":" + seeker.port() + " F?T?0?1?x|");
        EXPECT_EQ(udpAnswers(trace).size(), before) << address;
    }
    EXPECT_FALSE(seeker.receive(300ms)) << "nothing came back to this host";

    hubSays("$Search " + seeker.address() + " F?T?0?1?x|");
    EXPECT_TRUE(seeker.receive());
}

// A searcher names its own address unchecked: many ports of one host count together, so answers
// cannot be pointed at a third host in bulk.
TEST_F(NmdcHubTest, UdpAnswersToOneAddressStopPastSixtySearchesAMinute) {
    logIn();
    test::TrafficRecorder trace;
    test::UdpReceiver seeker;
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    tree.addFile(addSharedRoot(tree), "x1", 1);

    std::string searches;
    for (int port = 20001; port <= 20060; ++port)
        searches += "$Search 127.0.0.1:" + std::to_string(port) + " F?T?0?1?x|";
    hubSays(searches);
    EXPECT_EQ(udpAnswers(trace).size(), 60u);
    hubSays("$Search " + seeker.address() + " F?T?0?1?x|");
    EXPECT_FALSE(seeker.receive(300ms)) << "the sixty-first within the minute";

    env.passTime(60s);
    hubSays("$Search " + seeker.address() + " F?T?0?1?x|");
    EXPECT_TRUE(seeker.receive());
}

TEST_F(NmdcHubTest, ATthSearchIsAnsweredWithTheFileOfThatRootOnly) {
    settings().setInt(S::Slots, 1);
    settings().setInt(S::ExtraPartialSlots, 2);
    logIn();
    test::UdpReceiver seeker;
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    const auto films = addSharedRoot(tree, "Films");
    for (int i = 1; i <= 3; ++i)
        tree.addFile(films, "f" + std::to_string(i) + ".mkv", i * 100, "file " + std::to_string(i));
    const auto wanted = "TTH:" + rootOf(2).toBase32();
    const auto unknown = "TTH:" + rootOf(9).toBase32();

    hubSays(nmdcMyInfo("alice") + "|$Search " + seeker.address() + " F?T?0?9?" + wanted + "|$Search Hub:alice F?T?0?9?" +
            wanted + "|$Search " + seeker.address() + " F?T?0?9?" + unknown + "|");
    const auto reply = fileReply(hub, "Films\\f2.mkv", 200, rootOf(2), "1/1");
    EXPECT_EQ(seeker.receive().value_or("(none)"), reply + "|");
    // Without a hit, the partial-file answer needs the queue to hold the file, which it does not.
    EXPECT_FALSE(seeker.receive(0ms)) << "one hit, and no partial-file answer";
    EXPECT_EQ(linesSoFar("$SR"), test::HubEvents::List{reply + "\x05" "alice"});
    EXPECT_EQ(ShareManager::getInstance()->getSearchStats().tthSearches, 3u);
}

// Relayed by the hub: "$SR nick path<5>size free/total<5>TTH:root (hub address)".
TEST_F(NmdcHubTest, SearchResultsFromTheHubBecomeResultsOrAreDropped) {
    logIn();
    hubSays(nmdcMyInfo("j\xf6rg", "d", "<++ V:1,M:A>", "DSL", '\x01') + "|");
    test::ReceivedResults received;
    const auto address = " (127.0.0.1:" + hub.getPort() + ")";
    const auto tth = "TTH:" + rootOf(4).toBase32();
    auto tthWithZero = tth;
    tthWithZero[24] = '\0';
    struct Case {
        std::string line;
        bool kept;
    };
    const std::vector<Case> cases{
        {"$SR j\xf6rg Films\\f\xe9.mkv\x05" "1234 2/3\x05" + tth + address, true},
        {"$SR j\xf6rg Films\\Old 2/3\x05" "Hub name" + address, true},
        // A directory is named by its path, whatever its TTH field holds.
        {"$SR j\xf6rg Films\\Old 2/3\x05" "TTH:" + address, true},
        {"$SR j\xf6rg Films\\Old 2/3\x05" "TTH:not a root" + address, true},
        // A file needs its TTH.
        {"$SR j\xf6rg Films\\f.mkv\x05" "1234 2/3\x05" "Hub name" + address, false},
        // Three separators: no path, kept only with a TTH.
        {"$SR j\xf6rg a\x05" "b\x05" "1 2/3\x05" "Hub" + address, false},
        {"$SR j\xf6rg a\x05" "b\x05" "1 2/3\x05" + tth + address, true},
        {"$SR j\xf6rg  2/3\x05" "Hub" + address, false},
        {"$SR j\xf6rg f\x05" "12 2/3\x05" + tth, false},
        {"$SR j\xf6rg f\x05" "12 23\x05" + tth + address, false},
        // Its TTH would be read only up to the zero byte.
        {"$SR j\xf6rg f\x05" "12 2/3\x05" + tthWithZero + address, false},
        {"$SR nobody f\x05" "12 2/3\x05" + tth + address, false},
        {"$SR j\xf6rg", false},
    };
    for (const auto& c : cases) {
        SearchManager::getInstance()->onSR(c.line, std::string());
        EXPECT_EQ(received.take().size(), c.kept ? 1u : 0u) << c.line;
    }

    hubSays(cases[0].line + "|" + cases[1].line + "|");
    const auto results = received.take();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->getPath(), "/Films/f\xc3\xa9.mkv");
    EXPECT_EQ(results[0]->getSize(), 1234);
    EXPECT_EQ(results[0]->getTTH(), rootOf(4));
    EXPECT_EQ(results[0]->getFreeSlots(), 2);
    EXPECT_EQ(results[0]->getTotalSlots(), 3);
    EXPECT_EQ(results[0]->getConnection(), "DSL");
    EXPECT_EQ(results[0]->getUser().hint, hub.url());
    EXPECT_TRUE(results[0]->getIP().empty());
    EXPECT_EQ(results[1]->getPath(), "/Films/Old/");
    EXPECT_EQ(results[1]->getType(), SearchResult::TYPE_DIRECTORY);
    // Results group by TTH: directories need one of their own, as ADC results have, whatever the line says.
    EXPECT_EQ(results[1]->getTTH(), CoreUtil::getPathId("/Films/Old/"));
    hubSays("$SR j\xf6rg Films\\New 2/3\x05TTH:" + TTHValue().toBase32() + address + "|");
    const auto other = received.take();
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0]->getTTH(), CoreUtil::getPathId("/Films/New/"));
}

// Results group by TTH, and an NMDC directory comes without a size: its name alone would put every
// "CD1" of a search in one group, the user's own second one dropped, and download them into one folder.
TEST_F(NmdcHubTest, DirectoryResultsOfOneNameInTwoPlacesStayApart) {
    logIn();
    hubSays(nmdcMyInfo("j\xf6rg", "d", "<++ V:1,M:A>", "DSL", '\x01') + "|" +
            nmdcMyInfo("bob", "b", "<++ V:1,M:A>", "DSL", '\x01') + "|");
    test::ReceivedResults received;
    const auto address = " (127.0.0.1:" + hub.getPort() + ")";
    for (const auto* line : {"$SR j\xf6rg Music\\A\\CD1 2/3\x05Hub", "$SR j\xf6rg Music\\B\\CD1 2/3\x05Hub",
                             "$SR bob music\\a\\cd1 1/1\x05Hub"})
        SearchManager::getInstance()->onSR(line + address, std::string());
    const auto results = received.take();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NE(results[0]->getTTH(), results[1]->getTTH());
    EXPECT_EQ(results[0]->getTTH(), results[2]->getTTH()) << "the same place of two users groups, as names do";
}

// Some clients (ncdc among them) begin their result paths with a separator; the ADC form has one of
// its own, and a doubled one names nothing in the user's list.
TEST_F(NmdcHubTest, ResultPathsWithALeadingSeparatorTakeOneSlash) {
    logIn();
    const auto results = resultsOfJoerg({"$SR j\xf6rg \\Films\\f.mkv\x05" "1234 2/3\x05TTH:" + rootOf(4).toBase32(),
                                         "$SR j\xf6rg \\Films\\Old 2/3\x05Hub"});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->getPath(), "/Films/f.mkv");
    EXPECT_EQ(results[1]->getPath(), "/Films/Old/");
    EXPECT_EQ(results[1]->getTTH(), CoreUtil::getPathId("/Films/Old/"));
}

// Every result of a user copies his connection text: one as long as a hub line would be kept once
// for each result he sends.
TEST_F(NmdcHubTest, AConnectionTextTooLongIsNotTakenNorCopiedIntoResults) {
    logIn();
    hubSays(nmdcMyInfo("j\xf6rg", "d", "<++ V:1,M:A>", "DSL", '\x01') + "|");
    hubSays(nmdcMyInfo("j\xf6rg", "d", "<++ V:1,M:A>", std::string(64 * 1024, 'c'), '\x01') + "|");
    EXPECT_EQ(countStatuses("j\xc3\xb6rg's connection text is too long (65536 bytes), ignored"), 1u);
    EXPECT_EQ(field("j\xc3\xb6rg", "CO"), "DSL");
    EXPECT_FALSE(user("j\xc3\xb6rg")->getUser()->isSet(User::BOT));

    test::ReceivedResults received;
    const auto results = 10;
    for (int i = 0; i < results; ++i)
        SearchManager::getInstance()->onSR("$SR j\xf6rg f" + std::to_string(i) + ".mkv\x05" "1234 2/3\x05TTH:" +
                                               rootOf(4).toBase32() + " (127.0.0.1:" + hub.getPort() + ")",
                                           std::string());
    const auto taken = received.take();
    ASSERT_EQ(taken.size(), static_cast<size_t>(results));
    size_t connectionBytes = 0;
    for (const auto& result : taken)
        connectionBytes += result->getConnection().size();
    EXPECT_EQ(connectionBytes, results * std::string("DSL").size());

    hubSays(nmdcMyInfo("j\xf6rg", "d", "<++ V:1,M:A>", std::string(255, 'c'), '\x01') + "|");
    EXPECT_EQ(field("j\xc3\xb6rg", "CO"), std::string(255, 'c'));
}

// Slot counts beyond a byte are taken as the most a result can show, not wrapped around to a few.
TEST_F(NmdcHubTest, SearchResultSlotCountsBeyondAByteAreCapped) {
    logIn();
    const auto results = resultsOfJoerg({"$SR j\xf6rg Films\\f.mkv\x05" "1234 256/1000\x05TTH:" + rootOf(4).toBase32(),
                                         "$SR j\xf6rg Films\\Old -2/3\x05Hub"});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->getFreeSlots(), 255);
    EXPECT_EQ(results[0]->getTotalSlots(), 255);
    EXPECT_EQ(results[1]->getFreeSlots(), 0);
}

// A hub of another encoding carries the text of UTF-8 clients as it is, and lists their nicks so:
// their results must find them by that nick, and keep their paths.
TEST_F(NmdcHubTest, SearchResultsInUtf8OnAHubOfAnotherEncodingKeepTheirUser) {
    logIn();
    hubSays(nmdcMyInfo("j\xc3\xb6rn", "d", "<++ V:1,M:A>", "DSL", '\x01') + "|");
    ASSERT_TRUE(user("j\xc3\xb6rn"));
    test::ReceivedResults received;
    hubSays("$SR j\xc3\xb6rn Films\\f\xc3\xa9.mkv\x05" "1234 2/3\x05TTH:" + rootOf(4).toBase32() + " (127.0.0.1:" +
            hub.getPort() + ")|");
    const auto results = received.take();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->getUser().user, user("j\xc3\xb6rn")->getUser());
    EXPECT_EQ(results[0]->getPath(), "/Films/f\xc3\xa9.mkv");

    std::string encoding;
    EXPECT_EQ(ClientManager::getInstance()->findNmdcResultUser("j\xc3\xb6rn", "192.0.2.1:411", "", encoding).user,
              user("j\xc3\xb6rn")->getUser())
        << "found on any hub";
}

// The same client asking us to connect names itself in UTF-8 once connected.
TEST_F(NmdcHubTest, AUtf8PeerOnAHubOfAnotherEncodingIsKnownWhenWeConnect) {
    logIn();
    hubSays(nmdcMyInfo("j\xc3\xb6rn") + "|");
    test::ScriptedLinePeer peer('|');
    peer.expect("$MyNick tester")
        .expectPrefix("$Lock ")
        .send("$MyNick j\xc3\xb6rn")
        .send("$Lock EXTENDEDPROTOCOLabc Pk=x")
        .expectPrefix("$Supports ");
    hubSays("$ConnectToMe tester 127.0.0.1:" + peer.getPort() + "|");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
}

// "ポ" has no CP1252 form; converted, it would have been "___", another user of the hub.
TEST_F(NmdcHubTest, AUtf8NickOutsideTheHubEncodingIsNamedAsTheHubKnowsIt) {
    const std::string nick = "\xe3\x83\x9d";
    ScriptedNmdcHub::Login login;
    login.supports = "UserCommand";
    logIn(login);
    settings().setInt(S::InPort, 0);
    ConnectionManager::getInstance()->listen();
    hubSays(nmdcMyInfo(nick) + "|" + nmdcMyInfo("___") + "|$NickList " + nick + "$$|");
    EXPECT_EQ(next("$GetINFO"), "$GetINFO " + nick + " tester");

    std::string error;
    EXPECT_TRUE(client->privateMessage(user(nick), "hi", error, false, true)) << error;
    EXPECT_EQ(next("$To: "), "$To: " + nick + " From: tester $<tester> hi");
    EXPECT_EQ(client->connect(user(nick), "token", error), 0) << error;
    EXPECT_EQ(next("$ConnectToMe"), "$ConnectToMe " + nick + " 127.0.0.1:" +
                                        ConnectionManager::getInstance()->getPort());
    ConnectionManager::getInstance()->stopListening();

    test::ShareTreeEditor tree(*ShareManager::getInstance());
    tree.addFile(addSharedRoot(tree, "Music"), "track.mp3", 1000, "file");
    hubSays("$Search Hub:" + nick + " F?T?0?1?track|");
    const auto replies = linesSoFar("$SR");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].substr(replies[0].rfind('\x05')), "\x05" + nick);
    for (const auto* prefix : {"$To: ___", "$ConnectToMe ___", "$GetINFO ___"})
        EXPECT_EQ(countLines(prefix), 0u) << prefix;
}

// Our own nick "ポ" has no CP1252 form either: as "___" the hub would know us by another name.
TEST_F(NmdcHubTest, AnOwnNickOutsideTheHubEncodingGoesOutAsItIsAndIsKnownOnTheWayIn) {
    const std::string nick = "\xe3\x83\x9d";
    settings().setStr(S::Nick, nick);
    settings().setStr(S::Description, "M\xc3\xbcsik");
    ScriptedNmdcHub::Login login;
    login.nick = nick;
    logIn(login);
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);
    ASSERT_TRUE(user(nick));
    EXPECT_TRUE(user(nick)->getUser()->isSet(User::SAME_CLIENT));
    // The echo of our $MyINFO holds the description in CP1252 and the nick in UTF-8.
    EXPECT_EQ(field(nick, "DE"), "M\xc3\xbcsik");
    OnlineUserList listed;
    client->getUserList(listed, true);
    EXPECT_EQ(listed.size(), 1u);

    hubSays(nmdcMyInfo("j\xf6rg") + "|$To: " + nick + " From: j\xf6rg $<j\xf6rg> gr\xfc\xdf dich|");
    EXPECT_TRUE(events.has(events.privateMessages, "j\xc3\xb6rg: gr\xc3\xbc\xc3\x9f dich"));
    std::string error;
    EXPECT_TRUE(client->privateMessage(user("j\xc3\xb6rg"), "s\xc3\xa4lut", error, false, false)) << error;
    EXPECT_EQ(next("$To: "), "$To: j\xf6rg From: " + nick + " $<" + nick + "> s\xe4lut");
    EXPECT_TRUE(client->sendMessageHooked(OutgoingChatMessage("h\xc3\xa9", nullptr, "", false), error)) << error;
    EXPECT_EQ(next("<"), "<" + nick + "> h\xe9");

    test::ScriptedLinePeer peer('|');
    peer.expect("$MyNick " + nick).expectPrefix("$Lock ");
    hubSays("$ConnectToMe " + nick + " 127.0.0.1:" + peer.getPort() + "|");
    EXPECT_TRUE(peer.waitForScript()) << peer.failure();
    hubSays("$ConnectToMe " + nick + " 10.0.0.9:4000N j\xf6rg|");
    EXPECT_EQ(next("$ConnectToMe j").rfind("$ConnectToMe j\xf6rg 127.0.0.1:", 0), 0u);

    test::ShareTreeEditor tree(*ShareManager::getInstance());
    tree.addFile(addSharedRoot(tree, "Music"), "track.mp3", 1000, "file");
    hubSays("$Search Hub:j\xf6rg F?T?0?1?track|");
    EXPECT_EQ(next("$SR ").rfind("$SR " + nick + " ", 0), 0u);
}

// In Shift_JIS "ポ" is 0x83 0x7C: the "|" of its second byte would end the command after "$ValidateNick \x83".
TEST_F(NmdcHubTest, NicksWhoseHubFormWouldHoldALineEndGoOutAsTheyAre) {
    settings().setStr(S::NmdcEncoding, "SHIFT_JIS");
    const std::string nick = "\xe3\x83\x9d";
    const std::string pon = "\xe3\x83\x9d\xe3\x83\xb3";
    const std::string nihonSjis = "\x93\xfa\x96\x7b";
    settings().setStr(S::Nick, nick);
    ScriptedNmdcHub::Login login;
    login.nick = nick;
    logIn(login);
    EXPECT_EQ(client->getConnectState(), Client::STATE_NORMAL);

    hubSays(nmdcMyInfo(pon) + "|" + nmdcMyInfo(nihonSjis) + "|$To: " + nick + " From: " + nihonSjis + " $<" +
            nihonSjis + "> \x82\xb1\x82\xf1|");
    EXPECT_TRUE(events.has(events.privateMessages, "\xe6\x97\xa5\xe6\x9c\xac: \xe3\x81\x93\xe3\x82\x93"));
    std::string error;
    EXPECT_TRUE(client->privateMessage(user(pon), "hi", error, false, false)) << error;
    EXPECT_EQ(next("$To: "), "$To: " + pon + " From: " + nick + " $<" + nick + "> hi");
    // A nick whose form holds no "|" is converted as before.
    EXPECT_TRUE(client->privateMessage(user("\xe6\x97\xa5\xe6\x9c\xac"), "hi", error, false, false)) << error;
    EXPECT_EQ(next("$To: "), "$To: " + nihonSjis + " From: " + nick + " $<" + nick + "> hi");
}

// In Shift_JIS "ポ" is 0x83 0x7C: escaped before its conversion, that "|" would end the
// command inside the text and send the rest to the hub as a line of its own.
TEST_F(NmdcHubTest, TextWhoseHubFormHoldsALineEndIsEscapedInIt) {
    settings().setStr(S::NmdcEncoding, "SHIFT_JIS");
    const std::string po = "\xe3\x83\x9d";
    const std::string poInHub = "\x83&#124;";
    settings().setStr(S::Description, po);
    logIn();
    EXPECT_NE(next("$MyINFO").find(" " + poInHub + "<"), std::string::npos);

    std::string error;
    EXPECT_TRUE(client->sendMessageHooked(OutgoingChatMessage(po + "|x", nullptr, "", false), error)) << error;
    EXPECT_EQ(next("<tester>"), "<tester> " + poInHub + "&#124;x");
    hubSays(nmdcMyInfo("alice") + "|");
    EXPECT_TRUE(client->privateMessage(user("alice"), po, error, false, false)) << error;
    EXPECT_EQ(next("$To: "), "$To: alice From: tester $<tester> " + poInHub);
    auto search = std::make_shared<Search>();
    search->query = po;
    client->queueSearch(search);
    env.passTime(60s);
    EXPECT_NE(next("$Search").find("?" + poInHub), std::string::npos);
}

// In Shift_JIS "ポ" is 0x83 0x7C: a value filled into a raw command is escaped before the line's
// conversion, so that second byte would end the command and start a line of the value's own.
TEST_F(NmdcHubTest, ARawUserCommandWhoseValueWouldEndItEarlyIsNotSent) {
    settings().setStr(S::NmdcEncoding, "SHIFT_JIS");
    logIn();
    const std::string po = "\xe3\x83\x9d";
    UserCommand raw(1, UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, 0, "kick", "$Kick %[userNI]|", "", hub.url());
    ParameterMap params;
    params["userNI"] = po + "<tester> +drop all";
    client->sendUserCommand(raw, params);
    EXPECT_TRUE(events.waitForPrefix(events.statuses, "Not sent: in the encoding SHIFT_JIS"));
    EXPECT_EQ(countLines("<tester> +drop"), 0u);
    EXPECT_EQ(countLines("$Kick"), 0u);

    // A value whose hub form holds no "|" goes out converted as before.
    params["userNI"] = "\xe6\x97\xa5\xe6\x9c\xac";
    client->sendUserCommand(raw, params);
    EXPECT_EQ(next("$Kick"), "$Kick \x93\xfa\x96\x7b");
}

// The same text from a peer: "&#124;" after a first byte is the second byte of its character, and
// an escaped "|" after a whole character stays one.
TEST_F(NmdcHubTest, TextWhoseHubFormHoldsAnEscapedLineEndIsReadAsItsCharacters) {
    settings().setStr(S::NmdcEncoding, "SHIFT_JIS");
    const std::string po = "\xe3\x83\x9d";
    const std::string small = "\xe3\x83\xa3";
    logIn();
    hubSays(nmdcMyInfo("alice", "\x83&#124;\x83\x83&#124;") + "|<alice> \x83&#124;x &#124; \x83&#124;|" +
            "$To: tester From: alice $<alice> a\x83&#124;&#124;|");
    EXPECT_TRUE(events.waitFor(events.privateMessages, "alice: a" + po + "|"));
    EXPECT_TRUE(events.has(events.chats, po + "x | " + po));
    EXPECT_EQ(user("alice")->getIdentity().getDescription(), po + small + "|");
}

TEST_F(NmdcHubTest, PartialFileAnswersNameTheOwnNickInTheEncodingOfTheHubAtTheAddress) {
    logIn();
    const auto* searches = SearchManager::getInstance();
    const std::string tth(39, 'B');
    EXPECT_EQ(searches->toPSR(true, "t\xc3\xa9ster", client->getIpPort(), tth, {1, 5, 9, 12})
                  .getParameters(),
              (std::vector<std::string>{"NIt\xe9ster", "HI" + client->getIpPort(), "U4" + searches->getPort(),
                                        "TR" + tth, "PC2", "PI1,5,9,12"}));
    EXPECT_EQ(searches->toPSR(false, "", "192.0.2.1:411", tth, {3, 4}).getParameters(),
              (std::vector<std::string>{"HI192.0.2.1:411", "U40", "TR" + tth, "PC1", "PI3,4"}));
}

TEST_F(NmdcHubTest, KeepAliveOnlyAfterTwoIdleMinutes) {
    // Going away after five idle minutes sends an info update, which is traffic too: off here.
    auto* settings = SettingsManager::getInstance();
    const auto awayIdleTime = settings->getInt(S::AwayIdleTime);
    settings->setInt(S::AwayIdleTime, 0);
    logIn();
    env.passTime(100s);
    hubSays("");
    env.passTime(100s);
    hubSays("");
    EXPECT_EQ(keepAlivesSoFar(), 0u);
    env.passTime(121s);
    EXPECT_TRUE(test::eventually([&] { return keepAlivesSoFar() == 1; }));
    settings->setInt(S::AwayIdleTime, awayIdleTime);
}

// Holds the hub socket's thread on the first incoming line that begins with the prefix until
// released, so that the test acts while that line waits to be handled.
class LineGate : public DebugManagerListener {
public:
    explicit LineGate(std::string prefix) : prefix(std::move(prefix)) { DebugManager::getInstance()->addListener(this); }
    ~LineGate() override {
        release();
        DebugManager::getInstance()->removeListener(this);
    }

    void on(DebugCommand, const std::string& text, uint8_t, uint8_t direction, const std::string&) noexcept override {
        if (direction != INCOMING || text.rfind(prefix, 0) != 0)
            return;
        std::unique_lock<std::mutex> l(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(l, [this] { return released; });
    }

    bool waitUntilReached() {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, 5s, [this] { return reached; });
    }

    void release() {
        std::lock_guard<std::mutex> l(mutex);
        released = true;
        changed.notify_all();
    }

private:
    const std::string prefix;
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
};

TEST_F(NmdcHubTest, AUserArrivingWhileTheHubIsRemovedBelongsToTheHubUntilItGoes) {
    logIn();
    LineGate gate("$MyINFO $ALL late ");
    hub.sendRaw(nmdcMyInfo("late") + "|");
    ASSERT_TRUE(gate.waitUntilReached());

    // The removal takes the hub out of the registry at once, and then waits for the line in hand
    // before it lets the socket go: the line is handled while the registry no longer has the hub.
    auto* registry = ClientManager::getInstance();
    bool removed = false;
    std::thread remover([&] { removed = registry->removeClient(client); });
    const bool unregistered = test::eventually([&] { return !registry->findClient(hub.url()); });
    gate.release();
    remover.join();
    ASSERT_TRUE(unregistered);
    EXPECT_TRUE(removed);

    const auto late = registry->getUser("late", hub.url());
    ASSERT_TRUE(test::eventually([&] { return registry->findOfflineUser(late->getCID()).has_value(); }))
        << "the user is put offline when the removed hub clears its users";
    EXPECT_EQ(registry->findOfflineUser(late->getCID())->hubUrl, hub.url());
    EXPECT_EQ(client->getUserCount(), 0u);
}

} // namespace
} // namespace vesk

/*
 * Checks the hub registry without a network: clients are made from URLs and left unconnected, and
 * the tests bring users online by handing them to the registry themselves. A base fixture holds
 * the managers, a listener that writes the registry's events down as texts, and the online users
 * that must go offline before the managers do. A second fixture builds on it and registers three
 * named hubs, for the lookups that depend on a hub hint, a nick, a share size or a SID. The last
 * tests use neither fixture: they hold the hash without case to the rule that texts the comparison
 * calls equal must hash alike.
 */
#include <torvane/AdcCommand.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"
#include "support/TestTimerClock.h"

#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// Records the registry's events in the order they come.
class RegistryEvents : public ClientManagerListener {
public:
    // One text for each event, so that a test compares both the order and the flags in one step. A
    // user's first hub adds " first" and the last one left adds " last".
    std::vector<std::string> seen;
    ClientPtr redirectedFrom, redirectedTo;

    void on(ClientCreated, const ClientPtr& client) noexcept override { seen.push_back("created " + client->getHubUrl()); }
    void on(ClientDisconnected, const std::string& url) noexcept override { seen.push_back("disconnected " + url); }
    void on(ClientRemoved, const ClientPtr& client) noexcept override { seen.push_back("removed " + client->getHubUrl()); }
    void on(ClientRedirected, const ClientPtr& from, const ClientPtr& to) noexcept override {
        redirectedFrom = from;
        redirectedTo = to;
        seen.push_back("redirected");
    }
    void on(UserConnected, const OnlineUser& user, bool wasOffline) noexcept override {
        seen.push_back("online " + user.getIdentity().getNick() + (wasOffline ? " first" : ""));
    }
    // The nick is left out here, so two departures in a row can be told apart only by " last".
    void on(UserDisconnected, const UserPtr&, bool wentOffline) noexcept override {
        seen.push_back(std::string("offline") + (wentOffline ? " last" : ""));
    }
};

// Counts how often a hub's existing client is told that somebody tried to open a second one for
// the same address.
class HubEvents : public ClientListener {
public:
    int secondAttempts = 0;
    void on(SecondClientAttempted, const Client*) noexcept override { ++secondAttempts; }
};

class ClientManagerTest : public ::testing::Test {
protected:
    ClientManagerTest() { registry().addListener(&events); }
    // The order matters. The users part while the registry still exists, and the listener goes
    // before the clients do, so their removal is not recorded. The body runs before the members
    // are destroyed, so all managers are still there.
    ~ClientManagerTest() override {
        partAll();
        registry().removeListener(&events);
        registry().removeAllClients();
    }

    static ClientManager& registry() { return *ClientManager::getInstance(); }

    // The registry does not hold online users: like a hub, the test keeps them until they part.
    OnlineUserPtr join(const ClientPtr& hub, const std::string& cid, const std::string& nick, uint32_t sid) {
        // The user is looked up by CID, so joining the same CID on two hubs makes two online users
        // that share one User.
        OnlineUserPtr user(new OnlineUser(registry().getUser(CID(cid)), hub, sid));
        // The nick must be set before putOnline, because the connect event reads it from the
        // identity.
        user->getIdentity().setField("NI", nick);
        registry().putOnline(user);
        joined.push_back(user);
        return user;
    }

    // Users leave in the order they joined. The one that joined last therefore leaves last, and
    // its nick and hub are what the offline record keeps. A user that a test already put offline
    // may still be in the list, as a second putOffline changes nothing.
    void partAll() {
        for (const auto& user : joined)
            registry().putOffline(user, false);
        joined.clear();
    }

    // The registry reads the tick when it is made; the cleanup test counts from the same tick.
    test::TestTimerClock clock;
    // Members are built in this order and destroyed in reverse: the clock exists before the
    // registry reads it, and the listener and the joined users are gone before the managers are.
    test::ScopedInstances<SettingsManager, TimerManager, ShareManager, FavoriteManager, ClientManager> instances;
    RegistryEvents events;
    std::vector<OnlineUserPtr> joined;
};

// 39 base32 characters hold 195 bits, three more than the 192 of a CID. The closing A is all zero
// bits, so the text survives the way to a CID and back, which the tests that expect this very text
// as a nick need.
const std::string cidA = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";
// Differs from the other CID in its first character alone.
const std::string cidB = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

TEST_F(ClientManagerTest, UrlsAreTrimmedAndAdcSchemesPickTheAdcHub) {
    const auto hub = registry().createClient("  ADCS://hub.example:1511 \t");
    ASSERT_TRUE(hub);
    // Only the blanks around the URL are cut. Its letters stay as typed, and it is the lookup that
    // ignores case.
    EXPECT_EQ(hub->getHubUrl(), "ADCS://hub.example:1511");
    EXPECT_EQ(registry().findClient("adcs://HUB.example:1511"), hub);
    EXPECT_EQ(registry().findClient(hub->getClientId()), hub);
    EXPECT_FALSE(hub->isConnected());
    EXPECT_EQ(events.seen, (std::vector<std::string>{"created ADCS://hub.example:1511"}));
}

TEST_F(ClientManagerTest, ASecondClientOfAnEqualUrlIsRefusedAndAnnounced) {
    const auto hub = registry().createClient("adc://hub.example:1511");
    HubEvents hubEvents;
    hub->addListener(&hubEvents);

    // The refusal is a null result. The event goes to the client already registered, and the
    // registry announces no creation, so the count of events stays at one.
    EXPECT_FALSE(registry().createClient("ADC://Hub.Example:1511"));
    EXPECT_EQ(hubEvents.secondAttempts, 1);
    EXPECT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(registry().findClient("adc://hub.example:1511"), hub);
    // The listener is a local that dies at the end of the test, while the registry keeps the hub
    // until the fixture is torn down.
    hub->removeListener(&hubEvents);
}

// A hub address with or without a closing "/" is one hub: a second client there would log in
// beside the first with the same CID or nick, be refused, and retry for as long as it is open.
TEST_F(ClientManagerTest, AUrlDifferingOnlyByATrailingSlashIsTheSameHub) {
    const struct {
        std::string registered, second;
    } cases[] = {
        {"adc://hub.example:1511", "adc://hub.example:1511/"},
        {"adc://hub.example:1511/", "ADC://Hub.example:1511"},
        {"dchub://hub.example", "dchub://hub.example//"},
        {"adc://hub.example:1511//", "adc://hub.example:1511/"},
        {"adc://hub.example:1511//", "adc://hub.example:1511"},
    };
    // Each pair is tried in a registry without hubs, so the first address of a pair is accepted
    // and only the second is refused.
    for (const auto& c : cases) {
        const auto hub = registry().createClient(c.registered);
        ASSERT_TRUE(hub) << c.registered;
        HubEvents hubEvents;
        hub->addListener(&hubEvents);
        // Also what a redirect there and a favourite's automatic connection ask.
        EXPECT_TRUE(registry().hasClient(c.second)) << c.second;
        EXPECT_FALSE(registry().createClient(c.second)) << c.second;
        EXPECT_EQ(hubEvents.secondAttempts, 1) << c.second;
        hub->removeListener(&hubEvents);
        EXPECT_TRUE(registry().removeClient(hub));
    }
    // Only the closing slashes: another path, host or port is another hub.
    const auto hub = registry().createClient("adc://hub.example:1511/");
    EXPECT_TRUE(registry().createClient("adc://hub.example:1512/"));
    EXPECT_TRUE(registry().createClient("adc://hub.example:1511/x"));
    // Port 151 is the beginning of 1511, so a comparison that stopped at the end of the shorter
    // address would wrongly call them equal.
    EXPECT_TRUE(registry().createClient("adc://hub.example:151"));
    EXPECT_EQ(registry().findClient("adc://hub.example:1511/"), hub);
}

// An NMDC hub moves users on by "host:port" alone and is often opened without its port: spellings
// that open the very same connection are one hub, also for a redirect there.
TEST_F(ClientManagerTest, NmdcAddressesThatOpenTheSameConnectionAreTheSameHub) {
    const struct {
        std::string registered, second;
    } same[] = {
        {"dchub://hub.example:411", "hub.example:411"},
        {"dchub://hub.example", "hub.example:411"},
        {"dchub://hub.example", "dchub://HUB.example:411/"},
        {"hub.example", "dchub://hub.example:411"},
        {"hub.example:4111", "nmdc://hub.example:4111"},
        {"dchub://[2001:db8::1]", "[2001:db8::1]:411"},
        {"nmdcs://hub.example:4111", "NMDCS://hub.example:4111/"},
    };
    for (const auto& c : same) {
        const auto hub = registry().createClient(c.registered);
        ASSERT_TRUE(hub) << c.registered;
        // The static comparison and the registry's own lookup must agree, so each pair is asked of
        // both.
        EXPECT_TRUE(ClientManager::isSameHub(c.registered, c.second)) << c.second;
        EXPECT_TRUE(registry().hasClient(c.second)) << c.second;
        EXPECT_FALSE(registry().createClient(c.second)) << c.second;
        EXPECT_TRUE(registry().removeClient(hub));
    }
    // Another port, host, protocol or encryption is another hub.
    const struct {
        std::string a, b;
    } other[] = {
        {"dchub://hub.example", "hub.example:4111"},
        {"hub.example:411", "other.example:411"},
        {"dchub://hub.example:411", "nmdcs://hub.example:411"},
        {"dchub://hub.example:411", "adc://hub.example:411"},
        {"adc://hub.example:411", "adcs://hub.example:411"},
        {"hub.example:411", "hub.example:411/x"},
        {"nmdc://hub.example", "dchub://hub.example"},
    };
    // Nothing needs to be registered for these. The last pair shows that the default port belongs
    // to dchub: with the port written out nmdc names the same hub as an address without a scheme,
    // but without a port it is not taken for the dchub one.
    for (const auto& c : other)
        EXPECT_FALSE(ClientManager::isSameHub(c.a, c.b)) << c.a << " " << c.b;
}

TEST_F(ClientManagerTest, RemovingAnnouncesTheUrlThenTheClientAndForgetsIt) {
    const auto hub = registry().createClient("adc://hub.example:1511");
    // Kept from before the removal, to show afterwards that the lookup by id forgets the client as
    // the lookup by URL does.
    const auto id = hub->getClientId();
    EXPECT_TRUE(registry().removeClient("ADC://hub.example:1511"));
    // The disconnect is announced even though this client was never connected, and it comes before
    // the removal.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"created adc://hub.example:1511",
                                                     "disconnected adc://hub.example:1511",
                                                     "removed adc://hub.example:1511"}));
    EXPECT_FALSE(registry().findClient("adc://hub.example:1511"));
    EXPECT_FALSE(registry().findClient(id));
    EXPECT_FALSE(registry().removeClient(id));
    EXPECT_FALSE(registry().removeClient("adc://hub.example:1511"));
}

TEST_F(ClientManagerTest, RedirectKeepsTheClientIdUnderTheNewUrl) {
    const auto old = registry().createClient("adc://old.example:1511");
    const auto id = old->getClientId();
    // A redirect makes a new client and registers it in place of the old one, handing on the id.
    // Whoever stored the id finds the new client, while the old URL leads nowhere.
    const auto redirected = registry().redirect("adc://old.example:1511", "adcs://new.example:1511");
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected->getClientId(), id);
    EXPECT_EQ(registry().findClient(id), redirected);
    EXPECT_FALSE(registry().findClient("adc://old.example:1511"));
    EXPECT_EQ(registry().findClient("adcs://new.example:1511"), redirected);
    EXPECT_EQ(events.redirectedFrom, old);
    EXPECT_EQ(events.redirectedTo, redirected);
    // With no client at the first URL there is nothing to redirect, and the result is null.
    EXPECT_FALSE(registry().redirect("adc://nowhere.example", "adc://new.example"));
}

TEST_F(ClientManagerTest, UnregisteredUrlsHaveNoNamesAndTheGlobalEncoding) {
    EXPECT_EQ(registry().getHubName("adc://nowhere.example"), "");
    EXPECT_EQ(registry().getOwnNick("adc://nowhere.example"), "");
    EXPECT_EQ(registry().getHubEncoding("adc://nowhere.example"),
              SettingsManager::getInstance()->getStr(SettingsManager::NmdcEncoding));
    const auto hub = registry().createClient("adc://hub.example:1511");
    // Until the hub's identity has a name, the URL stands in for it.
    EXPECT_EQ(registry().getHubName("adc://hub.example:1511"), "adc://hub.example:1511");
    hub->getHubIdentity().setField("NI", "The Hub");
    EXPECT_EQ(registry().getHubName("adc://hub.example:1511"), "The Hub");
}

TEST_F(ClientManagerTest, OnlineFlagAndOfflineRecordFollowTheLastOnlineUser) {
    const auto first = registry().createClient("adc://first.example:1511");
    const auto second = registry().createClient("adc://second.example:1511");
    // Drops the two creation events, so that the list compared at the end holds user events alone.
    events.seen.clear();

    const auto onFirst = join(first, cidA, "alice", 1);
    const auto user = onFirst->getUser();
    EXPECT_TRUE(user->isSet(User::ONLINE));
    const auto onSecond = join(second, cidA, "alice2", 2);

    registry().putOffline(onFirst, false);
    EXPECT_TRUE(user->isSet(User::ONLINE));
    // Still online on the second hub, so no offline record exists yet.
    EXPECT_FALSE(registry().findOfflineUser(user->getCID()));

    registry().putOffline(onSecond, false);
    EXPECT_FALSE(user->isSet(User::ONLINE));
    const auto offline = registry().findOfflineUser(user->getCID());
    ASSERT_TRUE(offline);
    // The record is made from the online user that left last, hence the nick and URL of the second
    // hub and not those of the first.
    EXPECT_EQ(offline->nick, "alice2");
    EXPECT_EQ(offline->hubUrl, "adc://second.example:1511");
    EXPECT_GT(offline->lastSeen, 0);

    registry().putOffline(onSecond, false); // not entered any more: nothing happens
    // Coming back online removes the record, and the user counts as newly online again, which
    // gives the second " first" in the events.
    join(first, cidA, "alice", 3);
    EXPECT_FALSE(registry().findOfflineUser(user->getCID()));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"online alice first", "online alice2", "offline",
                                                     "offline last", "online alice first"}));
}

// A loader (an API request naming a user, say) may name a user who is online: what it remembers
// of the user is older than what the user's leaving brings.
TEST_F(ClientManagerTest, AUserLoadedWhileOnlineIsRememberedAsItLeft) {
    const auto hub = registry().createClient("adc://first.example:1511");
    const auto online = join(hub, cidA, "alice", 1);
    // The last argument is the time last seen. It is as small as 5 so that a record made when the
    // user leaves is plainly later.
    const auto loaded = registry().loadUser(cidA, "adc://elsewhere.example:1511", "[old, names]", 5);
    // Loading finds the User that is already online and makes no second one for the CID.
    ASSERT_EQ(loaded, online->getUser());
    EXPECT_FALSE(registry().findOfflineUser(CID(cidA))) << "no record of a user online somewhere";

    partAll();
    const auto offline = registry().findOfflineUser(CID(cidA));
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->nick, "alice");
    EXPECT_EQ(offline->hubUrl, "adc://first.example:1511");
    EXPECT_GT(offline->lastSeen, 5);
}

TEST_F(ClientManagerTest, NicksComeFromTheOnlineUsersThenTheRecord) {
    const auto first = registry().createClient("adc://first.example:1511");
    const auto second = registry().createClient("adc://second.example:1511");
    const auto third = registry().createClient("adc://third.example:1511");
    join(first, cidA, "zed", 1);
    join(second, cidA, "amy", 1);
    join(third, cidA, "zed", 1);
    // Three online users give two nicks: "zed" from two hubs is listed once, and the list is
    // sorted, since "amy" joined after the first "zed".
    EXPECT_EQ(registry().getNicks(CID(cidA), false), (std::vector<std::string>{"amy", "zed"}));

    // The user on the third hub leaves last, so the record holds "zed" and the list shrinks to
    // that one nick.
    partAll();
    EXPECT_EQ(registry().getNicks(CID(cidA), false), (std::vector<std::string>{"zed"}));
    // For a CID without online users or a record, the flag decides: true gives the CID in braces
    // as the single entry, false gives an empty list.
    EXPECT_EQ(registry().getNicks(CID(cidB), true), (std::vector<std::string>{"{" + cidB + "}"}));
    EXPECT_TRUE(registry().getNicks(CID(cidB), false).empty());
}

TEST_F(ClientManagerTest, HubUserCommandsGoToTheFavouritesWhileTheSettingAllows) {
    const auto hub = registry().createClient("adc://hub.example:1511");
    auto* favorites = FavoriteManager::getInstance();
    // Fires the event on the client as if the hub had sent the command, so the registry must be
    // listening to the client it made. The parameter types turn the enum values into int and the
    // literals into strings before fire sees them.
    const auto send = [&hub](int type, int context, const std::string& name, const std::string& command) {
        hub->fire(ClientListener::HubUserCommand(), hub.get(), type, context, name, command);
    };

    send(UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, "Kick", "HMSG !kick\n");
    send(UserCommand::TYPE_RAW, UserCommand::CONTEXT_HUB, "Info", "HMSG !info\n");
    ASSERT_EQ(favorites->getUserCommands().size(), 2u);
    const auto kick = favorites->getUserCommands().front();
    // A command from a hub is marked as not to be saved. The same flag tells it from the user's
    // own commands when the hub asks for a removal.
    EXPECT_TRUE(kick.isSet(UserCommand::FLAG_NOSAVE));
    EXPECT_EQ(kick.getHub(), "adc://hub.example:1511");
    EXPECT_EQ(kick.getTo(), "");

    // Removal goes by name. "Nothing" matches no command and both stay; "Kick" then takes one
    // away.
    send(UserCommand::TYPE_REMOVE, 0, "Nothing", "");
    EXPECT_EQ(favorites->getUserCommands().size(), 2u);
    send(UserCommand::TYPE_REMOVE, 0, "Kick", "");
    EXPECT_EQ(favorites->getUserCommands().size(), 1u);
    send(UserCommand::TYPE_CLEAR, UserCommand::CONTEXT_HUB, "", "");
    EXPECT_TRUE(favorites->getUserCommands().empty());

    // Switched off only now that the list is empty, so a list that stays empty shows that the
    // command was not accepted.
    SettingsManager::getInstance()->setBool(SettingsManager::HubUserCommands, false);
    send(UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, "Kick", "HMSG !kick\n");
    EXPECT_TRUE(favorites->getUserCommands().empty());
}

TEST_F(ClientManagerTest, AHubRemovesOnlyItsOwnCommandsNotTheUsersSavedOnes) {
    const std::string url = "adc://hub.example:1511";
    const auto hub = registry().createClient(url);
    auto* favorites = FavoriteManager::getInstance();
    const auto saved = favorites->addUserCommand(UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, 0, "Kick",
                                                 "HMSG mine\n", "", url);
    hub->fire(ClientListener::HubUserCommand(), hub.get(), int(UserCommand::TYPE_RAW), int(UserCommand::CONTEXT_HUB),
              std::string("Kick"), std::string("HMSG hub\n"));
    // The saved command and the hub's share name and hub, yet neither replaces the other.
    ASSERT_EQ(favorites->getUserCommands().size(), 2u);

    // Once for the hub's own command; again with only the saved one left.
    for (int i = 0; i < 2; ++i)
        hub->fire(ClientListener::HubUserCommand(), hub.get(), int(UserCommand::TYPE_REMOVE), 0, std::string("Kick"),
                  std::string());
    const auto left = favorites->getUserCommands();
    ASSERT_EQ(left.size(), 1u);
    // The name fits both commands, so the id is what proves that the saved one is left.
    EXPECT_EQ(left.front().getId(), saved.getId());
    EXPECT_FALSE(left.front().isSet(UserCommand::FLAG_NOSAVE));
}

TEST_F(ClientManagerTest, UsersOnlyTheRegistryHoldsAreDroppedEveryTenMinutes) {
    const auto start = TimerManager::getTick();
    const CID dropped(cidA);
    // The result is not kept, so the registry alone holds this user. The next user and the own one
    // are held by locals and must outlast the cleanup.
    registry().loadUser(cidA, "adc://hub.example:1511", "gone", 100);
    const auto kept = registry().loadUser(cidB, "adc://hub.example:1511", "kept", 100);
    const auto own = registry().getOwnUser();

    auto* timer = TimerManager::getInstance();
    // The limit itself is not enough: at exactly 600000 ms after the start everybody stays, and
    // one millisecond later the cleanup runs. The event is fired by hand with the tick it should
    // carry, so the test does not wait.
    timer->fire(TimerManagerListener::Minute(), start + 600 * 1000);
    EXPECT_TRUE(registry().findUser(dropped));
    timer->fire(TimerManagerListener::Minute(), start + 600 * 1000 + 1);
    EXPECT_FALSE(registry().findUser(dropped));
    // The offline record goes together with the user.
    EXPECT_FALSE(registry().findOfflineUser(dropped));
    EXPECT_EQ(registry().findUser(kept->getCID()), kept);
    EXPECT_EQ(registry().findUser(own->getCID()), own);
}

// Three hubs with names of their own, since a hub without one would answer with its URL. The base
// fixture is built first, so the registry is ready when the members here are initialised.
class ClientManagerLookupsTest : public ClientManagerTest {
protected:
    ClientManagerLookupsTest()
        : first(registry().createClient("adc://first.example:1511")),
          second(registry().createClient("adc://second.example:1511")),
          third(registry().createClient("adc://third.example:1511")) {
        first->getHubIdentity().setField("NI", "First");
        second->getHubIdentity().setField("NI", "Second");
        third->getHubIdentity().setField("NI", "Third");
    }

    // The user is the same one throughout, so the hint alone makes the difference between two
    // calls.
    HintedUser hinted(const std::string& hint) const { return HintedUser(registry().getUser(CID(cidA)), hint); }

    ClientPtr first, second, third;
};

TEST_F(ClientManagerLookupsTest, TheHintIsComparedExactlyBeforeFallingBack) {
    join(first, cidA, "onFirst", 1);
    const auto last = join(second, cidA, "onSecond", 2);
    EXPECT_EQ(registry().findOnlineUser(CID(cidA), "adc://first.example:1511", false)->getIdentity().getNick(),
              "onFirst");
    // Unlike the lookup of a client by URL, a hint in other letters is a different hub here, and
    // without the fallback nobody is found.
    EXPECT_FALSE(registry().findOnlineUser(CID(cidA), "ADC://first.example:1511", false));
    // The fallback takes the online user that joined last, here the one on the second hub.
    EXPECT_EQ(registry().findOnlineUser(CID(cidA), "ADC://first.example:1511", true), last);
    EXPECT_FALSE(registry().findOnlineUser(CID(cidB), "adc://first.example:1511", true));
}

TEST_F(ClientManagerLookupsTest, NicksFallBackToTheFirstHubThenTheRecordThenTheCid) {
    const auto user = registry().getUser(CID(cidA));
    // With neither an online user nor a record, the plain CID is the answer, even with the
    // fallback allowed.
    EXPECT_EQ(registry().getNick(user, "adc://first.example:1511", true), cidA);
    registry().addOfflineUser(user, "remembered", "adc://old.example", 5);
    EXPECT_EQ(registry().getNick(user, "adc://first.example:1511", true), "remembered");
    // Without the fallback, the record is ignored as well as the other hubs.
    EXPECT_EQ(registry().getNick(user, "adc://first.example:1511", false), cidA);

    join(second, cidA, "elsewhere", 1);
    EXPECT_EQ(registry().getNick(user, "adc://first.example:1511", true), "elsewhere");
    EXPECT_EQ(registry().getNick(user, "adc://first.example:1511", false), cidA);
}

TEST_F(ClientManagerLookupsTest, NickTextsNameThePrimaryAndTheOthers) {
    join(first, cidA, "alice", 1);
    join(second, cidA, "alice", 1);
    join(third, cidA, "bob", 1);
    // The nick on the hinted hub comes first and the others follow in parentheses. The second
    // hub's "alice" equals the first and is not repeated.
    EXPECT_EQ(registry().getNicksText(hinted("adc://first.example:1511")), "alice (bob)");
    // With no user on the hinted hub there is no primary nick, so all of them stand in brackets as
    // equals.
    EXPECT_EQ(registry().getNicksText(hinted("adc://nowhere.example")), "[alice, bob]");
    EXPECT_EQ(registry().getHubNamesText(hinted("adc://first.example:1511")), "First (Second, Third)");
    // In the order of the nicks; among equal nicks the one that joined last first.
    EXPECT_EQ(registry().getHubNamesText(hinted("adc://nowhere.example")), "[Second, First, Third]");

    partAll(); // bob on the third hub leaves last
    EXPECT_EQ(registry().getNicksText(hinted("adc://nowhere.example")), "bob");
    EXPECT_EQ(registry().getHubNamesText(hinted("adc://nowhere.example")), "Offline");
    join(third, cidA, "carol", 1);
    // A single nick gets no brackets, even though the hint names no hub of the user.
    EXPECT_EQ(registry().getNicksText(hinted("adc://nowhere.example")), "carol");
    EXPECT_EQ(registry().getHubNamesText(hinted("adc://nowhere.example")), "Third");
}

TEST_F(ClientManagerLookupsTest, HubListsAndFieldsCoverEveryOnlineUser) {
    const auto onFirst = join(first, cidA, "a", 1);
    const auto onThird = join(third, cidA, "c", 1);
    onThird->getIdentity().setField("SS", "300");
    onThird->getIdentity().setField("SF", "7");
    onFirst->getIdentity().setField("CT", "4");

    // URLs come with the hub joined last first, whereas the names below list First ahead of Third.
    EXPECT_EQ(registry().getHubUrls(CID(cidA)),
              (std::vector<std::string>{"adc://third.example:1511", "adc://first.example:1511"}));
    EXPECT_EQ(registry().getHubNames(CID(cidA)), (std::vector<std::string>{"First", "Third"}));
    EXPECT_EQ(registry().getHubSet(CID(cidA)).size(), 2u);
    // The first hub gave no share size, so the field is taken from the third, where it is 300.
    EXPECT_EQ(registry().findOnlineUserField(CID(cidA), "adc://first.example:1511", "SS"), "300");
    // Both hubs know a nick, and then the hinted hub's value is the one returned.
    EXPECT_EQ(registry().findOnlineUserField(CID(cidA), "adc://first.example:1511", "NI"), "a");
    EXPECT_EQ(registry().getShareInfo(hinted("adc://third.example:1511")), std::make_pair(int64_t(300), 7));
    EXPECT_FALSE(registry().getShareInfo(HintedUser(registry().getUser(CID(cidB)), "")));
    // The CT value 4 set above makes the user an operator on the first hub alone. On the third hub
    // the same user is none, and on the second, where the user is not online, the answer is false
    // too.
    EXPECT_TRUE(registry().isOp(onFirst->getUser(), "adc://first.example:1511"));
    EXPECT_FALSE(registry().isOp(onFirst->getUser(), "adc://third.example:1511"));
    EXPECT_FALSE(registry().isOp(onFirst->getUser(), "adc://second.example:1511"));
}

TEST_F(ClientManagerLookupsTest, TheBestHubKeepsAKnownHintElseTheLargestShare) {
    join(first, cidA, "a", 1)->getIdentity().setField("SS", "100");
    join(second, cidA, "a", 1)->getIdentity().setField("SS", "900");
    join(third, cidA, "a", 1)->getIdentity().setField("SS", "500");
    // A hint where the user is online is kept, even though its share of 100 is the smallest of the
    // three.
    EXPECT_EQ(registry().getBestHubHint(hinted("adc://first.example:1511")).hint, "adc://first.example:1511");
    // Among 100, 900 and 500 the largest wins, which is the second hub.
    EXPECT_EQ(registry().getBestHubHint(hinted("adc://nowhere.example")).hint, "adc://second.example:1511");
    // This lookup does not weigh shares: it replaces an unknown hint with the hub joined last, the
    // third with its 500.
    EXPECT_EQ(registry().checkOnlineUrl(hinted("adc://nowhere.example")).hint, "adc://third.example:1511");
    EXPECT_EQ(registry().checkOnlineUrl(hinted("adc://first.example:1511")).hint, "adc://first.example:1511");
}

TEST_F(ClientManagerLookupsTest, TheOwnSidIsTheOneOnTheUsersHub) {
    join(second, cidA, "a", 1);
    // No hub has assigned a SID to this unconnected client, so the test sets one to be found.
    second->getMyIdentity().setSID(AdcCommand::toSID("ABCD"));
    const auto user = registry().getUser(CID(cidA));

    std::string url = "adc://first.example:1511";
    // The URL is passed by reference and may be changed. Without the fallback it stays as it was
    // and the SID is empty.
    EXPECT_EQ(registry().findMySID(user, url, false), "");
    EXPECT_EQ(url, "adc://first.example:1511");
    // With the fallback, the URL is rewritten to the hub the SID belongs to, so the caller must
    // use both together.
    EXPECT_EQ(registry().findMySID(user, url, true), "ABCD");
    EXPECT_EQ(url, "adc://second.example:1511");
    std::string empty;
    EXPECT_EQ(registry().findMySID(user, empty, true), "");
}

TEST(NoCaseStringHashTest, EqualUrlsWithoutCaseHashAlike) {
    const NoCaseStringHash hash;
    const NoCaseStringEq equal;
    EXPECT_EQ(hash("ADC://Hub.Example:1511"), hash("adc://hub.example:1511"));
    EXPECT_TRUE(equal("ADC://Hub.Example:1511", "adc://hub.example:1511"));
    // Case is folded beyond ASCII too. A fold of single bytes below 0x80 would leave these two
    // apart.
    EXPECT_EQ(hash("adc://ÄÖ"), hash("adc://äö"));
    // Only the comparison is asked here, as different texts are allowed to share a hash.
    EXPECT_FALSE(equal("adc://a", "adc://b"));
}

// Texts from hubs and peers that the comparison calls equal although their bytes differ: a map
// keyed with both must hold one entry.
TEST(NoCaseStringHashTest, HostileBytesThatCompareEqualHashAlike) {
    const NoCaseStringHash hash;
    const NoCaseStringEq equal;
    // Literals are split after a hex escape because the escape would otherwise take in a following
    // "d" or "a" as another digit. Texts with a zero byte are given their length, 8 for "nick",
    // the zero and three letters, or they would end at the zero. In the first pair 0xe1 and 0x81
    // each leave the bits of 1, and 1 * 64 + 1 is 65, the letter A.
    const std::pair<std::string, std::string> pairs[] = {
        // A sequence cut after two of its three bytes reads as the letter its bits make.
        {"\xe1\x81" "dmin", "Admin"},
        {"\xc3" "A", std::string("\x03" "a")},
        // An overlong form reads as the replacement character, which also stands for itself.
        {"\xc1\x81", "\xef\xbf\xbd"},
        {"\x80", "\xff"},
        // The comparison ends at a zero byte.
        {std::string("nick\0one", 8), std::string("NICK\0two", 8)},
        {std::string("nick\0", 5), "nick"},
    };
    for (const auto& [first, second] : pairs) {
        // The demand on the hash holds only for equal texts, so a pair that is not equal ends the
        // test here.
        ASSERT_TRUE(equal(first, second)) << first << " / " << second;
        EXPECT_EQ(hash(first), hash(second)) << first << " / " << second;
        // Shows the effect in a container: with different hashes the second text could be entered
        // beside the first.
        const std::unordered_set<std::string, NoCaseStringHash, NoCaseStringEq> keys = {first, second};
        EXPECT_EQ(keys.size(), 1u) << first << " / " << second;
    }
}

// Long texts are hashed eight ASCII bytes at a time: every split of ASCII runs and other
// characters must give what hashing one character after another gives.
TEST(NoCaseStringHashTest, TextsHashAsTheirCharactersOneByOne) {
    const NoCaseStringHash hash;
    // The first ten are printable ASCII, and the loop below picks mostly from them, so they must
    // stay in front. "@", "[", "`" and "{" are the neighbours of the letter ranges, where a fold
    // with wrong limits would show. No entry ends in an unfinished sequence, so putting them
    // together does not change where one character ends.
    const std::vector<std::string> characters = {"a", "Z", "A", "z", "@", "[", "`", "{", "/", "0", "\x7f", "\x01",
                                                 "\xc3\x84", "\xc3\xa4", "\xe2\x82\xac", "\xff"};
    // The seed is fixed, so each run tries the same texts and a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        uint32_t expected = 0;
        // From 0 to 39 characters, so there are empty texts, texts shorter than one eight-byte
        // step, and texts with several steps and a rest.
        const size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i) {
            // Mostly ASCII, so that long runs reach the eight-byte steps.
            const auto& character = characters[random() % 4 == 0 ? random() % characters.size() : random() % 10];
            // The hash is a polynomial in 31 that starts at 0: "aZ" gives hash("a") * 31 +
            // hash("Z"). The sum is kept in 32 bits and wraps, which the hash must do as well to
            // match.
            expected = expected * 31 + static_cast<uint32_t>(hash(character));
            text += character;
        }
        ASSERT_EQ(size_t(expected), hash(text)) << text;
    }
    // A path of more than 30 ASCII characters, where the case must be folded inside the eight-byte
    // steps too.
    EXPECT_EQ(hash("/Downloads/Some Directory/FILE.BIN"), hash("/downloads/some directory/file.bin"));
}

} // namespace
} // namespace vesk

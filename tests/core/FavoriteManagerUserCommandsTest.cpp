/*
 * Checks how FavoriteManager stores user commands and which of them it offers for given hubs. The
 * first fixture uses a bare manager that holds just what a test adds, mostly commands flagged as
 * not to be saved. The second calls load() in a full environment, which brings in the built-in
 * commands, and gives the own user operator state on two of four hubs. Its tests pass a context
 * and a list of hubs and compare the offered names in order. Both fixtures reach the manager
 * through static accessors, so their members must exist before the first call.
 */
#include <torvane/Client.h>
#include <torvane/FavoriteManager.h>
#include <torvane/OnlineUser.h>

#include <gtest/gtest.h>

#include "support/FavoritesEnvironment.h"
#include "support/ScopedInstances.h"

#include <string>

namespace vesk {
namespace {

class FavoriteManagerUserCommandsTest : public ::testing::Test {
protected:
    static FavoriteManager& favorites() { return *FavoriteManager::getInstance(); }

    // Returns whatever addUserCommand() hands back, which need not be a new command: a repeated
    // name gives the existing one, and a full hub gives its last one. FLAG_NOSAVE keeps these
    // additions from marking the favourites as changed.
    static UserCommand addHubCommand(const std::string& name, const std::string& text,
                                     const std::string& hub = "adc://hub.example:1511",
                                     int context = UserCommand::CONTEXT_USER) {
        return favorites().addUserCommand(UserCommand::TYPE_RAW, context, UserCommand::FLAG_NOSAVE, name, text, "",
                                          hub);
    }

    // Holds the manager for the length of one test; favorites() dereferences the instance pointer
    // without a check.
    test::ScopedInstances<FavoriteManager> instances;
};

TEST_F(FavoriteManagerUserCommandsTest, AHubsRepeatedCommandOnlyGetsTheNewText) {
    const auto first = addHubCommand("Kick", "old");
    const auto again = addHubCommand("Kick", "new");
    // The same id shows that the entry was updated in place. Name, hub, context and the flag all
    // have to match for that, as the variations below show.
    EXPECT_EQ(again.getId(), first.getId());
    ASSERT_EQ(favorites().getUserCommands().size(), 1u);
    EXPECT_EQ(favorites().getUserCommands().front().getCommand(), "new");

    // Another hub, context or a saved command is a command of its own.
    EXPECT_NE(addHubCommand("Kick", "x", "adc://other.example:1511").getId(), first.getId());
    EXPECT_NE(addHubCommand("Kick", "x", "adc://hub.example:1511", UserCommand::CONTEXT_HUB).getId(), first.getId());
    EXPECT_NE(favorites().addUserCommand(UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, 0, "Kick", "x", "",
                                         "adc://hub.example:1511").getId(),
              first.getId());
    // The first command plus the three variations; the repeated "Kick" added nothing.
    EXPECT_EQ(favorites().getUserCommands().size(), 4u);
}

TEST_F(FavoriteManagerUserCommandsTest, AHubHoldsAtMostSoManyCommands) {
    for (size_t i = 0; i < FavoriteManager::maxHubUserCommands; ++i)
        addHubCommand("c" + std::to_string(i), "text");
    const auto refused = addHubCommand("one too many", "text");
    // A refused add still returns a command, here the last one the hub holds: with a limit of N
    // the names run from c0 to c(N-1), and c(N-1) comes back. Callers can't tell a refusal by an
    // empty result.
    EXPECT_EQ(refused.getName(), "c" + std::to_string(FavoriteManager::maxHubUserCommands - 1));
    EXPECT_EQ(favorites().getUserCommands().size(), FavoriteManager::maxHubUserCommands);
    // The limit counts per hub, so a full hub doesn't block another one.
    EXPECT_EQ(addHubCommand("elsewhere", "text", "adc://other.example:1511").getName(), "elsewhere");
}

TEST_F(FavoriteManagerUserCommandsTest, RemovalByNameOrByContext) {
    addHubCommand("Kick", "k");
    addHubCommand("Info", "i", "adc://hub.example:1511", UserCommand::CONTEXT_HUB | UserCommand::CONTEXT_USER);
    addHubCommand("Search", "s", "adc://hub.example:1511", UserCommand::CONTEXT_SEARCH);
    addHubCommand("Other", "o", "adc://other.example:1511");

    EXPECT_EQ(favorites().findUserCommand("Kick", "adc://other.example:1511"), -1);
    const int kick = favorites().findUserCommand("Kick", "adc://hub.example:1511");
    ASSERT_NE(kick, -1);
    favorites().removeUserCommand(kick);
    EXPECT_EQ(favorites().findUserCommand("Kick", "adc://hub.example:1511"), -1);

    // The context works as a mask: "Info" has the hub and the user bit and goes as a whole because
    // one bit matches. "Search" lacks the user bit, and "Other" belongs to another hub.
    favorites().removeUserCommands(UserCommand::CONTEXT_USER, "adc://hub.example:1511");
    EXPECT_EQ(favorites().findUserCommand("Info", "adc://hub.example:1511"), -1);
    EXPECT_NE(favorites().findUserCommand("Search", "adc://hub.example:1511"), -1);
    EXPECT_NE(favorites().findUserCommand("Other", "adc://other.example:1511"), -1);
}

TEST_F(FavoriteManagerUserCommandsTest, MovesStayInsideTheList) {
    const auto a = addHubCommand("a", "x"), b = addHubCommand("b", "x");
    // The list is a, b: moving a up or b down would leave it, and 99 is the id of no entry. All
    // three are refused and leave the order as it was.
    EXPECT_FALSE(favorites().moveUserCommand(a.getId(), -1));
    EXPECT_FALSE(favorites().moveUserCommand(b.getId(), 1));
    EXPECT_FALSE(favorites().moveUserCommand(99, 1));
    EXPECT_TRUE(favorites().moveUserCommand(a.getId(), 1));
    EXPECT_EQ(favorites().getUserCommands().front().getName(), "b");
    EXPECT_FALSE(favorites().isDirty());
}

TEST_F(FavoriteManagerUserCommandsTest, OnlyStoredCommandsLeadToASave) {
    const auto hubSent = addHubCommand("hub", "x");
    favorites().removeUserCommand(hubSent.getId());
    EXPECT_FALSE(favorites().isDirty());

    auto stored = favorites().addUserCommand(UserCommand::TYPE_RAW, UserCommand::CONTEXT_HUB, 0, "Mine", "x", "", "");
    EXPECT_TRUE(favorites().isDirty());
    // These setters work on the local object; updateUserCommand() carries the new values to the
    // entry, which keeps its id.
    stored.setCommand("y");
    stored.setName("Renamed/Entry");
    favorites().updateUserCommand(stored);
    UserCommand read;
    ASSERT_TRUE(favorites().getUserCommand(stored.getId(), read));
    EXPECT_EQ(read.getCommand(), "y");
    EXPECT_EQ(read.getDisplayName(), (std::vector<std::string>{"Renamed", "Entry"}));
    EXPECT_FALSE(favorites().getUserCommand(1234, read));
}

// Which commands a menu offers for items on which hubs.
class UserCommandOfferTest : public ::testing::Test {
protected:
    // load() puts the built-in commands into the list. An operator is made by joining a hub under
    // the own CID and setting the "OP" field, so the hubs "plain" and "adc" stay without operator
    // state.
    UserCommandOfferTest() {
        favorites().load();
        const auto opHub = registry().createClient("dchub://op.example");
        registry().createClient("dchub://plain.example");
        registry().createClient("adc://adc.example");
        const auto opAdc = registry().createClient("adcs://opadc.example");
        for (const auto& hub : {opHub, opAdc})
            env.join(hub, registry().getOwnUser()->getCID().toBase32(), "me", 1)->getIdentity().setField("OP", "1");
    }

    static FavoriteManager& favorites() { return test::FavoritesEnvironment::favorites(); }
    static ClientManager& registry() { return test::FavoritesEnvironment::registry(); }

    static void add(const std::string& name, int type, const std::string& hub) {
        favorites().addUserCommand(type, UserCommand::CONTEXT_USER, 0, name, "x", "", hub);
    }

    // op is an output of getUserCommands(): it tells whether the own user is an operator on one of
    // the given hubs. The names keep the order in which the manager returns them.
    static std::vector<std::string> offered(int context, const std::vector<std::string>& hubs, bool& op) {
        std::vector<std::string> names;
        for (const auto& command : favorites().getUserCommands(context, hubs, op))
            names.push_back(command.getName());
        return names;
    }

    test::FavoritesEnvironment env;
};

TEST_F(UserCommandOfferTest, ScopesHubKindsAndOperatorState) {
    add("any adc", UserCommand::TYPE_RAW, "adc://");
    add("adc op", UserCommand::TYPE_RAW, "adcs://op");
    add("any nmdc", UserCommand::TYPE_RAW, "");
    add("chat", UserCommand::TYPE_CHAT, "");
    add("one hub", UserCommand::TYPE_RAW, "adc://adc.example");

    const std::vector<std::string> builtIns = {"Kick user(s)", "Redirect user(s)"};
    const struct {
        std::vector<std::string> hubs;
        bool op;
        std::vector<std::string> names;
    } cases[] = {
        {{"dchub://op.example"}, true, {"Kick user(s)", "Redirect user(s)", "any nmdc", "chat"}},
        {{"dchub://plain.example"}, false, {"any nmdc", "chat"}},
        {{"adc://adc.example"}, false, {"any adc", "chat", "one hub"}},
        {{"adcs://opadc.example"}, true, {"any adc", "adc op", "chat"}},
        // Each command once, whichever hub offers it.
        {{"dchub://plain.example", "adcs://opadc.example"}, true, {"any adc", "adc op", "any nmdc", "chat"}},
        {{}, false, {}},
    };
    // With plain.example and opadc.example together, op becomes true through the second hub, yet
    // the built-in commands stay out: their operator scope is met on an NMDC hub, and the NMDC hub
    // here grants no operator state.
    for (const auto& c : cases) {
        bool op = false;
        EXPECT_EQ(offered(UserCommand::CONTEXT_USER, c.hubs, op), c.names) << c.hubs.size();
        EXPECT_EQ(op, c.op);
    }
    bool op = false;
    EXPECT_EQ(offered(UserCommand::CONTEXT_HUB, {"dchub://op.example"}, op), std::vector<std::string>{});
    // The commands added above have the user context alone, so a search offers just the built-in
    // ones, including one that a user menu doesn't show.
    EXPECT_EQ(offered(UserCommand::CONTEXT_SEARCH, {"dchub://op.example"}, op),
              (std::vector<std::string>{"Kick user(s)", "Kick user(s) with filename", "Redirect user(s)"}));
}

TEST_F(UserCommandOfferTest, AClosingHubTakesOnlyItsOwnCommands) {
    const auto hub = registry().findClient("adc://adc.example");
    favorites().addUserCommand(UserCommand::TYPE_RAW, UserCommand::CONTEXT_HUB, UserCommand::FLAG_NOSAVE, "sent", "x",
                               "", hub->getHubUrl());
    favorites().addUserCommand(UserCommand::TYPE_RAW, UserCommand::CONTEXT_HUB, 0, "stored", "x", "",
                               hub->getHubUrl());
    favorites().removeHubUserCommands(hub->getHubUrl());
    EXPECT_EQ(favorites().findUserCommand("sent", hub->getHubUrl()), -1);
    EXPECT_NE(favorites().findUserCommand("stored", hub->getHubUrl()), -1);
    // Three built-in commands and "stored". The built-in ones are flagged FLAG_NOSAVE as well, but
    // their hub text isn't the closing hub's address, so they stay.
    EXPECT_EQ(favorites().getUserCommands().size(), 4u);
}

} // namespace
} // namespace vesk

#include <torvane/FavoriteManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"

#include <string>

namespace vesk {
namespace {

class FavoriteManagerUserCommandsTest : public ::testing::Test {
protected:
    static FavoriteManager& favorites() { return *FavoriteManager::getInstance(); }

    static UserCommand addHubCommand(const std::string& name, const std::string& text,
                                     const std::string& hub = "adc://hub.example:1511",
                                     int context = UserCommand::CONTEXT_USER) {
        return favorites().addUserCommand(UserCommand::TYPE_RAW, context, UserCommand::FLAG_NOSAVE, name, text, "",
                                          hub);
    }

    test::ScopedInstances<FavoriteManager> instances;
};

TEST_F(FavoriteManagerUserCommandsTest, AHubsRepeatedCommandOnlyGetsTheNewText) {
    const auto first = addHubCommand("Kick", "old");
    const auto again = addHubCommand("Kick", "new");
    EXPECT_EQ(again.getId(), first.getId());
    ASSERT_EQ(favorites().getUserCommands().size(), 1u);
    EXPECT_EQ(favorites().getUserCommands().front().getCommand(), "new");

    // Another hub, context or a saved command is a command of its own.
    EXPECT_NE(addHubCommand("Kick", "x", "adc://other.example:1511").getId(), first.getId());
    EXPECT_NE(addHubCommand("Kick", "x", "adc://hub.example:1511", UserCommand::CONTEXT_HUB).getId(), first.getId());
    EXPECT_NE(favorites().addUserCommand(UserCommand::TYPE_RAW, UserCommand::CONTEXT_USER, 0, "Kick", "x", "",
                                         "adc://hub.example:1511").getId(),
              first.getId());
    EXPECT_EQ(favorites().getUserCommands().size(), 4u);
}

TEST_F(FavoriteManagerUserCommandsTest, AHubHoldsAtMostSoManyCommands) {
    for (size_t i = 0; i < FavoriteManager::maxHubUserCommands; ++i)
        addHubCommand("c" + std::to_string(i), "text");
    const auto refused = addHubCommand("one too many", "text");
    EXPECT_EQ(refused.getName(), "c" + std::to_string(FavoriteManager::maxHubUserCommands - 1));
    EXPECT_EQ(favorites().getUserCommands().size(), FavoriteManager::maxHubUserCommands);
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

    favorites().removeUserCommands(UserCommand::CONTEXT_USER, "adc://hub.example:1511");
    EXPECT_EQ(favorites().findUserCommand("Info", "adc://hub.example:1511"), -1);
    EXPECT_NE(favorites().findUserCommand("Search", "adc://hub.example:1511"), -1);
    EXPECT_NE(favorites().findUserCommand("Other", "adc://other.example:1511"), -1);
}

} // namespace
} // namespace vesk

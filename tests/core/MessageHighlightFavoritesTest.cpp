/*
 * Checks how message text is split into highlights when the result depends on favourite users and
 * temporary shares. Each test builds a hub with two online users, one of them a favourite, then
 * parses text and compares tags and texts in order of position. Own nick, links and favourite
 * nicks compete for the same characters, and a range that overlaps or touches an earlier find is
 * dropped.
 */
#include <torvane/MessageHighlight.h>

#include <gtest/gtest.h>

#include "support/FavoritesEnvironment.h"

#include <string>
#include <vector>

namespace vesk {
namespace {

using Found = std::vector<std::string>;

const std::string tth = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";
// Has to stay below tth: constants in one file are initialized from top to bottom, and this one
// reads the other.
const std::string magnet = "magnet:?xt=urn:tree:tiger:" + tth + "&xl=10&dn=file.mkv";

// Highlights that need the favourites and the share: favourite users' nicks and temporary shares.
class MessageHighlightFavoritesTest : public ::testing::Test {
protected:
    MessageHighlightFavoritesTest() {
        hub = FavoritesEnvironment::registry().createClient("adc://hub");
        amy = env.join(hub, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA", "amy", 1);
        bob = env.join(hub, "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA", "bob", 2);
        FavoritesEnvironment::favorites().addFavoriteUser(HintedUser(amy->getUser(), "adc://hub"));
    }

    // "tag:text" of each highlight, in order.
    static Found found(const std::string& text, const std::string& ownNick, const UserPtr& user = nullptr) {
        Found tags;
        for (const auto& highlight : MessageHighlight::parseHighlights(text, ownNick, user))
            tags.push_back(highlight->getTag() + ":" + highlight->getText());
        return tags;
    }

    using FavoritesEnvironment = test::FavoritesEnvironment;
    // Declared before the hub and the users, so those pointers are released before the environment
    // goes away.
    FavoritesEnvironment env;
    ClientPtr hub;
    OnlineUserPtr amy, bob;
};

// The own nick is matched first, but the results are sorted by position, so "amy" leads in the
// first case. In "meamy" the own nick ends at offset 2, where "amy" begins, and that contact is
// enough to drop the favourite. Matching is case-sensitive, and a nick inside a link is not
// marked.
TEST_F(MessageHighlightFavoritesTest, FavouriteNicksComeAfterTheOwnNick) {
    const struct {
        std::string text, ownNick;
        Found highlights;
    } cases[] = {
        {"hi amy, says me", "me", {"favorite:amy", "me:me"}},
        {"amy amy", "", {"favorite:amy", "favorite:amy"}},
        // Touching ranges conflict: the own nick was there first.
        {"meamy", "me", {"me:me"}},
        {"Amy in capitals", "", {}},
        {"https://example.org/amy", "", {"url:https://example.org/amy"}},
        {"bob is no favourite", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(found(c.text, c.ownNick), c.highlights) << c.text;
}

TEST_F(MessageHighlightFavoritesTest, FavouritesAddedOrRemovedCountFromTheNextMessage) {
    EXPECT_EQ(found("amy and bob", ""), Found{"favorite:amy"});
    FavoritesEnvironment::favorites().addFavoriteUser(HintedUser(bob->getUser(), "adc://hub"));
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(found("amy and bob", ""), (Found{"favorite:amy", "favorite:bob"}));
    FavoritesEnvironment::favorites().removeFavoriteUser(amy->getUser());
    EXPECT_EQ(found("amy and bob", ""), Found{"favorite:bob"});
}

TEST_F(MessageHighlightFavoritesTest, OverlappingFavouriteNicksHighlightEachPlaceOnce) {
    const auto amya = env.join(hub, "CBCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA", "amya", 3);
    FavoritesEnvironment::favorites().addFavoriteUser(HintedUser(amya->getUser(), "adc://hub"));
    // "amya" holds "amy": one of the two, as the favourites' order has it, covers the place.
    const auto highlights = found("amyamya amy", "");
    // Stops the test here if too little was found, as front and back must not be called on an
    // empty vector.
    ASSERT_GE(highlights.size(), 2u);
    EXPECT_EQ(highlights.back(), "favorite:amy");
    // With "amy" first, offsets 0 to 3 are taken, the find at 3 touches them and is dropped, and
    // "amya" no longer fits at either place. With "amya" first, offsets 0 to 4 are taken and both
    // early finds of "amy" conflict. Either way the separate "amy" at the end remains.
    const bool amyFirst = highlights.front() == "favorite:amy";
    const Found expected = amyFirst ? Found{"favorite:amy", "favorite:amy"} : Found{"favorite:amya", "favorite:amy"};
    EXPECT_EQ(highlights, expected)
        << "touching finds conflict, so the second amy of amyamya is left out";
}

// A share meant for one user changes the tag and the dupe state just for messages parsed with that
// user; for the other the same text stays a plain magnet. Passing a null user opens the share to
// everybody, and adding it again for that wider audience must succeed.
TEST_F(MessageHighlightFavoritesTest, AMagnetOfATemporaryShareIsTaggedForItsUser) {
    auto& share = *ShareManager::getInstance();
    ASSERT_TRUE(share.addTempShare(TTHValue(tth), "file.mkv", "/tmp/file.mkv", 10, 0, amy->getUser()));
    EXPECT_EQ(found("get " + magnet, "", amy->getUser()), Found{"temp_share:" + magnet});
    EXPECT_EQ(found("get " + magnet, "", bob->getUser()), Found{"magnet:" + magnet});

    const auto highlights = MessageHighlight::parseHighlights(magnet, "", amy->getUser());
    ASSERT_EQ(highlights.size(), 1u);
    EXPECT_EQ(highlights[0]->getDupe(), DUPE_SHARE_FULL);
    EXPECT_EQ(highlights[0]->getMagnet()->getDupeType(), DUPE_SHARE_FULL);
    EXPECT_EQ(MessageHighlight::parseHighlights(magnet, "", bob->getUser())[0]->getDupe(), DUPE_NONE);

    // Shared with everybody.
    ASSERT_TRUE(share.addTempShare(TTHValue(tth), "file.mkv", "/tmp/file.mkv", 10, 0, nullptr));
    EXPECT_EQ(found(magnet, "", bob->getUser()), Found{"temp_share:" + magnet});
}

// Dropping the first character and appending "1" keeps the hash at 39 characters, but "1" is not a
// base32 digit. The magnet is therefore not accepted as one and falls back to an ordinary link,
// tagged "url" and without a dupe state.
TEST_F(MessageHighlightFavoritesTest, OnlyMagnetsAndReleaseNamesHaveADupeState) {
    const auto highlights = MessageHighlight::parseHighlights(
        "amy: https://example.org and magnet:?xt=urn:tree:tiger:" + tth.substr(1) + "1&xl=1&dn=x", "", nullptr);
    ASSERT_EQ(highlights.size(), 3u);
    for (const auto& highlight : highlights)
        EXPECT_EQ(highlight->getDupe(), DUPE_NONE) << highlight->getText();
    EXPECT_EQ(highlights[0]->getTag(), "favorite");
    EXPECT_EQ(highlights[2]->getTag(), "url");
}

} // namespace
} // namespace vesk

/*
 * Checks how chat text is split into highlights and how magnet links are read and built. The
 * highlight tests compare the tags, texts and order that parseHighlights returns, and call
 * insertHighlight directly for the rule on neighbouring ranges. The magnet tests use parse to see
 * whether a link is complete, the constructor to see which parts are read, and makeLink for the
 * exact text of a link.
 */
#include <torvane/MagnetLink.h>
#include <torvane/MessageHighlight.h>
#include <torvane/SettingsManager.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"

#include <string>
#include <vector>

namespace vesk {
namespace {

// A TTH has 192 bits, so its 39 Base32 characters of 5 bits leave 3 bits over. The last one, G, is
// 00110 and only its first two bits count, so toBase32 writes A in its place: this text and that
// one differ though the value is the same.
const std::string tth = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

class MessageHighlightTest : public ::testing::Test {
protected:
    test::ScopedInstances<SettingsManager> instances;

    // "tag:text" of each highlight, in order.
    static std::vector<std::string> found(const std::string& text, const std::string& ownNick = {}) {
        std::vector<std::string> tags;
        for (const auto& highlight : MessageHighlight::parseHighlights(text, ownNick, nullptr)) {
            // Offsets count bytes and the end is excluded; a highlight whose range disagrees with
            // its own text fails here.
            EXPECT_EQ(text.substr(highlight->getStart(), highlight->getEnd() - highlight->getStart()), highlight->getText());
            tags.push_back(highlight->getTag() + ":" + highlight->getText());
        }
        return tags;
    }

    static MessageHighlightPtr at(size_t start, size_t length) {
        return std::make_shared<MessageHighlight>(start, std::string(length, 'x'), MessageHighlight::TYPE_BOLD, "t");
    }
};

using Found = std::vector<std::string>;

TEST_F(MessageHighlightTest, EarlierKindsWinOverLaterOnes) {
    EXPECT_EQ(found("see https://example.org/me now", "me"), Found({"url:https://example.org/me"}));
    EXPECT_EQ(found("me and me but not Me", "me"), Found({"me:me", "me:me"}));
    // The nick matches only as a whole word, so "meme" gives nothing. The list is ordered by
    // position, not by kind: the link stands between two nicks.
    EXPECT_EQ(found("meme x.org/me me", "me"), Found({"me:me", "url:x.org/me", "me:me"}));
    EXPECT_EQ(found("nobody here", ""), Found());
    EXPECT_EQ(found("get Some.Release.2020-GROUP today"), Found({"release:Some.Release.2020-GROUP"}));
    EXPECT_EQ(found("http://x.org/Some.Release.2020-GROUP"), Found({"url:http://x.org/Some.Release.2020-GROUP"}));
}

// Each kind's finds lie between those of the kinds before it: they are merged in as a whole, not
// each by moving the rest of the list.
TEST_F(MessageHighlightTest, ALineFullOfHighlightsOfEveryKindIsSearchedWhole) {
    const std::string piece = "a.bc/xy A.B-GR me ";
    std::string text;
    // A piece has 18 bytes, so this stops after 233017 copies, at 4194306 bytes, and 699051
    // highlights are expected. The text ends on a whole piece, which keeps the division below
    // exact.
    while (text.size() < 4 * 1024 * 1024)
        text += piece;
    const auto highlights = MessageHighlight::parseHighlights(text, "me", nullptr);
    ASSERT_EQ(highlights.size(), 3 * (text.size() / piece.size()));
    const std::vector<std::pair<size_t, std::string>> kinds = {{0, "url"}, {8, "release"}, {15, "me"}};
    size_t misplaced = 0;
    for (size_t i = 0; i < highlights.size(); ++i) {
        // Highlight i lies in copy i / 3: number 4 is the release name of copy 1 and must start at
        // 1 * 18 + 8 = 26.
        const auto& [offset, tag] = kinds[i % 3];
        if (highlights[i]->getStart() != i / 3 * piece.size() + offset || highlights[i]->getTag() != tag)
            ++misplaced;
    }
    EXPECT_EQ(misplaced, 0u);
}

TEST_F(MessageHighlightTest, ReleaseNamesFollowTheSetting) {
    SettingsManager::getInstance()->setBool(SettingsManager::FormatRelease, false);
    EXPECT_EQ(found("get Some.Release.2020-GROUP today"), Found());
}

TEST_F(MessageHighlightTest, MagnetLinksAreParsedWhenValid) {
    const auto valid = "magnet:?xt=urn:tree:tiger:" + tth + "&xl=10&dn=file.mkv";
    const auto highlights = MessageHighlight::parseHighlights("look " + valid, "", nullptr);
    ASSERT_EQ(highlights.size(), 1u);
    EXPECT_EQ(highlights[0]->getTag(), "magnet");
    ASSERT_TRUE(highlights[0]->getMagnet());
    EXPECT_EQ(highlights[0]->getMagnet()->getName(), "file.mkv");
    EXPECT_EQ(highlights[0]->getMagnet()->getTTH(), TTHValue(tth));

    // Still 39 characters, but "1" is not in the Base32 alphabet, so the hash is refused for its
    // content, not its length. The link is then kept as a plain url.
    const auto badHash = "magnet:?xt=urn:tree:tiger:" + tth.substr(1) + "1&xl=10&dn=file.mkv";
    const auto other = MessageHighlight::parseHighlights(badHash, "", nullptr);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0]->getTag(), "url");
    EXPECT_FALSE(other[0]->getMagnet());
}

TEST_F(MessageHighlightTest, TouchingOrOverlappingHighlightsAreLeftOut) {
    MessageHighlightList list;
    EXPECT_TRUE(MessageHighlight::insertHighlight(list, at(10, 5)).second); // 10..15
    EXPECT_TRUE(MessageHighlight::insertHighlight(list, at(20, 2)).second); // 20..22
    EXPECT_TRUE(MessageHighlight::insertHighlight(list, at(0, 3)).second);  // 0..3
    // One free byte after 10..15 is enough for 16..18, which goes to index 2, behind the ranges
    // starting at 0 and 10.
    EXPECT_EQ(MessageHighlight::insertHighlight(list, at(16, 2)), std::make_pair(size_t(2), true));
    // 15..16 touches a range on both sides, 12..13 lies inside one, 3..5 and 22..26 begin where
    // one ends, and 8..10 ends where one begins.
    for (const auto& [start, length] : std::vector<std::pair<size_t, size_t>>{{15, 1}, {12, 1}, {3, 2}, {22, 4}, {8, 2}}) {
        EXPECT_FALSE(MessageHighlight::insertHighlight(list, at(start, length)).second) << start;
    }
    std::vector<size_t> starts;
    for (const auto& highlight : list)
        starts.push_back(highlight->getStart());
    EXPECT_EQ(starts, std::vector<size_t>({0, 10, 16, 20}));
}

TEST_F(MessageHighlightTest, TokensAreDrawnInCreationOrder) {
    const auto first = at(0, 1);
    const auto second = at(0, 1);
    EXPECT_EQ(second->getToken(), first->getToken() + 1);
}

TEST(MagnetLinkTest, OnlyLinksWithHashNameAndSizeAreValid) {
    // A size of 0 counts as given, while a missing xl or an empty dn makes the link invalid. Keys
    // and the urn prefix match in upper case too, and empty pieces between "&" signs are skipped.
    // Both hashes with %00 decode to 39 bytes, so a check of the length alone would accept them.
    const std::vector<std::pair<std::string, bool>> cases{
        {"magnet:?xt=urn:tree:tiger:" + tth + "&xl=10&dn=a", true},
        {"magnet:?xt=urn:tree:tiger:" + tth + "&xl=0&dn=a", true},
        {"magnet:?xt=urn:tree:tiger:" + tth + "&dn=a", false},
        {"magnet:?xt=urn:tree:tiger:" + tth + "&xl=10&dn=", false},
        {"magnet:?xt=urn:tree:tiger:" + tth.substr(1) + "&xl=10&dn=a", false},
        {"magnet:?xt=urn:sha1:" + tth + "&xl=10&dn=a", false},
        {"magnet:?XT=URN:TREE:TIGER:" + tth + "&&xl=10&dn=a&", true},
        // An escaped zero byte must not end the hash's check early.
        {"magnet:?xt=urn:tree:tiger:%00" + std::string(38, '!') + "&xl=10&dn=a", false},
        {"magnet:?xt=urn:tree:tiger:" + tth.substr(0, 38) + "%00&xl=10&dn=a", false},
    };
    for (const auto& [link, valid] : cases)
        EXPECT_EQ(MagnetLink::parse(link, nullptr).has_value(), valid) << link;
}

TEST(MagnetLinkTest, HashesComeFromTigerUrnsByKey) {
    const std::string bitprint = "urn:bitprint:" + std::string(32, 'Q') + "." + tth;
    EXPECT_EQ(MagnetLink("magnet:?xt=" + bitprint, nullptr).getHash(), tth);
    const std::string other = "BBCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";
    // The xs hash stands first, yet xt supplies the result: the key decides, not the position.
    EXPECT_EQ(MagnetLink("magnet:?xs=urn:tree:tiger:" + other + "&xt=urn:tree:tiger:" + tth, nullptr).getHash(), tth);
    EXPECT_EQ(MagnetLink("magnet:?as=urn:tree:tiger/1024:" + tth, nullptr).getHash(), tth);

    // %26 must be decoded only after the link is split at "&", or the name would end at "big
    // file".
    const MagnetLink named("magnet:?xt=urn:tree:tiger:" + tth + "&dn=big%20file%26more.txt&xl=-5", nullptr);
    EXPECT_EQ(named.getName(), "big file&more.txt");
    EXPECT_EQ(named.getSize(), -5);
}

TEST(MagnetLinkTest, MadeLinksKeepTheirOrderAndParseBack) {
    const TTHValue root(tth);
    // The canonical text of the value: the last character of tth carries bits a TTH has not.
    const auto text = root.toBase32();
    EXPECT_EQ(MagnetLink::makeLink(root, "a b&c.txt", 10),
              "magnet:?xt=urn:tree:tiger:" + text + "&xl=10&dn=a+b%26c.txt");
    const auto parsed = MagnetLink::parse(MagnetLink::makeLink(root, "a b&c.txt", 10), nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->getName(), "a b&c.txt");
    EXPECT_EQ(parsed->getSize(), 10);
    EXPECT_EQ(parsed->getHash(), text);
    // An unknown (negative) size has no xl.
    EXPECT_EQ(MagnetLink::makeLink(root, "unknown", -3), "magnet:?xt=urn:tree:tiger:" + text + "&dn=unknown");
}

// Zero is a real size: if xl were left out here as it is for a negative size, parse would refuse
// the link.
TEST(MagnetLinkTest, LinkOfAnEmptyFileParsesBack) {
    const TTHValue root(tth);
    const auto text = root.toBase32();
    const auto link = MagnetLink::makeLink(root, "empty.txt", 0);
    EXPECT_EQ(link, "magnet:?xt=urn:tree:tiger:" + text + "&xl=0&dn=empty.txt");
    const auto parsed = MagnetLink::parse(link, nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->getName(), "empty.txt");
    EXPECT_EQ(parsed->getSize(), 0);
    EXPECT_EQ(parsed->getHash(), text);
}

} // namespace
} // namespace vesk

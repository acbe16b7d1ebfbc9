/*
 * Checks that a CID survives the trip between its bytes and its 39-letter base32 text, and that it
 * works as a key in ordered and hashed sets. Decoding is lenient: it ignores letter case and
 * foreign characters, and leaves zero whatever the text does not fill.
 */
#include <torvane/CID.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

using vesk::CID;

namespace {

TEST(CIDTest, TextFormRoundTrips) {
    const std::string text = "2LWEOFH6K5RALHX2BMGS3XV2GZDTXUJEQ2QYQ3I";
    const CID cid(text);
    EXPECT_EQ(cid.toBase32(), text);
    EXPECT_EQ(CID("2lweofh6k5ralhx2bmgs3xv2gzdtxujeq2qyq3i"), cid);
    EXPECT_EQ(CID(cid.data()), cid);
    EXPECT_FALSE(cid.isZero());

    // The overload that takes a string appends to it and keeps the prefix.
    std::string out = "U:";
    EXPECT_EQ(cid.toBase32(out), "U:" + text);
}

TEST(CIDTest, DecodingSkipsForeignCharactersAndStopsWhenFull) {
    const std::string text = "2LWEOFH6K5RALHX2BMGS3XV2GZDTXUJEQ2QYQ3I";
    const CID cid(text);
    EXPECT_EQ(CID("2LWE OFH6-K5RA=LHX2BMGS3XV2GZDTXUJEQ2QYQ3I"), cid);
    // 39 letters already carry 195 bits, more than the 192 of a CID, so the extra letters have
    // nowhere to go.
    EXPECT_EQ(CID(text + "ZZZZZZZZ"), cid);
    EXPECT_TRUE(CID("").isZero());
    EXPECT_TRUE(CID("!!!").isZero());
    EXPECT_EQ(CID().toBase32(), std::string(39, 'A'));
    EXPECT_EQ(CID("AE").toBase32(), "AE" + std::string(37, 'A')); // short text: the rest is zero
}

TEST(CIDTest, EqualityOrderAndHash) {
    const CID a("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE");
    const CID b("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAI");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_EQ(std::hash<CID>()(a), std::hash<CID>()(b)); // only the first word counts

    const CID c("7AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    uint32_t firstWord;
    std::memcpy(&firstWord, c.data(), 4);
    EXPECT_EQ(std::hash<CID>()(c), firstWord);

    // The fourth entry repeats a and is dropped. a and b share a hash, so only equality keeps them
    // apart.
    const std::unordered_set<CID> set{a, b, c, CID(a.data())};
    EXPECT_EQ(set.size(), 3u);
}

TEST(CIDTest, GeneratedIdentitiesAreFreshAndNonZero) {
    std::set<CID> seen;
    for (int i = 0; i < 100; ++i) {
        const CID cid = CID::generate();
        EXPECT_FALSE(cid.isZero());
        EXPECT_EQ(cid.toBase32().size(), 39u);
        EXPECT_EQ(CID(cid.toBase32()), cid);
        seen.insert(cid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace

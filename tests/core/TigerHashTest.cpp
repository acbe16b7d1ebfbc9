/*
 * Checks the Tiger hash against fixed digests, then uses that plain hash as the yardstick for the
 * tree hashes built on it. A message goes through update and finalize, and hex turns the digest
 * into text that gtest can compare and print. Leaf and inner-node functions are compared with
 * prefixedTiger, which feeds a one-byte prefix ahead of the data. That comparison would miss an
 * error in the shared rounds, so stored digests pin the leaf results as well.
 */
#include <torvane/TigerHash.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using vesk::TigerHash;

namespace {

// Two hex digits and the terminating zero fill buf exactly. The digits are upper case to match the
// expected strings, which are compared as text.
std::string hex(const uint8_t* digest) {
    std::string out;
    char buf[3];
    for (size_t i = 0; i < TigerHash::BYTES; ++i) {
        std::snprintf(buf, sizeof(buf), "%02X", digest[i]);
        out += buf;
    }
    return out;
}

std::string tiger(const std::string& message) {
    TigerHash h;
    h.update(message.data(), message.size());
    return hex(h.finalize());
}

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on. The sequence repeats after 256 bytes, which
// would make neighbouring 1024-byte leaves identical, so the leaf tests use aperiodic instead.
std::vector<uint8_t> pattern(size_t len) {
    std::vector<uint8_t> bytes(len);
    for (size_t i = 0; i < len; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

TEST(TigerHashTest, KnownDigests) {
    const auto patterned = pattern(1000);
    const struct {
        std::string message;
        std::string digest;
    } cases[] = {
        {"", "3293AC630C13F0245F92BBB1766E16167A4E58492DDE73F3"},
        {"abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
        {"Tiger", "DD00230799F5009FEC6DEBC838BB6A27DF2B9D6F110C7937"},
        {"The quick brown fox jumps over the lazy dog",
         "6D12A41E72E644F017B6F0E2F7B44C6285F06DD5D2C5B075"},
        // exactly one block: the padding needs a block of its own
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ=abcdefghijklmnopqrstuvwxyz+0123456789",
         "48CEEB6308B87D46E95D656112CDF18D97915F9765658957"},
        // 55 bytes: the length still fits behind the pad byte; 56: it does not
        {std::string(patterned.begin(), patterned.begin() + 55),
         "2AE5EB75DB2294BD37D8E2798A00C5A2430147FBCA00B3A6"},
        {std::string(patterned.begin(), patterned.begin() + 56),
         "787D51F16DB225A32BB17948E97D8A9615C85391414A9DFD"},
        {std::string(patterned.begin(), patterned.end()),
         "75B516EF97FBF14A5201163DA86612D3F5936753DFAF33EB"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(tiger(tc.message), tc.digest) << tc.message.size() << " bytes";
}

// The digest may depend on the bytes alone, not on how they are cut up. The first piece leaves a
// 64-byte block empty, partly filled, one byte short or just full; with 63 and then 3, the second
// call completes a block and carries two bytes over.
TEST(TigerHashTest, SplitUpdatesMatchOneUpdate) {
    const auto data = pattern(1000);
    const std::string whole = tiger(std::string(data.begin(), data.end()));
    for (size_t first : {0, 1, 7, 63, 64, 65, 127, 500}) {
        for (size_t step : {1, 3, 64, 100}) {
            TigerHash h;
            h.update(data.data(), first);
            for (size_t pos = first; pos < data.size(); pos += step)
                h.update(data.data() + pos, std::min(step, data.size() - pos));
            // An empty update with a null pointer, placed between the data and finalize, must
            // leave the digest as it was.
            h.update(nullptr, 0);
            EXPECT_EQ(hex(h.finalize()), whole) << first << "/" << step;
        }
    }
}

// Without a short period, so leaves side by side never share their bytes.
std::vector<uint8_t> aperiodic(size_t len) {
    std::vector<uint8_t> bytes(len);
    // The state must start non-zero, since shifts and xors turn zero into zero again and the data
    // would be all zero bytes.
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Adds the tree prefix by hand: 0 before leaf data, 1 before a pair of child digests. Two updates
// hash like one joined buffer, as the split test checks.
std::string prefixedTiger(uint8_t prefix, const uint8_t* data, size_t len) {
    TigerHash reference;
    reference.update(&prefix, 1);
    reference.update(data, len);
    return hex(reference.finalize());
}

TEST(TigerHashTest, LeafHashesArePrefixedTiger) {
    const auto data = aperiodic(TigerHash::LEAF_GROUP * 1100);
    // The prefix byte counts towards the padding, so the limits sit one lower than for a plain
    // message. With 54 bytes, the prefix, the data, 1 pad byte and 8 length bytes fill one 64-byte
    // block; 55 need a second one. 118 and 119 are the same limit one block later, and 63 and 1023
    // make whole blocks with the prefix.
    for (size_t len : {0, 1, 7, 8, 54, 55, 62, 63, 64, 118, 119, 1023, 1024, 1100}) {
        uint8_t single[TigerHash::BYTES];
        TigerHash::leafHash(data.data(), len, single);
        EXPECT_EQ(hex(single), prefixedTiger(0, data.data(), len)) << len;

        uint8_t group[TigerHash::LEAF_GROUP][TigerHash::BYTES];
        TigerHash::leafHashGroup(data.data(), len, group);
        for (size_t n = 0; n < TigerHash::LEAF_GROUP; ++n)
            EXPECT_EQ(hex(group[n]), prefixedTiger(0, data.data() + n * len, len))
                << len << "/" << n;
    }
}

// Known values, as the test above compares with a reference that shares the
// rounds: for every kind of leaf tail (one or two padded blocks, both sides of
// 55 and 63 bytes), leaves hashed side by side and one at a time. Each row is
// Tiger over six leaf digests laid end to end.
TEST(TigerHashTest, LeafDigestsOfAperiodicDataStayTheSame) {
    constexpr size_t leaves = 6;
    const auto data = aperiodic(leaves * 1100);
    const struct {
        size_t len;
        std::string digestOfLeafDigests;
    } cases[] = {
        {0, "F30D5062C6789E387B5F81FC166F79F5354CA249CA0A9211"},
        {1, "DE0F3C41EFDA4619FE7853613F2C4309E392E6F73E8CB4F1"},
        {7, "03A6D2B11174BCC35B4FBF0B3AAEFBA56B45E76F595C70C9"},
        {54, "FD5E8F93E9461E6E8722C5889F3C4B8792504636A9488BCB"},
        {55, "33E68EDD0E4EEA5F54904B1516432174B789D8014BDB883B"},
        {56, "D359876AAFA03FE5340EC271E1A0C51830EAAE2236526740"},
        {62, "B580C1D263E0D6220ED535EDD5DE5CE9501FA88524BB10B3"},
        {63, "26439D97C89153E62FF00FE4A148B39A037B11C73CB213BE"},
        {64, "2437DCB8EEA83596A370AE55DCCB6EA653EDBA095268983E"},
        {118, "594C68EAE3DA507D6071174F79CFDC3225A1AC6C45F37259"},
        {119, "ECD94D16CA00FC62E06A530C7DDE23261B2F8430ABC59237"},
        {120, "41FA2505C000E15A27BC26BB8E3ED7B712412BACEF6F6AA2"},
        {1000, "28F0DA18122929BDD5D55D15980FF54FD7B1F2F04ABEE74E"},
        {1023, "01EE4ACD66BEE75B106C6981E0090E779A328E7C9655E77C"},
        {1024, "A3CB4735779E8123AFA7756412BE9009F7B3AFCBE928A436"},
        {1100, "CDA3D64DC7DCD4BF02435F3CCDB30EDF2E14E863937ECD52"},
    };
    const auto digestOf = [](const std::vector<uint8_t>& digests) {
        TigerHash h;
        h.update(digests.data(), digests.size());
        return hex(h.finalize());
    };
    for (const auto& tc : cases) {
        std::vector<uint8_t> single(leaves * TigerHash::BYTES);
        for (size_t n = 0; n < leaves; ++n)
            TigerHash::leafHash(data.data() + n * tc.len, tc.len, single.data() + n * TigerHash::BYTES);
        EXPECT_EQ(digestOf(single), tc.digestOfLeafDigests) << tc.len << " bytes, one at a time";

        std::vector<uint8_t> grouped(single.size());
        auto* groupedDigests = reinterpret_cast<uint8_t(*)[TigerHash::BYTES]>(grouped.data());
        size_t n = 0;
        // Whole groups go through leafHashGroup and the remainder through leafHash, so all six
        // digests are written whatever LEAF_GROUP is; a group larger than six would leave this
        // loop unused.
        for (; n + TigerHash::LEAF_GROUP <= leaves; n += TigerHash::LEAF_GROUP)
            TigerHash::leafHashGroup(data.data() + n * tc.len, tc.len, groupedDigests + n);
        for (; n < leaves; ++n)
            TigerHash::leafHash(data.data() + n * tc.len, tc.len, groupedDigests[n]);
        EXPECT_EQ(digestOf(grouped), tc.digestOfLeafDigests) << tc.len << " bytes, side by side";
    }
}

TEST(TigerHashTest, InternalNodesArePrefixedTigerOfBothChildren) {
    // Two children for each of the LEAF_GROUP parents, lying end to end. Parent n reads digests 2n
    // and 2n + 1, so with 24-byte digests parent 1 takes bytes 48 to 95.
    const auto children = aperiodic(2 * TigerHash::LEAF_GROUP * TigerHash::BYTES);
    const auto child = [&children](size_t i) { return children.data() + i * TigerHash::BYTES; };

    uint8_t single[TigerHash::BYTES];
    TigerHash::internalHash(child(0), child(1), single);
    EXPECT_EQ(hex(single), prefixedTiger(1, child(0), 2 * TigerHash::BYTES));

    uint8_t group[TigerHash::LEAF_GROUP][TigerHash::BYTES];
    using Digest = const uint8_t[TigerHash::BYTES];
    TigerHash::internalHashGroup(reinterpret_cast<Digest*>(children.data()), group);
    for (size_t n = 0; n < TigerHash::LEAF_GROUP; ++n)
        EXPECT_EQ(hex(group[n]), prefixedTiger(1, child(2 * n), 2 * TigerHash::BYTES)) << n;
}

} // namespace

#include <torvane/TigerHash.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using vesk::TigerHash;

namespace {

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

TEST(TigerHashTest, SplitUpdatesMatchOneUpdate) {
    const auto data = pattern(1000);
    const std::string whole = tiger(std::string(data.begin(), data.end()));
    for (size_t first : {0, 1, 7, 63, 64, 65, 127, 500}) {
        for (size_t step : {1, 3, 64, 100}) {
            TigerHash h;
            h.update(data.data(), first);
            for (size_t pos = first; pos < data.size(); pos += step)
                h.update(data.data() + pos, std::min(step, data.size() - pos));
            h.update(nullptr, 0);
            EXPECT_EQ(hex(h.finalize()), whole) << first << "/" << step;
        }
    }
}

// Without a short period, so leaves side by side never share their bytes.
std::vector<uint8_t> aperiodic(size_t len) {
    std::vector<uint8_t> bytes(len);
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

std::string prefixedTiger(uint8_t prefix, const uint8_t* data, size_t len) {
    TigerHash reference;
    reference.update(&prefix, 1);
    reference.update(data, len);
    return hex(reference.finalize());
}

TEST(TigerHashTest, LeafHashesArePrefixedTiger) {
    const auto data = aperiodic(TigerHash::LEAF_GROUP * 1100);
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

TEST(TigerHashTest, InternalNodesArePrefixedTigerOfBothChildren) {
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

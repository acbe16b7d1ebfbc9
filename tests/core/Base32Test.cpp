/*
 * Checks the Base32 encoder, decoder and the two text checks against fixed tables, round trips and
 * a second decoder kept here. Tests go through small helpers that turn the pointer and length
 * calls into vectors and strings, so that whole buffers can be compared. The local decoder handles
 * one character at a time and serves as the yardstick for chosen and generated texts. The tests
 * share no state, so they can run in any order.
 */
#include <torvane/Base32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using vesk::Base32;

namespace {

std::string encode(const std::vector<uint8_t>& bytes) {
    std::string out;
    return Base32::encode(bytes.data(), bytes.size(), out);
}

// No text length is passed on, so a zero byte inside the text would end it for the decoder.
std::vector<uint8_t> decode(const std::string& text, size_t len) {
    // The non-zero fill exposes bytes the decoder fails to write: short text must leave zeros, not
    // 0xAA.
    std::vector<uint8_t> out(len, 0xAA);
    Base32::decode(text.c_str(), out.data(), len);
    return out;
}

// The decoder as it was before its whole-text fast path: one character at a time, skipping those
// outside the alphabet.
void referenceDecode(const char* src, uint8_t* dst, size_t len) {
    if (len == 0)
        return;
    std::memset(dst, 0, len);
    size_t index = 0;
    // Counts the bits already filled in dst[index], from the high end. "MY" shows it: M is 12,
    // shifted left by 3 to give 0x60 with offset 5; Y is 24, shifted right by 2 to give 6, which
    // completes 0x66, the letter f.
    unsigned offset = 0;
    for (; *src && index < len; ++src) {
        const char c = *src;
        uint8_t value;
        if (c >= 'A' && c <= 'Z')
            value = static_cast<uint8_t>(c - 'A');
        else if (c >= 'a' && c <= 'z')
            value = static_cast<uint8_t>(c - 'a');
        else if (c >= '2' && c <= '7')
            value = static_cast<uint8_t>(26 + c - '2');
        else
            continue;
        // Up to offset 3 all five bits fit in the current byte, and at exactly 3 they complete it.
        if (offset <= 3) {
            offset = (offset + 5) % 8;
            if (offset == 0) {
                dst[index] |= value;
                ++index;
            } else {
                dst[index] |= static_cast<uint8_t>(value << (8 - offset));
            }
        } else {
            // The five bits straddle two bytes. From offset 6 the new offset is 3: the top two
            // bits end this byte, and the low three start the next one.
            offset = (offset + 5) % 8;
            dst[index] |= static_cast<uint8_t>(value >> offset);
            ++index;
            // The loop condition is tested only before the next character, so without this break
            // the leftover bits would be written past the buffer.
            if (index == len)
                break;
            dst[index] |= static_cast<uint8_t>(value << (8 - offset));
        }
    }
}

std::vector<uint8_t> referenceDecoded(const std::string& text, size_t len) {
    std::vector<uint8_t> out(len, 0xAA);
    referenceDecode(text.c_str(), out.data(), len);
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Base32Test, EncodesTable) {
    // The 24 bytes of 0xFF hold 192 bits: 38 characters take 190, and the last two bits, padded
    // with three zeros, make 24, which is Y.
    const struct {
        std::vector<uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        // RFC 4648 test vectors, without their padding
        {bytesOf("f"), "MY"},
        {bytesOf("fo"), "MZXQ"},
        {bytesOf("foo"), "MZXW6"},
        {bytesOf("foob"), "MZXW6YQ"},
        {bytesOf("fooba"), "MZXW6YTB"},
        {bytesOf("foobar"), "MZXW6YTBOI"},
        {std::vector<uint8_t>(24, 0), std::string(39, 'A')},
        {std::vector<uint8_t>(24, 0xFF), std::string(38, '7') + "Y"},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(encode(tc.bytes), tc.text);
}

TEST(Base32Test, EncodeAppendsToTheTarget) {
    std::string out = "urn:";
    const uint8_t byte = 'f';
    EXPECT_EQ(&Base32::encode(&byte, 1, out), &out);
    EXPECT_EQ(out, "urn:MY");
}

TEST(Base32Test, DecodesTable) {
    const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    const std::vector<uint8_t> tthBytes = decode(tth, 24);
    const struct {
        std::string text;
        size_t len;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"MZXW6YTBOI", 6, bytesOf("foobar")},
        {"mzxw6ytboi", 6, bytesOf("foobar")},             // either case
        {"MZXW 6YTB\tOI=", 6, bytesOf("foobar")},         // blanks and padding ignored
        {"MZXW6YTBOI======", 6, bytesOf("foobar")},
        {"MZXW6", 6, {'f', 'o', 'o', 0, 0, 0}},           // short text leaves zeros
        {"MZXW6YTBOI", 3, bytesOf("foo")},                // surplus ignored
        {"", 24, std::vector<uint8_t>(24, 0)},
        {"M\xC3\xA9ZXW6YTBOI", 6, bytesOf("foobar")},     // bytes from 128 up skipped
        {tth + "A", 24, tthBytes},                        // 40 characters into 24 bytes
    };
    for (const auto& tc : cases)
        EXPECT_EQ(decode(tc.text, tc.len), tc.bytes) << tc.text;

    // The expected bytes came from the decoder itself, so this ties them back to the text. It can
    // hold only because the last character, Q (binary 10000), has zeros in the three bits beyond
    // the 192 that are stored.
    EXPECT_EQ(encode(tthBytes), tth);
}

TEST(Base32Test, DecodesAsTheCharacterByCharacterDecoder) {
    const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    // A bad character first, inside, last, just past the bytes' end, and texts one short or long.
    const std::string cases[] = {
        tth,
        "lwpnacqdbzryxw3vhjvcj64qbznghohhhzwclnq",
        " " + tth,
        tth.substr(0, 20) + "=" + tth.substr(20),
        tth.substr(0, 38) + "1",
        tth.substr(0, 38) + "\xFF" + tth.substr(38),
        tth + "8",
        tth.substr(0, 38),
        tth + "ZZ",
        tth.substr(0, 10) + "0" + tth.substr(10, 5),
        "MZXW6YTBOI",
        "",
    };
    // Eight characters make exactly 5 bytes and 39 characters cover 24, so these lengths end on,
    // just before and just after those boundaries.
    for (const auto& text : cases)
        for (const size_t len : {size_t{1}, size_t{5}, size_t{6}, size_t{23}, size_t{24}, size_t{25}})
            EXPECT_EQ(decode(text, len), referenceDecoded(text, len)) << text << " " << len;

    // Random texts over the alphabet, with bad bytes mixed in now and then.
    const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz234567";
    // There is no zero byte here, as it would cut the text short for both decoders.
    const std::string bad = " =0189\x80\xC3\t";
    // The fixed seed, with plain remainders instead of library distributions, gives the same texts
    // on each run.
    std::mt19937 random(3405691582u);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 32. For 24 bytes the rounded-up need is 39 characters, so the text
        // gets 38, 39 or 40; for 0 bytes the min keeps the unsigned subtraction from wrapping.
        const size_t len = random() % 33;
        // One short, exact or one long.
        const size_t chars = (len * 8 + 4) / 5 + 1 - std::min<size_t>(random() % 3, (len * 8 + 4) / 5 + 1);
        std::string text;
        for (size_t i = 0; i < chars; ++i)
            text += random() % 16 == 0 ? bad[random() % bad.size()] : pool[random() % pool.size()];
        ASSERT_EQ(decode(text, len), referenceDecoded(text, len)) << text << " " << len;
    }
}

TEST(Base32Test, DecodeOfLengthZeroWritesNothing) {
    uint8_t guard = 0x5A;
    Base32::decode("MZXW6YTBOI", &guard, 0);
    EXPECT_EQ(guard, 0x5A);
}

TEST(Base32Test, RoundTripsEveryLength) {
    std::vector<uint8_t> bytes;
    for (size_t len = 0; len <= 64; ++len) {
        const std::string text = encode(bytes);
        // Five bits per character, rounded up: 1 byte takes 2 characters, 5 take 8 and 6 take 10.
        EXPECT_EQ(text.size(), (len * 8 + 4) / 5);
        EXPECT_TRUE(Base32::isValid(text));
        EXPECT_EQ(decode(text, len), bytes) << len;
        // Appending last keeps the size equal to len at the top of each round. The values differ
        // from one another, so swapped or shifted bytes show up.
        bytes.push_back(static_cast<uint8_t>(len * 37 + 11));
    }
}

TEST(Base32Test, Validity) {
    // Blanks and padding, which decoding skips, make a text invalid here. The rows with a zero
    // byte give the string an explicit length, as a plain literal would end at that byte.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true},
        {"abcdefghijklmnopqrstuvwxyz234567", true},
        {"MZXW6YTBOI=", false},
        {"MZXW 6YTB", false},
        {"MZXW1", false},
        {"MZXW8", false},
        {"MZXW0", false},
        {"M\xC3\xA9", false},
        // A zero byte is no letter either, wherever it stands: the text is checked to its end.
        {std::string("MZXW\0", 5), false},
        {std::string("\0MZXW", 5), false},
        {std::string(19, 'A') + '\0' + std::string(19, 'A'), false},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(Base32::isValid(tc.text), tc.valid) << tc.text;
}

TEST(Base32Test, AnIdentifierIsExactlyTheTextOfTwentyFourBytes) {
    const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    // The last row has the right 39 characters in length but zero bytes in its tail, so a check of
    // the length and the leading letters alone would not pass.
    const struct {
        std::string text;
        bool identifier;
    } cases[] = {
        {tth, true},
        {"lwpnacqdbzryxw3vhjvcj64qbzngh0hhhzwclnq", false},
        {"lwpnacqdbzryxw3vhjvcj64qbznghohhhzwclnq", true},
        {tth.substr(0, 38), false},
        {tth + "A", false},
        {"", false},
        {std::string(4, 'A') + std::string(35, '\0'), false},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(Base32::isIdentifier(tc.text), tc.identifier) << tc.text;
}

} // namespace

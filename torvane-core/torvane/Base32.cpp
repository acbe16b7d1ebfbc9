#include "Base32.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vesk {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint8_t notBase32 = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodingTable() {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table)
        entry = notBase32;
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<uint8_t>(i);
        table['a' + i] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 6; ++i)
        table['2' + i] = static_cast<uint8_t>(26 + i);
    return table;
}

constexpr std::array<uint8_t, 256> decodingTable = makeDecodingTable();

uint8_t valueOf(char c) {
    return decodingTable[static_cast<unsigned char>(c)];
}

// Nearly every text is just long enough and all in the alphabet: then its bits are taken in
// order with no skipping, and every byte is written. False, leaving dst partly written, otherwise.
bool decodeWhole(const char* src, uint8_t* dst, size_t len) {
    const size_t chars = (len * 8 + 4) / 5;
    uint64_t bits = 0;
    unsigned pending = 0;
    size_t index = 0;
    for (size_t i = 0; i < chars; ++i) {
        // The terminating NUL is not in the alphabet either: a short text stops here.
        const uint8_t value = valueOf(src[i]);
        if (value == notBase32)
            return false;
        bits = bits << 5 | value;
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            dst[index++] = static_cast<uint8_t>(bits >> pending);
        }
    }
    return true;
}

} // namespace

std::string& Base32::encode(const uint8_t* src, size_t len, std::string& tgt) {
    tgt.reserve(tgt.size() + (len * 8) / 5 + 1);
    size_t index = 0;
    unsigned offset = 0;
    while (index < len) {
        unsigned word;
        if (offset > 3) {
            // The group spans this byte and the next one.
            const unsigned carried = (offset + 5) % 8;
            word = (src[index] & (0xFFu >> offset)) << carried;
            ++index;
            if (index < len)
                word |= src[index] >> (8 - carried);
        } else {
            word = (src[index] >> (3 - offset)) & 0x1F;
            if (offset == 3)
                ++index;
        }
        offset = (offset + 5) % 8;
        tgt += alphabet[word];
    }
    return tgt;
}

void Base32::decode(const char* src, uint8_t* dst, size_t len) {
    if (len == 0 || decodeWhole(src, dst, len))
        return;
    std::memset(dst, 0, len);
    size_t index = 0;
    unsigned offset = 0;
    for (; *src && index < len; ++src) {
        const uint8_t value = valueOf(*src);
        if (value == notBase32)
            continue;
        if (offset <= 3) {
            offset = (offset + 5) % 8;
            if (offset == 0) {
                dst[index] |= value;
                ++index;
            } else {
                dst[index] |= static_cast<uint8_t>(value << (8 - offset));
            }
        } else {
            offset = (offset + 5) % 8;
            dst[index] |= static_cast<uint8_t>(value >> offset);
            ++index;
            if (index == len)
                break;
            dst[index] |= static_cast<uint8_t>(value << (8 - offset));
        }
    }
}

bool Base32::isValid(std::string_view src) {
    return std::all_of(src.begin(), src.end(), [](char c) { return valueOf(c) != notBase32; });
}

bool Base32::isIdentifier(std::string_view src) {
    constexpr size_t identifierLength = (24 * 8 + 4) / 5;
    return src.size() == identifierLength && isValid(src);
}

} // namespace vesk

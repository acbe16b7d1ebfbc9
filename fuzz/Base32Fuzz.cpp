// Base32 on hostile text (TTHs and CIDs from peers): decoding never writes past its target, and
// every byte string encodes to valid text that decodes back to it.
#include "support/FuzzEnvironment.h"

#include <torvane/Base32.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vesk::Base32;
using vesk::fuzz::FuzzEnvironment;

// The sizes callers decode into: a TTH or CID, and one byte more than the text could fill.
void decodeHostile(const std::string& text) {
    for (const size_t length : {size_t(24), text.size() * 5 / 8 + 1}) {
        std::vector<uint8_t> target(length);
        Base32::decode(text.c_str(), target.data(), target.size());
    }
    Base32::isValid(text);
}

void checkRoundTrip(const uint8_t* data, size_t size) {
    std::string encoded;
    Base32::encode(data, size, encoded);
    FuzzEnvironment::require(encoded.size() == (size * 8 + 4) / 5, "one character per five bits");
    FuzzEnvironment::require(Base32::isValid(encoded), "encoded text is valid");

    std::vector<uint8_t> decoded(size);
    Base32::decode(encoded.c_str(), decoded.data(), decoded.size());
    FuzzEnvironment::require(std::equal(decoded.begin(), decoded.end(), data), "decodes to the bytes encoded");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeHostile(std::string(reinterpret_cast<const char*>(data), size));
    checkRoundTrip(data, size);
    return 0;
}

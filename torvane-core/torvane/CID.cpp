#include "CID.h"

#include "Base32.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

CID::CID(const std::string& base32) {
    Base32::decode(base32.c_str(), cid, SIZE);
}

std::string CID::toBase32() const {
    std::string text;
    return Base32::encode(cid, SIZE, text);
}

std::string& CID::toBase32(std::string& text) const {
    return Base32::encode(cid, SIZE, text);
}

bool CID::isZero() const {
    return std::all_of(cid, cid + SIZE, [](uint8_t b) { return b == 0; });
}

CID CID::generate() {
    CID id;
    // Identities must not be predictable from the seeded generator used for ports.
    Util::getRandomBytes(id.cid, SIZE);
    return id;
}

} // namespace vesk

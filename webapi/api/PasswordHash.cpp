/*
 * Derives and checks stored passwords in two forms: a salted PBKDF2 form, written as the scheme
 * prefix, iteration count, salt and hash with "$" between them, and an older unsalted Tiger digest
 * in Base32. derive writes only the first; verify accepts both, trying the PBKDF2 form first.
 * parseDerived holds the limits on stored values, so they are checked before any derivation is run
 * with them.
 */
#include "api/PasswordHash.h"

#include <torvane/Base32.h>
#include <torvane/TigerHash.h>
#include <torvane/StringTokenizer.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace webserver {

namespace {

const std::string schemePrefix = "pbkdf2-sha256$";
constexpr size_t HASH_BYTES = 32;
// A Tiger digest has 192 bits and Base32 carries 5 per character: 38.4, rounded up to 39.
constexpr size_t LEGACY_LENGTH = 39;
// Refuses stored iteration counts that would stall a login thread.
constexpr long MAX_ITERATIONS = 10000000;
// The same for the stored hash's length: each 32 bytes cost one more full derivation.
constexpr size_t MIN_HASH_BYTES = 16;
constexpr size_t MAX_HASH_BYTES = 64;

// Counts calls of pbkdf2, from derive and verify alike; atomic because logins may run on several
// threads.
std::atomic<unsigned long long> derivations{0};

std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// Lower case only, as toHex writes it; "A" to "F" give -1 and make the whole text invalid.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two digits make one byte: "a3" gives 10 << 4 | 3 = 163. On failure the output may be partly
// filled and must not be used.
bool fromHex(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const auto high = hexValue(text[i]);
        const auto low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

std::vector<uint8_t> pbkdf2(const std::string& password, const std::vector<uint8_t>& salt, int iterations,
                            size_t length) {
    ++derivations;
    std::vector<uint8_t> hash(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                          hash.data()) != 1) {
        throw std::runtime_error("Password derivation failed");
    }
    return hash;
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the contents differ.
bool equalConstantTime(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct DerivedForm {
    int iterations = 0;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> hash;
};

// The form is meaningful only when this returns true, since a late failure leaves it partly
// filled.
bool parseDerived(const std::string& stored, DerivedForm& form) {
    if (!PasswordHash::hasDerivedScheme(stored)) {
        return false;
    }
    const auto parts = vesk::StringTokenizer(stored.substr(schemePrefix.size()), '$', true).getTokens();
    // At most eight digits keep std::stol from overflowing even where long has 32 bits; 99999999
    // still parses and is then refused by the range check.
    if (parts.size() != 3 || parts[0].empty() || parts[0].size() > 8 ||
        parts[0].find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const auto iterations = std::stol(parts[0]);
    if (iterations < 1 || iterations > MAX_ITERATIONS) {
        return false;
    }
    form.iterations = static_cast<int>(iterations);
    // The length is checked on the hex text before decoding: 64 bytes are 128 digits.
    return parts[2].size() <= MAX_HASH_BYTES * 2 && fromHex(parts[1], form.salt) && fromHex(parts[2], form.hash) &&
           form.hash.size() >= MIN_HASH_BYTES;
}

} // namespace

// Each call draws a new salt, so the same password gives a different string each time; compare
// through verify, not by text.
std::string PasswordHash::derive(const std::string& password) {
    std::vector<uint8_t> salt(SALT_BYTES);
    if (RAND_bytes(salt.data(), SALT_BYTES) != 1) {
        throw std::runtime_error("No random bytes for the password salt");
    }
    const auto hash = pbkdf2(password, salt, ITERATIONS, HASH_BYTES);
    return schemePrefix + std::to_string(ITERATIONS) + "$" + toHex(salt) + "$" + toHex(hash);
}

bool PasswordHash::verify(const std::string& stored, const std::string& password) {
    DerivedForm form;
    if (parseDerived(stored, form)) {
        // Uses the stored iteration count and hash length, not the current constants, so older
        // values still verify after ITERATIONS is changed.
        const auto hash = pbkdf2(password, form.salt, form.iterations, form.hash.size());
        return hash.size() == form.hash.size() && CRYPTO_memcmp(hash.data(), form.hash.data(), hash.size()) == 0;
    }
    if (isLegacy(stored)) {
        return equalConstantTime(tigerDigest(password), stored);
    }
    return false;
}

// Requires the whole value to parse within the limits, whereas hasDerivedScheme looks at the
// prefix alone.
bool PasswordHash::isDerived(const std::string& stored) {
    DerivedForm form;
    return parseDerived(stored, form);
}

bool PasswordHash::hasDerivedScheme(const std::string& stored) {
    // A stored value shorter than the prefix simply compares unequal.
    return stored.compare(0, schemePrefix.size(), schemePrefix) == 0;
}

bool PasswordHash::isLegacy(const std::string& stored) {
    return stored.size() == LEGACY_LENGTH && vesk::Base32::isValid(stored);
}

std::string PasswordHash::tigerDigest(const std::string& text) {
    vesk::TigerHash tiger;
    tiger.update(text.data(), text.size());
    std::string encoded;
    return vesk::Base32::encode(tiger.finalize(), vesk::TigerHash::BYTES, encoded);
}

unsigned long long PasswordHash::getDerivationCount() noexcept {
    return derivations.load();
}

} // namespace webserver

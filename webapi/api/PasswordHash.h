#ifndef TORVANE_WEBAPI_PASSWORDHASH_H
#define TORVANE_WEBAPI_PASSWORDHASH_H

#include <string>

namespace webserver {

// The stored forms of web user passwords. New passwords are derived with PBKDF2-HMAC-SHA256 and a
// random salt, written as "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"; the legacy form, the
// Base32 Tiger hash of the password (39 characters), is still recognised so old files keep working.
// Stateless: callable from any thread.
class PasswordHash {
public:
    PasswordHash() = delete;

    static constexpr int ITERATIONS = 210000;
    static constexpr int SALT_BYTES = 16;

    // One key derivation with a fresh salt.
    static std::string derive(const std::string& password);
    // Constant-time comparison against either stored form; false for an empty or unknown form.
    static bool verify(const std::string& stored, const std::string& password);

    static bool isDerived(const std::string& stored);
    // In the derived form's notation, well formed or not: a stored form, never a password.
    static bool hasDerivedScheme(const std::string& stored);
    static bool isLegacy(const std::string& stored);

    // The Base32 Tiger hash of the bytes as given: the legacy password form and the digest of
    // refresh tokens.
    static std::string tigerDigest(const std::string& text);

    // How many key derivations ran in this process; shows which paths avoid them.
    static unsigned long long getDerivationCount() noexcept;
};

} // namespace webserver

#endif

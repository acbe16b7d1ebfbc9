/*
 * Encrypts short search replies and decrypts them again with OpenSSL to check the layout inside:
 * one random block, the text, then padding whose bytes each hold the padding's length. Both tests
 * share the fixed key and decrypt(), which leaves the random block and the padding in its result
 * for them to inspect.
 */
#include <torvane/SearchManager.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace vesk {
namespace {

const uint8_t key[SearchManager::SUDP_KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The plain blocks, decrypted as the searcher does: zero IV, no cipher padding.
std::string decrypt(const std::string& cipher) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                &EVP_CIPHER_CTX_free);
    const unsigned char iv[16] = {};
    std::string plain(cipher.size(), '\0');
    int written = 0;
    int finished = 0;
    EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv);
    // With padding handling on, OpenSSL would strip the very bytes the test wants to see.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                      reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
    EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &finished);
    plain.resize(static_cast<size_t>(written + finished));
    return plain;
}

TEST(SudpEncryptionTest, RandomBlockTextAndPaddingOfOneToSixteenBytes) {
    struct Case {
        std::string text;
        size_t padding;
    };
    // Twelve characters need 4 bytes to fill a block and 31 need 1, while 16 already fill one and
    // get a whole block more. The ciphertexts are 32, 48 and 48 bytes long.
    for (const Case& c : {Case{"URES SI1 TR1", 4}, Case{std::string(16, 'x'), 16}, Case{std::string(31, 'y'), 1}}) {
        const std::string cipher = SearchManager::encryptSUDP(key, c.text);
        ASSERT_EQ(cipher.size(), 16 + c.text.size() + c.padding) << c.text;
        const std::string plain = decrypt(cipher);
        EXPECT_EQ(plain.substr(16, c.text.size()), c.text);
        EXPECT_EQ(plain.substr(16 + c.text.size()), std::string(c.padding, static_cast<char>(c.padding)));
    }
}

TEST(SudpEncryptionTest, EveryDatagramStartsWithAFreshBlock) {
    const std::string first = SearchManager::encryptSUDP(key, "URES SI1");
    const std::string second = SearchManager::encryptSUDP(key, "URES SI1");
    // Key and IV are the same for both, so different first blocks can only come from different
    // random blocks.
    EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
    EXPECT_EQ(decrypt(first).substr(16), decrypt(second).substr(16));
}

} // namespace
} // namespace vesk

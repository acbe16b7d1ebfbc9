#include "SearchManager.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace vesk {

std::string SearchManager::getPort() const {
    return std::string();
}

void SearchManager::listen() {}

void SearchManager::disconnect() noexcept {}

void SearchManager::respond(const AdcCommand&, const OnlineUserPtr&, bool, const std::string&, int) {}

void SearchManager::onRES(const AdcCommand&, const UserPtr&, const std::string&) {}

void SearchManager::onPSR(const AdcCommand&, const UserPtr&, const std::string&) {}

void SearchManager::onPBD(const AdcCommand&, const UserPtr&) {}

std::string SearchManager::encryptSUDP(const uint8_t* key, const std::string& command) {
    constexpr size_t block = 16;
    const size_t padding = block - command.size() % block;
    std::string plain(block, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(block)) != 1)
        return {};
    plain += command;
    plain.append(padding, static_cast<char>(padding));

    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                &EVP_CIPHER_CTX_free);
    const unsigned char iv[block] = {};
    std::string cipher(plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    int written = 0;
    int finished = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + written, &finished) != 1)
        return {};
    return cipher;
}

} // namespace vesk

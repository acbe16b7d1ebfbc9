#ifndef TORVANE_UTIL_H
#define TORVANE_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// Static helpers of the core that belong to no manager.
class Util {
public:
    Util() = delete;

    // ---- Random numbers and system information ----

    // The shared generator for ports, tokens of no secrecy and similar draws; never for secrets.
    static uint32_t rand();
    static void seedRand(uint32_t seed);
    // Uniform in [min, max] from a generator seeded freshly from the random device.
    static int randInt(int min = 0, int max = 0x7FFFFFFF);
    // Fills the buffer from the kernel's cryptographic source; identities and security tokens
    // take their bytes from here. Throws CryptoException when the source fails.
    static void getRandomBytes(uint8_t* buffer, size_t length);

    static std::string translateError(int error);
    static std::string translateLastError();
    static std::string getLoginName();
    static std::string getOsVersion();
    static int runSystemCommand(const std::string& command);
};

} // namespace vesk

#endif

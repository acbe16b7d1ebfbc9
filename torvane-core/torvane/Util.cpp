#include "Util.h"

#include "Exception.h"

#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace vesk {

namespace {

// MT19937 with the seeding of the 1998 reference code (multiplier 69069), kept so that seeded
// sequences stay what they always were.
class SharedTwister {
public:
    void seed(uint32_t value) {
        std::lock_guard<std::mutex> guard(mutex);
        seedLocked(value);
    }

    uint32_t next() {
        std::lock_guard<std::mutex> guard(mutex);
        if (index >= N) {
            if (index == N + 1)
                seedLocked(4357);
            regenerate();
        }
        uint32_t y = state[index++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680U;
        y ^= (y << 15) & 0xEFC60000U;
        y ^= y >> 18;
        return y;
    }

private:
    static constexpr size_t N = 624;
    static constexpr size_t M = 397;
    static constexpr uint32_t MatrixA = 0x9908B0DFU;
    static constexpr uint32_t UpperMask = 0x80000000U;
    static constexpr uint32_t LowerMask = 0x7FFFFFFFU;

    void seedLocked(uint32_t value) {
        state[0] = value;
        for (size_t i = 1; i < N; ++i)
            state[i] = state[i - 1] * 69069U;
        index = N;
    }

    static uint32_t twist(uint32_t upper, uint32_t lower, uint32_t far) {
        const uint32_t y = (upper & UpperMask) | (lower & LowerMask);
        return far ^ (y >> 1) ^ ((y & 1U) ? MatrixA : 0U);
    }

    void regenerate() {
        size_t k = 0;
        for (; k < N - M; ++k)
            state[k] = twist(state[k], state[k + 1], state[k + M]);
        for (; k < N - 1; ++k)
            state[k] = twist(state[k], state[k + 1], state[k + M - N]);
        state[N - 1] = twist(state[N - 1], state[0], state[M - 1]);
        index = 0;
    }

    std::mutex mutex;
    std::array<uint32_t, N> state{};
    size_t index = N + 1;
};

SharedTwister& sharedTwister() {
    static SharedTwister twister;
    return twister;
}

// strerror_r comes in two flavours; each overload takes the one this libc provides.
[[maybe_unused]] std::string errorText(int result, const char* buffer) {
    return result == 0 ? std::string(buffer) : std::string();
}
[[maybe_unused]] std::string errorText(const char* result, const char*) {
    return result ? std::string(result) : std::string();
}

} // namespace

uint32_t Util::rand() {
    return sharedTwister().next();
}

void Util::seedRand(uint32_t seed) {
    sharedTwister().seed(seed);
}

int Util::randInt(int min, int max) {
    std::random_device device("default");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(generator);
}

void Util::getRandomBytes(uint8_t* buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw CryptoException("Cannot read random bytes: " + translateLastError());
        }
        filled += static_cast<size_t>(got);
    }
}

std::string Util::translateError(int error) {
    char buffer[256] = {};
    return errorText(strerror_r(error, buffer, sizeof(buffer)), buffer);
}

std::string Util::translateLastError() {
    return translateError(errno);
}

std::string Util::getLoginName() {
    char name[63] = {};
    if (getlogin_r(name, sizeof(name)) != 0 || name[0] == '\0')
        return "torvane";
    return name;
}

std::string Util::getOsVersion() {
    utsname info{};
    if (uname(&info) != 0)
        return "unix (unknown version)";
    return std::string(info.sysname) + " " + info.release + " (" + info.machine + ")";
}

int Util::runSystemCommand(const std::string& command) {
    return std::system(command.c_str());
}

} // namespace vesk

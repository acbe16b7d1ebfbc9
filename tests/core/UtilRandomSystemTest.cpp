#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <cerrno>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace vesk {
namespace {

// The standard engine loaded with the state of the 1998 seeding gives an independent reference.
std::mt19937 referenceTwister(uint32_t seed) {
    std::stringstream state;
    uint32_t word = seed;
    for (int i = 0; i < 624; ++i) {
        state << word << ' ';
        word *= 69069U;
    }
    state << 624;
    std::mt19937 engine;
    state >> engine;
    return engine;
}

// Exits 0 when the first draws of a never-seeded generator are the reference ones.
void checkUnseededDraws() {
    std::mt19937 reference = referenceTwister(4357);
    const uint32_t first = Util::rand();
    if (first != 3510405877U || first != reference())
        std::exit(1);
    for (int i = 0; i < 2000; ++i)
        if (Util::rand() != reference())
            std::exit(2);
    std::exit(0);
}

TEST(UtilRandom, UnseededGeneratorStartsFromSeed4357) {
    // A re-executed child has a generator that nothing in this process has touched yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkUnseededDraws(), testing::ExitedWithCode(0), "");
}

TEST(UtilRandom, SameSeedRepeatsSequence) {
    for (uint32_t seed : {0U, 1U, 1703123456U}) {
        Util::seedRand(seed);
        std::vector<uint32_t> first;
        for (int i = 0; i < 700; ++i)
            first.push_back(Util::rand());
        Util::seedRand(seed);
        std::mt19937 reference = referenceTwister(seed);
        for (int i = 0; i < 700; ++i) {
            const uint32_t value = Util::rand();
            ASSERT_EQ(value, first[i]);
            ASSERT_EQ(value, reference());
        }
    }
}

TEST(UtilRandom, ConcurrentDrawsNeverRepeatAState) {
    Util::seedRand(99);
    std::mt19937 reference = referenceTwister(99);
    std::multiset<uint32_t> expected;
    constexpr int threads = 4, perThread = 2000;
    for (int i = 0; i < threads * perThread; ++i)
        expected.insert(reference());

    std::vector<std::vector<uint32_t>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < perThread; ++i)
                drawn[t].push_back(Util::rand());
        });
    for (auto& worker : workers)
        worker.join();

    std::multiset<uint32_t> got;
    for (const auto& values : drawn)
        got.insert(values.begin(), values.end());
    EXPECT_EQ(got, expected);
}

TEST(UtilRandom, RandIntStaysInRange) {
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Util::randInt(5, 5), 5);
    std::set<int> seen;
    for (int i = 0; i < 200 && seen.size() < 2; ++i) {
        const int value = Util::randInt(0, 1);
        ASSERT_TRUE(value == 0 || value == 1);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 2U);
    for (int i = 0; i < 50; ++i) {
        const int value = Util::randInt(-3, 3);
        EXPECT_GE(value, -3);
        EXPECT_LE(value, 3);
    }
}

TEST(UtilRandom, RandomBytesFillWholeBuffer) {
    EXPECT_NO_THROW(Util::getRandomBytes(nullptr, 0));
    // Large enough that the kernel may hand it over in pieces.
    std::vector<uint8_t> a(100000, 0), b(100000, 0);
    Util::getRandomBytes(a.data(), a.size());
    Util::getRandomBytes(b.data(), b.size());
    EXPECT_NE(a, b);
    // A zero tail would mean a short read went unnoticed.
    size_t zeros = 0;
    for (size_t i = a.size() - 1000; i < a.size(); ++i)
        zeros += a[i] == 0;
    EXPECT_LT(zeros, 50U);
}

TEST(UtilSystem, TranslateError) {
    EXPECT_EQ(Util::translateError(ENOENT), "No such file or directory");
    errno = EACCES;
    EXPECT_EQ(Util::translateLastError(), "Permission denied");
    EXPECT_FALSE(Util::translateError(123456).empty());
}

TEST(UtilSystem, OsVersionFromUname) {
    utsname info{};
    ASSERT_EQ(uname(&info), 0);
    EXPECT_EQ(Util::getOsVersion(),
              std::string(info.sysname) + " " + info.release + " (" + info.machine + ")");
}

TEST(UtilSystem, LoginNameIsNeverEmpty) {
    const std::string name = Util::getLoginName();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 62U);
}

TEST(UtilSystem, RunSystemCommandReturnsShellStatus) {
    EXPECT_EQ(Util::runSystemCommand("true"), 0);
    const int status = Util::runSystemCommand("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

} // namespace
} // namespace vesk

#include <torvane/UdpAnswerLimit.h>

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

// Uses up the answers of one window for the first address of the pair; true when the second is
// then still answered.
bool answeredAfterTheFirstIsUsedUp(const std::string& first, const std::string& second) {
    UdpAnswerLimit limit;
    for (uint32_t i = 0; i < UdpAnswerLimit::MAX_ANSWERS; ++i)
        EXPECT_TRUE(limit.allow(first, 1000)) << first << " answer " << i;
    EXPECT_FALSE(limit.allow(first, 1000)) << first;
    return limit.allow(second, 1000);
}

// A searcher names its address unchecked: an IPv6 network holds far more addresses than searches
// it could send, so naming a new one each time must not point answers at it without end.
TEST(UdpAnswerLimitTest, AddressesOfOneIpv6NetworkCountTogether) {
    struct Case {
        std::string first;
        std::string second;
        bool answered;
    };
    const Case cases[]{
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", false},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", true},
        {"::ffff:192.0.2.7", "192.0.2.7", false},
        {"192.0.2.7", "192.0.2.8", true},
        {"192.0.2.7", "2001:db8::1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answeredAfterTheFirstIsUsedUp(c.first, c.second), c.answered) << c.first << " then " << c.second;
}

TEST(UdpAnswerLimitTest, ANetworkIsAnsweredAgainOnceItsWindowHasEnded) {
    UdpAnswerLimit limit;
    for (uint32_t i = 0; i < UdpAnswerLimit::MAX_ANSWERS; ++i)
        limit.allow("2001:db8::" + std::to_string(i + 1), 0);
    EXPECT_FALSE(limit.allow("2001:db8::ffff", UdpAnswerLimit::WINDOW_MS - 1));
    EXPECT_TRUE(limit.allow("2001:db8::ffff", UdpAnswerLimit::WINDOW_MS));
}

// Hubs read their ticks on their own socket threads before they ask: one may ask with a tick a
// little before the window that another hub's answer has just begun, whether it asks for that
// address or for another that starts a sweep of the ended windows.
TEST(UdpAnswerLimitTest, AnAnswerWhoseTickWasReadBeforeTheWindowBeganCountsInIt) {
    for (const bool sweep : {false, true}) {
        UdpAnswerLimit limit;
        for (uint32_t i = 0; i < UdpAnswerLimit::MAX_ANSWERS; ++i)
            limit.allow("192.0.2.7", 1001);
        if (sweep) {
            // One address short of the 4,096 past which the ended windows are swept out, so that
            // the next one asked for starts the sweep.
            for (size_t i = 2; i < 4097; ++i)
                limit.allow("10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255), 1001);
            limit.allow("198.51.100.1", 1000);
        }
        EXPECT_FALSE(limit.allow("192.0.2.7", 1000)) << (sweep ? "swept as ended" : "its window began again");
    }
}

// A hub that relays searches naming a new address each time: every one is judged on its own, and
// the count of addresses already seen in the window must not make each judgement slower (it walked
// them all, so this flood took minutes).
TEST(UdpAnswerLimitTest, AFloodOfNewAddressesWithinOneWindowIsJudgedOneByOne) {
    constexpr uint32_t addresses = 200000;
    const auto addressOf = [](uint32_t i) {
        return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
               std::to_string(i & 255);
    };
    UdpAnswerLimit limit;
    uint32_t refused = 0;
    for (uint32_t i = 0; i < addresses; ++i) {
        if (!limit.allow(addressOf(i), 1000 + i / 10))
            ++refused;
    }
    EXPECT_EQ(refused, 0u);

    for (uint32_t i = 1; i < UdpAnswerLimit::MAX_ANSWERS; ++i)
        EXPECT_TRUE(limit.allow(addressOf(7), 20000)) << "answer " << i;
    EXPECT_FALSE(limit.allow(addressOf(7), 20000));
    EXPECT_TRUE(limit.allow(addressOf(7), 1000 + UdpAnswerLimit::WINDOW_MS));
}

} // namespace
} // namespace vesk

#include <torvane/ExpectedConnections.h>

#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Entry = ExpectedConnections::Entry;

class ExpectedConnectionsTest : public ::testing::Test {
protected:
    test::TestTimerClock clock;
    ExpectedConnections expected;
};

TEST_F(ExpectedConnectionsTest, APeerComingSecondsLaterFindsItsEntryOnce) {
    expected.add("tok", "cid", "adc://hub");
    expected.add("tok", "other", "adc://elsewhere");
    clock.advance(10s);
    EXPECT_EQ(expected.find("tok"), Entry("cid", "adc://hub"));
    EXPECT_EQ(expected.remove("tok"), Entry("cid", "adc://hub"));
    EXPECT_EQ(expected.remove("tok"), Entry());
}

TEST_F(ExpectedConnectionsTest, AnEntryWhosePeerNeverCameExpires) {
    expected.add("gone", "cid", "adc://hub");
    expected.add("taken", "cid", "adc://hub");
    clock.advance(std::chrono::milliseconds(ExpectedConnections::EXPIRY_MS));
    EXPECT_EQ(expected.find("gone"), Entry("cid", "adc://hub"));
    clock.advance(1ms);
    EXPECT_EQ(expected.find("gone"), Entry());
    EXPECT_EQ(expected.remove("taken"), Entry());

    // A new request under the same key takes the expired one's place.
    expected.add("gone", "fresh", "adc://hub");
    EXPECT_EQ(expected.remove("gone"), Entry("fresh", "adc://hub"));
}

// A retried connection request asks the same peer again: it gets the whole time from the retry,
// or a peer answering late would be refused and its download failed for good. Another peer's
// request under that key neither replaces the entry nor keeps it alive.
TEST_F(ExpectedConnectionsTest, TheSameRequestAgainCountsFromTheRetry) {
    expected.add("tok", "cid", "adc://hub");
    clock.advance(30s);
    expected.add("tok", "cid", "adc://hub");
    expected.add("tok", "other", "adc://hub");
    clock.advance(std::chrono::milliseconds(ExpectedConnections::EXPIRY_MS) - 1s);
    EXPECT_EQ(expected.remove("tok"), Entry("cid", "adc://hub"));

    expected.add("kept", "cid", "adc://hub");
    clock.advance(30s);
    expected.add("kept", "other", "adc://hub");
    clock.advance(std::chrono::milliseconds(ExpectedConnections::EXPIRY_MS) - 1s);
    EXPECT_EQ(expected.find("kept"), Entry());
}

TEST_F(ExpectedConnectionsTest, AHubAskingWithoutEndKeepsTheTableBounded) {
    expected.add("oldest", "cid", "dchub://hub");
    clock.advance(1ms);
    for (size_t i = 1; i < ExpectedConnections::MAX_ENTRIES; ++i)
        expected.add("nick" + std::to_string(i), "me", "dchub://hub");
    EXPECT_EQ(expected.find("oldest"), Entry("cid", "dchub://hub"));

    expected.add("newest", "me", "dchub://hub");
    EXPECT_EQ(expected.find("oldest"), Entry());
    EXPECT_EQ(expected.find("nick1"), Entry("me", "dchub://hub"));
    EXPECT_EQ(expected.find("newest"), Entry("me", "dchub://hub"));
}

} // namespace
} // namespace vesk

/*
 * Checks how a flood counter rates the attempts of a key as OK, minor or severe within a sliding
 * time window. Attempts are judged by how many were recorded before them, and hitLimit marks the
 * moment that number equals a limit. Time is moved by hand through the test clock, so expiry is
 * tested to the millisecond without sleeping. The last test runs several threads at once to show
 * that judging and recording act as one step.
 */
#include <torvane/FloodCounter.h>

#include "support/RunTogether.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace vesk {
namespace {

using Result = FloodCounter::FloodResult;

// The text in where is added to a failure, since many calls come from loops and the line alone
// would not tell which round failed.
void expectResult(const Result& result, FloodCounter::FloodType type, bool hitLimit, const std::string& where) {
    EXPECT_EQ(result.type, type) << where;
    EXPECT_EQ(result.hitLimit, hitLimit) << where;
}

TEST(FloodCounterTest, RequestsClimbThroughMinorToSevere) {
    test::TestTimerClock clock;
    FloodCounter counter(60);
    const FloodCounter::FloodLimits limits{15, 40};

    // Call 16 finds 15 attempts recorded and is the first minor one; call 41 finds 40 and is the
    // first severe one. The hit flag is set on just these two, and calls 42 to 45 stay severe
    // without it.
    for (int call = 1; call <= 45; ++call) {
        const auto result = counter.handleRequest("1.2.3.4", limits);
        const auto where = "call " + std::to_string(call);
        if (call <= 15) {
            expectResult(result, FloodCounter::FLOOD_TYPE_OK, false, where);
        } else if (call <= 40) {
            expectResult(result, FloodCounter::FLOOD_TYPE_MINOR, call == 16, where);
        } else {
            expectResult(result, FloodCounter::FLOOD_TYPE_SEVERE, call == 41, where);
        }
    }
}

// A flood that goes on must not grow the counter: past the severe limit nothing more is kept, so
// the key is judged by the attempts that were kept once they expire.
TEST(FloodCounterTest, ASevereFloodKeepsNoMoreThanItsLimit) {
    test::TestTimerClock clock;
    FloodCounter counter(60);
    const FloodCounter::FloodLimits limits{2, 3};

    for (int i = 0; i < 2; ++i)
        expectResult(counter.handleRequestUpToSevere("a", limits), FloodCounter::FLOOD_TYPE_OK, false, "under");
    expectResult(counter.handleRequestUpToSevere("a", limits), FloodCounter::FLOOD_TYPE_MINOR, true, "minor");
    // Puts the fourth request one second after the first three, so the two groups expire at
    // different times.
    clock.advance(std::chrono::seconds(1));
    expectResult(counter.handleRequestUpToSevere("a", limits), FloodCounter::FLOOD_TYPE_SEVERE, true, "at the limit");
    for (int i = 0; i < 100; ++i)
        expectResult(counter.handleRequestUpToSevere("a", limits), FloodCounter::FLOOD_TYPE_SEVERE, false, "past it");

    // Now at 60.5 s: the three attempts from 0 s are out of the 60 s window, while those from 1 s
    // are still inside. Had the 100 later requests been kept, the key would still be severe.
    clock.advance(std::chrono::milliseconds(59500));
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_OK, false, "first ones expired");
}

TEST(FloodCounterTest, EqualLimitsGoStraightToSevereAndJudgingRecordsNothing) {
    test::TestTimerClock clock;
    FloodCounter counter(45);
    // With both limits equal there is no room for a minor rating: 4 recorded attempts are OK, 5
    // are severe at once.
    const FloodCounter::FloodLimits limits{5, 5};

    for (int i = 0; i < 5; ++i) {
        expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_OK, false, "before " + std::to_string(i));
        counter.addAttempt("a");
    }
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_SEVERE, true, "sixth");
    // The same answer again, hit flag included, because asking for the state adds no attempt and
    // the count stays at 5.
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_SEVERE, true, "again");
    expectResult(counter.getAttemptState("b", limits), FloodCounter::FLOOD_TYPE_OK, false, "other key");
}

TEST(FloodCounterTest, AttemptsExpireAfterTheWindowOnly) {
    test::TestTimerClock clock;
    FloodCounter counter(45);
    const FloodCounter::FloodLimits limits{1, 1};

    counter.addAttempt("a");
    // An attempt exactly as old as the window still counts; one millisecond more and it is
    // dropped.
    clock.advance(std::chrono::seconds(45));
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_SEVERE, true, "exactly the window");

    clock.advance(std::chrono::milliseconds(1));
    counter.addAttempt("b");
    expectResult(counter.getAttemptState("b", limits), FloodCounter::FLOOD_TYPE_SEVERE, true, "other key");
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_OK, false, "expired");
}

// Attempts of several keys recorded in turn, one taken back, expire each at its own time.
TEST(FloodCounterTest, InterleavedKeysAndATakenBackAttemptExpireOneByOne) {
    test::TestTimerClock clock;
    FloodCounter counter(10);
    const FloodCounter::FloodLimits limits{2, 3};

    counter.addAttempt("a");
    clock.advance(std::chrono::seconds(1));
    counter.addAttempt("b");
    counter.addAttempt("a");
    // Takes back the attempt just made at 1 s, not the one from 0 s. The checks after the first
    // expiry depend on this: with 1 s, 2 s and 2 s left, the key would still be severe.
    counter.removeAttempt("a");
    clock.advance(std::chrono::seconds(1));
    counter.addAttempt("a");
    counter.addAttempt("a");
    counter.addAttempt("b");
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_SEVERE, true, "a: 0 s, 2 s, 2 s");
    expectResult(counter.getAttemptState("b", limits), FloodCounter::FLOOD_TYPE_MINOR, true, "b: 1 s, 2 s");

    // Time 10.001 s: the attempt from 0 s has expired, and the two from 2 s leave the key at the
    // minor limit.
    clock.advance(std::chrono::milliseconds(8001));
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_MINOR, true, "first a expired");
    // Time 11.001 s: the attempt of b from 1 s expires, leaving one. The key a keeps its two, as
    // its own attempt from that second was taken back.
    clock.advance(std::chrono::seconds(1));
    expectResult(counter.getAttemptState("b", limits), FloodCounter::FLOOD_TYPE_OK, false, "first b expired");
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_MINOR, true, "taken back one gone");
    // Removes the last attempt of b before it would expire, so the expiry that follows must cope
    // with an attempt that is already gone.
    counter.removeAttempt("b");
    clock.advance(std::chrono::seconds(1));
    expectResult(counter.getAttemptState("a", limits), FloodCounter::FLOOD_TYPE_OK, false, "all of a expired");
    expectResult(counter.getAttemptState("b", limits), FloodCounter::FLOOD_TYPE_OK, false, "all of b gone");
    // Taking back an attempt of a key that was never recorded has to be harmless.
    counter.removeAttempt("c");
    counter.addAttempt("b");
    expectResult(counter.getAttemptState("b", limits), FloodCounter::FLOOD_TYPE_OK, false, "b anew");
}

// Incoming connections from one address reach the counter from each listening thread at once. Every
// request is judged against the ones recorded before it: exactly the limit gets through, and
// exactly one request is told the limit was reached, which is when the flood is logged.
TEST(FloodCounterTest, RequestsFromManyThreadsAtOncePassTheLimitNoFurtherAndHitItOnce) {
    test::TestTimerClock clock;
    constexpr int threadCount = 4;
    constexpr int callsPerThread = 8;
    const FloodCounter::FloodLimits limits{15, 15};

    // Repeated with a new counter each time, because a race between judging and recording would
    // show up only in some rounds.
    for (int round = 0; round < 300; ++round) {
        FloodCounter counter(30);
        std::atomic<int> passed{0};
        std::atomic<int> hits{0};
        test::runTogether(threadCount, [&] {
            for (int call = 0; call < callsPerThread; ++call) {
                const auto result = counter.handleRequest("1.2.3.4", limits);
                passed += result.type == FloodCounter::FLOOD_TYPE_OK ? 1 : 0;
                hits += result.hitLimit ? 1 : 0;
            }
            return true;
        });
        // The 4 threads make 32 calls: the first 15 pass, the 16th alone reports the hit and the
        // other 16 are refused without it. Were judging and recording separate steps, two threads
        // could see the same count and both pass.
        ASSERT_EQ(passed.load(), limits.minorCount) << "round " << round;
        ASSERT_EQ(hits.load(), 1) << "round " << round;
    }
}

} // namespace
} // namespace vesk

/*
 * Checks that a failing or hanging step cannot keep the remaining shutdown steps from running.
 * Steps run directly, with a time limit, or as a condition polled until a deadline; a failure or a
 * missed deadline goes as text to the callback given at construction, and the call returns false.
 * A missed deadline also sets a static mark that work was abandoned, which an exception does not.
 */
#include "support/ThreadStackShortage.h"

#include <torvane/ShutdownSteps.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

class ShutdownStepsTest : public ::testing::Test {
protected:
    // The mark is static, so without this it would carry over into the next test of the same
    // process.
    ~ShutdownStepsTest() override { ShutdownSteps::clearAbandoned(); }

    // Declared before steps, whose callback writes into it, so it is made first and destroyed
    // last.
    std::vector<std::string> reports;
    ShutdownSteps steps{[this](const std::string& text) { reports.push_back(text); }};
};

TEST_F(ShutdownStepsTest, AThrowingStepIsReportedAndTheNextRuns) {
    EXPECT_FALSE(steps.run("Saving the queue", [] { throw std::runtime_error("disk full"); }));
    bool ran = false;
    EXPECT_TRUE(steps.run("Saving the settings", [&] { ran = true; }));
    EXPECT_FALSE(steps.runBounded("Stopping the hashers", [] { throw std::logic_error("broken"); }, 5s));
    EXPECT_TRUE(ran);
    EXPECT_EQ(reports, (std::vector<std::string>{"Saving the queue failed: disk full",
                                                 "Stopping the hashers failed: broken"}));
    EXPECT_FALSE(ShutdownSteps::isAbandoned());
}

TEST_F(ShutdownStepsTest, ABoundedStepThatEndsInTimeCounts) {
    std::atomic<bool> ran{false};
    EXPECT_TRUE(steps.runBounded("Stopping the timer", [&] { ran = true; }, 5s));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ShutdownStepsTest, AStepPastItsDeadlineIsGivenUpOn) {
    // The step outlives the call; what it waits on lives as long as the thread needs it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    // The step captures this pointer by value, and its copy keeps the mutex and the condition
    // alive after the test has returned.
    auto gate = std::make_shared<Gate>();
    EXPECT_FALSE(steps.runBounded("Stopping the web server", [gate] {
        std::unique_lock<std::mutex> l(gate->mutex);
        gate->opened.wait(l, [&] { return gate->open; });
    }, 50ms));
    EXPECT_TRUE(ShutdownSteps::isAbandoned());
    EXPECT_EQ(reports, (std::vector<std::string>{"Stopping the web server: gave up after 50 ms"}));

    // Lets the abandoned thread finish. The flag changes under the mutex, so the waiter cannot
    // miss it between its check and its sleep.
    std::lock_guard<std::mutex> l(gate->mutex);
    gate->open = true;
    gate->opened.notify_all();
}

TEST_F(ShutdownStepsTest, WaitingForAConditionEndsAtItsDeadline) {
    int polls = 0;
    // Two polls give false and the third true; there is no further poll after that.
    EXPECT_TRUE(steps.waitUntil("Waiting", [&] { return ++polls == 3; }, 1ms, 5s));
    EXPECT_EQ(polls, 3);
    EXPECT_FALSE(ShutdownSteps::isAbandoned());

    EXPECT_FALSE(steps.waitUntil("Waiting for the connections", [] { return false; }, 1ms, 20ms));
    EXPECT_TRUE(ShutdownSteps::isAbandoned());
    EXPECT_EQ(reports, (std::vector<std::string>{"Waiting for the connections: gave up after 20 ms"}));
}

// The shortage is provoked in a child process, which has no room left for a new thread stack.
TEST(ShutdownStepsDeathTest, ABoundedStepWithoutAThreadRunsOnTheCaller) {
    // In this style the child runs the test binary afresh instead of continuing from a fork of a
    // process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [] {
        std::vector<std::string> reports;
        ShutdownSteps steps([&reports](const std::string& text) { reports.push_back(text); });
        bool ran = false;
        bool counted = false;
        bool failureReported = false;
        {
            // The braces end the shortage before the results are compared.
            test::ThreadStackShortage shortage;
            counted = steps.runBounded("Stopping the hashers", [&ran] { ran = true; }, 5s);
            failureReported =
                !steps.runBounded("Saving the share cache", [] { throw std::runtime_error("disk full"); }, 5s);
        }
        const bool reportedOnce = reports == std::vector<std::string>{"Saving the share cache failed: disk full"};
        // Leaves the child at once, without exit handlers. The code is 0 only if the five
        // conditions hold together.
        _exit(ran && counted && failureReported && reportedOnce && !ShutdownSteps::isAbandoned() ? 0 : 1);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vesk

#include <torvane/BackgroundWorkers.h>

#include "support/ThreadStackShortage.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <system_error>
#include <thread>

namespace vesk {
namespace {

// The first use of the workers happens while the process can start only one more thread: the
// stack of a thread that has ended is kept for reuse, but no new stack fits.
TEST(BackgroundWorkersDeathTest, APoolThatCannotStartAllItsThreadsFailsAndIsMadeOnTheNextUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto attempt = [] {
        // A hang ends the child instead of the test run.
        alarm(20);
        std::thread([] {}).join();
        bool refused = false;
        {
            test::ThreadStackShortage shortage;
            try {
                backgroundWorkers();
            } catch (const std::system_error&) {
                refused = true;
            }
        }
        if (!refused)
            _exit(1);
        std::promise<void> ran;
        boost::asio::post(backgroundWorkers(), [&ran] { ran.set_value(); });
        ran.get_future().wait();
        _exit(0);
    };
    EXPECT_EXIT(attempt(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vesk

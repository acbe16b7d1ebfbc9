/*
 * Runs Timer against an io_context served by a worker thread, so that callbacks run while the test
 * body starts, stops and counts. The fixture owns the context and the thread, makeTimer builds the
 * timers on them, and a TickCounter hands ticks from the callback to the waiting test. A stop does
 * not wait for a callback already running, so tests that compare final counts stop the timer
 * first, then drain the context with waitForRunningCallbacks, then look. Short intervals provoke
 * many ticks, while very long ones leave the instant start as the only source of a tick.
 */
#include "server/Timer.h"

#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>

#include "support/Eventually.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace webserver;
using namespace std::chrono_literals;

namespace {

// A task context run by one thread, as the server's task pool runs it.
class TimerTest : public ::testing::Test {
protected:
    // The members are built in the order of their declaration, so the context and its work guard
    // exist before the thread enters run. Without the guard, run would return at once for want of
    // work and no timer would tick.
    TimerTest() : work(boost::asio::make_work_guard(context)), thread([this] { context.run(); }) {}
    ~TimerTest() override {
        // Dropping the guard alone would leave run waiting for timers still pending, up to 60
        // seconds here, so the context is stopped as well. The join comes last, but before the
        // members go: a std::thread destroyed while joinable ends the process.
        work.reset();
        context.stop();
        thread.join();
    }

    // A callback may still be running when stop returns; the test's locals must outlive it.
    void waitForRunningCallbacks() {
        // With one thread on the context, the posted handler runs only after the callback in
        // progress has returned. Called from that thread itself, this would wait for ever.
        std::promise<void> reached;
        boost::asio::post(context, [&reached] { reached.set_value(); });
        reached.get_future().wait();
    }

    TimerPtr makeTimer(Timer::Callback callback, int64_t intervalMillis, Timer::AsyncWrapper wrapper = nullptr) {
        return std::make_shared<Timer>(std::move(callback), context, intervalMillis, std::move(wrapper));
    }

    // Counts ticks and lets a test wait for a number of them.
    struct TickCounter {
        std::mutex mutex;
        std::condition_variable changed;
        int ticks = 0;

        void tick() {
            std::lock_guard<std::mutex> l(mutex);
            ++ticks;
            // Notified under the lock: a waiter needs the mutex to return, so it cannot go on
            // before notify_all is done.
            changed.notify_all();
        }
        // The count is the total since the counter was made, not since this call, so a number
        // already reached returns at once. False means that the limit passed first.
        bool waitFor(int count, std::chrono::milliseconds limit = 5s) {
            std::unique_lock<std::mutex> l(mutex);
            return changed.wait_for(l, limit, [&] { return ticks >= count; });
        }
        int count() {
            std::lock_guard<std::mutex> l(mutex);
            return ticks;
        }
    };

    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

TEST_F(TimerTest, FirstTickWaitsForTheIntervalUnlessInstant) {
    TickCounter counter;
    // At 30 seconds, a tick within the 100 ms below could only come from a start that ignored the
    // interval, and one within the 5 seconds at the end only from the instant start.
    auto slow = makeTimer([&] { counter.tick(); }, 30000);
    slow->start(false);
    EXPECT_FALSE(counter.waitFor(1, 100ms));
    EXPECT_TRUE(slow->isRunning());

    slow->stop(false);
    slow->start(true);
    EXPECT_TRUE(counter.waitFor(1));
}

TEST_F(TimerTest, StopAndStartResumeUnlessStoppedForGood) {
    TickCounter counter;
    auto timer = makeTimer([&] { counter.tick(); }, 5);
    timer->start(true);
    ASSERT_TRUE(counter.waitFor(3));

    timer->stop(false);
    EXPECT_FALSE(timer->isRunning());
    timer->start(false);
    // A callback under way at the stop may still add one tick after this reading, so two more are
    // asked for: from 3 the count must reach 5, and the second of them needs the resumed timer.
    const auto resumedFrom = counter.count();
    EXPECT_TRUE(counter.waitFor(resumedFrom + 2));

    timer->stop(true);
    timer->start(true);
    EXPECT_FALSE(timer->isRunning());
    // A later stop that is not for good does not take it back.
    timer->stop(false);
    timer->start(true);
    EXPECT_FALSE(timer->isRunning());
    // Drained before the count is read, or a callback still running could raise it afterwards. The
    // 50 ms that follow are ten intervals of this timer.
    waitForRunningCallbacks();
    const auto stoppedAt = counter.count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.count(), stoppedAt);
}

TEST_F(TimerTest, WrapperThatDropsTheWorkEndsTheRepetition) {
    TickCounter counter;
    std::atomic<int> wrapped{0};
    // The wrapper receives the tick's work and decides whether it runs. Only the first is run
    // here, and the repetition depends on it: with the second dropped, wrapped stays at 2 although
    // 50 ms hold many intervals of 1 ms.
    auto timer = makeTimer([&] { counter.tick(); }, 1, [&](Timer::Callback work) {
        if (++wrapped == 1) {
            work();
        }
    });
    timer->start(true);
    ASSERT_TRUE(counter.waitFor(1));
    // The second tick reaches the wrapper, which drops it; nothing comes after it.
    EXPECT_TRUE(vesk::test::eventually([&] { return wrapped >= 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(wrapped, 2);
    EXPECT_EQ(counter.count(), 1);
    waitForRunningCallbacks();
}

TEST_F(TimerTest, SlowCallbackDelaysTheNextTickAndTicksNeverOverlap) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    TickCounter counter;
    std::mutex startsMutex;
    std::vector<std::chrono::steady_clock::time_point> starts;
    auto timer = makeTimer([&] {
        // The value after the increment counts the callbacks now inside, so 2 means that another
        // has not returned yet.
        if (++inside > 1) {
            overlapped = true;
        }
        {
            std::lock_guard<std::mutex> l(startsMutex);
            starts.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(30ms);
        --inside;
        // Ticks last, so three ticks counted mean at least three start times recorded, and
        // starts[0] and starts[1] exist below.
        counter.tick();
    }, 1);
    timer->start(true);
    ASSERT_TRUE(counter.waitFor(3));
    timer->stop(true);
    waitForRunningCallbacks();
    EXPECT_FALSE(overlapped);
    std::lock_guard<std::mutex> l(startsMutex);
    // Each start is noted before the 30 ms sleep, so the next can follow no sooner than that,
    // though the interval is 1 ms.
    EXPECT_GE(starts[1] - starts[0], 30ms);
}

TEST_F(TimerTest, AStartWhileTheCallbackRunsWaitsForItToReturn) {
    // The server's task pool has more than one thread: a timer paused and resumed while its callback
    // runs must not tick on another thread before that callback returns.
    std::thread second([this] { context.run(); });
    std::mutex mutex;
    std::condition_variable changed;
    int entries = 0;
    int inside = 0;
    bool overlapped = false;
    std::promise<void> firstEntered;
    auto timer = makeTimer([&] {
        // The wait below gives this mutex up while inside is still 1. A callback on the other
        // thread could then enter and would set overlapped.
        std::unique_lock<std::mutex> l(mutex);
        overlapped = overlapped || inside > 0;
        ++inside;
        ++entries;
        changed.notify_all();
        // On the first entry only: setting the promise a second time would throw.
        if (entries == 1) {
            firstEntered.set_value();
            // Long enough for a tick on the other thread to show itself.
            changed.wait_for(l, 300ms, [&] { return entries > 1; });
        }
        --inside;
        changed.notify_all();
    }, 60000);
    timer->start(true);
    // Makes sure that the stop and the start fall within the first callback. With an interval of
    // 60 seconds, a second entry can come only from that start.
    firstEntered.get_future().wait();
    timer->stop(false);
    timer->start(true);

    {
        // The instant start still comes, once the running callback returned.
        std::unique_lock<std::mutex> l(mutex);
        EXPECT_TRUE(changed.wait_for(l, 5s, [&] { return entries == 2 && inside == 0; }));
        EXPECT_FALSE(overlapped);
    }
    timer->stop(true);
    // The work guard still holds, so without this stop the second thread would never leave run and
    // the join would hang.
    context.stop();
    second.join();
}

TEST_F(TimerTest, ThrowingCallbackIsLoggedAndTheTimerGoesOn) {
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager> instances;
    TickCounter counter;
    auto timer = makeTimer([&] {
        // Counted before the throw, so the count shows the timer going on after callbacks that
        // failed.
        counter.tick();
        throw std::runtime_error("broken tick");
    }, 1);
    timer->start(true);
    EXPECT_TRUE(counter.waitFor(3));
    timer->stop(true);
    waitForRunningCallbacks();

    bool logged = false;
    for (const auto& message : vesk::LogManager::getInstance()->getCache().getLogMessages()) {
        // The text is a fixed prefix followed by the exception's own message.
        logged = logged || message->getText() == "A timer task failed: broken tick";
    }
    EXPECT_TRUE(logged);
}

TEST_F(TimerTest, ReleasingAStoppedTimerWithAPendingWaitIsSafe) {
    TickCounter counter;
    auto timer = makeTimer([&] { counter.tick(); }, 10);
    timer->start(false);
    // The 10 ms wait is still pending when the timer is stopped and the test's pointer to it
    // dropped. The sleep outlasts that wait, so its end falls after the release, and it must not
    // tick.
    timer->stop(true);
    timer.reset();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(counter.count(), 0);
}

} // namespace

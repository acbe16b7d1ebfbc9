#include <torvane/ActivityManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>

#include "support/RunTogether.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using S = SettingsManager;
using Modes = std::vector<AwayMode>;

class ModeRecorder : public ActivityManagerListener {
public:
    void on(AwayModeChanged, AwayMode mode) noexcept override { modes.push_back(mode); }
    Modes modes;
};

class ActivityManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TimerManager::newInstance();
        S::newInstance();
        ActivityManager::newInstance();
        activity().addListener(&recorder);
    }

    void TearDown() override {
        activity().removeListener(&recorder);
        ActivityManager::deleteInstance();
        S::deleteInstance();
        TimerManager::deleteInstance();
    }

    static ActivityManager& activity() { return *ActivityManager::getInstance(); }
    static S& settings() { return *S::getInstance(); }

    // Lets time pass and delivers the timer's second event for the new tick.
    void pass(std::chrono::milliseconds time) {
        clock.advance(time);
        TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    }

    test::TestTimerClock clock;
    ModeRecorder recorder;
};

TEST_F(ActivityManagerTest, IdleFollowsTheIdleTimeStrictly) {
    settings().setInt(S::AwayIdleTime, 5);
    pass(300000ms);
    EXPECT_FALSE(activity().isAwayActive());
    pass(1ms);
    EXPECT_EQ(activity().getAwayMode(), AWAY_IDLE);
    pass(10s);
    EXPECT_EQ(recorder.modes, (Modes{AWAY_IDLE}));
    EXPECT_FALSE(settings().getBool(S::Away));
}

TEST_F(ActivityManagerTest, ZeroIdleTimeDisablesOnlyIdle) {
    settings().setInt(S::AwayIdleTime, 0);
    activity().setAwayMode(AWAY_IDLE);
    pass(24h);
    EXPECT_EQ(activity().getAwayMode(), AWAY_OFF);
    activity().setAwayMode(AWAY_MANUAL);
    EXPECT_EQ(activity().getAwayMode(), AWAY_MANUAL);
    EXPECT_EQ(recorder.modes, (Modes{AWAY_MANUAL}));
}

TEST_F(ActivityManagerTest, ActivityEndsIdleButNotManualAway) {
    activity().setAwayMode(AWAY_IDLE);
    pass(2s);
    activity().recordActivity(TimerManager::getTick());
    EXPECT_EQ(activity().getAwayMode(), AWAY_OFF);
    EXPECT_EQ(recorder.modes, (Modes{AWAY_IDLE, AWAY_OFF}));

    activity().setAwayMode(AWAY_MANUAL);
    pass(5s);
    activity().recordActivity(TimerManager::getTick());
    EXPECT_EQ(activity().getAwayMode(), AWAY_MANUAL);
    EXPECT_EQ(recorder.modes.size(), 3u);

    // The report still counted as activity: no idle time has passed since.
    ParameterMap params;
    EXPECT_EQ(activity().formatAwayMessage("%[idleTI]", params), Util::formatSeconds(0, false));
}

// The web client that asks for away reports activity for the same click, on another server thread.
TEST_F(ActivityManagerTest, ManualAwayHoldsAgainstActivityReportedAtTheSameTime) {
    settings().setInt(S::AwayIdleTime, 5);
    for (int round = 0; round < 2000; ++round) {
        activity().setAwayMode(AWAY_OFF);
        activity().setAwayMode(AWAY_IDLE);
        std::atomic<int> turn{0};
        test::runTogether(2, [&] {
            if (turn++ == 0)
                activity().setAwayMode(AWAY_MANUAL);
            else
                activity().recordActivity(TimerManager::getTick());
            return true;
        });
        ASSERT_EQ(activity().getAwayMode(), AWAY_MANUAL) << "round " << round;
        ASSERT_TRUE(settings().getBool(S::Away)) << "round " << round;
    }
}

// Two changes made at once on two threads: the listeners (the web clients' away indicator) must
// be left with the mode in force, not with the one replaced, whichever change was announced last.
TEST_F(ActivityManagerTest, ListenersEndWithTheModeInForceAfterChangesAtOnce) {
    for (int round = 0; round < 10000; ++round) {
        activity().setAwayMode(AWAY_OFF);
        std::atomic<int> turn{0};
        test::runTogether(2, [&] {
            activity().setAwayMode(turn++ == 0 ? AWAY_MANUAL : AWAY_OFF);
            return true;
        });
        const auto lastAnnounced = recorder.modes.empty() ? AWAY_OFF : recorder.modes.back();
        ASSERT_EQ(lastAnnounced, activity().getAwayMode()) << "round " << round;
    }
}

// Turning away off is the user's own doing: the idle time counts from then, not from when the
// away began, however long ago that was.
TEST_F(ActivityManagerTest, AwayTurnedOffLongAfterItBeganIsNotIdleAtOnce) {
    settings().setInt(S::AwayIdleTime, 5);
    for (const auto away : {AWAY_MANUAL, AWAY_IDLE}) {
        SCOPED_TRACE(static_cast<int>(away));
        recorder.modes.clear();
        activity().setAwayMode(away);
        pass(1h);
        activity().setAwayMode(AWAY_OFF);
        pass(1s);
        EXPECT_EQ(activity().getAwayMode(), AWAY_OFF);
        EXPECT_EQ(recorder.modes, (Modes{away, AWAY_OFF}));

        // Without activity since, idle follows the idle time as ever.
        pass(5min);
        EXPECT_EQ(activity().getAwayMode(), AWAY_IDLE);
        activity().setAwayMode(AWAY_OFF);
    }
}

TEST_F(ActivityManagerTest, OlderActivityReportIsIgnored) {
    pass(10s);
    activity().setAwayMode(AWAY_IDLE);
    activity().recordActivity(TimerManager::getTick() - 1);
    EXPECT_EQ(activity().getAwayMode(), AWAY_IDLE);
    EXPECT_EQ(recorder.modes, (Modes{AWAY_IDLE}));
}

TEST_F(ActivityManagerTest, OnlyManualAwayIsStored) {
    activity().setAwayMode(AWAY_MANUAL);
    activity().setAwayMode(AWAY_MANUAL);
    EXPECT_EQ(recorder.modes, (Modes{AWAY_MANUAL}));
    EXPECT_TRUE(settings().getBool(S::Away));
    activity().setAwayMode(AWAY_OFF);
    EXPECT_FALSE(settings().getBool(S::Away));

    settings().setBool(S::Away, true);
    activity().setAwayMode(AWAY_IDLE);
    activity().setAwayMode(AWAY_OFF);
    EXPECT_TRUE(settings().getBool(S::Away));
}

TEST_F(ActivityManagerTest, StoredManualAwayReturnsAfterTheLoad) {
    struct Case {
        int idleTime;
        AwayMode afterStartupIdle;
    };
    for (const auto& c : {Case{5, AWAY_IDLE}, Case{0, AWAY_MANUAL}}) {
        SCOPED_TRACE(c.idleTime);
        TearDown();
        SetUp();
        settings().setBool(S::Away, true);
        settings().setInt(S::AwayIdleTime, c.idleTime);
        settings().fire(SettingsManagerListener::Loaded(), true);
        EXPECT_EQ(activity().getAwayMode(), AWAY_MANUAL);

        activity().setAwayMode(AWAY_IDLE);
        EXPECT_EQ(activity().getAwayMode(), c.afterStartupIdle);
        EXPECT_TRUE(settings().getBool(S::Away));
    }
}

TEST_F(ActivityManagerTest, AwayMessageShowsTheIdleTime) {
    activity().recordActivity(TimerManager::getTick());
    clock.advance(75s);
    ParameterMap params;
    params["nick"] = std::string("me");
    const std::string message = activity().formatAwayMessage("%[nick] idle for %[idleTI]", params);
    EXPECT_EQ(message, "me idle for " + Util::formatSeconds(75, false));
    EXPECT_NE(message.find("1:15"), std::string::npos);
}

// Activity reported on another thread can land between the message's reading of the clock and of
// the activity's tick: the idle time is then none, not a wrapped-around figure.
TEST_F(ActivityManagerTest, AwayMessageShowsNoIdleTimeForActivityAheadOfTheClock) {
    activity().recordActivity(TimerManager::getTick() + 2000);
    ParameterMap params;
    EXPECT_EQ(activity().formatAwayMessage("idle for %[idleTI]", params), "idle for " + Util::formatSeconds(0, false));
}

TEST_F(ActivityManagerTest, AwayMessageExpandsTimeFields) {
    ParameterMap params;
    params["nick"] = std::string("50%");
    const std::string message = activity().formatAwayMessage("%[nick] away since %Y, 100%%", params);
    EXPECT_EQ(message, "50% away since " + Util::formatTime("%Y", std::time(nullptr)) + ", 100%");
    EXPECT_EQ(activity().formatAwayMessage("", params), "");
}

} // namespace
} // namespace vesk

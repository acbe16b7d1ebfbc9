/*
 * Checks the delivery rules of Speaker through a probe listener type with two events, one passing
 * an int by value and one a string by reference. Recorder listeners write name:value entries into
 * a journal the test owns, so one comparison shows who was reached, with what and in which order.
 * A recorder's action runs inside the delivery, where a test can change the listener list, fire
 * again or hold the delivery open while another thread works. The expected journals require a
 * delivery to use the list as it stood at its start.
 */
#include <torvane/Speaker.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

class ProbeListener {
public:
    // Each number makes a distinct type, so the first argument of on() picks the overload at
    // compile time.
    template <int I>
    struct X {
        enum { TYPE = I };
    };
    using Ping = X<0>;
    using Text = X<1>;

    virtual ~ProbeListener() = default;
    // The empty bodies let a listener override just one event. That override hides the other on()
    // by name in the derived class, but calls through ProbeListener still find both.
    virtual void on(Ping, int) noexcept {}
    virtual void on(Text, std::string&) noexcept {}
};

class ProbeSpeaker : public Speaker<ProbeListener> {};

// Records every ping it receives into a shared journal, tagged with its name, and runs an optional action.
class Recorder : public ProbeListener {
public:
    Recorder(std::string name, std::vector<std::string>& journal) : name(std::move(name)), journal(journal) {}

    void on(Ping, int value) noexcept override {
        // The entry goes in before the action runs, so whatever a nested fire records comes after
        // it.
        journal.push_back(name + ":" + std::to_string(value));
        if (action) {
            action(value);
        }
    }

    std::string name;
    // Not owned and not locked: the journal must outlive the recorder, and the threaded tests read
    // it after joining the firing thread.
    std::vector<std::string>& journal;
    std::function<void(int)> action;
};

using Journal = std::vector<std::string>;

TEST(SpeakerTest, DeliversToListenersInOrderAddedOnce) {
    ProbeSpeaker speaker;
    Journal journal;
    Recorder a("a", journal), b("b", journal);

    // With no listener yet, this leaves no entry: value 0 is missing from the expected journal.
    speaker.fire(ProbeListener::Ping(), 0);
    speaker.addListener(&a);
    speaker.addListener(&b);
    // The repeated addition is ignored and a keeps its first place, which gives a:1, b:1 and no
    // second a:1.
    speaker.addListener(&a);
    speaker.fire(ProbeListener::Ping(), 1);

    EXPECT_EQ(journal, (Journal{"a:1", "b:1"}));
}

TEST(SpeakerTest, RemoveTakesOutOnlyThatListener) {
    ProbeSpeaker speaker;
    Journal journal;
    Recorder a("a", journal), b("b", journal), c("c", journal), stranger("x", journal);
    speaker.addListener(&a);
    speaker.addListener(&b);
    speaker.addListener(&c);
    speaker.addListener(&b);

    // Removing a listener that was never added changes nothing. One removal is then enough for b
    // although it was added twice.
    speaker.removeListener(&stranger);
    speaker.removeListener(&b);
    speaker.fire(ProbeListener::Ping(), 1);

    EXPECT_EQ(journal, (Journal{"a:1", "c:1"}));
}

TEST(SpeakerTest, ArgumentsAreSharedByReference) {
    class Appender : public ProbeListener {
    public:
        void on(Text, std::string& text) noexcept override { text += "+"; }
    };
    ProbeSpeaker speaker;
    Appender first, second;
    speaker.addListener(&first);
    speaker.addListener(&second);

    std::string text = "x";
    speaker.fire(ProbeListener::Text(), text);

    // Both listeners changed the same string, x to x+ to x++; a copy for each would have left x.
    EXPECT_EQ(text, "x++");
}

TEST(SpeakerTest, ChangesDuringDeliveryApplyFromTheNextEvent) {
    ProbeSpeaker speaker;
    Journal journal;
    Recorder self("self", journal), later("later", journal), added("added", journal);
    self.action = [&](int value) {
        if (value == 1) {
            // This runs on the delivering thread, so a removal that waited for the delivery to end
            // would wait for itself.
            speaker.removeListener(&self);
            speaker.removeListener(&later);
            speaker.addListener(&added);
        }
    };
    speaker.addListener(&self);
    speaker.addListener(&later);

    speaker.fire(ProbeListener::Ping(), 1);
    speaker.fire(ProbeListener::Ping(), 2);

    // Event 1 still reaches later, which was already removed, and does not reach added, which
    // joins for event 2.
    EXPECT_EQ(journal, (Journal{"self:1", "later:1", "added:2"}));
}

TEST(SpeakerTest, NestedFireKeepsTheOuterSnapshot) {
    ProbeSpeaker speaker;
    Journal journal;
    Recorder first("first", journal), second("second", journal), third("third", journal);
    first.action = [&](int value) {
        if (value == 1) {
            // The nested delivery sees a shorter list; the outer one must still reach third.
            speaker.removeListener(&second);
            // The nested event calls first again; the check for value 1 stops the recursion there.
            // It runs to its end before the outer delivery goes on, hence first:2 and third:2
            // ahead of second:1.
            speaker.fire(ProbeListener::Ping(), 2);
        }
    };
    speaker.addListener(&first);
    speaker.addListener(&second);
    speaker.addListener(&third);

    speaker.fire(ProbeListener::Ping(), 1);

    EXPECT_EQ(journal, (Journal{"first:1", "first:2", "third:2", "second:1", "third:1"}));
}

TEST(SpeakerTest, RemovalFromAnotherThreadWaitsForTheDeliveryInProgress) {
    ProbeSpeaker speaker;
    Journal journal;
    Recorder blocker("blocker", journal);
    std::atomic<bool> inDelivery{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> removedBeforeDeliveryEnded{false};
    blocker.action = [&](int) {
        inDelivery = true;
        // Give the other thread every chance to slip in; it must not.
        for (int i = 0; i < 50 && !removed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Sampled while still inside the delivery: true here means that removeListener returned
        // too early.
        removedBeforeDeliveryEnded = removed.load();
    };
    speaker.addListener(&blocker);

    std::thread firer([&] { speaker.fire(ProbeListener::Ping(), 1); });
    // The removal must start with the delivery already under way, or there would be nothing to
    // wait for.
    while (!inDelivery) {
        std::this_thread::yield();
    }
    speaker.removeListener(&blocker);
    removed = true;
    firer.join();
    speaker.fire(ProbeListener::Ping(), 2);

    EXPECT_FALSE(removedBeforeDeliveryEnded);
    EXPECT_EQ(journal, (Journal{"blocker:1"}));
}

// A listener added from inside another source's delivery must not wait for this source's delivery
// on another thread: that one may be waiting for the other source in turn.
TEST(SpeakerTest, AnAdditionFromAnotherThreadDoesNotWaitForTheDeliveryInProgress) {
    ProbeSpeaker speaker;
    Journal journal;
    Recorder blocker("blocker", journal), added("added", journal);
    std::promise<void> inDelivery;
    std::promise<void> addition;
    auto additionDone = addition.get_future().share();
    blocker.action = [&](int value) {
        // A promise can be kept once, so event 2 must not come this way again.
        if (value == 1) {
            inDelivery.set_value();
            // The limit keeps a failure from hanging: an addition that did wait would be let go
            // after five seconds, and both threads could be joined.
            additionDone.wait_for(std::chrono::seconds(5));
        }
    };
    speaker.addListener(&blocker);

    std::thread firer([&] { speaker.fire(ProbeListener::Ping(), 1); });
    inDelivery.get_future().wait();
    std::thread adder([&] {
        speaker.addListener(&added);
        addition.set_value();
    });
    // Shorter than the blocker's five seconds, so an addition that had to wait for the delivery is
    // seen as not ready here.
    const bool addedDuringDelivery = additionDone.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    firer.join();
    adder.join();
    speaker.fire(ProbeListener::Ping(), 2);

    EXPECT_TRUE(addedDuringDelivery);
    EXPECT_EQ(journal, (Journal{"blocker:1", "blocker:2", "added:2"}));
}

} // namespace
} // namespace vesk

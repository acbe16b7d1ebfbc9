/*
 * Exercises a hook that asks its subscribers in turn for data or a refusal. Scripted parties
 * subscribe to it and note each call in a shared log, so a test can compare what a run returned
 * with who was asked. The three kinds of run differ in how they treat a refusal: the data run
 * passes over it, the throwing run turns it into an exception, and the error run returns it.
 * Further tests cover duplicate ids, removal, owners, and changes or exceptions from within a
 * callback.
 */
#include <torvane/ActionHook.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Hooks on a text, where subscribers may add a number.
using NumberHook = ActionHook<int, std::string>;
using Getter = NumberHook::Getter;

// One subscriber with a scripted answer; it notes every call in a shared log.
class Party {
public:
    enum class Answer { Data, Reject, UndecodableData, Nothing };

    Party(std::string id, Answer answer, int value, std::vector<std::string>& calls)
        : id(std::move(id)), answer(answer), value(value), calls(calls) {}

    ActionHookResult<int> onAction(const std::string& text, const Getter& getter) {
        // Logged before the answer is chosen, so a party that refuses or has nothing to say still
        // shows up as asked.
        calls.push_back(id + ":" + text);
        switch (answer) {
            case Answer::Data:
                return getter.makeData(value);
            case Answer::Reject:
                return getter.makeRejection("refused", "not wanted");
            case Answer::UndecodableData:
                return getter.makeDataError(std::invalid_argument("no number in the answer"));
            case Answer::Nothing:
                break;
        }
        // An empty result carries neither data nor a rejection.
        return {};
    }

    // The hook is given this object's address, so a party must stay in place and alive for as long
    // as runs may call it.
    bool subscribe(NumberHook& hook, const void* ownerKey = nullptr) {
        return hook.addSubscriber(ActionHookSubscriber(id, id + " name", ownerKey), &Party::onAction, this);
    }

    std::string id;
    Answer answer;
    int value;
    std::vector<std::string>& calls;
};

std::vector<int> valuesOf(const ActionHookDataList<int>& records) {
    std::vector<int> values;
    for (const auto& record : records) {
        values.push_back(record->data);
    }
    return values;
}

class ActionHookTest : public testing::Test {
protected:
    // S1 returns data, S2 answers as the test says, S3 returns data.
    void subscribeThree(Party::Answer second) {
        parties.reserve(3);
        parties.emplace_back("s1", Party::Answer::Data, 1, calls);
        parties.emplace_back("s2", second, 2, calls);
        parties.emplace_back("s3", Party::Answer::Data, 3, calls);
        // Subscribing waits until all three are in the vector, because growth of the vector could
        // move parties whose addresses the hook already holds.
        for (auto& party : parties) {
            ASSERT_TRUE(party.subscribe(hook));
        }
    }

    NumberHook hook;
    std::vector<std::string> calls;
    std::vector<Party> parties;
};

TEST_F(ActionHookTest, RunsWithoutSubscribersFindNothing) {
    EXPECT_TRUE(hook.runHooksData(nullptr, "x").empty());
    EXPECT_TRUE(hook.runHooksDataThrow(nullptr, "x").empty());
    // For an error run, null means that nobody refused.
    EXPECT_EQ(hook.runHooksError(nullptr, "x"), nullptr);
}

TEST_F(ActionHookTest, DataRunCollectsRecordsInOrderAndIgnoresRejections) {
    subscribeThree(Party::Answer::Reject);

    auto records = hook.runHooksData(nullptr, "x");

    EXPECT_EQ(valuesOf(records), (std::vector<int>{1, 3}));
    // Index 1 belongs to s3: the refusing s2 was asked but left no record, so three calls give two
    // records.
    EXPECT_EQ(records[1]->hookId, "s3");
    EXPECT_EQ(records[1]->hookName, "s3 name");
    EXPECT_EQ(calls, (std::vector<std::string>{"s1:x", "s2:x", "s3:x"}));
}

TEST_F(ActionHookTest, ThrowingRunStopsAtTheFirstRefusal) {
    subscribeThree(Party::Answer::Reject);

    try {
        hook.runHooksDataThrow(nullptr, "x");
        // Without this, a run that throws nothing would skip the checks in the handler and pass.
        FAIL() << "expected a rejection";
    } catch (const HookRejectException& e) {
        // The text joins the subscriber's name and its message with a colon, leaving out the
        // rejection id "refused".
        EXPECT_STREQ(e.what(), "s2 name: not wanted");
        EXPECT_EQ(e.getErrorCode(), 0);
        ASSERT_NE(e.getRejection(), nullptr);
        EXPECT_EQ(e.getRejection()->hookId, "s2");
        EXPECT_EQ(e.getRejection()->rejectId, "refused");
        EXPECT_FALSE(e.getRejection()->isDataError);
    }
    // s3 is not asked after the refusal, and the data s1 gave is lost with the exception.
    EXPECT_EQ(calls, (std::vector<std::string>{"s1:x", "s2:x"}));
}

TEST_F(ActionHookTest, ThrowingRunSkipsUndecodableAnswers) {
    subscribeThree(Party::Answer::UndecodableData);

    // An answer that cannot be decoded does not count as a refusal here: the value 2 is missing,
    // yet s3 is still asked and nothing is thrown.
    EXPECT_EQ(valuesOf(hook.runHooksDataThrow(nullptr, "x")), (std::vector<int>{1, 3}));
}

TEST_F(ActionHookTest, ErrorRunReturnsTheFirstRejectionAndAsksNoFurther) {
    subscribeThree(Party::Answer::Reject);

    auto rejection = hook.runHooksError(nullptr, "x");

    ASSERT_NE(rejection, nullptr);
    EXPECT_EQ(rejection->hookName, "s2 name");
    EXPECT_EQ(rejection->message, "not wanted");
    EXPECT_EQ(calls, (std::vector<std::string>{"s1:x", "s2:x"}));
}

TEST_F(ActionHookTest, UndecodableAnswerIsADataError) {
    subscribeThree(Party::Answer::UndecodableData);

    auto rejection = hook.runHooksError(nullptr, "x");

    ASSERT_NE(rejection, nullptr);
    // The error run does report an undecodable answer, unlike the throwing run. The flag tells it
    // from a deliberate refusal, the id is a fixed one, and the message is the text of the
    // exception passed to makeDataError.
    EXPECT_TRUE(rejection->isDataError);
    EXPECT_EQ(rejection->rejectId, "invalid_hook_data");
    EXPECT_EQ(rejection->message, "no number in the answer");
}

TEST_F(ActionHookTest, SecondSubscriptionWithTheSameIdIsRefused) {
    Party first("p", Party::Answer::Data, 1, calls);
    Party impostor("p", Party::Answer::Data, 2, calls);

    EXPECT_TRUE(first.subscribe(hook));
    // Subscribes directly rather than through Party::subscribe, to give the same id another name.
    // The name checked below then shows that the first entry was left as it was.
    EXPECT_FALSE(hook.addSubscriber(ActionHookSubscriber("p", "other name", nullptr), &Party::onAction, &impostor));

    auto records = hook.runHooksData(nullptr, "x");
    EXPECT_EQ(valuesOf(records), (std::vector<int>{1}));
    EXPECT_EQ(records[0]->hookName, "p name");
}

TEST_F(ActionHookTest, RemovingKeepsTheOthersInOrder) {
    subscribeThree(Party::Answer::Data);

    // Removing an unknown id changes nothing.
    hook.removeSubscriber("unknown");
    hook.removeSubscriber("s2");

    EXPECT_EQ(valuesOf(hook.runHooksData(nullptr, "x")), (std::vector<int>{1, 3}));
}

TEST_F(ActionHookTest, RunSkipsSubscribersOfItsOwnOwner) {
    // Both hold 0, so it is their addresses that tell the owners apart.
    int owner = 0, otherOwner = 0;
    Party mine("mine", Party::Answer::Data, 1, calls);
    Party theirs("theirs", Party::Answer::Data, 2, calls);
    Party nobodys("nobodys", Party::Answer::Data, 3, calls);
    mine.subscribe(hook, &owner);
    theirs.subscribe(hook, &otherOwner);
    nobodys.subscribe(hook);

    EXPECT_EQ(valuesOf(hook.runHooksData(&owner, "x")), (std::vector<int>{2, 3}));
    // A null owner skips nobody, not even the subscriber whose own key is null.
    EXPECT_EQ(valuesOf(hook.runHooksData(nullptr, "x")), (std::vector<int>{1, 2, 3}));
}

// Subscribes and unsubscribes from inside its own callback.
class Reshuffler {
public:
    Reshuffler(NumberHook& hook, Party& late) : hook(hook), late(late) {}

    ActionHookResult<int> onAction(const std::string&, const Getter& getter) {
        // This callback runs twice in the test: the second time the victim is already gone and the
        // repeated subscription is refused as a duplicate.
        hook.removeSubscriber("victim");
        late.subscribe(hook);
        return getter.makeData(0);
    }

    NumberHook& hook;
    Party& late;
};

TEST_F(ActionHookTest, ChangesDuringARunApplyFromTheNextRun) {
    Party victim("victim", Party::Answer::Data, 1, calls);
    Party late("late", Party::Answer::Data, 2, calls);
    Reshuffler reshuffler(hook, late);
    // Subscribed ahead of the victim, so that the removal happens while the victim is still
    // waiting for its turn.
    hook.addSubscriber(ActionHookSubscriber("reshuffler", "r", nullptr), &Reshuffler::onAction, &reshuffler);
    victim.subscribe(hook);

    // The victim still answers 1 although it was removed a moment before, and the late party is
    // not asked yet. The second run gives 0 and 2.
    EXPECT_EQ(valuesOf(hook.runHooksData(nullptr, "first")), (std::vector<int>{0, 1}));
    EXPECT_EQ(valuesOf(hook.runHooksData(nullptr, "second")), (std::vector<int>{0, 2}));
}

TEST_F(ActionHookTest, SubscriberFailureReachesTheCaller) {
    struct Faulty {
        ActionHookResult<int> onAction(const std::string&, const Getter&) { throw std::runtime_error("broken"); }
    } faulty;
    Party after("after", Party::Answer::Data, 1, calls);
    hook.addSubscriber(ActionHookSubscriber("faulty", "f", nullptr), &Faulty::onAction, &faulty);
    after.subscribe(hook);

    EXPECT_THROW(hook.runHooksData(nullptr, "x"), std::runtime_error);
    // The exception ends the run, so the party behind the faulty one is not called.
    EXPECT_TRUE(calls.empty());
}

TEST(HookRejectExceptionTest, EmptyRejectionHasEmptyText) {
    HookRejectException e(nullptr);

    EXPECT_STREQ(e.what(), "");
    EXPECT_EQ(e.getRejection(), nullptr);
    EXPECT_EQ(ActionHookRejection::toText(nullptr), "");
}

TEST(ActionHookApprovalTest, ApproveOnlyHookUsesTheNullType) {
    struct Approver {
        ActionHookResult<std::nullptr_t> onAction(const std::string& text, const int&, const ActionHookDataGetter<std::nullptr_t>& getter) {
            // A hook without data approves by an empty result, so the error run returns null for
            // "hello".
            return text == "spam" ? getter.makeRejection("spam", "looks like spam") : ActionHookResult<std::nullptr_t>{};
        }
    } approver;
    ActionHook<std::nullptr_t, std::string, int> hook;
    hook.addSubscriber(ActionHookSubscriber("filter", "Spam filter", nullptr), &Approver::onAction, &approver);

    EXPECT_EQ(hook.runHooksError(nullptr, "hello", 1), nullptr);
    EXPECT_EQ(ActionHookRejection::toText(hook.runHooksError(nullptr, "spam", 1)), "Spam filter: looks like spam");
}

} // namespace
} // namespace vesk

#include "webapi/api/ApiTestEnvironment.h"

#include "api/HookApiModule.h"

#include "support/Eventually.h"
#include "support/LogRecorder.h"

#include <torvane/LogManager.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

using namespace webserver;
using nlohmann::json;
using vesk::test::WebSocketTestClient;

namespace {

using TestHook = vesk::ActionHook<int, std::string>;

// A module with one hook whose answer is the resolved "value".
class TestHookModule : public HookApiModule {
public:
    TestHookModule(Session* session, TestHook& hook) : HookApiModule(session, Access::EVENTS_VIEW, {}, Access::EVENTS_EDIT) {
        registerHook(
            "test_hook",
            [this, &hook](vesk::ActionHookSubscriber&& subscriber) {
                return hook.addSubscriber(std::move(subscriber), &TestHookModule::onAction, this);
            },
            [&hook](const std::string& id) { hook.removeSubscriber(id); }, [&hook] { return hook.getSubscribers(); });
    }

    vesk::ActionHookResult<int> onAction(const std::string& text, const TestHook::Getter& getter) {
        const auto completion = awaitHookAction("test_hook", timeoutSeconds, [this, &text] {
            if (const auto pause = std::exchange(whileWritingAction, nullptr)) {
                pause();
            }
            return json{{"text", text}};
        });
        return HookCompletionData::toResult<int>(completion, getter, [](const json& data, const TestHook::Getter&) {
            return data.at("value").get<int>();
        });
    }

    // Runs once, right after the next check whether the hook is active.
    bool isHookActive(const std::string& name) const override {
        const bool active = HookApiModule::isHookActive(name);
        if (const auto pause = std::exchange(afterActiveCheck, nullptr)) {
            pause();
        }
        return active;
    }

    int timeoutSeconds = 10;
    mutable std::function<void()> afterActiveCheck;
    // Runs once, while the next action is being written.
    std::function<void()> whileWritingAction;
};

class HookApiModuleTest : public ::testing::Test {
protected:
    HookApiModuleTest() {
        env.addUser("admin", "secret");
        token = env.login("admin", "secret")["auth_token"];
        socket = env.openSocket(token);
        session = env.users().findSessionByToken(token);
        module = std::make_unique<TestHookModule>(session.get(), hook);
        module->attachToSession();
        vesk::LogManager::getInstance()->addListener(&log);
    }

    ~HookApiModuleTest() override { vesk::LogManager::getInstance()->removeListener(&log); }

    test::ApiTestEnvironment::Answer call(const std::string& method, const std::string& path,
                                          const json& body = nullptr) {
        return test::ApiTestEnvironment::route(*module, session, method, path, body);
    }

    void subscribe(const std::string& id = "filter") {
        ASSERT_EQ(call("POST", "hooks/test_hook", {{"id", id}, {"name", "Filter"}}).status, 204);
    }

    // Runs the hook on another thread, as a core thread would, and reads the action it sends.
    std::future<vesk::ActionHookDataList<int>> runHook(json& action, const std::string& text = "hello") {
        auto run = std::async(std::launch::async, [this, text] { return hook.runHooksData(nullptr, text); });
        action = test::ApiTestEnvironment::readJson(*socket);
        return run;
    }

    // Runs the hook on another thread and holds it inside the given seam until `resume` is set.
    std::future<vesk::ActionHookDataList<int>> runHookHeldIn(std::function<void()>& seam, std::future<void> resume,
                                                             const std::string& text) {
        auto reached = std::make_shared<std::promise<void>>();
        auto held = reached->get_future();
        seam = [reached, resume = resume.share()] {
            reached->set_value();
            resume.wait();
        };
        auto run = std::async(std::launch::async, [this, text] { return hook.runHooksData(nullptr, text); });
        held.wait();
        return run;
    }

    // The subscribed hook's first action, sent and waiting for its answer.
    std::future<vesk::ActionHookDataList<int>> startFirstAction() {
        subscribe();
        json action;
        auto run = runHook(action);
        EXPECT_EQ(action["completion_id"], 1);
        return run;
    }

    test::ApiTestEnvironment env;
    TestHook hook;
    std::string token;
    std::unique_ptr<WebSocketTestClient> socket;
    SessionPtr session;
    std::unique_ptr<TestHookModule> module;
    vesk::test::LogRecorder log;
};

TEST_F(HookApiModuleTest, SubscribersAreAddedListedAndRemoved) {
    EXPECT_EQ(call("GET", "hooks/test_hook").body, json::array());
    subscribe();
    EXPECT_TRUE(module->isHookActive("test_hook"));
    // An active hook answers at once, whatever the body names.
    EXPECT_EQ(call("POST", "hooks/test_hook", {{"id", "other"}}).status, 204);
    hook.addSubscriber(vesk::ActionHookSubscriber("core", "Core", nullptr), &TestHookModule::onAction, module.get());
    EXPECT_EQ(call("GET", "hooks/test_hook").body,
              json::parse(R"([{"id":"filter","name":"Filter"},{"id":"core","name":"Core"}])"));

    EXPECT_EQ(call("DELETE", "hooks/test_hook").status, 204);
    EXPECT_FALSE(module->isHookActive("test_hook"));
    EXPECT_EQ(call("DELETE", "hooks/test_hook").status, 204);
    EXPECT_EQ(call("GET", "hooks/test_hook").body, json::parse(R"([{"id":"core","name":"Core"}])"));
    // The id of another subscriber is refused, and the registration stays inactive.
    const auto clash = call("POST", "hooks/test_hook", {{"id", "core"}, {"name", "Mine"}});
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.body["message"], "Subscription ID exists already for this hook event");
    EXPECT_FALSE(module->isHookActive("test_hook"));
}

TEST_F(HookApiModuleTest, SubscriptionErrors) {
    const auto unknown = call("GET", "hooks/other_hook");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body["message"], "No such hook: other_hook");

    const auto noName = call("POST", "hooks/test_hook", {{"id", "filter"}});
    EXPECT_EQ(noName.status, 422);
    EXPECT_EQ(noName.body["field"], "name");
    EXPECT_EQ(call("POST", "hooks/test_hook", nullptr).body["message"], "JSON null");
    EXPECT_FALSE(module->isHookActive("test_hook"));

    // Without a socket nobody could be asked.
    socket.reset();
    ASSERT_TRUE(vesk::test::eventually([&] { return !module->getSocket(); }));
    const auto noSocket = call("POST", "hooks/test_hook", {{"id", "filter"}, {"name", "Filter"}});
    EXPECT_EQ(noSocket.status, 428);
    EXPECT_EQ(noSocket.body["message"], "Socket required");
}

TEST_F(HookApiModuleTest, ActionsAreResolvedAndRejectedByCompletionId) {
    subscribe();

    json action;
    auto first = runHook(action, "first");
    EXPECT_EQ(action, json::parse(R"({"event":"test_hook","completion_id":1,"data":{"text":"first"}})"));
    EXPECT_EQ(call("POST", "hooks/test_hook/1/resolve", {{"value", 5}}).status, 204);
    const auto resolved = first.get();
    ASSERT_EQ(resolved.size(), 1U);
    EXPECT_EQ(resolved[0]->data, 5);
    EXPECT_EQ(resolved[0]->hookId, "filter");

    const auto late = call("POST", "hooks/test_hook/1/resolve", {{"value", 6}});
    EXPECT_EQ(late.status, 404);
    EXPECT_EQ(late.body["message"], "No pending hook with ID 1 (did the hook time out?)");
    // Ids that no action can have are not pending either, however many digits they have.
    for (const std::string id : {"2147483648", "4294967296", "99999999999999999999999"}) {
        const auto never = call("POST", "hooks/test_hook/" + id + "/reject", {{"reject_id", "spam"}, {"message", "No"}});
        EXPECT_EQ(never.status, 404) << id;
        EXPECT_EQ(never.body["message"], "No pending hook with ID " + id + " (did the hook time out?)");
    }

    auto second = std::async(std::launch::async, [this] { return hook.runHooksError(nullptr, "second"); });
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*socket)["completion_id"], 2);
    // A reject without its message keeps the action pending; another hook's path completes it all the same.
    const auto incomplete = call("POST", "hooks/test_hook/2/reject", {{"reject_id", "spam"}});
    EXPECT_EQ(incomplete.status, 422);
    EXPECT_EQ(incomplete.body["field"], "message");
    EXPECT_EQ(call("POST", "hooks/other_hook/2/reject", {{"reject_id", "spam"}, {"message", "No ads"}}).status, 204);
    const auto rejection = second.get();
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->rejectId, "spam");
    EXPECT_EQ(rejection->message, "No ads");
    EXPECT_FALSE(rejection->isDataError);

    // An answer the module cannot read is a data error, not a refusal.
    auto third = std::async(std::launch::async, [this] { return hook.runHooksError(nullptr, "third"); });
    EXPECT_EQ(test::ApiTestEnvironment::readJson(*socket)["completion_id"], 3);
    EXPECT_EQ(call("POST", "hooks/test_hook/3/resolve", {{"number", 1}}).status, 204);
    const auto dataError = third.get();
    ASSERT_TRUE(dataError);
    EXPECT_EQ(dataError->rejectId, "invalid_hook_data");
    EXPECT_TRUE(dataError->isDataError);
}

TEST_F(HookApiModuleTest, AnUnansweredActionTimesOutAndIsLogged) {
    module->timeoutSeconds = 1;
    auto run = startFirstAction();
    EXPECT_TRUE(run.get().empty());
    EXPECT_TRUE(log.waitForText("Action test_hook timed out for subscriber admin\n"));
    EXPECT_EQ(call("POST", "hooks/test_hook/1/resolve", {{"value", 1}}).status, 404);
}

TEST_F(HookApiModuleTest, AnActionWhoseDataCannotBeWrittenLeavesNothingPending) {
    subscribe();
    module->whileWritingAction = [] { throw std::runtime_error("cannot write the action"); };
    EXPECT_THROW(hook.runHooksData(nullptr, "unwritable"), std::runtime_error);

    // Nothing waits for an answer to it, and the next action is sent and answered as usual.
    EXPECT_EQ(call("POST", "hooks/test_hook/1/resolve", {{"value", 1}}).status, 404);
    json action;
    auto next = runHook(action, "writable");
    EXPECT_EQ(action["completion_id"], 2);
    EXPECT_EQ(call("POST", "hooks/test_hook/2/resolve", {{"value", 2}}).status, 204);
    ASSERT_EQ(next.get().size(), 1U);

    // Closing the socket has no action left to wait for.
    socket.reset();
    EXPECT_TRUE(vesk::test::eventually([&] { return hook.getSubscribers().empty(); }));
}

TEST_F(HookApiModuleTest, AnInactiveHookSendsNothing) {
    // The core still calls a subscriber it copied before the unsubscription.
    hook.addSubscriber(vesk::ActionHookSubscriber("late", "Late", nullptr), &TestHookModule::onAction, module.get());
    EXPECT_TRUE(hook.runHooksData(nullptr, "text").empty());
    hook.removeSubscriber("late");

    // Nothing was sent: the first action sent afterwards still has the first completion id.
    auto run = startFirstAction();
    EXPECT_EQ(call("POST", "hooks/test_hook/1/resolve", {{"value", 1}}).status, 204);
    run.get();
}

TEST_F(HookApiModuleTest, ClosingTheSocketEndsWaitingActionsAndUnsubscribes) {
    auto run = startFirstAction();
    socket.reset();
    EXPECT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(run.get().empty());
    EXPECT_TRUE(vesk::test::eventually([&] { return hook.getSubscribers().empty(); }));
    EXPECT_FALSE(module->isHookActive("test_hook"));
    EXPECT_TRUE(log.waitForText("Action test_hook timed out for subscriber admin\n"));
}

// A client that leaves the hook answers nothing more: the action it was asked is not waited for
// until the time-out, and a later subscription is asked anew.
TEST_F(HookApiModuleTest, UnsubscribingEndsTheActionsWaitingForItsAnswer) {
    module->timeoutSeconds = 30;
    auto run = startFirstAction();
    EXPECT_EQ(call("DELETE", "hooks/test_hook").status, 204);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(run.get().empty());
    EXPECT_TRUE(hook.getSubscribers().empty());
    // Nothing timed out.
    for (const auto& message : log.received()) {
        EXPECT_EQ(message->getText().find("timed out"), std::string::npos) << message->getText();
    }
    EXPECT_EQ(call("POST", "hooks/test_hook/1/resolve", {{"value", 1}}).status, 404);

    subscribe();
    json action;
    auto next = runHook(action);
    EXPECT_EQ(call("POST", "hooks/test_hook/" + std::to_string(action["completion_id"].get<int>()) + "/resolve",
                   {{"value", 2}})
                  .status,
              204);
    const auto answers = next.get();
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0]->data, 2);
}

// The socket's end is held while it releases an action that is being written: a subscription made
// meanwhile must not outlive the socket.
TEST_F(HookApiModuleTest, ASubscriptionMadeWhileTheSocketGoesDoesNotOutliveIt) {
    subscribe();
    std::promise<void> resume;
    auto run = runHookHeldIn(module->whileWritingAction, resume.get_future(), "held");

    socket.reset();
    ASSERT_TRUE(vesk::test::eventually([&] { return hook.getSubscribers().empty(); }));
    const auto late = call("POST", "hooks/test_hook", {{"id", "late"}, {"name", "Late"}});
    resume.set_value();
    run.get();
    ASSERT_TRUE(vesk::test::eventually([&] { return !module->getSocket(); }));

    EXPECT_EQ(late.status, 428);
    EXPECT_FALSE(module->isHookActive("test_hook"));
    EXPECT_TRUE(hook.getSubscribers().empty());
}

TEST_F(HookApiModuleTest, AnActionCaughtByASocketChangeIsNotSent) {
    subscribe();
    std::promise<void> resume;
    auto run = runHookHeldIn(module->afterActiveCheck, resume.get_future(), "stale");

    // The socket goes while the action is on its way, and a new one comes that subscribed to nothing.
    socket.reset();
    EXPECT_TRUE(vesk::test::eventually([&] { return !module->getSocket(); }));
    socket = env.openSocket(token);
    EXPECT_TRUE(vesk::test::eventually([&] { return module->getSocket() != nullptr; }));
    resume.set_value();

    EXPECT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(run.get().empty());
    // The new socket's first action is its own.
    subscribe();
    json action;
    auto next = runHook(action, "fresh");
    EXPECT_EQ(action, json::parse(R"({"event":"test_hook","completion_id":1,"data":{"text":"fresh"}})"));
    EXPECT_EQ(call("POST", "hooks/test_hook/1/resolve", {{"value", 1}}).status, 204);
    next.get();
}

TEST_F(HookApiModuleTest, ADestroyedModuleLeavesTheCoreHook) {
    auto run = startFirstAction();
    // Destruction waits for the core thread, which ends without an answer.
    module.reset();
    EXPECT_TRUE(run.get().empty());
    EXPECT_TRUE(hook.getSubscribers().empty());
}

// The session stays when its user gives the hook's right up, but it is asked nothing more: the
// core neither sends it the action nor waits for an answer it may no longer give.
TEST_F(HookApiModuleTest, AUserWhoGaveTheHooksRightUpIsAskedNothing) {
    subscribe();
    ASSERT_EQ(env.http("PATCH", "web_users/admin", {{"permissions", {"events_view"}}},
                       test::ApiTestEnvironment::bearer(token))
                  .status,
              200);
    module->timeoutSeconds = 1;
    EXPECT_TRUE(hook.runHooksData(nullptr, "hello").empty());

    socket->send(json{{"method", "GET"}, {"path", "sessions/self"}, {"callback_id", 5}}.dump());
    const auto next = test::ApiTestEnvironment::readJson(*socket);
    EXPECT_EQ(next.value("callback_id", 0), 5) << next.dump();
}

// An action asked just before its user gave the hook's right up can no longer be answered, as the
// answer's route is closed to the user now: the hook does not wait it out.
TEST_F(HookApiModuleTest, AnActionWaitingWhenItsUserGivesTheHooksRightUpEndsUntimedOut) {
    module->timeoutSeconds = 30;
    auto run = startFirstAction();
    ASSERT_EQ(env.http("PATCH", "web_users/admin", {{"permissions", {"events_view"}}},
                       test::ApiTestEnvironment::bearer(token))
                  .status,
              200);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(run.get().empty());
    EXPECT_EQ(call("POST", "hooks/test_hook/1/resolve", {{"value", 1}}).status, 403);
    for (const auto& message : log.received()) {
        EXPECT_EQ(message->getText().find("timed out"), std::string::npos) << message->getText();
    }
}

} // namespace

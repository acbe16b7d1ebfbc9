#include "webapi/api/ApiTestEnvironment.h"

#include "api/SubscribableApiModule.h"

#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

using namespace webserver;
using nlohmann::json;

namespace {

// A module with one event; the next name lookup of a subscription request can run a step.
class PausingModule : public SubscribableApiModule {
public:
    explicit PausingModule(Session* session) : SubscribableApiModule(session, Access::EVENTS_VIEW, {"thing_changed"}) {}
    // A socket closing at the test's end may be telling the module of it on a server thread.
    ~PausingModule() override { stopSessionEvents(); }

    bool hasSubscription(const std::string& name) const override {
        const bool known = SubscribableApiModule::hasSubscription(name);
        if (const auto pause = std::exchange(afterNameCheck, nullptr)) {
            pause();
        }
        return known;
    }

    mutable std::function<void()> afterNameCheck;
};

// Runs a step inside the session's next socket attachment, before the socket holds the session.
class AttachmentStep : public SessionListener {
public:
    void on(SessionListener::SocketConnected, const WebSocketPtr&) noexcept override {
        if (const auto run = std::exchange(step, nullptr)) {
            run();
        }
    }

    std::function<void()> step;
};

TEST(SubscribableApiModuleTest, ASubscriptionMadeWhileTheSocketGoesDoesNotReachTheNextSocket) {
    test::ApiTestEnvironment env;
    env.addUser("admin", "secret");
    const std::string token = env.login("admin", "secret")["auth_token"];
    auto socket = env.openSocket(token);
    const auto session = env.users().findSessionByToken(token);
    PausingModule module(session.get());
    module.attachToSession();
    ASSERT_TRUE(module.getSocket());

    // The socket goes after the request found it and before the subscription is made.
    module.afterNameCheck = [&] {
        socket.reset();
        ASSERT_TRUE(vesk::test::eventually([&] { return !module.getSocket(); }));
    };
    const auto answer = test::ApiTestEnvironment::route(module, session, "POST", "listeners/thing_changed");
    EXPECT_EQ(answer.status, 428);
    EXPECT_FALSE(module.getSubscriptionState("thing_changed"));

    // The next socket of the session subscribed to nothing.
    socket = env.openSocket(token);
    ASSERT_TRUE(vesk::test::eventually([&] { return module.getSocket() != nullptr; }));
    EXPECT_FALSE(module.sendIfSubscribed("thing_changed", [] { return json::object(); }));
}

TEST(SubscribableApiModuleTest, AModuleBuiltWhileASocketIsAttachedGetsThatSocket) {
    test::ApiTestEnvironment env;
    env.addUser("admin", "secret");
    const std::string token = env.login("admin", "secret")["auth_token"];
    const auto session = env.users().findSessionByToken(token);
    AttachmentStep attachment;
    session->addListener(&attachment);

    // The module is built on another thread while the attachment tells the session's listeners.
    std::unique_ptr<PausingModule> module;
    std::thread builder;
    attachment.step = [&] {
        std::packaged_task<void()> build([&] {
            module = std::make_unique<PausingModule>(session.get());
            module->attachToSession();
        });
        auto built = build.get_future();
        builder = std::thread(std::move(build));
        // A module that waits for the attachment to end is built only after this step.
        built.wait_for(std::chrono::milliseconds(300));
    };
    const auto socket = env.openSocket(token);
    session->removeListener(&attachment);
    ASSERT_TRUE(builder.joinable());
    builder.join();

    ASSERT_TRUE(module);
    EXPECT_TRUE(module->getSocket());
    EXPECT_EQ(test::ApiTestEnvironment::route(*module, session, "POST", "listeners/thing_changed").status, 204);
}

} // namespace

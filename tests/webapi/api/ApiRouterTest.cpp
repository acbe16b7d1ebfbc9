/*
 * Checks how the API router turns exceptions into answers, how number parameters are read, and
 * what happens to a request whose session ends while it is under way. The first two tests build an
 * ApiRequest by hand, with no session and no server. The session tests start a whole environment
 * and check that a user removed or logged out in the middle cannot create another user. Their
 * order of events matters: the socket test blocks a request inside a log listener until the
 * removal is done.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "api/ApiRouter.h"
#include "api/JsonFields.h"
#include "api/RequestException.h"

#include "support/OneTimeGate.h"

#include <torvane/LogManager.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace webserver {
namespace {

struct Answer {
    int status;
    json error;
};

// runGuarded fills the error through the request, so it is read after the call has returned; a
// thrower that returns normally would give 200.
Answer runThrowing(const std::function<void()>& thrower) {
    json data;
    json error;
    ApiRequest request("/api/v1/hubs", "GET", nullptr, nullptr, nullptr, data, error);
    const auto status = ApiRouter::runGuarded(request, [&] {
        thrower();
        return 200;
    });
    return {status, error};
}

TEST(ApiRouterTest, ProgrammingErrorsAnswerAGenericServerError) {
    // std::out_of_range and std::length_error share the base std::logic_error with the
    // invalid_argument and domain_error used below, so the mapping has to go by the derived type.
    // Texts such as "map::at" must not show up in the answer.
    const std::function<void()> internal[] = {
        [] { throw std::out_of_range("map::at"); },
        [] { throw std::bad_function_call(); },
        [] { throw std::bad_alloc(); },
        [] { throw std::bad_cast(); },
        [] { throw std::length_error("vector"); },
    };
    for (const auto& thrower : internal) {
        const auto answer = runThrowing(thrower);
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.error, (json{{"message", "Internal server error"}}));
    }

    EXPECT_EQ(runThrowing([] { throw std::invalid_argument("Invalid TTH URL parameter"); }).error["message"],
              "Invalid TTH URL parameter");
    EXPECT_EQ(runThrowing([] { throw std::domain_error("Invalid range"); }).status, 400);
    EXPECT_EQ(runThrowing([] { throw RequestException(404, "gone"); }).status, 404);
    const auto field = runThrowing([] { JsonFields::raiseFieldError("f", INVALID, "bad"); });
    EXPECT_EQ(field.status, 422);
    EXPECT_EQ(field.error["field"], "f");
}

TEST(ApiRouterTest, NumberParametersRefuseWhatDoesNotFit) {
    json data;
    json error;
    ApiRequest request("/api/v1/sessions/1", "GET", nullptr, nullptr, nullptr, data, error);
    // Stores the text under both parameter names, so that one helper serves both readers. A number
    // comes back as decimal text and a refusal as the exception's text, which lets a single string
    // comparison cover either outcome.
    const auto read = [&request](const std::string& text, const std::function<int64_t()>& reader) {
        request.setNamedParams({{"id_param", text}, {"n", text}});
        try {
            return std::to_string(reader());
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
    };
    // Widened to int64_t so that the largest unsigned id prints as 4294967295 and not as a
    // negative number.
    const auto id = [&request] { return static_cast<int64_t>(request.idParam()); };
    const auto number = [&request] { return static_cast<int64_t>(request.intParam("n")); };
    // 4294967295 is 2^32 - 1, the last value that fits an id; one more is refused and does not
    // wrap to 0.
    EXPECT_EQ(read("4294967295", id), "4294967295");
    EXPECT_EQ(read("4294967296", id), "Invalid number URL parameter");
    // Reading stops at the first character that is no digit: "12abc" gives 12, and "abc" gives 0
    // without an exception.
    EXPECT_EQ(read("12abc", id), "12");
    EXPECT_EQ(read("abc", id), "0");
    EXPECT_EQ(read("-2147483648", number), "-2147483648");
    EXPECT_EQ(read("2147483648", number), "Invalid number URL parameter");
    // Too large even for 64 bits, so the refusal must also cover an overflow while the text is
    // being parsed.
    EXPECT_EQ(read("99999999999999999999999", number), "Invalid number URL parameter");
    // The name was never set. This exception type is one that the router answers with 500, so
    // asking for an unknown parameter counts as a programming error and not as bad input.
    EXPECT_THROW(request.textParam("missing"), std::out_of_range);
}

// Holds the first log line with the text until the test lets it go: the request that posted it keeps
// its socket's reading busy meanwhile. Let go at the latest when it leaves the log.
class HeldLogLine : public vesk::LogManagerListener {
public:
    explicit HeldLogLine(std::string text) : text(std::move(text)) {
        vesk::LogManager::getInstance()->addListener(this);
    }
    ~HeldLogLine() override {
        // Opened first, so that a thread held in on() can leave while the gate still exists, even
        // when a failed assertion ends the test before its own release.
        gate.release();
        vesk::LogManager::getInstance()->removeListener(this);
    }

    void on(Message, const vesk::LogMessagePtr& message) noexcept override {
        if (message->getText() == text) {
            gate.pass();
        }
    }

    vesk::test::OneTimeGate gate;

private:
    const std::string text;
};

json socketMessage(const std::string& method, const std::string& path, const json& data, int callbackId) {
    return {{"method", method}, {"path", path}, {"data", data}, {"callback_id", callbackId}};
}

TEST(ApiRouterSessionTest, MessagesReadWithTheCloseOfARemovedUsersSocketDoNotRun) {
    test::ApiTestEnvironment env;
    env.addUser("admin", "secret");
    const auto socket = env.openSocket(env.login("admin", "secret")["auth_token"]);
    // Declared after env and so destroyed before it: the held request is let go before the
    // environment is taken down.
    HeldLogLine hold("hold here");

    // The second message is read in the same go as the first, while the first is still running.
    socket->sendTogether({socketMessage("POST", "events", {{"text", "hold here"}, {"severity", "info"}}, 1).dump(),
                          socketMessage("POST", "web_users",
                                        {{"username", "intruder"}, {"password", "pw"}, {"permissions", {"admin"}}}, 2)
                              .dump()});
    // The removal must fall between the two messages. Without this wait the user could be gone
    // before the first message runs.
    ASSERT_TRUE(hold.gate.waitUntilReached());
    // Another administrator removes the user meanwhile; the socket's close waits behind the messages.
    EXPECT_TRUE(env.users().deleteUser("admin"));
    hold.gate.release();

    // 1000 is the WebSocket code of a normal closure. Once it has been read, the second message
    // has had its turn, so the lookup below is conclusive.
    EXPECT_EQ(socket->readClose().code, 1000);
    EXPECT_FALSE(env.users().findUser("intruder")) << "a removed administrator made a user";
}

TEST(ApiRouterSessionTest, AnHttpRequestWhoseSessionEndedAfterItsLookupIsRefused) {
    test::ApiTestEnvironment env;
    env.addUser("admin", "secret");
    const auto session = env.users().findSessionByToken(env.login("admin", "secret")["auth_token"]);
    ASSERT_TRUE(session);
    HttpRequest request;
    request.set_method("POST");
    request.set_body(json{{"username", "intruder"}, {"password", "pw"}, {"permissions", {"admin"}}}.dump());
    // The shared pointer keeps the session object alive past the logout, so the router is handed a
    // session that is not null but has ended.
    env.users().logoutSession(session);

    json data;
    json error;
    ApiRouter router;
    const auto status =
        router.handleHttpApiRequest("/api/v1/web_users", request, data, error, false, "127.0.0.1", session, nullptr);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(error, (json{{"message", "Not authorized"}}));
    EXPECT_FALSE(env.users().findUser("intruder")) << "a removed administrator made a user";
}

} // namespace
} // namespace webserver

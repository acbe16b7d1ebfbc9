/*
 * Runs the chat controller against a fake chat and a real web server environment, covering
 * history, status lines, read marks, highlights, sending and text commands. A request goes through
 * the owning module to the controller, which works on the chat; the chat calls back, and the
 * controller's events are recorded by the module instead of going to a socket. Chat messages are
 * answered later from a task, so the request helper waits for that answer and returns it like a
 * direct one. Two sessions with different rights share the fixture, each with its own module and
 * chat.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "api/ApiRouter.h"
#include "api/DeferredAnswer.h"
#include "api/Session.h"
#include "api/SubscribableApiModule.h"
#include "modules/ChatController.h"
#include "server/WebServerManager.h"

#include <torvane/ClientManager.h>
#include <torvane/MessageCache.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace webserver;
using nlohmann::json;
using vesk::LogMessage;
using vesk::MessageCache;

namespace {

// A chat as the hub client keeps one: a real cache, the cache rules of status lines, and the
// listener events that the owner forwards, here called straight back.
class FakeChat : public vesk::ChatHandlerBase {
public:
    // These are called without a check, and an empty std::function throws, which would end the
    // program inside the noexcept methods below. A chat therefore needs its owner, which sets all
    // three, before it is used.
    std::function<void()> messagesUpdated;
    std::function<void(const vesk::LogMessagePtr&, const std::string&)> statusPosted;
    std::function<void(const vesk::OutgoingChatMessage&)> commandSent;

    const std::string& getHubUrl() const noexcept override { return url; }

    // Clearing an empty cache removes 0 messages and raises no event.
    size_t clearCache() noexcept override {
        const auto removed = cache.clear();
        if (removed > 0) {
            messagesUpdated();
        }
        return removed;
    }

    // The counts come from the cache as it is marked read. One of them above zero is enough for an
    // update; with nothing unread the call stays silent.
    std::pair<int, int> setRead() noexcept override {
        const auto unread = cache.setRead();
        if (unread.first > 0 || unread.second > 0) {
            messagesUpdated();
        }
        return unread;
    }

    const MessageCache& getCache() const noexcept override { return cache; }
    MessageCache& getCache() noexcept { return cache; }

    // Called from a task thread while a test may read the texts from its own, hence the lock. The
    // text is recorded even when the message is refused, and the reason is handed over apart from
    // the result, so a refusal with an empty reason is possible.
    bool sendMessageHooked(const vesk::OutgoingChatMessage& message, std::string& error) override {
        // The check for an empty text has to come first, since front() is undefined on an empty
        // string.
        if (!message.text.empty() && message.text.front() == '/') {
            commandSent(message);
        }
        std::lock_guard<std::mutex> l(sentMutex);
        sent.push_back(message.text);
        error = refusal;
        return !refuse;
    }

    void statusMessage(const std::string& text, LogMessage::Severity severity, LogMessage::Type type,
                       const std::string& label, const std::string& owner) noexcept override {
        auto message = std::make_shared<LogMessage>(text, severity, type, label);
        // A line with an owner, or of the private or spam type, stays out of the history, but its
        // event is still raised. Caching comes before the event so that the counts sent with it
        // include the new line.
        if (owner.empty() && type != LogMessage::TYPE_PRIVATE && type != LogMessage::TYPE_SPAM) {
            cache.addMessage(MessageCache::Message(message));
        }
        statusPosted(message, owner);
    }

    // Returns a copy, so the caller can compare it after the lock is released.
    std::vector<std::string> sentTexts() {
        std::lock_guard<std::mutex> l(sentMutex);
        return sent;
    }

    bool refuse = false;
    std::string refusal;

private:
    const std::string url = "adc://chat.example:1511";
    MessageCache cache{vesk::SettingsManager::HubMessageCache};
    std::mutex sentMutex;
    std::vector<std::string> sent;
};

// The owner of a controller with the prefix "test", recording what it sends.
class ChatOwner : public SubscribableApiModule {
public:
    // The controller's events are named after its prefix, as in "test_updated", so the prefix and
    // the subscriptions registered here have to agree.
    ChatOwner(Session* session, const std::shared_ptr<FakeChat>& chat)
        : SubscribableApiModule(session, Access::HUBS_VIEW,
                                {"test_message", "test_status", "test_updated", "test_text_command"}),
          controller(this, chat, "test", Access::HUBS_VIEW, Access::HUBS_EDIT, Access::HUBS_SEND) {
        // The chat keeps these callbacks, and they hold a plain pointer to this owner. The chat
        // may raise events only while the owner exists.
        chat->messagesUpdated = [this] { controller.onMessagesUpdated(); };
        chat->statusPosted = [this](const vesk::LogMessagePtr& message, const std::string& owner) {
            controller.onStatusMessage(message, owner);
        };
        chat->commandSent = [this](const vesk::OutgoingChatMessage& message) { controller.onChatCommand(message); };
    }

    // Every event passes here, those written as text and those sent as JSON values.
    bool sendEventWritten(const std::string& name, const DataTextWriter& writeData) override {
        // The payload is written out and parsed again, so tests compare JSON values and do not
        // depend on spacing or the order of keys. The base class is not called, so nothing reaches
        // a socket.
        std::string dataText;
        writeData(dataText, 0);
        std::lock_guard<std::mutex> l(eventMutex);
        events.push_back({{"event", name}, {"data", json::parse(dataText)}});
        return true;
    }

    // Empties the record as it returns it. A test thus sees what happened since its previous call
    // and can check one step at a time.
    std::vector<json> takeEvents() {
        std::lock_guard<std::mutex> l(eventMutex);
        return std::exchange(events, {});
    }

    void subscribeAll() {
        for (const auto* name : {"test_message", "test_status", "test_updated", "test_text_command"}) {
            setSubscriptionState(name, true);
        }
    }

    ChatController controller;

private:
    std::mutex eventMutex;
    std::vector<json> events;
};

// The outcome of a request, in the same form for a direct and a deferred answer. Data or error
// stays null when the request does not set it.
struct Answer {
    int status = 0;
    json data;
    json error;
};

class ChatControllerTest : public ::testing::Test {
protected:
    ChatControllerTest() {
        // One task thread, so a task posted after the chat message's runs after it.
        env.stop();
        // Set between stopping and starting, so that the new start picks it up.
        env.setSetting(WebServerSettings::SERVER_THREADS, 1);
        EXPECT_TRUE(env.start());
        session = loginAs("poster", {"hubs_view", "hubs_edit", "hubs_send"});
        owner = std::make_unique<ChatOwner>(session.get(), chat);
        owner->attachToSession();
        viewerSession = loginAs("viewer", {"hubs_view"});
        // Permissions are refused before any handler runs, so the viewer's chat stays apart.
        viewer = std::make_unique<ChatOwner>(viewerSession.get(), std::make_shared<FakeChat>());
        viewer->attachToSession();
    }

    ~ChatControllerTest() override {
        // The modules were given plain pointers to the sessions, so they go first, while the
        // sessions, the socket and the server still exist. Left to the order of the members, the
        // socket would be destroyed before them.
        viewer.reset();
        owner.reset();
    }

    // Logging in yields a token, which is exchanged for the session itself, because the modules
    // and requests need the object.
    SessionPtr loginAs(const std::string& name, const std::vector<std::string>& permissions) {
        env.addUser(name, "secret", permissions);
        return env.users().findSessionByToken(env.login(name, "secret")["auth_token"]);
    }

    // The answer, also of a deferred call once its task has run.
    Answer call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return callAs(*owner, session, method, path, body);
    }

    // A module serves the requests of its own session only.
    Answer callAs(ChatOwner& module, const SessionPtr& caller, const std::string& method, const std::string& path,
                  const json& body = nullptr) {
        // The outer callback hands a copy to the inner one, and a std::promise cannot be copied,
        // so it is held by a shared pointer.
        auto deferred = std::make_shared<std::promise<Answer>>();
        Answer answer;
        // A direct answer is written into the data and error passed here, while a deferred one
        // arrives through the callback.
        ApiRequest request(
            "/api/v1/test/" + path, method, body, caller,
            [deferred] {
                return [deferred](int status, const json& data, const json& error) {
                    deferred->set_value({status, data, error});
                };
            },
            answer.data, answer.error);
        answer.status = ApiRouter::runGuarded(request, [&] { return module.routeRequest(request); });
        // 303 is the route's sign that the answer follows later. The wait has no time limit, so a
        // deferred call that is never answered would hang the test here.
        if (answer.status == 303) {
            return deferred->get_future().get();
        }
        return answer;
    }

    Answer asViewer(const std::string& method, const std::string& path, const json& body = nullptr) {
        return callAs(*viewer, viewerSession, method, path, body);
    }

    // The module is told about the connection directly. The tests that compare the "session:"
    // label of the poster attach a socket first.
    void attachSocket() {
        socket = env.openSocket(session->getToken());
        owner->onSocketConnected(env.server().findSocketBySession(session->getId()));
    }

    // Goes straight to the cache and past statusMessage(), so no event is raised and the tests can
    // set up a history without recording anything.
    vesk::LogMessagePtr addStatus(const std::string& text, LogMessage::Severity severity = LogMessage::SEV_INFO) {
        auto message = std::make_shared<LogMessage>(text, severity, LogMessage::TYPE_SYSTEM, "");
        chat->getCache().addMessage(MessageCache::Message(message));
        return message;
    }

    static std::vector<std::string> eventNames(const std::vector<json>& events) {
        std::vector<std::string> names;
        for (const auto& event : events) {
            names.push_back(event["event"]);
        }
        return names;
    }

    static std::vector<std::string> texts(const json& entries) {
        std::vector<std::string> result;
        for (const auto& entry : entries) {
            // An entry wraps its message under one of two keys, depending on its kind.
            result.push_back(entry.contains("log_message") ? entry["log_message"]["text"] : entry["chat_message"]["text"]);
        }
        return result;
    }

    // The environment is declared first and so outlives the managers, the chat and the sessions.
    test::ApiTestEnvironment env;
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::ShareManager, vesk::ClientManager> registry;
    std::shared_ptr<FakeChat> chat = std::make_shared<FakeChat>();
    SessionPtr session;
    std::unique_ptr<ChatOwner> owner;
    SessionPtr viewerSession;
    std::unique_ptr<ChatOwner> viewer;
    // Stays null in tests that do not call attachSocket().
    std::unique_ptr<vesk::test::WebSocketTestClient> socket;
};

using Texts = std::vector<std::string>;

TEST_F(ChatControllerTest, HistoryAnswersTheNewestEntriesOldestFirst) {
    // An empty history is an empty array and not an error.
    EXPECT_EQ(call("GET", "messages/5").data, json::array());

    vesk::test::HubUserFactory users;
    for (int i = 0; i < 10; ++i) {
        // Even numbers become status lines and odd ones chat messages, so the last two entries, 8
        // and 9, are one of each kind for the check of the mixed answer.
        if (i % 2 == 0) {
            addStatus(std::to_string(i));
        } else {
            chat->getCache().addMessage(MessageCache::Message(
                std::make_shared<vesk::ChatMessage>(std::to_string(i), users.join("user"), nullptr, nullptr)));
        }
    }
    EXPECT_EQ(texts(call("GET", "messages/3").data), Texts({"7", "8", "9"}));
    // A count of 0 means no limit, and a count above the number of entries gives what there is, so
    // all three return the ten entries.
    for (const auto* count : {"0", "10", "50"}) {
        EXPECT_EQ(call("GET", std::string("messages/") + count).data.size(), 10u) << count;
    }
    const auto mixed = call("GET", "messages/2").data;
    EXPECT_TRUE(mixed[0].contains("log_message"));
    EXPECT_TRUE(mixed[1].contains("chat_message"));

    // Digits beyond the 32-bit range are refused instead of wrapping to a negative count.
    const auto huge = call("GET", "messages/4294967295");
    // Kept in a signed 32-bit number, 4294967295 would be -1.
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.error, json({{"message", "Invalid number URL parameter"}}));
    // The path is known but not with this method, which is answered with 405.
    EXPECT_EQ(call("POST", "messages/3").status, 405);
}

TEST_F(ChatControllerTest, StatusMessagesAreLabelledWithThePoster) {
    EXPECT_EQ(call("POST", "status_message", {{"text", "careful"}, {"severity", "warning"}}).status, 204);
    const auto newest = call("GET", "messages/1").data.at(0).at("log_message");
    EXPECT_EQ(newest["text"], "careful");
    EXPECT_EQ(newest["severity"], "warning");
    // The body named neither a type nor a label. The type falls back to system, and the label is
    // the user name of the session.
    EXPECT_EQ(newest["type"], "system");
    EXPECT_EQ(newest["label"], "poster");

    // An owner, the private type and the spam type are all accepted, but none of these lines
    // enters the history, where "careful" remains alone.
    for (const auto& body : {json{{"text", "mine"}, {"severity", "info"}, {"owner", "session:1"}},
                             json{{"text", "private"}, {"severity", "info"}, {"type", "private"}},
                             json{{"text", "spam"}, {"severity", "info"}, {"type", "spam"}}}) {
        EXPECT_EQ(call("POST", "status_message", body).status, 204) << body.dump();
    }
    EXPECT_EQ(texts(call("GET", "messages/0").data), Texts({"careful"}));

    const auto missing = call("POST", "status_message", {{"text", "x"}});
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.error["field"], "severity");
    EXPECT_EQ(missing.error["message"], "Field missing");
    // The names of severities are case-sensitive: "warning" was accepted above and "Warning" is
    // refused, with the rejected value repeated in the message.
    EXPECT_EQ(call("POST", "status_message", {{"text", "x"}, {"severity", "Warning"}}).error,
              json({{"message", "Invalid severity: Warning"}}));
    EXPECT_EQ(call("POST", "status_message", {{"text", "x"}, {"severity", "info"}, {"type", "loud"}}).error,
              json({{"message", "Invalid type: loud"}}));
    EXPECT_EQ(texts(call("GET", "messages/0").data), Texts({"careful"})) << "nothing posted by refused bodies";
    EXPECT_EQ(asViewer("POST", "status_message", {{"text", "x"}, {"severity", "info"}}).status, 403);
    EXPECT_EQ(call("GET", "status_message").status, 405);
}

TEST_F(ChatControllerTest, StatusEventsReachOnlyTheirOwner) {
    attachSocket();
    owner->subscribeAll();
    const auto ownLabel = "session:" + std::to_string(session->getId());

    // This holds as long as the poster's own session has an id other than 1.
    chat->statusMessage("for another", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM, "", "session:1");
    EXPECT_TRUE(owner->takeEvents().empty());

    chat->statusMessage("for me", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM, "", ownLabel);
    chat->statusMessage("for all", LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM, "", "");
    const auto events = owner->takeEvents();
    // Counts are sent ahead of both lines, even ahead of "for me", which was not cached and left
    // them unchanged.
    EXPECT_EQ(eventNames(events), Texts({"test_updated", "test_status", "test_updated", "test_status"}));
    EXPECT_EQ(events[1]["data"]["text"], "for me");
    // The total is 1 after two accepted lines, because "for all" is the one that was cached.
    EXPECT_EQ(events[2]["data"], json({{"message_counts",
                                         {{"total", 1},
                                          {"unread", {{"mention", 0}, {"user", 0}, {"bot", 0}, {"status", 1}, {"verbose", 0}}}}}}));
}

TEST_F(ChatControllerTest, ChatMessagesSendCountsFirst) {
    owner->subscribeAll();
    vesk::test::HubUserFactory users;
    auto message = std::make_shared<vesk::ChatMessage>("hello", users.join("user"), nullptr, nullptr);
    // The counts in the first event are taken from the cache, so the message has to be there
    // before the controller hears of it. Turned around, the unread count would still be 0.
    chat->getCache().addMessage(MessageCache::Message(message));
    owner->controller.onChatMessage(message);
    const auto events = owner->takeEvents();
    EXPECT_EQ(eventNames(events), Texts({"test_updated", "test_message"}));
    EXPECT_EQ(events[0]["data"]["message_counts"]["unread"]["user"], 1);
    EXPECT_EQ(events[1]["data"]["text"], "hello");

    // Without the subscription to updates the message event is sent alone; it does not depend on
    // the counts.
    owner->setSubscriptionState("test_updated", false);
    owner->controller.onChatMessage(message);
    EXPECT_EQ(eventNames(owner->takeEvents()), Texts({"test_message"}));
}

TEST_F(ChatControllerTest, ReadAndClearAnnounceTheCounts) {
    owner->subscribeAll();
    EXPECT_EQ(call("DELETE", "messages").status, 204);
    EXPECT_TRUE(owner->takeEvents().empty()) << "nothing to clear";

    addStatus("one");
    EXPECT_EQ(call("POST", "messages/read").status, 204);
    auto events = owner->takeEvents();
    ASSERT_EQ(eventNames(events), Texts({"test_updated"}));
    // Reading resets the unread count but keeps the line, so the clearing below still has
    // something to remove and announces it.
    EXPECT_EQ(events[0]["data"]["message_counts"]["unread"]["status"], 0);

    EXPECT_EQ(call("DELETE", "messages").status, 204);
    events = owner->takeEvents();
    ASSERT_EQ(eventNames(events), Texts({"test_updated"}));
    EXPECT_EQ(events[0]["data"]["message_counts"]["total"], 0);
    EXPECT_EQ(asViewer("DELETE", "messages").status, 403);
}

TEST_F(ChatControllerTest, HighlightsAreLookedUpByIdWithEditAccess) {
    const auto message = addStatus("see http://example.org/page");
    // The link in the text was recognised when the message was made, and its token is the id used
    // in the path. at() throws if no highlight was found, which fails the test at this point.
    const auto id = message->getHighlights().at(0)->getToken();
    const auto found = call("GET", "messages/highlights/" + std::to_string(id));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.data["text"], "http://example.org/page");
    EXPECT_EQ(found.data["tag"], "url");

    // Being allowed to view the chat is not enough here; the same id that was just found is
    // refused.
    EXPECT_EQ(asViewer("GET", "messages/highlights/" + std::to_string(id)).status, 403);
    // 4000000000 lies above the signed 32-bit limit of 2147483647 but fits an unsigned number. It
    // is accepted as an id and answered with 404, unlike the oversized message count, which gives
    // 400.
    const auto missing = call("GET", "messages/highlights/4000000000");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error, json({{"message", "Message highlight 4000000000 was not found"}}));
}

TEST_F(ChatControllerTest, ChatMessagesAreSentFromATaskAndRefusalsAnswered) {
    EXPECT_EQ(call("POST", "chat_message", {{"text", "hi"}, {"third_person", true}}).status, 204);
    // The helper returned after the deferred answer, so the send has already happened and there is
    // no race with the task.
    EXPECT_EQ(chat->sentTexts(), Texts({"hi"}));

    // A refusal becomes an error through its reason: with an empty one the answer is still 204,
    // and with "Not connected" it is 500 with that text as the message.
    chat->refuse = true;
    EXPECT_EQ(call("POST", "chat_message", {{"text", "quiet"}}).status, 204) << "refused without a reason";
    chat->refusal = "Not connected";
    const auto refused = call("POST", "chat_message", {{"text", "again"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.error, json({{"message", "Not connected"}}));

    // An empty text and a third_person that is not a boolean fail on the body itself, hence 422
    // and not the 500 of a refused send.
    EXPECT_EQ(call("POST", "chat_message", {{"text", ""}}).status, 422);
    EXPECT_EQ(call("POST", "chat_message", {{"text", "x"}, {"third_person", "yes"}}).status, 422);
}

TEST_F(ChatControllerTest, AChatMessageWhoseSessionWentIsStillAnswered) {
    // Hold the only task thread until the session is gone, so the posted send is dropped.
    std::promise<void> release;
    // A shared future can be copied along with the task that captures it, which a plain one
    // cannot.
    auto released = release.get_future().share();
    env.server().postTask([released] { released.wait(); });

    auto deferred = std::make_shared<std::promise<Answer>>();
    json data;
    json error;
    // Built by hand because the helper would wait for the answer at once, and the held task thread
    // could not give it until the release further down.
    ApiRequest request(
        "/api/v1/test/chat_message", "POST", {{"text", "late"}}, session,
        [deferred] {
            return [deferred](int status, const json& data, const json& error) { deferred->set_value({status, data, error}); };
        },
        data, error);
    EXPECT_EQ(owner->routeRequest(request), 303);
    // The logout has to come before the release. In the other order the task could find its
    // session alive and send the message.
    env.users().logoutSession(session);
    release.set_value();

    // The dropped task must still complete the answer, or this wait would not end.
    const auto answer = deferred->get_future().get();
    EXPECT_EQ(answer.status, DeferredAnswer::DROPPED_STATUS);
    EXPECT_TRUE(chat->sentTexts().empty());
}

TEST_F(ChatControllerTest, TextCommandsCarryTheirArgumentsAndThePostersRights) {
    attachSocket();
    owner->subscribeAll();
    const auto ownLabel = "session:" + std::to_string(session->getId());

    EXPECT_EQ(call("POST", "chat_message", {{"text", "/kick nick \"big fish\""}}).status, 204);
    auto events = owner->takeEvents();
    ASSERT_EQ(eventNames(events), Texts({"test_text_command"}));
    // The slash is removed from the command, and the two quoted words arrive as one argument. The
    // rights listed are those the poster logged in with.
    EXPECT_EQ(events[0]["data"], json({{"command", "kick"},
                                       {"args", {"nick", "big fish"}},
                                       {"permissions", {"hubs_view", "hubs_edit", "hubs_send"}},
                                       {"owner", ownLabel}}));
    // The event is raised in addition to sending; the full text, slash and quotes included, still
    // goes to the chat.
    EXPECT_EQ(chat->sentTexts(), Texts({"/kick nick \"big fish\""}));

    // The two take different ways to the same silence. "/" reaches the controller but holds no
    // command name, while "plain text" has no leading slash and is not reported by the fake chat
    // at all.
    for (const auto* text : {"/", "plain text"}) {
        EXPECT_EQ(call("POST", "chat_message", {{"text", text}}).status, 204);
    }
    EXPECT_TRUE(owner->takeEvents().empty());

    // The core's own commands may do anything; those of a session that has gone may do nothing.
    owner->controller.onChatCommand(vesk::OutgoingChatMessage("/me waves", nullptr, "", false));
    // The caller is not null here, and the owner names session 77, which this test never opened.
    // No rights can be found for it, so the list is empty and does not fall back to admin.
    owner->controller.onChatCommand(vesk::OutgoingChatMessage("/me waves", &events, "session:77", false));
    events = owner->takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["data"]["permissions"], json({"admin"}));
    EXPECT_EQ(events[0]["data"]["args"], json({"waves"}));
    EXPECT_EQ(events[1]["data"]["permissions"], json::array());
}

TEST(ChatControllerTokens, QuotesGroupWordsAndEmptyTokensGo) {
    // Two spaces in a row leave no empty token, and a quote that is not closed runs to the end of
    // the text. A quote also ends the word before it, so a"b"c splits into three tokens without
    // any space.
    const std::vector<std::pair<std::string, Texts>> cases{
        {"/say  a", {"/say", "a"}},
        {"/kick nick \"big fish\"", {"/kick", "nick", "big fish"}},
        {"/x \"open quote runs", {"/x", "open quote runs"}},
        {"", {}},
        {"a\"b\"c", {"a", "b", "c"}},
    };
    for (const auto& [text, tokens] : cases) {
        EXPECT_EQ(ChatController::tokenizeCommand(text), tokens) << text;
    }
}

} // namespace

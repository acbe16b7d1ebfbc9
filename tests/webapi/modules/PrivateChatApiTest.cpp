/*
 * Drives the private chat API over a socket while a scripted ADC hub plays the other users, so
 * both the JSON side and the lines on the wire are checked. Requests go through call() to the API
 * and on to the hub; hub.send() starts the way back, which ends as events on the socket. Events
 * collect there until takeEvents(), so a test that counts them first drops those its own set-up
 * caused. The client and chat managers are singletons shared by the tests of the process, hence
 * the clean-up at both ends of the fixture.
 */
#include "webapi/api/DeferredRequests.h"
#include "webapi/modules/ManagersApiFixture.h"

#include "api/DeferredAnswer.h"
#include "api/Session.h"
#include "modules/PrivateChatApi.h"

#include "support/Eventually.h"
#include "support/ScriptedAdcHub.h"

#include <torvane/CID.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/PrivateChatManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;

namespace {

// Gives 39 base32 characters, the length of a 192-bit CID. The last one, I, is 01000, so the three
// bits past the 192nd are zero and the text comes back unchanged when the API prints the CID. The
// letter stands first, so C sorts before D.
std::string cidOf(char letter) {
    return letter + std::string("QBAEAIBAQBAEAIBAQBAEAIBAQBAEAIBAQBAEAI");
}

// The line ends in its own newline, so several can be joined into one string. The SU field names
// no CCPM support.
std::string userLine(const std::string& sid, char cidLetter, const std::string& nick) {
    return "BINF " + sid + " ID" + cidOf(cidLetter) + " NI" + nick + " SUSEGA,TCP4 I4127.0.0.5\n";
}

// The private chat API with two other users online on a scripted ADC hub.
class PrivateChatApiTest : public test::ManagersApiFixture {
protected:
    // The checks here are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    PrivateChatApiTest()
        : ManagersApiFixture({"private_chat/private_chat_created", "private_chat/private_chat_removed",
                              "private_chat/private_chat_message", "private_chat/private_chat_status"}) {
        vesk::ClientManager::getInstance()->removeAllClients();
        vesk::test::ScriptedAdcHub::Login login;
        login.usersBefore = userLine("AAAC", 'C', "carol") + userLine("AAAD", 'D', "dave");
        hub.login(login);
        client = vesk::ClientManager::getInstance()->createClient(hub.url());
        client->connect();
        EXPECT_TRUE(hub.waitForScript()) << hub.failure();
        // Three users are carol, dave and our own entry.
        EXPECT_TRUE(vesk::test::eventually([this] { return client->getUserCount() >= 3; }));
        // The hub has sent its script when the users are listed, but messages go only once the
        // client has read the end of the login.
        EXPECT_TRUE(vesk::test::eventually([this] { return client->getConnectState() == vesk::Client::STATE_NORMAL; }));
    }

    // This body runs before the members are destroyed, so the client is removed while the hub it
    // talks to still exists.
    ~PrivateChatApiTest() override { vesk::ClientManager::getInstance()->removeAllClients(); }

    // The path is appended to the module name: an empty one addresses the chat list, others start
    // with a slash. Without a body, JSON null is passed.
    json call(const std::string& method, const std::string& path, const json& body = nullptr) {
        return socket->request(method, "private_chat" + path, body);
    }

    json userOf(char letter) const { return {{"cid", cidOf(letter)}, {"hub_url", hub.url()}}; }

    // Uses EXPECT because a function that returns a value cannot hold an ASSERT. Opening also
    // queues a private_chat_created event on the socket.
    json openChat(char letter) {
        const auto answer = call("POST", "", {{"user", userOf(letter)}});
        EXPECT_EQ(answer["code"], 200) << answer.dump();
        return answer["data"];
    }

    vesk::test::ScriptedAdcHub hub;
    vesk::ClientPtr client;
};

TEST_F(PrivateChatApiTest, AChatIsOpenedOnceAndAnnouncedBeforeTheAnswer) {
    const auto answer = call("POST", "", {{"user", userOf('C')}});
    ASSERT_EQ(answer["code"], 200) << answer.dump();
    const auto& chat = answer["data"];
    EXPECT_EQ(chat["id"], cidOf('C'));
    EXPECT_EQ(chat["user"]["cid"], cidOf('C'));
    EXPECT_EQ(chat["user"]["hub_url"], hub.url());
    EXPECT_EQ(chat["ccpm_state"], (json{{"id", "disconnected"}, {"str", "Disconnected"}, {"encryption", nullptr}}));
    EXPECT_EQ(chat["message_counts"]["total"], 0);
    // The socket keeps what came before the answer.
    const auto events = socket->takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "private_chat_created");
    EXPECT_EQ(events[0]["data"], chat);

    // The second request is refused with 409, and the chat then reads exactly as it was first
    // answered.
    const auto again = call("POST", "", {{"user", userOf('C')}});
    EXPECT_EQ(again["code"], 409);
    EXPECT_EQ(again["error"]["message"], "Chat session exists");
    EXPECT_EQ(call("GET", "/" + cidOf('C'))["data"], chat);
}

TEST_F(PrivateChatApiTest, RefusedUsers) {
    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    // An ADC hub's own entry, which the registry knows by the zero CID.
    const auto hubEntry = vesk::ClientManager::getInstance()->getUser(vesk::CID())->getCID().toBase32();
    // The hub URL is one we are not connected to, yet the CID still decides the error. A CID of Z
    // is well formed but unknown; 38 times A plus 0 has the right length, but 0 is not in the
    // base32 alphabet. A bad user gives 400, a missing or null field 422.
    const struct {
        json body;
        int code;
        std::string message;
    } cases[] = {
        {{{"user", {{"cid", own}, {"hub_url", "adc://x:1"}}}}, 400, "Own CID isn't allowed for this command"},
        {{{"user", {{"cid", cidOf('Z')}, {"hub_url", "adc://x:1"}}}}, 400, "User not found"},
        {{{"user", {{"cid", hubEntry}, {"hub_url", "adc://x:1"}}}}, 400, "User not found"},
        {{{"user", {{"cid", std::string(38, 'A') + "0"}, {"hub_url", "adc://x:1"}}}}, 400, "Invalid CID"},
        {json::object(), 422, "Field missing"},
        {{{"user", nullptr}}, 422, "Field can't be null"},
    };
    for (const auto& c : cases) {
        // Both routes must refuse alike. The text is added to a copy of each body, so for the
        // empty body the missing field can only be the user.
        for (const auto* path : {"", "/chat_message"}) {
            auto body = c.body;
            body["text"] = "hello";
            const auto answer = call("POST", path, body);
            EXPECT_EQ(answer["code"], c.code) << path << body.dump();
            EXPECT_EQ(answer["error"]["message"], c.message) << path << body.dump();
        }
    }
    // Sending to a refused user must not leave a chat behind either.
    EXPECT_TRUE(vesk::PrivateChatManager::getInstance()->getChats().empty());
}

TEST_F(PrivateChatApiTest, ChatsAreListedInCidOrderAndClosed) {
    // Opened as D then C, so a list in order of opening would fail the checks below.
    openChat('D');
    openChat('C');
    const auto list = call("GET", "")["data"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], cidOf('C'));
    EXPECT_EQ(list[1]["id"], cidOf('D'));
    EXPECT_EQ(call("GET", "/" + std::string(38, 'A') + "0")["code"], 404) << "a text outside base32 names no chat";

    // The call needs its qualified name: the new variable already hides the inherited function
    // inside its own initialiser.
    const auto viewer = ManagersApiFixture::viewer();
    EXPECT_EQ(env.http("GET", "private_chat", nullptr, viewer).status, 200);
    EXPECT_EQ(env.http("DELETE", "private_chat/" + cidOf('C'), nullptr, viewer).status, 403);
    // Drops the two creation events, so that the removal is the one event counted below.
    socket->takeEvents();

    EXPECT_EQ(call("DELETE", "/" + cidOf('C'))["code"], 204);
    const auto events = socket->takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "private_chat_removed");
    EXPECT_EQ(events[0]["data"]["id"], cidOf('C'));
    // The chat is gone after the first DELETE, so the same request now finds nothing, while the
    // chat with D stays listed.
    EXPECT_EQ(call("DELETE", "/" + cidOf('C'))["code"], 404);
    EXPECT_EQ(call("GET", "")["data"].size(), 1u);
}

TEST_F(PrivateChatApiTest, MessagesGoToOnlineUsersWithOrWithoutAChat) {
    // No chat with dave was opened: the message goes straight to the user. On the wire the space
    // is escaped as \s, and the target's SID stands before the text.
    const auto sent = call("POST", "/chat_message", {{"user", userOf('D')}, {"text", "hi dave"}});
    EXPECT_EQ(sent["code"], 204) << sent.dump();
    const auto line = hub.waitForLine("DMSG ");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" AAAD hi\\sdave"), std::string::npos) << *line;

    hub.send("IQUI AAAD");
    // The hub drops a leaving user from its list before it takes it out of the registry.
    ASSERT_TRUE(vesk::test::eventually([this] {
        return !vesk::ClientManager::getInstance()->findOnlineUser(vesk::CID(cidOf('D')), hub.url(), true);
    }));
    // The CID is still known after the quit, so the answer is 500 for an offline user and not the
    // 400 that an unknown CID gets.
    const auto offline = call("POST", "/chat_message", {{"user", userOf('D')}, {"text", "gone?"}});
    EXPECT_EQ(offline["code"], 500);
    EXPECT_EQ(offline["error"]["message"], "User offline");
}

// Without a chat there is nothing to announce a chat command to: the caller hears why it was not sent.
TEST_F(PrivateChatApiTest, ChatCommandsAreRefusedWithAReason) {
    // The leading slash decides: a lone slash, a slash before a space and /me are refused like a
    // real command.
    for (const auto* text : {"/kick dave", "/", "/ x", "/me waves"}) {
        const auto answer = call("POST", "/chat_message", {{"user", userOf('D')}, {"text", text}});
        EXPECT_EQ(answer["code"], 500) << text;
        EXPECT_EQ(answer["error"]["message"], std::string("Chat commands are not sent as private messages")) << text;
    }
    // A plain text to the same user goes through, which shows that the refusals came from the text
    // and not from dave.
    EXPECT_EQ(call("POST", "/chat_message", {{"user", userOf('D')}, {"text", "plain"}})["code"], 204);
    const auto line = hub.waitForLine("DMSG ");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" AAAD plain"), std::string::npos) << *line;
}

TEST_F(PrivateChatApiTest, TheOutgoingHookSeesTheEchoFlagAndMayReject) {
    env.setSetting(WebServerSettings::OUTGOING_CHAT_MESSAGE_HOOK_TIMEOUT, 1);
    ASSERT_EQ(call("POST", "/hooks/private_chat_outgoing_message_hook", {{"id", "guard"}, {"name", "Guard"}})["code"], 204);
    // The sender gets a session of its own, because the fixture's socket plays the subscriber that
    // answers the hook.
    env.addUser("poster", "secret", {"private_chat_send"});
    test::ApiSocket poster(env.openSocket(env.login("poster", "secret")["auth_token"]));

    // The sending request waits for its answer, which in turn depends on the hook being answered,
    // so the rejection has to come from another thread.
    std::thread rejecting([this] {
        const auto action = socket->waitForEvent("private_chat_outgoing_message_hook");
        // A failed ASSERT leaves just this lambda, so the join below still takes place.
        ASSERT_TRUE(action);
        EXPECT_EQ((*action)["data"]["text"], "secret plans");
        EXPECT_EQ((*action)["data"]["echo"], true);
        EXPECT_EQ((*action)["data"]["user"]["cid"], cidOf('C'));
        // The completion id from the event ties this rejection to the message that is waiting.
        socket->request("POST",
                        "private_chat/hooks/private_chat_outgoing_message_hook/" +
                            std::to_string((*action)["completion_id"].get<int>()) + "/reject",
                        {{"reject_id", "secret"}, {"message", "Not here"}});
    });
    const auto refused =
        poster.request("POST", "private_chat/chat_message", {{"user", userOf('C')}, {"text", "secret plans"}, {"echo", true}});
    rejecting.join();
    EXPECT_EQ(refused["code"], 500);
    // The error joins the hook's display name and the rejection's message; the reject id does not
    // appear in it.
    EXPECT_EQ(refused["error"]["message"], "Guard: Not here");
}

TEST_F(PrivateChatApiTest, MessagesOfEveryChatReachAParentSubscriberWithTheChatId) {
    openChat('C');
    // AAAC is the sender, AAAB our own SID, and the PM field names the SID that replies go to. The
    // subscription was made without a chat id, so the event has to carry one.
    hub.send("EMSG AAAC AAAB hello\\sthere PMAAAC");
    const auto message = socket->waitForEvent("private_chat_message");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["id"], cidOf('C'));
    EXPECT_EQ((*message)["data"]["text"], "hello there");
}

TEST_F(PrivateChatApiTest, AMessageReachesEverySubscribedSocketOnceAsTheHistoryShowsIt) {
    openChat('C');
    env.addUser("second", "secret", {"private_chat_view"});
    test::ApiSocket second(env.openSocket(env.login("second", "secret")["auth_token"]));
    ASSERT_EQ(second.request("POST", "private_chat/listeners/private_chat_message")["code"], 204);
    // Clears the event of the chat's creation before the message is sent.
    socket->takeEvents();

    hub.send("EMSG AAAC AAAB just\\sonce PMAAAC");
    const auto first = socket->waitForEvent("private_chat_message");
    const auto other = second.waitForEvent("private_chat_message");
    ASSERT_TRUE(first && other);
    const auto history = call("GET", "/" + cidOf('C') + "/messages/0");
    ASSERT_EQ(history["code"], 200) << history.dump();
    ASSERT_EQ(history["data"].size(), 1u);
    for (const auto* event : {&*first, &*other}) {
        EXPECT_EQ((*event)["id"], cidOf('C'));
        EXPECT_EQ((*event)["data"], history["data"][0]["chat_message"]);
        EXPECT_EQ((*event)["data"]["from"]["nick"], "carol");
        // The hub's line names AAAC both as sender and in PM, so the two users are the same here;
        // in a group chat they could differ.
        EXPECT_EQ((*event)["data"]["reply_to"], (*event)["data"]["from"]);
        EXPECT_TRUE((*event)["data"]["to"]["flags"].dump().find("self") != std::string::npos);
    }
    // Each socket answers a request after what was sent before it: no second copy came.
    ASSERT_EQ(second.request("GET", "private_chat")["code"], 200);
    for (auto* events : {&socket.value(), &second}) {
        for (const auto& event : events->takeEvents()) {
            EXPECT_NE(event["event"], "private_chat_message") << event.dump();
        }
    }
}

TEST_F(PrivateChatApiTest, AChatsRoutesNeverFailOnceRouted) {
    openChat('C');
    const auto chat = "/" + cidOf('C');
    for (const auto* method : {"POST", "DELETE"}) {
        // Carol's login names no CCPM support, yet the request is answered with 204: the status
        // does not tell whether a channel came about.
        EXPECT_EQ(call(method, chat + "/ccpm")["code"], 204) << method;
        EXPECT_EQ(call(method, chat + "/typing")["code"], 204) << method;
    }
    // An empty object changes nothing and is accepted, whereas a hub URL is checked against the
    // known hubs.
    EXPECT_EQ(call("PATCH", chat, json::object())["code"], 204);
    const auto unknown = call("PATCH", chat, {{"hub_url", "adc://nowhere:1"}});
    EXPECT_EQ(unknown["code"], 400);
    EXPECT_EQ(unknown["error"]["message"], "Hub adc://nowhere:1 was not found");
    EXPECT_EQ(call("PATCH", chat, {{"hub_url", hub.url()}})["code"], 204);
}

TEST_F(PrivateChatApiTest, ADeferredMessageIsAnsweredWhenItsChatOrSessionWent) {
    openChat('C');
    const auto session = env.users().findSessionByToken(adminToken);
    ASSERT_TRUE(session);
    {
        // The order matters: hold the tasks, post the message, take the chat away, then release.
        // The message then meets a chat that existed when it was accepted and is gone when it
        // runs.
        test::TaskPoolHold hold(env.server());
        auto answer = test::postDeferred(session, "private_chat", cidOf('C') + "/chat_message", {{"text", "too late"}});
        const auto user = vesk::ClientManager::getInstance()->findUser(vesk::CID(cidOf('C')));
        ASSERT_TRUE(vesk::PrivateChatManager::getInstance()->removeChat(user));
        hold.releaseAll();
        // The bounded wait makes a lost answer fail here; get() alone would block for good.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(answer.get().status, DeferredAnswer::DROPPED_STATUS);
    }
    {
        // The same with the session gone instead of the chat, on the route that needs no chat. It
        // comes last because it logs out the session both parts use.
        test::TaskPoolHold hold(env.server());
        auto answer = test::postDeferred(session, "private_chat", "chat_message", {{"user", userOf('D')}, {"text", "bye"}});
        env.users().logoutSession(session);
        hold.releaseAll();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(answer.get().status, DeferredAnswer::DROPPED_STATUS);
    }
}

// A chat closed between the module's listing of the chats at its start and the storing of that
// chat's entry was announced before the module held the entry: the module must not keep it.
TEST_F(PrivateChatApiTest, ChatsClosedWhileAModuleStartsAreNotKept) {
    const auto session = env.users().findSessionByToken(adminToken);
    ASSERT_TRUE(session);
    auto* chats = vesk::PrivateChatManager::getInstance();
    std::vector<vesk::UserPtr> users;
    // The chats are many so that the start has a good chance to overlap with the closings. The
    // result must hold however the two threads interleave.
    for (int i = 0; i < 300; ++i) {
        users.push_back(vesk::ClientManager::getInstance()->getUser(vesk::CID::generate()));
        ASSERT_TRUE(chats->addChat(vesk::HintedUser(users.back(), hub.url()), false).second);
    }
    std::atomic<bool> started{false};
    // Declared after the session, whose raw pointer the module receives, so it is destroyed first.
    // The starter thread writes it, and it is read here after the join.
    std::unique_ptr<PrivateChatApi> module;
    std::thread starter([&] {
        // Set before the module is built, so the closing loop can begin while the constructor is
        // still running.
        started = true;
        module = std::make_unique<PrivateChatApi>(session.get());
        module->attachToSession();
    });
    while (!started) {
        std::this_thread::yield();
    }
    // Closed one by one during the start: some after the listing and before their entry.
    for (const auto& user : users) {
        chats->removeChat(user);
    }
    starter.join();
    ASSERT_TRUE(chats->getChats().empty());
    // The manager has no chats left, so an entry in this answer could only be one the module kept
    // by mistake.
    EXPECT_EQ(test::ApiTestEnvironment::route(*module, session, "GET", "").body, json::array());
}

} // namespace

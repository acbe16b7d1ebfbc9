/*
 * Runs private chat between our client and a real ncdc, both logged in to the same uhub. Our side
 * is driven by API requests and read through socket events, the other side by ncdc commands and
 * read from its screen and log. SetUp() must have brought both onto the hub before a message can
 * pass.
 */
#include "webapi/modules/NcdcHubApiFixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace webserver;
using nlohmann::json;

namespace {

// Private chat through the API with a real ncdc on a real uhub.
class PrivateChatNcdcTest : public test::NcdcHubApiFixture {
protected:
    PrivateChatNcdcTest()
        : NcdcHubApiFixture({"private_chat/private_chat_created", "private_chat/private_chat_message",
                             "private_chat/private_chat_status", "private_chat/private_chat_updated"}) {}

    void SetUp() override {
        NcdcHubApiFixture::SetUp();
        // A skip or failure in the base SetUp() returns from that function alone, so it has to be
        // checked before ncdc and the client are used.
        if (!ready())
            return;
        ownNick = client->getMyIdentity().getNick();
        // The nick is set before the hub is opened, so ncdc logs in with it.
        ncdc->command("/set nick ncdcpeer");
        ncdc->command("/open testhub " + uhub->url());
        // The two users are ncdc and our own client.
        ASSERT_TRUE(ncdc->waitForScreen("2 users")) << ncdc->screen();
    }

    std::string ownNick;
};

TEST_F(PrivateChatNcdcTest, MessagesGoBothWaysAndTheDirectChannelIsRefused) {
    ncdc->command("/msg " + ownNick + " hello from ncdc");
    // We opened no chat: the incoming message creates it, and its id is taken from this event.
    const auto created = socket->waitForEvent("private_chat_created");
    ASSERT_TRUE(created) << ncdc->screen();
    const auto id = (*created)["data"]["id"].get<std::string>();
    const auto message = socket->waitForEvent("private_chat_message");
    ASSERT_TRUE(message);
    EXPECT_EQ((*message)["id"], id);
    EXPECT_EQ((*message)["data"]["text"], "hello from ncdc");

    const auto sent = socket->request("POST", "private_chat/" + id + "/chat_message", {{"text", "hello from us"}});
    EXPECT_EQ(sent["code"], 204) << sent.dump();
    // The log is searched for the text as ADC writes it, with each space escaped as \s.
    EXPECT_TRUE(ncdc->waitForLogCount("hello\\sfrom\\sus", 1)) << ncdc->log();

    // ncdc speaks no CCPM: the refusal is a status line of the chat, and the channel never connects.
    socket->takeEvents();
    EXPECT_EQ(socket->request("POST", "private_chat/" + id + "/ccpm")["code"], 204);
    const auto status = socket->waitForEvent("private_chat_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["id"], id);
    EXPECT_EQ((*status)["data"]["severity"], "error") << status->dump();
    EXPECT_EQ((*status)["data"]["text"], "The user does not support the CCPM ADC extension") << status->dump();
    const auto chat = socket->request("GET", "private_chat/" + id)["data"];
    EXPECT_EQ(chat["ccpm_state"]["id"], "disconnected");
    for (const auto& event : socket->takeEvents()) {
        // The name is compared first, so the data of other events is not looked into.
        const bool stateChange = event.value("event", "") == "private_chat_updated" && event["data"].contains("ccpm_state");
        EXPECT_FALSE(stateChange) << event.dump();
    }
}

} // namespace

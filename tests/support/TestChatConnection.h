#ifndef TORVANE_TESTS_TESTCHATCONNECTION_H
#define TORVANE_TESTS_TESTCHATCONNECTION_H

#include <torvane/AdcCommand.h>
#include <torvane/PrivateChatConnection.h>

#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// A direct chat connection without a socket behind it: it records what the chats send and how
// they close it, and delivers messages and notices as its socket thread would.
class TestChatConnection : public PrivateChatConnection {
public:
    TestChatConnection(const HintedUser& user, bool pmInfo) : user(user), pmInfo(pmInfo) {}

    const HintedUser& getHintedUser() const noexcept override { return user; }
    bool supportsPmInfo() const noexcept override { return pmInfo; }
    bool hasSocket() const noexcept override { return true; }
    std::string getEncryptionInfo() const override { return "TLSv1.3 / TEST"; }
    bool isTrusted() const noexcept override { return true; }
    bool sendPrivateMessageHooked(const OutgoingChatMessage& message, std::string& error) override;
    void send(const AdcCommand& command) override;
    void disconnect(bool graceless) override;

    void receive(const ChatMessagePtr& message);
    // A "CPMI" line of the peer, such as "CPMI TP1".
    void receivePmInfo(const std::string& line);

    // Sent messages as their text, commands as lines ("CPMI SN1"), closings as "disconnect now" or
    // "disconnect later".
    std::vector<std::string> sent();

private:
    HintedUser user;
    const bool pmInfo;
    std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace vesk::test

#endif

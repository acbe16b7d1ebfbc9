#ifndef TORVANE_TESTS_PRIVATECHATEVENTS_H
#define TORVANE_TESTS_PRIVATECHATEVENTS_H

#include <torvane/PrivateChat.h>
#include <torvane/PrivateChatManagerListener.h>

#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// Records the events of private chats and of their manager as short lines, from any thread:
// "created nick received|asked", "removed nick", "pm text", "status text", "updated", "ccpm N"
// (the state), "info N", "closed", "read", "cleared", "command text".
class PrivateChatEvents : public PrivateChatListener, public PrivateChatManagerListener {
public:
    void on(PrivateChatListener::PrivateMessage, PrivateChat*, const ChatMessagePtr& message) noexcept override;
    void on(PrivateChatListener::Close, PrivateChat*) noexcept override;
    void on(PrivateChatListener::UserUpdated, PrivateChat*) noexcept override;
    void on(PrivateChatListener::PMStatus, PrivateChat*, uint8_t info) noexcept override;
    void on(PrivateChatListener::StatusMessage, PrivateChat*, const LogMessagePtr& message,
            const std::string& owner) noexcept override;
    void on(PrivateChatListener::CCPMStatusUpdated, PrivateChat* chat) noexcept override;
    void on(PrivateChatListener::MessagesRead, PrivateChat*) noexcept override;
    void on(PrivateChatListener::MessagesCleared, PrivateChat*) noexcept override;
    void on(PrivateChatListener::ChatCommand, PrivateChat*, const OutgoingChatMessage& message) noexcept override;
    void on(PrivateChatManagerListener::ChatCreated, const PrivateChatPtr& chat, bool receivedMessage) noexcept override;
    void on(PrivateChatManagerListener::ChatRemoved, const PrivateChatPtr& chat) noexcept override;

    std::vector<std::string> take();
    size_t count(const std::string& line);

private:
    void record(const std::string& line);

    std::mutex mutex;
    std::vector<std::string> lines;
};

} // namespace vesk::test

#endif

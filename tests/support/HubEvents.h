#ifndef TORVANE_TESTS_HUBEVENTS_H
#define TORVANE_TESTS_HUBEVENTS_H

#include <torvane/ClientListener.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// What a hub client announces, kept for the test thread to wait on. Events arrive on the hub's
// socket thread; every member function may be called from any thread.
class HubEvents : public ClientListener {
public:
    using List = std::vector<std::string>;

    void on(StatusMessage, const Client*, const LogMessagePtr& message, const std::string&) noexcept override;
    void on(Message, const Client*, const ChatMessagePtr& message) noexcept override;
    void on(PrivateMessage, const Client*, const ChatMessagePtr& message) noexcept override;
    void on(ConnectStateChanged, const Client*, uint8_t state) noexcept override;
    void on(UserConnected, const Client*, const OnlineUserPtr& user) noexcept override;
    void on(UserRemoved, const Client*, const OnlineUserPtr& user) noexcept override;
    void on(GetPassword, const Client*) noexcept override;
    void on(ChatCommand, const Client*, const OutgoingChatMessage& message) noexcept override;
    void on(MessagesCleared, const Client*) noexcept override;
    void on(HubUserCommand, const Client*, int type, int context, const std::string& name,
            const std::string& command) noexcept override;
    void on(NmdcSearch, const Client*, const std::string& seeker, int sizeMode, int64_t size, int fileType,
            const std::string& text, bool passive) noexcept override;
    void on(Close, const Client*) noexcept override;

    // Waits half a minute at most for the entry, or an entry beginning with the prefix.
    bool waitFor(const List& list, const std::string& entry);
    bool waitForPrefix(const List& list, const std::string& prefix);
    bool has(const List& list, const std::string& entry);
    List copy(const List& list);

    // Status texts; chat texts; private messages as "nick: text" and as their log lines; state
    // numbers; nicks that joined and left; "asked" per password request; user commands as "type
    // context name command"; chat commands as entered; "cleared" per cleared cache; NMDC searches as
    // "seeker sizeMode size type text active|passive"; "closed" per shut-down.
    List statuses, chats, privateMessages, privateLines, states, joins, parts, passwordRequests, userCommands,
        chatCommands, clears, searches, closes;

private:
    void record(List& list, const std::string& entry);

    std::mutex mutex;
    std::condition_variable changed;
};

} // namespace vesk::test

#endif

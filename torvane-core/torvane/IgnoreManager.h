#ifndef TORVANE_IGNOREMANAGER_H
#define TORVANE_IGNOREMANAGER_H

#include "ActionHook.h"
#include "ChatMessage.h"
#include "CriticalSection.h"
#include "IgnoreManagerListener.h"
#include "MessageHighlight.h"
#include "SettingsManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "StringMatch.h"
#include "TimerManagerListener.h"
#include "User.h"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

class OnlineUser;

// One rule of the chat filter: it catches a message when at least one of its patterns is set and
// every set pattern matches (the nick the sender's, the text the message's).
struct ChatFilterItem {
    ChatFilterItem(const std::string& nick, int nickMethod, const std::string& text, int textMethod, bool mainChat,
                   bool privateChat, bool enabled);

    bool catches(const std::string& nickText, const std::string& messageText) const;

    bool enabled;
    bool privateChat;
    bool mainChat;
    StringMatch nick;
    StringMatch text;
};

// The ignored users and the chat filter: drops the incoming hub and private messages they catch,
// as the "chat_ignore" subscriber of the hub registry's incoming-message hooks. Ignored users are
// kept in IgnoredUsers.xml, the filter items in the core settings file.
//
// Threads: the hooks run on the hubs' and connections' socket threads, many at once, under cs
// shared; changes take cs exclusive; events and user announcements come after it is released. A
// change is written on the timer's next minute, and with every settings save after it.
// Lifetime: made after the hub registry, whose hooks keep the subscription until they go.
class IgnoreManager : public Speaker<IgnoreManagerListener>,
                      public Singleton<IgnoreManager>,
                      private SettingsManagerListener,
                      private TimerManagerListener {
public:
    static const std::string fileName;
    static const std::string subscriberId;
    // Which messages a filter item is asked about.
    enum FilterContext { CONTEXT_PRIVATE = 0, CONTEXT_MAIN_CHAT = 1, CONTEXT_ANY = 2 };

    IgnoreManager();
    ~IgnoreManager() override;

    bool storeIgnore(const UserPtr& user);
    bool removeIgnore(const UserPtr& user);
    // Each ignored user with the count of its messages dropped.
    std::unordered_map<UserPtr, int> getIgnoredUsers() const;

    void load();
    void save();

    bool matchesChatFilter(const std::string& nick, const std::string& text, int context) const;
    // Counts the message when the user is ignored.
    bool isIgnoredSender(const OnlineUser* user, bool isPrivate);
    ActionHookResult<MessageHighlightList> filterIncomingMessage(const ChatMessagePtr& message,
                                                                 const ActionHookDataGetter<MessageHighlightList>& getter,
                                                                 bool isPrivate);

private:
    static bool hasOpenChat(const UserPtr& user);
    void markChanged() noexcept {
        dirty = true;
        unwritten = true;
    }
    ActionHookResult<MessageHighlightList> filterPrivateMessage(const ChatMessagePtr& message,
                                                                const ActionHookDataGetter<MessageHighlightList>& getter);
    ActionHookResult<MessageHighlightList> filterHubMessage(const ChatMessagePtr& message,
                                                            const ActionHookDataGetter<MessageHighlightList>& getter);

    void on(SettingsManagerListener::Load, SimpleXML& xml) noexcept override;
    void on(SettingsManagerListener::Save, SimpleXML& xml) noexcept override;
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;

    mutable SharedMutex cs;
    // The counts grow under the shared lock.
    std::unordered_map<UserPtr, std::unique_ptr<std::atomic<int>>> ignoredUsers;
    std::vector<ChatFilterItem> chatFilterItems;
    std::atomic<bool> dirty{false};
    // A change not yet in the file: the minute tick writes it, as the settings may not be saved again
    // before a crash.
    std::atomic<bool> unwritten{false};
};

} // namespace vesk

#endif

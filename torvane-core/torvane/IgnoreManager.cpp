/*
 * Vets each incoming chat message in one routine that both hook callbacks share: our own messages
 * pass, then ignored senders are rejected and counted, then the chat filter items are tried.
 * Adding or removing an ignored user changes the list and the user's flag together under the lock,
 * then marks the list for writing and tells the listeners and the client manager. The list travels
 * through its own file with the counts, while the filter items come and go with the settings' Load
 * and Save events.
 */
#include "IgnoreManager.h"

#include "ClientManager.h"
#include "FavoriteManager.h"
#include "LogManager.h"
#include "OnlineUser.h"
#include "PrivateChatManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "SimpleXML.h"
#include "TimerManager.h"
#include "Util.h"

#include <ctime>

namespace vesk {

const std::string IgnoreManager::fileName = "IgnoredUsers.xml";
const std::string IgnoreManager::subscriberId = "chat_ignore";

namespace {

// Only the first character counts: "1" and "10" are true, while "0", "true" and an empty attribute
// are false.
bool beginsWithOne(const std::string& value) { return !value.empty() && value[0] == '1'; }

// The favourites keep the nick and hub of an ignored user for the next run. From the moment it is in
// the list: a favourites save before this list is written would drop them otherwise.
void keepIdentity(const UserPtr& user) {
    if (auto* favorites = FavoriteManager::getInstance())
        favorites->addSavedUser(user);
}

// The matcher is prepared here, once its pattern and method are set, so that catches() can use it
// on a const item under the shared lock.
StringMatch makeMatcher(const std::string& pattern, int method) {
    StringMatch matcher;
    matcher.pattern = pattern;
    matcher.setMethod(method);
    matcher.prepare();
    return matcher;
}

} // namespace

// The main chat flag comes before the private one here, the reverse of the member order. Both are
// plain bools, so a swapped call would still compile.
ChatFilterItem::ChatFilterItem(const std::string& nickPattern, int nickMethod, const std::string& textPattern,
                               int textMethod, bool mainChat, bool privateChat, bool enabled)
    : enabled(enabled), privateChat(privateChat), mainChat(mainChat), nick(makeMatcher(nickPattern, nickMethod)),
      text(makeMatcher(textPattern, textMethod)) {}

bool ChatFilterItem::catches(const std::string& nickText, const std::string& messageText) const {
    const bool nickSet = !nick.pattern.empty(), textSet = !text.pattern.empty();
    // An unset pattern counts as met in the test below, so without this an item with two empty
    // patterns would catch every message. With the nick "bob" and no text, an item catches
    // whatever a matching nick writes.
    if (!nickSet && !textSet)
        return false;
    return (!nickSet || nick.match(nickText)) && (!textSet || text.match(messageText));
}

IgnoreManager::IgnoreManager() {
    // The filter items arrive only through the Load event, so a settings load that ran before this
    // registration leaves the filter empty.
    SettingsManager::getInstance()->addListener(this);
    if (auto* timer = TimerManager::getInstance())
        timer->addListener(this);
    auto* clients = ClientManager::getInstance();
    const auto& name = ResourceManager::getString(ResourceManager::SettingsIgnore);
    // Both hooks get the same id, which the destructor uses to unsubscribe from each.
    clients->incomingPrivateMessageHook.addSubscriber(ActionHookSubscriber(subscriberId, name, nullptr),
                                                      &IgnoreManager::filterPrivateMessage, this);
    clients->incomingHubMessageHook.addSubscriber(ActionHookSubscriber(subscriberId, name, nullptr),
                                                  &IgnoreManager::filterHubMessage, this);
}

IgnoreManager::~IgnoreManager() {
    // The settings manager is used unchecked and must still exist here, while the timer and the
    // client manager may be gone already.
    SettingsManager::getInstance()->removeListener(this);
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    // The hooks outlive this manager only in tests, where a later one must be able to subscribe.
    if (auto* clients = ClientManager::getInstance()) {
        clients->incomingPrivateMessageHook.removeSubscriber(subscriberId);
        clients->incomingHubMessageHook.removeSubscriber(subscriberId);
    }
}

// Returns true only to the call that added the user. A repeated call leaves the count as it is and
// fires nothing.
bool IgnoreManager::storeIgnore(const UserPtr& user) {
    {
        // The flag changes with the list, so that calls at once agree on who ignored the user.
        WLock l(cs);
        if (user->isSet(User::IGNORED))
            return false;
        // An atomic can be neither copied nor moved, so each count sits behind a pointer and keeps
        // its address when the map rehashes.
        ignoredUsers.emplace(user, std::make_unique<std::atomic<int>>(0));
        user->setFlag(User::IGNORED);
    }
    // Marked after the list has changed: marked earlier, a tick in between could clear the mark
    // and write the list without this user.
    markChanged();
    keepIdentity(user);
    fire(IgnoreManagerListener::IgnoreAdded(), user);
    // A chat that is already open checks its state again, which must follow the setting of the
    // flag.
    if (auto* chats = PrivateChatManager::getInstance()) {
        if (const auto chat = chats->getChat(user))
            chat->checkIgnored();
    }
    ClientManager::getInstance()->userUpdated(user);
    return true;
}

// The count goes with the entry, so a user who is ignored again starts from 0. Returns false, with
// no events, for a user who is not in the list.
bool IgnoreManager::removeIgnore(const UserPtr& user) {
    {
        WLock l(cs);
        if (ignoredUsers.erase(user) == 0)
            return false;
        user->unsetFlag(User::IGNORED);
    }
    markChanged();
    fire(IgnoreManagerListener::IgnoreRemoved(), user);
    ClientManager::getInstance()->userUpdated(user);
    return true;
}

// Returns a copy that the caller can walk without the lock. Counts may still grow while it is
// made, as isIgnoredSender() also needs only the shared lock.
std::unordered_map<UserPtr, int> IgnoreManager::getIgnoredUsers() const {
    std::unordered_map<UserPtr, int> copy;
    RLock l(cs);
    for (const auto& [user, count] : ignoredUsers)
        copy.emplace(user, count->load());
    return copy;
}

// Without a private chat manager no chat counts as open, so an ignored user's private messages are
// dropped.
bool IgnoreManager::hasOpenChat(const UserPtr& user) {
    const auto* chats = PrivateChatManager::getInstance();
    return chats && chats->getChat(user);
}

bool IgnoreManager::matchesChatFilter(const std::string& nick, const std::string& text, int context) const {
    RLock l(cs);
    for (const auto& item : chatFilterItems) {
        // CONTEXT_ANY meets neither chat test, so every enabled item is asked, even one with both
        // chats switched off. With CONTEXT_MAIN_CHAT, an item set for private chat alone is
        // skipped.
        if (!item.enabled || (context == CONTEXT_PRIVATE && !item.privateChat) ||
            (context == CONTEXT_MAIN_CHAT && !item.mainChat))
            continue;
        if (item.catches(nick, text))
            return true;
    }
    return false;
}

bool IgnoreManager::isIgnoredSender(const OnlineUser* user, bool isPrivate) {
    if (!user)
        return false;
    // An open chat keeps taking the user's private messages until it is closed.
    if (isPrivate && hasOpenChat(user->getUser()))
        return false;
    // Taken only after the open chat check, so that the chat manager is not called with cs held.
    RLock l(cs);
    const auto found = ignoredUsers.find(user->getUser());
    if (found == ignoredUsers.end())
        return false;
    // The map itself stays unchanged, so the shared lock is enough. A higher count does not mark
    // the list for writing and reaches the file with the next save made for another reason.
    ++*found->second;
    return true;
}

ActionHookResult<MessageHighlightList> IgnoreManager::filterIncomingMessage(
    const ChatMessagePtr& message, const ActionHookDataGetter<MessageHighlightList>& getter, bool isPrivate) {
    const auto& from = message->getFrom();
    const auto& ownUser = ClientManager::getInstance()->getOwnUser();
    // Our own copy names us or no one to reply to; an NMDC sender can write our nick as the author.
    const auto& replyTo = message->getReplyTo();
    // A message under our nick with someone else to reply to goes on to the checks below, where
    // that other user can still be found ignored.
    if (from && from->getUser() == ownUser && (!replyTo || replyTo->getUser() == ownUser))
        return {};
    // The second check runs only when the first fails, so one message raises one count: the
    // author's when both are ignored. An open chat exempts its user from this step but not from
    // the chat filter below.
    if (isIgnoredSender(from.get(), isPrivate) || isIgnoredSender(replyTo.get(), isPrivate))
        return getter.makeRejection("user_ignored", "User ignored");

    // A message without an author is filtered under an empty nick, so items with only a text
    // pattern still apply to it.
    const auto nick = from ? from->getIdentity().getNick() : std::string();
    if (!matchesChatFilter(nick, message->getText(), isPrivate ? CONTEXT_PRIVATE : CONTEXT_MAIN_CHAT))
        return {};
    // Only messages caught by the filter are logged; those of ignored users have already returned
    // above.
    if (SettingsManager::getInstance()->getBool(SettingsManager::LogIgnored)) {
        const auto& intro = ResourceManager::getString(isPrivate ? ResourceManager::PmMessageFiltered
                                                                 : ResourceManager::McMessageFiltered);
        LogManager::getInstance()->postMessage(intro + "<" + nick + "> " + message->getText(), LogMessage::SEV_INFO,
                                               ResourceManager::getString(ResourceManager::SettingsChatfilter));
    }
    return getter.makeRejection("message_filtered", "Message filtered");
}

ActionHookResult<MessageHighlightList> IgnoreManager::filterPrivateMessage(
    const ChatMessagePtr& message, const ActionHookDataGetter<MessageHighlightList>& getter) {
    return filterIncomingMessage(message, getter, true);
}

ActionHookResult<MessageHighlightList> IgnoreManager::filterHubMessage(
    const ChatMessagePtr& message, const ActionHookDataGetter<MessageHighlightList>& getter) {
    return filterIncomingMessage(message, getter, false);
}

void IgnoreManager::on(SettingsManagerListener::Load, SimpleXML& xml) noexcept {
    xml.resetCurrentChild();
    if (!xml.findChild("ChatFilterItems"))
        return;
    xml.stepIn();
    while (xml.findChild("ChatFilterItem")) {
        ChatFilterItem item(xml.getChildAttrib("Nick"), Util::toInt(xml.getChildAttrib("NickMethod")),
                            xml.getChildAttrib("Text"), Util::toInt(xml.getChildAttrib("TextMethod")),
                            beginsWithOne(xml.getChildAttrib("MC")), beginsWithOne(xml.getChildAttrib("PM")),
                            beginsWithOne(xml.getChildAttrib("Enabled")));
        // The item and its matchers are built before the lock is taken, so the hooks wait only for
        // the insertion.
        WLock l(cs);
        chatFilterItems.push_back(std::move(item));
    }
    xml.stepUp();
}

void IgnoreManager::on(SettingsManagerListener::Save, SimpleXML& xml) noexcept {
    xml.addTag("ChatFilterItems");
    xml.stepIn();
    {
        RLock l(cs);
        for (const auto& item : chatFilterItems) {
            xml.addTag("ChatFilterItem");
            // Only the pattern and the method are stored; Load builds the matcher anew from them,
            // under the same attribute names.
            xml.addChildAttrib("Nick", item.nick.pattern);
            xml.addChildAttrib("NickMethod", std::to_string(item.nick.getMethod()));
            xml.addChildAttrib("Text", item.text.pattern);
            xml.addChildAttrib("TextMethod", std::to_string(item.text.getMethod()));
            xml.addChildAttrib("MC", std::string(item.mainChat ? "1" : "0"));
            xml.addChildAttrib("PM", std::string(item.privateChat ? "1" : "0"));
            xml.addChildAttrib("Enabled", std::string(item.enabled ? "1" : "0"));
        }
    }
    xml.stepUp();
    // Nothing resets dirty, so after the first change each settings save also writes the counts
    // that have grown since. The shared lock has ended by now, as save() takes it itself.
    if (dirty)
        save();
}

// Tests unwritten and not dirty, which would rewrite the file every minute after the first change.
void IgnoreManager::on(TimerManagerListener::Minute, uint64_t) noexcept {
    if (unwritten)
        save();
}

void IgnoreManager::load() {
    SettingsManager::loadSettingFile(Util::UserConfig, fileName, "Ignored", [this](SimpleXML& xml) {
        if (!xml.findChild("Ignored"))
            return;
        xml.stepIn();
        if (xml.findChild("Users")) {
            xml.stepIn();
            while (xml.findChild("User")) {
                const auto user = ClientManager::getInstance()->loadUser(
                    xml.getChildAttrib("CID"), xml.getChildAttrib("Hub"), xml.getChildAttrib("Nick"), std::time(nullptr));
                if (!user)
                    continue;
                {
                    WLock l(cs);
                    // The count resumes from the file. A user listed twice keeps the first entry,
                    // as emplace does not replace it. Nothing is marked as changed, since the list
                    // came from the file.
                    ignoredUsers.emplace(user, std::make_unique<std::atomic<int>>(Util::toInt(xml.getChildAttrib("IgnoredMessages"))));
                    user->setFlag(User::IGNORED);
                }
                keepIdentity(user);
            }
            xml.stepUp();
        }
        xml.stepUp();
    }, nullptr);
}

void IgnoreManager::save() {
    // Cleared before the list is read: a change made during the write sets it again, and the next
    // tick writes that change.
    unwritten = false;
    SimpleXML xml;
    xml.addTag("Ignored");
    xml.stepIn();
    xml.addTag("Users");
    xml.stepIn();
    // The users are gathered so that the favourites can be called after the lock is released. They
    // keep the nick and hub, which are not written here.
    std::vector<UserPtr> users;
    {
        RLock l(cs);
        for (const auto& [user, count] : ignoredUsers) {
            xml.addTag("User");
            xml.addChildAttrib("CID", user->getCID().toBase32());
            xml.addChildAttrib("IgnoredMessages", std::to_string(count->load()));
            users.push_back(user);
        }
    }
    xml.stepUp();
    xml.stepUp();
    for (const auto& user : users)
        keepIdentity(user);
    // A failed write stays pending for the next tick.
    if (!SettingsManager::saveSettingFile(xml, Util::UserConfig, fileName, nullptr))
        unwritten = true;
}

} // namespace vesk

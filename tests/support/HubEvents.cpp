/*
 * Turns a hub client's events into lists of text that a test can wait on or inspect. Each callback
 * formats its event and passes it to `record`, which appends it under the mutex and wakes the
 * waiting threads. The lists given to `waitFor`, `has` and `copy` must be this object's own, since
 * its mutex guards only those. Entries are not used up by a wait, so an event that came before the
 * wait counts too.
 */
#include "support/HubEvents.h"

#include <torvane/ChatMessage.h>
#include <torvane/LogMessage.h>
#include <torvane/OnlineUser.h>
#include <torvane/OutgoingChatMessage.h>

#include <algorithm>
#include <chrono>

namespace vesk::test {

using namespace std::chrono_literals;

namespace {

// Long enough for the heaviest hub traffic of a test under ThreadSanitizer on a busy machine; only a
// failing wait lasts it.
constexpr auto eventWait = 30s;

} // namespace

void HubEvents::on(StatusMessage, const Client*, const LogMessagePtr& message, const std::string&) noexcept {
    record(statuses, message->getText());
}

void HubEvents::on(Message, const Client*, const ChatMessagePtr& message) noexcept {
    record(chats, message->getText());
}

void HubEvents::on(PrivateMessage, const Client*, const ChatMessagePtr& message) noexcept {
    // One message makes two entries: "alice: hello" here and the formatted line below. They are
    // recorded under separate locks, so a test that has seen the first must still wait for the
    // second.
    record(privateMessages, message->getFrom()->getIdentity().getNick() + ": " + message->getText());
    record(privateLines, message->format());
}

void HubEvents::on(ConnectStateChanged, const Client*, uint8_t state) noexcept {
    // The state is recorded as a decimal number, so state 2 becomes "2".
    record(states, std::to_string(state));
}

void HubEvents::on(UserConnected, const Client*, const OnlineUserPtr& user) noexcept {
    record(joins, user->getIdentity().getNick());
}

void HubEvents::on(UserRemoved, const Client*, const OnlineUserPtr& user) noexcept {
    record(parts, user->getIdentity().getNick());
}

void HubEvents::on(GetPassword, const Client*) noexcept {
    // The event carries no data, so a fixed word is stored and the number of entries tells how
    // often it came.
    record(passwordRequests, "asked");
}

void HubEvents::on(ChatCommand, const Client*, const OutgoingChatMessage& message) noexcept {
    record(chatCommands, message.text);
}

void HubEvents::on(MessagesCleared, const Client*) noexcept {
    record(clears, "cleared");
}

void HubEvents::on(HubUserCommand, const Client*, int type, int context, const std::string& name,
                   const std::string& command) noexcept {
    // Type 1, context 2, name "Kick" and command "run" give "1 2 Kick run".
    record(userCommands, std::to_string(type) + " " + std::to_string(context) + " " + name + " " + command);
}

void HubEvents::on(Close, const Client*) noexcept {
    record(closes, "closed");
}

void HubEvents::on(NmdcSearch, const Client*, const std::string& seeker, int sizeMode, int64_t size, int fileType,
                   const std::string& text, bool passive) noexcept {
    // An entry reads like "bob 1 1024 2 song passive": seeker, size mode, size, file type, text
    // and mode. A test must match this exact order and spacing.
    record(searches, seeker + " " + std::to_string(sizeMode) + " " + std::to_string(size) + " " +
                         std::to_string(fileType) + " " + text + (passive ? " passive" : " active"));
}

bool HubEvents::waitFor(const List& list, const std::string& entry) {
    std::unique_lock<std::mutex> l(mutex);
    // The condition is tested before the first sleep and again after each wake-up, with the mutex
    // held. The result is false only if the entry is still absent when the time runs out.
    return changed.wait_for(l, eventWait, [&] { return std::find(list.begin(), list.end(), entry) != list.end(); });
}

bool HubEvents::waitForPrefix(const List& list, const std::string& prefix) {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, eventWait, [&] {
        // Only position 0 is tried, so the prefix must open the entry; an empty prefix matches any
        // entry.
        return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    });
}

bool HubEvents::has(const List& list, const std::string& entry) {
    std::lock_guard<std::mutex> l(mutex);
    // Looks once without waiting, so an event still on its way from another thread counts as
    // absent.
    return std::find(list.begin(), list.end(), entry) != list.end();
}

HubEvents::List HubEvents::copy(const List& list) {
    std::lock_guard<std::mutex> l(mutex);
    // The copy is made under the lock, so the caller can go through it while events keep arriving.
    return list;
}

void HubEvents::record(List& list, const std::string& entry) {
    std::lock_guard<std::mutex> l(mutex);
    list.push_back(entry);
    // Waits on all the lists share one condition variable, so every waiter is woken to test its
    // own condition.
    changed.notify_all();
}

} // namespace vesk::test

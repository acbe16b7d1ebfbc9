/*
 * Turns each chat and manager event into one line of text and appends it to a list under a mutex,
 * so tests can compare plain strings. The manager's creation event attaches the recorder to the
 * new chat and the removal event detaches it, so one registration with the manager is enough to
 * follow its chats.
 */
#include "support/PrivateChatEvents.h"

#include <torvane/ClientManager.h>

#include <algorithm>

namespace vesk::test {

namespace {

std::string nickOf(const PrivateChatPtr& chat) {
    return ClientManager::getInstance()->getNick(chat->getUser(), chat->getHubUrl());
}

} // namespace

void PrivateChatEvents::on(PrivateChatListener::PrivateMessage, PrivateChat*, const ChatMessagePtr& message) noexcept {
    record("pm " + message->getText());
}

void PrivateChatEvents::on(PrivateChatListener::Close, PrivateChat*) noexcept { record("closed"); }

void PrivateChatEvents::on(PrivateChatListener::UserUpdated, PrivateChat*) noexcept { record("updated"); }

void PrivateChatEvents::on(PrivateChatListener::PMStatus, PrivateChat*, uint8_t info) noexcept {
    // The uint8_t is promoted to int here, so a value of 3 gives "info 3" and not a control
    // character.
    record("info " + std::to_string(info));
}

void PrivateChatEvents::on(PrivateChatListener::StatusMessage, PrivateChat*, const LogMessagePtr& message,
                           const std::string&) noexcept {
    record("status " + message->getText());
}

void PrivateChatEvents::on(PrivateChatListener::CCPMStatusUpdated, PrivateChat* chat) noexcept {
    record("ccpm " + std::to_string(chat->getCcpmState()));
}

void PrivateChatEvents::on(PrivateChatListener::MessagesRead, PrivateChat*) noexcept { record("read"); }

void PrivateChatEvents::on(PrivateChatListener::MessagesCleared, PrivateChat*) noexcept { record("cleared"); }

void PrivateChatEvents::on(PrivateChatListener::ChatCommand, PrivateChat*, const OutgoingChatMessage& message) noexcept {
    record("command " + message.text);
}

void PrivateChatEvents::on(PrivateChatManagerListener::ChatCreated, const PrivateChatPtr& chat,
                           bool receivedMessage) noexcept {
    // Listening from its first event on, as the chat API does.
    chat->addListener(this);
    // The nick is looked up before record takes the mutex, so the lock is never held during a call
    // into the client manager.
    record("created " + nickOf(chat) + (receivedMessage ? " received" : " asked"));
}

void PrivateChatEvents::on(PrivateChatManagerListener::ChatRemoved, const PrivateChatPtr& chat) noexcept {
    chat->removeListener(this);
    record("removed " + nickOf(chat));
}

void PrivateChatEvents::record(const std::string& line) {
    std::lock_guard<std::mutex> l(mutex);
    lines.push_back(line);
}

std::vector<std::string> PrivateChatEvents::take() {
    std::lock_guard<std::mutex> l(mutex);
    // Hands over the lines and empties the list in one locked step, so an event from another
    // thread lands either in this result or in the next one.
    return std::exchange(lines, {});
}

size_t PrivateChatEvents::count(const std::string& line) {
    std::lock_guard<std::mutex> l(mutex);
    // Compares whole lines: "pm hi" does not count "pm hi there". Lines already fetched with take
    // are no longer counted.
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

} // namespace vesk::test

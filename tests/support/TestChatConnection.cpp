/*
 * Records outgoing traffic in one list guarded by the mutex, and turns the test's calls into
 * listener events. Messages, commands and closings share that list, so sent returns a copy showing
 * their relative order. The receiving methods fire without holding the mutex, so a listener can
 * answer through this connection.
 */
#include "support/TestChatConnection.h"

namespace vesk::test {

bool TestChatConnection::sendPrivateMessageHooked(const OutgoingChatMessage& message, std::string&) {
    std::lock_guard<std::mutex> l(mutex);
    lines.push_back(message.text);
    return true;
}

void TestChatConnection::send(const AdcCommand& command) {
    std::lock_guard<std::mutex> l(mutex);
    auto line = command.toString();
    // Trailing newlines are dropped, so "CPMI SN1\n" is recorded as "CPMI SN1".
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    lines.push_back(line);
}

void TestChatConnection::disconnect(bool graceless) {
    std::lock_guard<std::mutex> l(mutex);
    lines.push_back(graceless ? "disconnect now" : "disconnect later");
}

void TestChatConnection::receive(const ChatMessagePtr& message) {
    fire(PrivateChatConnectionListener::PrivateMessage(), this, message);
}

void TestChatConnection::receivePmInfo(const std::string& line) {
    fire(PrivateChatConnectionListener::AdcPmi(), this, AdcCommand(line, false));
}

std::vector<std::string> TestChatConnection::sent() {
    std::lock_guard<std::mutex> l(mutex);
    return lines;
}

} // namespace vesk::test

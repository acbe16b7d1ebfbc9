/*
 * Forwards the calls of a private chat to a UserConnection kept as a plain pointer, and hands
 * incoming messages to the listeners. Outgoing calls take cs, test the pointer and use it under
 * the same lock, so detach cannot return while one is still inside the connection. Incoming ones
 * use neither the lock nor the pointer.
 */
#include "CcpmConnection.h"

#include "BufferedSocket.h"
#include "ResourceManager.h"
#include "UserConnection.h"

namespace vesk {

// The user is copied, so it can be read without cs and after detach.
CcpmConnection::CcpmConnection(UserConnection& connection)
    : connection(&connection), user(connection.getHintedUser()) {}

void CcpmConnection::detach() {
    std::lock_guard<std::mutex> l(cs);
    connection = nullptr;
}

// Must not lock cs itself: the callers hold it, and a std::mutex is not recursive.
const BufferedSocket* CcpmConnection::getSocket() const noexcept {
    return connection ? connection->getSocket() : nullptr;
}

bool CcpmConnection::supportsPmInfo() const noexcept {
    std::lock_guard<std::mutex> l(cs);
    return connection && connection->isSet(UserConnection::FLAG_CPMI);
}

bool CcpmConnection::hasSocket() const noexcept {
    std::lock_guard<std::mutex> l(cs);
    return getSocket() != nullptr;
}

std::string CcpmConnection::getEncryptionInfo() const {
    std::lock_guard<std::mutex> l(cs);
    const auto* socket = getSocket();
    return socket ? socket->getTlsInfo() : std::string();
}

bool CcpmConnection::isTrusted() const noexcept {
    std::lock_guard<std::mutex> l(cs);
    const auto* socket = getSocket();
    return socket && socket->isCertTrusted();
}

// The hooks may wait long for their subscribers, so they run before cs is taken.
bool CcpmConnection::sendPrivateMessageHooked(const OutgoingChatMessage& message, std::string& error) {
    if (!UserConnection::passOutgoingHooks(message, user, error))
        return false;
    std::lock_guard<std::mutex> l(cs);
    // Tested only now, as detach may have run while the hooks did.
    if (!connection) {
        error = ResourceManager::getString(ResourceManager::Disconnected);
        return false;
    }
    return connection->sendPrivateMessage(message);
}

void CcpmConnection::send(const AdcCommand& command) {
    std::lock_guard<std::mutex> l(cs);
    if (connection)
        connection->send(command);
}

void CcpmConnection::disconnect(bool graceless) {
    std::lock_guard<std::mutex> l(cs);
    if (connection)
        connection->disconnect(graceless);
}

void CcpmConnection::receive(const ChatMessagePtr& message) {
    // Fired without cs, so a listener may answer through send at once without blocking on a lock
    // its own thread holds.
    fire(PrivateChatConnectionListener::PrivateMessage(), this, message);
}

void CcpmConnection::receivePmInfo(const AdcCommand& command) {
    fire(PrivateChatConnectionListener::AdcPmi(), this, command);
}

} // namespace vesk

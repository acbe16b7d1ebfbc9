#include "CcpmConnection.h"

#include "BufferedSocket.h"
#include "UserConnection.h"

namespace vesk {

CcpmConnection::CcpmConnection(UserConnection& connection)
    : connection(connection), user(connection.getHintedUser()) {}

bool CcpmConnection::supportsPmInfo() const noexcept { return connection.isSet(UserConnection::FLAG_CPMI); }

bool CcpmConnection::hasSocket() const noexcept { return connection.getSocket() != nullptr; }

std::string CcpmConnection::getEncryptionInfo() const {
    const auto* socket = connection.getSocket();
    return socket ? socket->getTlsInfo() : std::string();
}

bool CcpmConnection::isTrusted() const noexcept {
    const auto* socket = connection.getSocket();
    return socket && socket->isCertTrusted();
}

bool CcpmConnection::sendPrivateMessageHooked(const OutgoingChatMessage& message, std::string& error) {
    return connection.sendPrivateMessageHooked(message, error);
}

void CcpmConnection::send(const AdcCommand& command) { connection.send(command); }

void CcpmConnection::disconnect(bool graceless) { connection.disconnect(graceless); }

void CcpmConnection::receive(const ChatMessagePtr& message) {
    fire(PrivateChatConnectionListener::PrivateMessage(), this, message);
}

void CcpmConnection::receivePmInfo(const AdcCommand& command) {
    fire(PrivateChatConnectionListener::AdcPmi(), this, command);
}

} // namespace vesk

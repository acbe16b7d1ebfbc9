#include <torvane/SettingHolder.h>

#include <torvane/ClientManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Socket.h>

#include <utility>

namespace vesk {

namespace {

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

} // namespace

SettingHolder::SettingHolder(MessageFunction onMessage)
    : outgoingConnections(settings().getInt(SettingsManager::OutgoingConnections)),
      socksServer(settings().getStr(SettingsManager::SocksServer)),
      socksPort(settings().getInt(SettingsManager::SocksPort)),
      socksUser(settings().getStr(SettingsManager::SocksUser)),
      socksPassword(settings().getStr(SettingsManager::SocksPassword)), onMessage(std::move(onMessage)) {}

bool SettingHolder::socksChanged() const {
    return outgoingConnections != settings().getInt(SettingsManager::OutgoingConnections) ||
           socksServer != settings().getStr(SettingsManager::SocksServer) ||
           socksPort != settings().getInt(SettingsManager::SocksPort) ||
           socksUser != settings().getStr(SettingsManager::SocksUser) ||
           socksPassword != settings().getStr(SettingsManager::SocksPassword);
}

void SettingHolder::apply() {
    if (settings().getInt(SettingsManager::DisconnectSpeed) <= 0) {
        settings().setInt(SettingsManager::DisconnectSpeed, 1);
    }

    if (socksChanged()) {
        try {
            Socket::socksUpdated();
        } catch (const SocketException& e) {
            if (onMessage) {
                onMessage(e.getError());
            }
        }
    }

    // The hubs send only the fields that changed, if any.
    if (auto* clients = ClientManager::getInstance()) {
        clients->resendOwnInfo();
    }
}

} // namespace vesk

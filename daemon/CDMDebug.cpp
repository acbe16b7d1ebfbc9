/*
 * Turns traffic events into console lines. Each event handler passes its message to a format
 * method, which returns an empty string for traffic that is switched off, and print drops empty
 * strings. Core messages are redacted here, while web messages are printed as they arrive.
 */
#include "CDMDebug.h"

#include "Console.h"
#include "ProtocolRedactor.h"

#include <server/WebServerManager.h>
#include <torvane/DebugManager.h>

namespace torvaned {

using vesk::DebugManager;
using webserver::WebServerManager;

// The parameters come as client, hub, web, but the members are declared hub first; all are bool,
// so a swapped argument compiles unnoticed. The switches are const and set before the
// registration, so event threads can read them without a lock.
CDMDebug::CDMDebug(bool client, bool hub, bool web) : hub(hub), client(client), web(web) {
    DebugManager::getInstance()->addListener(this);
    WebServerManager::getInstance()->addTrafficListener(this);
}

CDMDebug::~CDMDebug() {
    DebugManager::getInstance()->removeListener(this);
    WebServerManager::getInstance()->removeTrafficListener(this);
}

// Label "Hub", incoming, address A and text T give "Hub:", a tab, "[Incoming][A]", a tab and T.
std::string CDMDebug::formatLine(const std::string& label, const std::string& text, bool incoming,
                                 const std::string& address) {
    return label + ":\t" + (incoming ? "[Incoming]" : "[Outgoing]") + "[" + address + "]\t" + text;
}

std::string CDMDebug::formatCoreLine(const std::string& text, uint8_t kind, uint8_t direction,
                                     const std::string& address) const {
    std::string label;
    switch (kind) {
        case KIND_HUB:
            if (!hub) {
                return {};
            }
            label = "Hub";
            break;
        case KIND_CLIENT:
        // Both client kinds share one switch and differ only in their label.
        case KIND_CLIENT_UDP:
            if (!client) {
                return {};
            }
            label = kind == KIND_CLIENT ? "Client (TCP)" : "Client (UDP)";
            break;
        // An unknown kind is still printed, whatever the switches, with nothing before the colon.
        default:
            break;
    }
    // Redaction follows the switch test, so messages left out cost nothing here. A direction other
    // than INCOMING is shown as outgoing.
    return formatLine(label, ProtocolRedactor::redact(text), direction == INCOMING, address);
}

std::string CDMDebug::formatWebLine(const std::string& text, int kind, int direction,
                                    const std::string& address) const {
    if (!web) {
        return {};
    }
    std::string label;
    switch (kind) {
        case static_cast<int>(webserver::TransportType::TYPE_SOCKET):
            label = "API (socket)";
            break;
        case static_cast<int>(webserver::TransportType::TYPE_HTTP_API):
            label = "API (HTTP)";
            break;
        case static_cast<int>(webserver::TransportType::TYPE_HTTP_FILE):
            label = "HTTP file request";
            break;
        // As in formatCoreLine, an unknown kind keeps an empty label, but here the web switch must
        // be on.
        default:
            break;
    }
    // The web server has hidden the secrets of its traffic already.
    return formatLine(label, text, direction == static_cast<int>(webserver::Direction::INCOMING), address);
}

void CDMDebug::print(const std::string& line) noexcept {
    // Only a switched-off message is empty: a formatted line has at least its brackets and tabs,
    // even when the text is empty.
    if (!line.empty()) {
        Console::writeLine(line);
    }
}

void CDMDebug::on(vesk::DebugManagerListener::DebugCommand, const std::string& text, uint8_t kind, uint8_t direction,
                  const std::string& address) noexcept {
    // Formatting allocates strings and may throw. The handler is noexcept, so an escaping
    // exception would end the daemon; instead that one line is lost.
    try {
        print(formatCoreLine(text, kind, direction, address));
    } catch (...) {
    }
}

void CDMDebug::on(webserver::WebServerManagerListener::SocketData, const std::string& text,
                  webserver::TransportType type, webserver::Direction direction, const std::string& address) noexcept {
    try {
        // formatWebLine takes plain integers, hence the casts here and in its case labels.
        print(formatWebLine(text, static_cast<int>(type), static_cast<int>(direction), address));
    } catch (...) {
    }
}

} // namespace torvaned

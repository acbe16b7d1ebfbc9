#ifndef TORVANED_CDMDEBUG_H
#define TORVANED_CDMDEBUG_H

#include <server/WebServerManagerListener.h>
#include <torvane/DebugManagerListener.h>

#include <cstdint>
#include <string>

namespace torvaned {

// Prints protocol traffic on the console, one line per message: hub and client traffic from the
// core's DebugManager, API messages and file requests from the web server, each kind only when its
// switch is on. Events come on the threads that carry the traffic; each line is written in one go.
// Both sources must outlive the printer, which leaves their listener lists when it is destroyed.
class CDMDebug : public vesk::DebugManagerListener, public webserver::WebServerManagerListener {
public:
    CDMDebug(bool client, bool hub, bool web);
    ~CDMDebug() override;
    CDMDebug(const CDMDebug&) = delete;
    CDMDebug& operator=(const CDMDebug&) = delete;

    // The printed line without its end of line; empty when the switches leave it out.
    std::string formatCoreLine(const std::string& text, uint8_t kind, uint8_t direction,
                               const std::string& address) const;
    std::string formatWebLine(const std::string& text, int kind, int direction, const std::string& address) const;

    void on(vesk::DebugManagerListener::DebugCommand, const std::string& text, uint8_t kind, uint8_t direction,
            const std::string& address) noexcept override;
    void on(webserver::WebServerManagerListener::SocketData, const std::string& text, webserver::TransportType type,
            webserver::Direction direction, const std::string& address) noexcept override;

private:
    static std::string formatLine(const std::string& label, const std::string& text, bool incoming,
                                  const std::string& address);
    static void print(const std::string& line) noexcept;

    const bool hub;
    const bool client;
    const bool web;
};

} // namespace torvaned

#endif

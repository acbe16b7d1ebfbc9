#ifndef TORVANE_WEBAPI_SESSION_H
#define TORVANE_WEBAPI_SESSION_H

#include "api/SessionListener.h"
#include "api/WebUser.h"

#include <torvane/Speaker.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace webserver {

class ApiModule;
class ApiRequest;
class WebServerManager;

// One authenticated client of the web API. Its type fixes the transport it may be used on. It owns
// one module per API section, made on the first request to that section and deleted with the
// session, so modules must not outlive it. Requests of one session may run on several threads: the
// module table has its own lock, socket attachments their own, and the last activity is atomic; the
// rest never changes.
class Session : public vesk::Speaker<SessionListener> {
public:
    enum SessionType {
        TYPE_PLAIN,
        TYPE_SECURE,
        TYPE_BASIC_AUTH,
        TYPE_EXTENSION,
    };

    using ModuleFactory = std::function<std::unique_ptr<ApiModule>(Session*)>;

    Session(WebUserPtr user, std::string token, SessionType type, WebServerManager& server,
            uint64_t maxInactivityMinutes, std::string ip);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    uint32_t getId() const noexcept { return id; }
    // Never shared by two sessions of a run, unlike the random id, which a new session may draw
    // again once this one has ended.
    uint64_t getSerial() const noexcept { return serial; }
    const std::string& getToken() const noexcept { return token; }
    SessionType getSessionType() const noexcept { return type; }
    const std::string& getIp() const noexcept { return ip; }
    const WebUserPtr& getUser() const noexcept { return user; }
    WebServerManager& getServer() const noexcept { return server; }
    // Milliseconds; 0 never expires.
    uint64_t getMaxInactivity() const noexcept { return maxInactivity; }
    uint64_t getLastActivity() const noexcept { return lastActivity; }
    uint64_t getStarted() const noexcept { return started; }

    // Empty for a section without a module.
    ApiModule* getModule(const std::string& section);
    int dispatchRequest(ApiRequest& request);
    void markActive() noexcept;

    // Closes a socket that held the session before.
    void onSocketConnected(const WebSocketPtr& socket);
    // Held while a socket is attached, from onSocketConnected until the socket holds the session,
    // and while a socket lets the session go. Side by side, two attachments would find no socket to
    // close and both keep the session, and a socket that an attachment took the session from could
    // tell the modules afterwards that their new socket is gone.
    std::unique_lock<std::mutex> lockAttachment() { return std::unique_lock<std::mutex>(attachmentMutex); }
    void onSocketDisconnected();

    void logError(const std::string& text) const;

    // The sections that have a module; others answer "Section not found".
    static const std::map<std::string, ModuleFactory>& moduleFactories();

private:
    struct ModuleSlot {
        ModuleFactory factory;
        std::unique_ptr<ApiModule> module;
    };

    const uint64_t maxInactivity;
    const uint64_t started;
    std::atomic<uint64_t> lastActivity;
    const uint32_t id;
    const uint64_t serial;
    const std::string token;
    const SessionType type;
    const std::string ip;
    const WebUserPtr user;
    WebServerManager& server;

    std::mutex attachmentMutex;
    std::recursive_mutex moduleMutex;
    std::map<std::string, ModuleSlot> modules;
};

using SessionPtr = std::shared_ptr<Session>;

} // namespace webserver

#endif

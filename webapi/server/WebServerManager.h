#ifndef TORVANE_WEBAPI_WEBSERVERMANAGER_H
#define TORVANE_WEBAPI_WEBSERVERMANAGER_H

#include "api/ApiRouter.h"
#include "server/EndpointTypes.h"
#include "server/FileServer.h"
#include "server/RequestReadTimeouts.h"
#include "server/Timer.h"
#include "server/TlsContextCache.h"
#include "server/TrafficQueue.h"
#include "server/WebServerManagerListener.h"
#include "settings/WebServerSettings.h"

#include <torvane/LogMessage.h>
#include <torvane/Singleton.h>
#include <torvane/Speaker.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace webserver {

class ContextMenuManager;
class ExtensionManager;
class WebUserManager;

// The web server: a plain (HTTP, WS) and a TLS (HTTPS, WSS) endpoint on one I/O pool, a task pool
// for posted tasks, timers and traffic events, the table of open WebSockets, and the web-side
// managers it owns.
//
// Threads: the I/O threads (web_server_threads) run everything the endpoints call; the task
// threads (half as many, at least one) run posted tasks and timers. startServer and stopServer run
// outside both pools (stopServer joins them). The socket lock guards the socket table: exclusive
// for inserts and erases, shared for lookups; listeners are never called under it.
//
// Traffic (the SocketData event) is copied only while a traffic listener is registered: a listener
// that wants it joins with addTrafficListener instead of addListener and leaves with
// removeTrafficListener. Other listeners get the traffic made while one is registered.
class WebServerManager : public vesk::Singleton<WebServerManager>, public vesk::Speaker<WebServerManagerListener> {
public:
    // One endpoint's port and bind-address items, read live at each listen.
    struct ServerEndpointConfig {
        ServerEndpointConfig(const ServerSettingItem& port, const ServerSettingItem& bindAddress)
            : port(port), bindAddress(bindAddress) {}

        bool isEnabled() const { return port.getNumber() > 0; }

        const ServerSettingItem& port;
        const ServerSettingItem& bindAddress;
    };

    using ShutdownFunction = std::function<void()>;
    using Task = std::function<void()>;

    static constexpr uint64_t authenticationTimeoutMillis = 60000;

    WebServerManager();
    ~WebServerManager() override;

    // Imports WebServer.xml once, then fires the settings load; true when an endpoint is enabled.
    bool load(const ErrorFunction& onError);
    bool save(const ErrorFunction& onError);

    bool launch(const ErrorFunction& onError, const std::string& webResourcePath, ShutdownFunction shutdown);
    bool startServer(const ErrorFunction& onError);
    void stopServer();

    bool isServing() const;
    bool isListeningPlain() const;
    bool hasEnabledEndpoint() const;
    bool hasUsers() const;
    void waitExtensionsStarted();

    // "host:port" by which local processes reach the endpoint.
    std::string localServerAddress(const ServerEndpointConfig& config);

    // A listener for every event, the traffic among them; callable from any thread.
    void addTrafficListener(WebServerManagerListener* listener);
    void removeTrafficListener(WebServerManagerListener* listener);
    bool isTrafficListened() const noexcept { return trafficListeners > 0; }

    // Hands a copy of the traffic to the listeners on a task thread, with its secrets hidden; nothing
    // while no traffic listener is registered.
    void onData(const std::string& data, TransportType type, Direction direction, const std::string& ip);

    static void logMessage(const std::string& text, vesk::LogMessage::Severity severity);
    static ErrorFunction getDefaultErrorLogger();

    // Runs once on a task thread; tasks start in the order posted.
    void postTask(Task task);
    // Tasks of one strand run one after another, each finished before the next starts. A strand may
    // be dropped while its tasks wait: they still run.
    using TaskStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
    TaskStrand makeTaskStrand();
    void postTask(const TaskStrand& strand, Task task);
    // Not started; ticks run on the task threads.
    TimerPtr createTimer(Timer::Callback callback, int64_t intervalMillis, Timer::AsyncWrapper wrapper = nullptr);

    WebSocketPtr getSocket(const ConnectionHandle& handle) const;
    WebSocketPtr findSocketBySession(uint32_t sessionId) const;
    void addSocket(const ConnectionHandle& handle, const WebSocketPtr& socket);
    void disconnectSockets(const std::string& reason);
    // Pings every socket and closes those that stayed without a session for a minute.
    void checkSockets();

    WebServerSettings& getSettings() noexcept { return *settings; }
    int settingNumber(WebServerSettings::Setting setting) const;
    WebUserManager& getUserManager() noexcept { return *userManager; }
    ExtensionManager& getExtensionManager() noexcept { return *extensionManager; }
    ContextMenuManager& getContextMenuManager() noexcept { return *contextMenuManager; }
    FileServer& getFileServer() noexcept { return fileServer; }
    ApiRouter& getApiRouter() noexcept { return apiRouter; }
    RequestReadTimeouts& getRequestReadTimeouts() noexcept { return readTimeouts; }
    const ServerEndpointConfig& getPlainServerConfig() const noexcept { return *plainServerConfig; }
    const ServerEndpointConfig& getTlsServerConfig() const noexcept { return *tlsServerConfig; }
    const ShutdownFunction& getShutdownF() const noexcept { return shutdownF; }

private:
    // Saves, passing each problem on; false when one was reported.
    bool saveWithoutFailure(const ErrorFunction& onError);
    bool initialize(const ErrorFunction& onError);
    bool listen(const ErrorFunction& onError);
    template <typename Server>
    bool listenEndpoint(Server& server, const ServerEndpointConfig& config, const std::string& protocol,
                        const ErrorFunction& onError);
    template <typename Server>
    void setEndpointHandlers(Server& server, bool secure);
    void startThreads();
    void joinThreads();
    void startTimers();
    std::string resolveAddress(const std::string& host, const std::string& port);
    void deliverTraffic();

    // The handlers the endpoints call on I/O threads.
    template <typename Server>
    void handleHttpRequest(Server& server, const ConnectionHandle& handle, bool secure);
    template <typename ConnectionPtr>
    void handleHttpApiRequest(const ConnectionPtr& connection, const SessionPtr& session, const std::string& ip,
                              bool secure);
    template <typename ConnectionPtr>
    void handleHttpFileRequest(const ConnectionPtr& connection, const SessionPtr& session, const std::string& ip);
    template <typename ConnectionPtr>
    static void sendDeferredResponse(const ConnectionPtr& connection, std::function<void()> fill);
    template <typename ConnectionPtr>
    void setJsonResponse(const ConnectionPtr& connection, const std::string& ip, int status, const json& data,
                         const json& error);
    template <typename ConnectionPtr>
    void setFileResponse(const ConnectionPtr& connection, const std::string& ip, int status,
                         const std::string& output, const HttpHeaders& headers);
    template <typename Server>
    void handleSocketConnected(Server& server, const ConnectionHandle& handle);
    void handleSocketMessage(const WebSocketPtr& socket, const std::string& payload);
    void handleSocketDisconnected(const ConnectionHandle& handle);
    void handlePongTimeout(const ConnectionHandle& handle);
    TlsContextCache::ContextPtr handleInitTls();

    std::unique_ptr<ServerEndpointConfig> plainServerConfig;
    std::unique_ptr<ServerEndpointConfig> tlsServerConfig;

    // The task pool's context. Tasks that a stopped pool never ran are destroyed with it; dropTasks
    // destroys them earlier, without running them, so that what they hold goes while the parts it
    // reaches still live. Nothing runs on the context afterwards.
    class TaskContext : public boost::asio::io_context {
    public:
        using boost::asio::io_context::io_context;
        void dropTasks() { shutdown(); }
    };

    mutable std::shared_mutex socketMutex;
    boost::asio::io_context ioContext{4};
    TaskContext taskContext{4};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> taskWork;
    // Armed by the first traffic after a delivery; the queue's flag keeps two threads from arming it at once.
    boost::asio::steady_timer trafficDelay;
    bool initialized = false;
    // Guarded by socketMutex.
    std::map<ConnectionHandle, WebSocketPtr, std::owner_less<ConnectionHandle>> sockets;
    // Set by a stop once it has closed the sockets, guarded by socketMutex: an upgrade that was still on
    // its way opens afterwards, and the stop waits for every socket to go.
    bool closingSockets = false;

    ApiRouter apiRouter;
    FileServer fileServer;
    RequestReadTimeouts readTimeouts;
    TlsContextCache tlsContexts;
    TrafficQueue traffic;
    // Guarded by trafficListenerMutex; the count is read without it on every message.
    std::mutex trafficListenerMutex;
    std::vector<WebServerManagerListener*> trafficListenerList;
    std::atomic<size_t> trafficListeners{0};

    std::unique_ptr<WebUserManager> userManager;
    std::unique_ptr<ExtensionManager> extensionManager;
    std::unique_ptr<ContextMenuManager> contextMenuManager;
    std::unique_ptr<WebServerSettings> settings;

    TimerPtr settingsSaveTimer;
    TimerPtr socketCheckTimer;

    std::unique_ptr<PlainServer> plainServer;
    std::unique_ptr<TlsServer> tlsServer;

    std::vector<std::thread> ioThreads;
    std::vector<std::thread> taskThreads;

    ShutdownFunction shutdownF;
};

} // namespace webserver

#endif

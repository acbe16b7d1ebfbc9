/*
 * Runs the plain and the TLS endpoint on one I/O context, and posted tasks and timers on a second
 * context with threads of its own. A request goes from its endpoint's handler through
 * authentication to the API router or the file server, and is answered at once or later on the
 * connection's strand. An opened WebSocket gets an entry in the socket table, which pinging,
 * session lookup and shutdown work through. stopServer waits for that table to empty before it
 * stops the contexts, because the closing of the sockets still needs the I/O threads.
 */
#include "server/WebServerManager.h"

#include "api/WebUserManager.h"
#include "extensions/ExtensionManager.h"
#include "menu/ContextMenuManager.h"
#include "server/Endpoints.h"
#include "server/ServerLog.h"
#include "server/TrafficRedactor.h"
#include "server/WebSocket.h"

#include <torvane/CoreUtil.h>
#include <torvane/File.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace webserver {

using vesk::LogMessage;
using vesk::SettingsManager;
using vesk::Util;

namespace {

const std::string legacySettingsFile = "WebServer.xml";
const std::string shutdownReason = "Shutting down";

// A case-sensitive test of the first four characters: "/api" and "/api/v1" go to the API router,
// "/" and "/index.html" to the file server.
bool isApiResource(const std::string& resource) {
    return resource.size() >= 4 && resource.compare(0, 4, "/api") == 0;
}

// The HTTP library reads a body only by its length: a chunked one would arrive empty, and an
// upload or an API call would go on as if nothing had been sent.
template <typename Request>
bool hasBodyWithoutLength(const Request& request) {
    // A missing header reads as an empty string. A plain GET with neither header therefore passes,
    // and so does a request that has both.
    return request.get_header("Content-Length").empty() && !request.get_header("Transfer-Encoding").empty();
}

// A reason phrase is part of the status line; line breaks in it would start new headers.
std::string reasonPhrase(std::string text) {
    // Each line break becomes one space, so the length stays the same: "a\nb" turns into "a b".
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

// Programs that the daemon runs (the extensions) must not keep our sockets open.
void closeOnExec(int descriptor) {
    // The present flags are read first, so that adding FD_CLOEXEC keeps the others; a descriptor
    // that cannot be read is left alone.
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0) {
        ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
}

// A peer that sends requests or pings and never reads what they bring back would have its answers
// pile up in memory without end: while more than this waits to be sent, nothing more is read from it.
constexpr size_t sendBacklogLimit = 1 << 20;
// The backlog is polled, so a held connection may start reading again about this long after its
// backlog has drained.
constexpr long sendBacklogPollMillis = 50;

// Runs on the connection's strand; held is true while the connection's reading waits for its backlog.
template <typename Connection>
void resumeReadingWhenSent(const std::shared_ptr<Connection>& connection, const std::shared_ptr<bool>& held) {
    // The timer holds the connection weakly, so that waiting for the backlog does not keep a
    // finished connection alive. The flag is shared with the connection's message and ping
    // handlers.
    connection->set_timer(sendBacklogPollMillis, [weak = std::weak_ptr<Connection>(connection),
                                                  held](const std::error_code& error) {
        const auto live = weak.lock();
        // There is nothing to resume here. The flag stays true, so no handler arms another timer
        // for this connection.
        if (error || !live || live->get_state() == websocketpp::session::state::closed) {
            return;
        }
        // With 1.5 MiB waiting, the timer is armed again; at exactly 1 MiB (1048576 bytes) or
        // less, reading resumes.
        if (live->get_state() == websocketpp::session::state::open && live->get_buffered_amount() > sendBacklogLimit) {
            resumeReadingWhenSent(live, held);
            return;
        }
        // A closing connection reads on, so that the peer's closing answer is seen.
        *held = false;
        // The flag is cleared before this, so that the next message read can hold the reading
        // again.
        live->resume_reading();
    });
}

// Called after a message was handled and on a ping. It stops the next read once more than 1 MiB
// waits to be sent and leaves the restart to resumeReadingWhenSent. Several messages may be
// handled out of one read, so the flag sees to it that the first of them arms the timer and the
// others do not.
template <typename Connection>
void holdReadingWhileBacklogged(const std::shared_ptr<Connection>& connection, const std::shared_ptr<bool>& held) {
    if (*held || connection->get_buffered_amount() <= sendBacklogLimit) {
        return;
    }
    *held = true;
    // The handlers run inside the library's read handler, on the strand, which issues the next read
    // as soon as they return: the library's pause_reading, being posted, would come after that read,
    // and the resume would then start a second read beside it, both into the one buffer.
    connection->handle_pause_reading();
    // Nothing else restarts the reading: a pause without this timer would leave the connection
    // silent until it closes.
    resumeReadingWhenSent(connection, held);
}

// The library still speaks the WebSocket draft of 2010 (no Sec-WebSocket-Version, or version 0), and
// its reader of that framing has no message size limit: one message that never ends would take all
// memory. No client of ours speaks it; it is refused as the library refuses versions it lacks.
template <typename Connection>
bool refuseDraftWebSocket(Connection& connection) {
    // The library gives 0 for a missing version header as well, so this one test covers both forms
    // of the draft.
    if (websocketpp::processor::get_websocket_version(connection.get_request()) != 0) {
        return false;
    }
    connection.set_status(websocketpp::http::status_code::bad_request);
    // Tells the client which versions it may try again with.
    connection.replace_header("Sec-WebSocket-Version", "13,8,7");
    return true;
}

// IPv6 addresses in brackets, so that a port can follow.
std::string hostText(const boost::asio::ip::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

bool isUnspecifiedAddress(const std::string& address) {
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    return !error && parsed.is_unspecified();
}

} // namespace

// The work guard keeps the task threads waiting while no task is queued; without it
// taskContext.run would return at once. The file server's session lookup uses userManager, which
// is created further down, so no file request may be handled before the constructor is done.
WebServerManager::WebServerManager()
    : taskWork(boost::asio::make_work_guard(taskContext)), trafficDelay(taskContext),
      fileServer([this](const std::string& token) { return userManager->findSessionByToken(token); }),
      plainServer(std::make_unique<PlainServer>()),
      tlsServer(std::make_unique<TlsServer>()) {
    fileServer.setResourcePath(Util::getPath(Util::Resources) + "web-resources/");

    // Comes before the endpoint configurations, which are built from its items.
    settings = std::make_unique<WebServerSettings>(*this);
    extensionManager = std::make_unique<ExtensionManager>(*this);
    userManager = std::make_unique<WebUserManager>(*this);
    contextMenuManager = std::make_unique<ContextMenuManager>();

    plainServerConfig = std::make_unique<ServerEndpointConfig>(settings->getSettingItem(WebServerSettings::PLAIN_PORT),
                                                               settings->getSettingItem(WebServerSettings::PLAIN_BIND_ADDRESS));
    tlsServerConfig = std::make_unique<ServerEndpointConfig>(settings->getSettingItem(WebServerSettings::TLS_PORT),
                                                             settings->getSettingItem(WebServerSettings::TLS_BIND_ADDRESS));

    // A fresh context does not count as stopped. Stopping both makes isServing false until
    // startServer restarts them.
    ioContext.stop();
    taskContext.stop();
}

WebServerManager::~WebServerManager() {
    // A queued task may hold a socket or a session, whose release reaches the endpoints and the
    // managers: it goes first.
    taskContext.dropTasks();
    // Ended by hand, extensions before users, while the other members that their destructors may
    // reach still exist.
    extensionManager.reset();
    userManager.reset();
}

// ---- Settings ----

bool WebServerManager::load(const ErrorFunction& onError) {
    const auto legacyPath = Util::getPath(Util::UserConfig) + legacySettingsFile;
    // A file that could not be read stays, so that nothing in it is lost.
    const bool imported = Util::fileExists(legacyPath) &&
                          SettingsManager::loadSettingFile(
                              Util::UserConfig, legacySettingsFile,
                              [this](vesk::SimpleXML& xml) {
                                  if (xml.findChild("WebServer")) {
                                      xml.stepIn();
                                      fire(WebServerManagerListener::LoadLegacySettings(), xml);
                                      xml.stepUp();
                                  }
                              },
                              onError);

    fire(WebServerManagerListener::LoadSettings(), onError);
    // Written before the file goes: a run that ends without a save (a console command that
    // changes nothing, a failed start) would otherwise take the imported values with it.
    if (imported && saveWithoutFailure(onError)) {
        vesk::File::deleteFile(legacyPath);
        // The loader's copy holds the same passwords, some of them as typed.
        vesk::File::deleteFile(legacyPath + ".bak");
    }
    // Tells whether there is an endpoint to start, not whether loading went well; errors are
    // reported through onError alone.
    return hasEnabledEndpoint();
}

// save returns true even when a listener reports an error, so a failure shows only in the reports:
// the wrapper notes that one came and passes it on to the caller's function, if there is one.
bool WebServerManager::saveWithoutFailure(const ErrorFunction& onError) {
    bool failed = false;
    save([&failed, &onError](const std::string& text) {
        failed = true;
        if (onError) {
            onError(text);
        }
    });
    return !failed;
}

bool WebServerManager::save(const ErrorFunction& onError) {
    // Listeners get a function they can call without a check, as calling an empty std::function
    // throws.
    const ErrorFunction report = onError ? onError : [](const std::string&) {};
    fire(WebServerManagerListener::SaveSettings(), report);
    return true;
}

int WebServerManager::settingNumber(WebServerSettings::Setting setting) const {
    return settings->getSettingItem(setting).getNumber();
}

// ---- Life cycle ----

bool WebServerManager::launch(const ErrorFunction& onError, const std::string& webResourcePath,
                              ShutdownFunction shutdown) {
    // An empty path keeps the default that the constructor set.
    if (!webResourcePath.empty()) {
        fileServer.setResourcePath(webResourcePath);
    }
    shutdownF = std::move(shutdown);
    return startServer(onError);
}

bool WebServerManager::startServer(const ErrorFunction& onError) {
    if (!hasEnabledEndpoint()) {
        return false;
    }

    {
        std::unique_lock<std::shared_mutex> l(socketMutex);
        // An earlier stop left this set, and addSocket would close every new socket while it is.
        closingSockets = false;
    }
    // run returns at once on a stopped context, so both are restarted before listen starts the
    // threads.
    ioContext.restart();
    taskContext.restart();
    if (!initialized) {
        // Once this has succeeded it is not repeated at a later start: an endpoint accepts
        // init_asio a single time, and its handlers stay in place over a stop.
        initialized = initialize(onError);
    }

    if (listen(onError)) {
        return true;
    }
    // No thread has been started at this point. stopServer finds no sockets to wait for, puts both
    // contexts back into the stopped state and tells the listeners.
    stopServer();
    return false;
}

bool WebServerManager::initialize(const ErrorFunction& onError) {
    if (auto core = SettingsManager::getInstance()) {
        core->setDefault(SettingsManager::PmMessageCache, 100);
        core->setDefault(SettingsManager::HubMessageCache, 100);
    }

    try {
        // Both endpoints share this context, so the same threads serve HTTP and HTTPS.
        plainServer->init_asio(&ioContext);
        tlsServer->init_asio(&ioContext);
    } catch (const std::exception& e) {
        if (onError) {
            onError(e.what());
        }
        return false;
    }

    setEndpointHandlers(*plainServer, false);
    setEndpointHandlers(*tlsServer, true);
    tlsServer->set_tls_init_handler([this](ConnectionHandle) { return handleInitTls(); });
    return true;
}

// Called for both endpoints by initialize. The handlers capture this object, and several of them
// the endpoint by reference, so both must outlive the connections and whatever handlers are still
// queued.
template <typename Server>
void WebServerManager::setEndpointHandlers(Server& server, bool secure) {
    using websocketpp::log::alevel;
    using websocketpp::log::elevel;

    server.set_tcp_pre_bind_handler([](const auto& acceptor) {
        closeOnExec(acceptor->native_handle());
        return websocketpp::lib::error_code();
    });
    // Runs when the TCP connection stands but before any TLS handshake, so the read timeout
    // started here covers the handshake too.
    server.set_tcp_pre_init_handler([this, &server](ConnectionHandle handle) {
        websocketpp::lib::error_code error;
        if (auto connection = server.get_con_from_hdl(handle, error)) {
            closeOnExec(connection->get_raw_socket().native_handle());
            // API answers are small and wanted at once.
            boost::system::error_code ignored;
            connection->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
            readTimeouts.start(connection, handle);
        }
    });
    server.set_http_handler([this, &server, secure](ConnectionHandle handle) { handleHttpRequest(server, handle, secure); });
    // Asked before a WebSocket handshake is accepted. On false the library refuses it with the
    // status that refuseDraftWebSocket has set.
    server.set_validate_handler([&server](ConnectionHandle handle) {
        websocketpp::lib::error_code error;
        const auto connection = server.get_con_from_hdl(handle, error);
        return connection && !refuseDraftWebSocket(*connection);
    });
    server.set_open_handler([this, &server](ConnectionHandle handle) { handleSocketConnected(server, handle); });
    server.set_close_handler([this](ConnectionHandle handle) { handleSocketDisconnected(handle); });
    server.set_pong_timeout_handler([this](ConnectionHandle handle, const std::string&) { handlePongTimeout(handle); });

    // Zero turns the library's own handshake timer off. readTimeouts bounds this phase instead,
    // and it gives a body that keeps coming more time, which one fixed limit would not.
    server.set_open_handshake_timeout(0);
    // The setting counts seconds and the library milliseconds: 30 becomes 30000.
    server.set_pong_timeout(settingNumber(WebServerSettings::PING_TIMEOUT) * 1000L);
    server.set_listen_backlog(128);

    server.set_access_channels(alevel::all);
    // Has to follow the line above, which turns all channels on. Left on, these three would log
    // the frames of every message, contents included.
    server.clear_access_channels(alevel::control | alevel::frame_header | alevel::frame_payload);
    server.set_error_channels(elevel::all);
}

bool WebServerManager::listen(const ErrorFunction& onError) {
    // Both endpoints are tried before either result is looked at, so a port in use for one leaves
    // the other serving. The start fails when neither listens.
    const bool plain = listenEndpoint(*plainServer, *plainServerConfig, "HTTP", onError);
    const bool tls = listenEndpoint(*tlsServer, *tlsServerConfig, "HTTPS", onError);
    if (!plain && !tls) {
        return false;
    }

    startThreads();
    startTimers();
    fire(WebServerManagerListener::Started());
    return true;
}

// Gives false both for an endpoint that is switched off (port 0 or less), without a report, and
// for one that failed, after reporting the reason. An exception ends here, so that the other
// endpoint still gets its turn.
template <typename Server>
bool WebServerManager::listenEndpoint(Server& server, const ServerEndpointConfig& config, const std::string& protocol,
                                      const ErrorFunction& onError) {
    const auto port = config.port.getNumber();
    if (port <= 0) {
        return false;
    }

    try {
        // Lets a restarted server bind its port again while connections of the last run linger in
        // TIME_WAIT.
        server.set_reuse_addr(true);
        const auto bindAddress = config.bindAddress.getString();
        if (!bindAddress.empty()) {
            // The library resolves this text, so a host name works here as well as an address.
            server.listen(bindAddress, std::to_string(port));
        } else if (!vesk::CoreUtil::getLocalIp(true).empty()) {
            // Without a bind address the server listens on all of them. On a usual Linux system
            // the IPv6 wildcard takes IPv4 clients too; the IPv4 one below still works where IPv6
            // is missing.
            server.listen(boost::asio::ip::tcp::v6(), static_cast<uint16_t>(port));
        } else {
            server.listen(boost::asio::ip::tcp::v4(), static_cast<uint16_t>(port));
        }
        server.start_accept();
    } catch (const std::exception& e) {
        if (onError) {
            onError("Failed to set up " + protocol + " server on port " + std::to_string(port) + ": " + e.what() +
                    " (is the port in use by another application?)");
        }
        return false;
    }
    return true;
}

void WebServerManager::startThreads() {
    // A setting of 0 or less still gives one I/O thread. There are half as many task threads,
    // rounded down but at least one: 4 gives 4 and 2, 3 gives 3 and 1, 1 gives 1 and 1.
    const auto threads = std::max(settingNumber(WebServerSettings::SERVER_THREADS), 1);
    joinThreads();
    for (int i = 0; i < threads; ++i) {
        // run returns when its context has no work left. The pending accept is what keeps this one
        // busy, so the threads must not start before an endpoint listens.
        ioThreads.emplace_back([this] { ioContext.run(); });
    }
    for (int i = 0; i < std::max(threads / 2, 1); ++i) {
        taskThreads.emplace_back([this] { taskContext.run(); });
    }
}

void WebServerManager::joinThreads() {
    // Waits for good unless the contexts are stopped or out of work. It must not be called from
    // one of these threads, as a thread cannot join itself.
    for (auto* group : {&taskThreads, &ioThreads}) {
        for (auto& thread : *group) {
            thread.join();
        }
        // A joined thread cannot be joined a second time, so the list is emptied for the next
        // call.
        group->clear();
    }
}

void WebServerManager::startTimers() {
    // New timers are made at each start, since stopServer stops the old ones for good. A changed
    // ping interval is thereby taken up at the next start.
    settingsSaveTimer = createTimer([this] { save(getDefaultErrorLogger()); }, 30000);
    socketCheckTimer = createTimer([this] { checkSockets(); }, settingNumber(WebServerSettings::PING_INTERVAL) * 1000LL);
    // Without an instant tick, the first save and the first check come one full interval after the
    // start.
    settingsSaveTimer->start(false);
    socketCheckTimer->start(false);
}

void WebServerManager::stopServer() {
    fileServer.stop();
    for (auto& timer : {settingsSaveTimer, socketCheckTimer}) {
        // Both are null when the first start failed before startTimers. A callback that is already
        // running is not waited for here; joinThreads does that further down.
        if (timer) {
            timer->stop(true);
        }
    }

    // Told while the threads still run and the sockets are still open.
    fire(WebServerManagerListener::Stopping());

    websocketpp::lib::error_code ignored;
    // This ends the accepting of new connections; those already open go on until they are closed
    // below.
    if (plainServer->is_listening()) {
        plainServer->stop_listening(ignored);
    }
    if (tlsServer->is_listening()) {
        tlsServer->stop_listening(ignored);
    }

    {
        std::unique_lock<std::shared_mutex> l(socketMutex);
        // Set before the table is walked. A socket that opens meanwhile is either in the table
        // already, where disconnectSockets finds it, or is added later, when addSocket reads the
        // flag under the same lock and closes it. Either way none is missed.
        closingSockets = true;
    }
    disconnectSockets(shutdownReason);
    // An entry leaves the table in the close handler, which needs a running I/O thread and this
    // lock for itself alone. So the contexts are still going here, and the lock is released before
    // each sleep.
    for (;;) {
        {
            std::shared_lock<std::shared_mutex> l(socketMutex);
            if (sockets.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    ioContext.stop();
    taskContext.stop();
    joinThreads();
    // The stop may have cut off a delivery that was still waiting. With all threads joined, what
    // is left is delivered on the calling thread, before the listeners hear of Stopped.
    deliverTraffic();

    fire(WebServerManagerListener::Stopped());
}

bool WebServerManager::isServing() const {
    // The I/O context also counts as stopped once it has run out of work, so one live context is
    // enough for the answer to be true.
    return !ioContext.stopped() || !taskContext.stopped();
}

bool WebServerManager::isListeningPlain() const {
    return plainServer->is_listening();
}

bool WebServerManager::hasEnabledEndpoint() const {
    return plainServerConfig->isEnabled() || tlsServerConfig->isEnabled();
}

bool WebServerManager::hasUsers() const {
    return userManager->hasUsers();
}

void WebServerManager::waitExtensionsStarted() {
    extensionManager->waitLoaded();
}

// ---- Addresses ----

std::string WebServerManager::localServerAddress(const ServerEndpointConfig& config) {
    // A changed port or bind address takes effect at the next start; until then the endpoint is
    // reached where it listens.
    boost::system::error_code error;
    const auto listening = plainServer->get_local_endpoint(error);
    if (!error) {
        const auto address = listening.address();
        const auto host = !address.is_unspecified() ? hostText(address) : address.is_v6() ? "[::1]" : "127.0.0.1";
        return host + ":" + std::to_string(listening.port());
    }

    const auto port = std::to_string(config.port.getNumber());
    const auto bindAddress = config.bindAddress.getString();
    // Reached while nothing listens, so the settings have to do. A wildcard counts as no address
    // and ends at the loopback line below.
    if (!bindAddress.empty() && !isUnspecifiedAddress(bindAddress)) {
        return resolveAddress(bindAddress, port) + ":" + port;
    }
    return "127.0.0.1:" + port;
}

std::string WebServerManager::resolveAddress(const std::string& host, const std::string& port) {
    using boost::asio::ip::tcp;
    try {
        // The lookup blocks the calling thread and needs no running context, so it works before
        // the start as well.
        tcp::resolver resolver(ioContext);
        const auto results = resolver.resolve(host, port, tcp::resolver::address_configured);
        // A failed lookup throws, and a successful one has at least one result, so the first can
        // be taken without a check.
        return hostText(results.begin()->endpoint().address());
    } catch (const std::exception& e) {
        logMessage(e.what(), LogMessage::SEV_ERROR);
        // The unresolved name still makes a usable address for the caller to put the port behind.
        return host;
    }
}

// ---- Traffic, logging, tasks and timers ----

void WebServerManager::addTrafficListener(WebServerManagerListener* listener) {
    // Delivery goes through the ordinary listener list. The separate list exists to count those
    // who want traffic, and the search below keeps a listener added twice from being counted
    // twice.
    addListener(listener);
    std::lock_guard<std::mutex> l(trafficListenerMutex);
    if (std::find(trafficListenerList.begin(), trafficListenerList.end(), listener) == trafficListenerList.end()) {
        trafficListenerList.push_back(listener);
    }
    trafficListeners = trafficListenerList.size();
}

void WebServerManager::removeTrafficListener(WebServerManagerListener* listener) {
    {
        std::lock_guard<std::mutex> l(trafficListenerMutex);
        // A listener that was not in the list changes nothing, and the count is taken from the
        // list again.
        trafficListenerList.erase(std::remove(trafficListenerList.begin(), trafficListenerList.end(), listener),
                                  trafficListenerList.end());
        trafficListeners = trafficListenerList.size();
    }
    removeListener(listener);
}

void WebServerManager::onData(const std::string& data, TransportType type, Direction direction, const std::string& ip) {
    // Checked before the entry is built, so the text is not copied when nobody listens.
    if (!isTrafficListened()) {
        return;
    }
    // True for the first entry of a batch; those pushed during the wait join it. No other push
    // gives true until the queue is taken, which also keeps two I/O threads from setting this one
    // timer at once.
    if (traffic.push({data, type, direction, ip})) {
        // A short wait gathers a busy server's traffic into one delivery instead of waking a task thread
        // for every message.
        trafficDelay.expires_after(std::chrono::milliseconds(5));
        // The error is ignored on purpose: push asks for no new delivery until take has run, so a
        // cancelled wait that delivered nothing would leave the queue growing.
        trafficDelay.async_wait([this](const boost::system::error_code&) {
            ServerLog::runGuarded([this] { deliverTraffic(); }, "Delivering the traffic");
        });
    }
}

void WebServerManager::deliverTraffic() {
    for (const auto& entry : traffic.take()) {
        // The redacting is done here, on the delivering thread, so the I/O threads do not pay for
        // the scan, and it comes before a listener sees the text.
        fire(WebServerManagerListener::SocketData(), TrafficRedactor::redact(entry.data), entry.type, entry.direction,
             entry.ip);
    }
}

void WebServerManager::logMessage(const std::string& text, LogMessage::Severity severity) {
    ServerLog::log(text, severity);
}

ErrorFunction WebServerManager::getDefaultErrorLogger() {
    // Captures nothing, so the function may be kept longer than this object lives.
    return [](const std::string& text) { logMessage(text, LogMessage::SEV_ERROR); };
}

namespace {

// A task's failure is logged; it never ends a thread of the pool.
WebServerManager::Task guardedTask(WebServerManager::Task task) {
    return [task = std::move(task)] { ServerLog::runGuarded(task, "A web server task"); };
}

} // namespace

void WebServerManager::postTask(Task task) {
    // post does not run the task inside the call, so the caller may hold a lock that the task
    // takes. Tasks posted this way may run side by side and finish in another order.
    boost::asio::post(taskContext, guardedTask(std::move(task)));
}

// Tasks posted to one such strand run one after another in the order they were posted, on
// whichever task thread is free.
WebServerManager::TaskStrand WebServerManager::makeTaskStrand() {
    return boost::asio::make_strand(taskContext.get_executor());
}

void WebServerManager::postTask(const TaskStrand& strand, Task task) {
    boost::asio::post(strand, guardedTask(std::move(task)));
}

TimerPtr WebServerManager::createTimer(Timer::Callback callback, int64_t intervalMillis, Timer::AsyncWrapper wrapper) {
    // Timers tick on the task context, so a slow callback does not hold up the network, and they
    // stand still while that context is stopped.
    return std::make_shared<Timer>(std::move(callback), taskContext, intervalMillis, std::move(wrapper));
}

// ---- TLS ----

TlsContextCache::ContextPtr WebServerManager::handleInitTls() {
    auto certificate = settings->getSettingItem(WebServerSettings::TLS_CERT_PATH).getString();
    auto key = settings->getSettingItem(WebServerSettings::TLS_CERT_KEY_PATH).getString();
    // The two paths count as a pair. If one is missing, both are taken from the core's settings,
    // so a certificate is not combined with a key from the other place.
    if (certificate.empty() || key.empty()) {
        const auto core = SettingsManager::getInstance();
        certificate = core ? core->getStr(SettingsManager::TLSCertificateFile) : std::string();
        key = core ? core->getStr(SettingsManager::TLSPrivateKeyFile) : std::string();
    }
    return tlsContexts.get(certificate, key);
}

// ---- HTTP ----

template <typename Server>
void WebServerManager::handleHttpRequest(Server& server, const ConnectionHandle& handle, bool secure) {
    // Comes before every return below, so that no answer, however slow, is cut off by the read
    // timer.
    readTimeouts.cancel(handle);
    websocketpp::lib::error_code error;
    const auto connection = server.get_con_from_hdl(handle, error);
    if (!connection) {
        return;
    }

    if (hasBodyWithoutLength(connection->get_request())) {
        connection->set_body("The request must give its length (Content-Length)");
        connection->set_status(websocketpp::http::status_code::length_required);
        return;
    }

    const auto ip = remoteAddress(connection);
    SessionPtr session;
    const auto authorization = HttpUtil::getAuthorization(connection->get_request());
    // Without this header the session stays null, and the router or the file server decides what
    // such a request may have. A header that does not authenticate ends the request with 401,
    // whatever resource it asks for.
    if (!authorization.empty()) {
        try {
            session = userManager->authenticateHttpRequest(authorization, ip);
        } catch (const std::exception& e) {
            connection->set_body(e.what());
            connection->set_status(websocketpp::http::status_code::unauthorized);
            return;
        }
    }

    try {
        if (isApiResource(connection->get_resource())) {
            handleHttpApiRequest(connection, session, ip, secure);
        } else {
            handleHttpFileRequest(connection, session, ip);
        }
    } catch (const std::exception& e) {
        // An exception from either branch becomes the answer here instead of going on into the
        // library's read handler.
        connection->set_body(e.what());
        connection->set_status(websocketpp::http::status_code::internal_server_error);
    }
}

// A deferred answer may come from any thread, even while the I/O thread is still inside the
// request's read handler: it is written on the connection's strand, which serialises the two.
template <typename ConnectionPtr>
void WebServerManager::sendDeferredResponse(const ConnectionPtr& connection, std::function<void()> fill) {
    // The handler owns the connection, which therefore lasts until the answer is sent. fill has to
    // run first, since the send takes the status, headers and body as they are then.
    boost::asio::post(*connection->get_strand(), [connection, fill = std::move(fill)] {
        fill();
        connection->send_http_response();
    });
}

template <typename ConnectionPtr>
void WebServerManager::handleHttpApiRequest(const ConnectionPtr& connection, const SessionPtr& session,
                                            const std::string& ip, bool secure) {
    const auto& request = connection->get_request();
    onData(connection->get_resource() + ": " + request.get_body(), TransportType::TYPE_HTTP_API, Direction::INCOMING, ip);

    // The defer function captures this flag by reference, so it may be called only while the
    // router call below runs. The function it returns holds copies instead, because it may be
    // called long after this method has returned.
    bool deferred = false;
    const ApiRequest::DeferHandler defer = [this, connection, ip, &deferred] {
        // Has to happen before the HTTP handler returns; otherwise the library would send the
        // unfinished response at that moment.
        connection->defer_http_response();
        deferred = true;
        return [this, connection, ip](int status, const json& data, const json& error) {
            sendDeferredResponse(connection, [this, connection, ip, status, data, error] {
                setJsonResponse(connection, ip, status, data, error);
            });
        };
    };

    json data;
    json error;
    const auto status =
        apiRouter.handleHttpApiRequest(connection->get_resource(), request, data, error, secure, ip, session, defer);
    // A deferred answer is filled in by its completion function. Filling it in here as well would
    // append the headers twice.
    if (!deferred) {
        setJsonResponse(connection, ip, status, data, error);
    }
}

template <typename ConnectionPtr>
void WebServerManager::setJsonResponse(const ConnectionPtr& connection, const std::string& ip, int status,
                                       const json& data, const json& error) {
    // An error takes the place of the data; with both null the body stays empty.
    const auto& body = !error.is_null() ? error : data;
    std::string text;
    if (!body.is_null()) {
        try {
            // Gives compact output, with invalid UTF-8 replaced by U+FFFD. With the default
            // handler, one badly encoded name would throw and cost the whole answer.
            text = body.dump(-1, ' ', false, json::error_handler_t::replace);
        } catch (const std::exception& e) {
            const auto message = std::string("Failed to convert data to JSON: ") + e.what();
            logMessage(message, LogMessage::SEV_ERROR);
            connection->set_body(message);
            connection->set_status(websocketpp::http::status_code::internal_server_error);
            // Leaves before the JSON headers are added, as the body is now plain text.
            return;
        }
    }

    onData(connection->get_resource() + " (" + std::to_string(status) + "): " + text, TransportType::TYPE_HTTP_API,
           Direction::OUTGOING, ip);
    connection->set_body(text);
    connection->append_header("Content-Type", "application/json");
    // The library closes a connection after its HTTP answer, and this tells the client not to
    // reuse it.
    connection->append_header("Connection", "close");
    connection->set_status(static_cast<websocketpp::http::status_code::value>(status));
}

template <typename ConnectionPtr>
void WebServerManager::handleHttpFileRequest(const ConnectionPtr& connection, const SessionPtr& session,
                                             const std::string& ip) {
    const auto& request = connection->get_request();
    onData(request.get_method() + " " + connection->get_resource(), TransportType::TYPE_HTTP_FILE, Direction::INCOMING, ip);

    // Works as in handleHttpApiRequest: the flag is good only during the file server's call, the
    // completion function at any later time.
    bool deferred = false;
    const FileServer::DeferFunction defer = [this, connection, ip, &deferred] {
        connection->defer_http_response();
        deferred = true;
        return [this, connection, ip](int status, const std::string& output, const HttpHeaders& headers) {
            sendDeferredResponse(connection, [this, connection, ip, status, output, headers] {
                setFileResponse(connection, ip, status, output, headers);
            });
        };
    };

    std::string output;
    HttpHeaders headers;
    const auto status = fileServer.handleRequest(request, output, headers, session, defer);
    if (!deferred) {
        setFileResponse(connection, ip, status, output, headers);
    }
}

template <typename ConnectionPtr>
void WebServerManager::setFileResponse(const ConnectionPtr& connection, const std::string& ip, int status,
                                       const std::string& output, const HttpHeaders& headers) {
    onData(connection->get_request().get_method() + " " + connection->get_resource() + ": " + std::to_string(status) +
               " (" + Util::formatBytes(static_cast<int64_t>(output.size())) + ")",
           TransportType::TYPE_HTTP_FILE, Direction::OUTGOING, ip);

    connection->append_header("Connection", "close");
    const auto code = static_cast<websocketpp::http::status_code::value>(status);
    // The file server's headers go out with a success alone. On a failure the output is the error
    // text, which serves both as the reason phrase and, with its line breaks kept, as the body.
    if (HttpUtil::isStatusOk(status)) {
        for (const auto& [name, value] : headers) {
            connection->append_header(name, value);
        }
        connection->set_status(code);
    } else {
        connection->set_status(code, reasonPhrase(output));
    }
    connection->set_body(output);
}

// ---- WebSockets ----

template <typename Server>
void WebServerManager::handleSocketConnected(Server& server, const ConnectionHandle& handle) {
    readTimeouts.cancel(handle);
    websocketpp::lib::error_code error;
    const auto connection = server.get_con_from_hdl(handle, error);
    if (!connection) {
        return;
    }
    const auto socket = std::make_shared<WebSocket>(handle, connection->get_request(), server, *this);
    // Messages are read only after this handler returns. The connection's own handler finds the socket
    // without the socket table and its lock; it holds it weakly, as a connection may outlive the table's entry.
    const auto readingHeld = std::make_shared<bool>(false);
    // The connection stores these handlers itself: a shared pointer to it inside them would be a
    // cycle, and it would not be freed.
    std::weak_ptr<typename Server::connection_type> weakConnection = connection;
    connection->set_message_handler([this, weak = std::weak_ptr<WebSocket>(socket), weakConnection, readingHeld](
                                        ConnectionHandle, typename Server::message_ptr message) {
        if (const auto socket = weak.lock()) {
            handleSocketMessage(socket, message->get_payload());
        }
        // Checked after the message was handled, because the answers to it are what may have
        // filled the backlog.
        if (const auto live = weakConnection.lock()) {
            holdReadingWhileBacklogged(live, readingHeld);
        }
    });
    connection->set_ping_handler([weakConnection, readingHeld](ConnectionHandle, const std::string&) {
        if (const auto live = weakConnection.lock()) {
            holdReadingWhileBacklogged(live, readingHeld);
        }
        // True makes the library answer with a pong. It is sent after this returns, so the check
        // above counts the pongs of earlier pings.
        return true;
    });
    // Comes last, with both handlers in place, because other threads can find the socket from here
    // on.
    addSocket(handle, socket);
}

void WebServerManager::addSocket(const ConnectionHandle& handle, const WebSocketPtr& socket) {
    bool closing = false;
    {
        std::unique_lock<std::shared_mutex> l(socketMutex);
        sockets.emplace(handle, socket);
        closing = closingSockets;
    }
    // Fired without the lock, which a listener that looks up a socket would need to take again.
    fire(WebServerManagerListener::SocketConnected(), socket);
    // Closed after the listeners were told of the socket, so that they hear of its connection
    // before its end.
    if (closing) {
        socket->close(websocketpp::close::status::going_away, shutdownReason);
    }
}

// Null for a handle that has no entry or has lost it. The shared pointer keeps the socket alive
// after the lock is released, even if the entry goes meanwhile.
WebSocketPtr WebServerManager::getSocket(const ConnectionHandle& handle) const {
    std::shared_lock<std::shared_mutex> l(socketMutex);
    const auto i = sockets.find(handle);
    return i == sockets.end() ? nullptr : i->second;
}

// Walks the whole table, as it is ordered by handle and not by session. Sockets that have not
// logged in have no session and are passed over.
WebSocketPtr WebServerManager::findSocketBySession(uint32_t sessionId) const {
    std::shared_lock<std::shared_mutex> l(socketMutex);
    for (const auto& [handle, socket] : sockets) {
        const auto session = socket->getSession();
        if (session && session->getId() == sessionId) {
            return socket;
        }
    }
    return nullptr;
}

void WebServerManager::handleSocketMessage(const WebSocketPtr& socket, const std::string& payload) {
    onData(payload, TransportType::TYPE_SOCKET, Direction::INCOMING, socket->getIp());
    apiRouter.handleSocketRequest(payload, socket, socket->isSecure());
}

void WebServerManager::handleSocketDisconnected(const ConnectionHandle& handle) {
    // Finds nothing when the open handler returned before it added the socket.
    const auto socket = getSocket(handle);
    if (!socket) {
        return;
    }
    socket->markDisconnected();
    fire(WebServerManagerListener::SocketDisconnected(), socket);
    std::unique_lock<std::shared_mutex> l(socketMutex);
    // Erased last, after the listeners were told: stopServer waits for the table to empty, so its
    // Stopped event follows the last SocketDisconnected. The lock is taken just here, so the
    // listeners run without it.
    sockets.erase(handle);
}

void WebServerManager::handlePongTimeout(const ConnectionHandle& handle) {
    const auto socket = getSocket(handle);
    if (!socket) {
        return;
    }
    // Kept in a local variable, so that the checks and the log line below all see the same
    // session.
    const auto session = socket->getSession();
    if (session && session->getSessionType() == Session::TYPE_EXTENSION &&
        settings->getSettingItem(WebServerSettings::EXTENSIONS_DEBUG_MODE).getBool()) {
        logMessage("Disconnecting extension " + session->getUser()->getUserName() + " because of ping timeout",
                   LogMessage::SEV_INFO);
    }
    // Starts the closing; the table entry stays until the close handler removes it.
    socket->close(websocketpp::close::status::internal_endpoint_error, "PONG timed out");
}

void WebServerManager::checkSockets() {
    const auto tick = vesk::TimerManager::getTick();
    std::vector<WebSocketPtr> unauthenticated;
    {
        std::shared_lock<std::shared_mutex> l(socketMutex);
        for (const auto& [handle, socket] : sockets) {
            // A ping that is not answered in time comes back through handlePongTimeout, so nothing
            // is awaited here.
            socket->ping();
            // Compared as a sum: a socket added after tick was read may have a later time than
            // tick, and a difference would then fall below zero.
            if (!socket->getSession() && socket->getTimeCreated() + authenticationTimeoutMillis < tick) {
                unauthenticated.push_back(socket);
            }
        }
    }
    // The copied pointers keep these sockets alive, so they can be closed without the lock that
    // connecting and disconnecting sockets wait for.
    for (const auto& socket : unauthenticated) {
        socket->close(websocketpp::close::status::policy_violation, "Authentication timeout");
    }
}

void WebServerManager::disconnectSockets(const std::string& reason) {
    // Held over all the closing, so close must not run the close handler within the call: that
    // handler takes the same lock exclusively and would wait for this one for ever.
    std::shared_lock<std::shared_mutex> l(socketMutex);
    for (const auto& [handle, socket] : sockets) {
        socket->close(websocketpp::close::status::going_away, reason);
    }
}

} // namespace webserver

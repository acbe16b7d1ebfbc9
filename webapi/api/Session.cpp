/*
 * Runs one API session: it builds the API modules on demand, hands each request to the module of
 * its section and tells listeners when a socket comes or goes. The constructor only fills a table
 * of empty slots with factories. dispatchRequest asks getModule for the section's module, which is
 * built under moduleMutex at first use and kept for later requests. The time of last activity
 * starts at creation and is renewed by markActive and when a socket disconnects.
 */
#include "api/Session.h"

#include "api/ApiModule.h"
#include "api/ApiRequest.h"
#include "api/SubscribableApiModule.h"
#include "modules/ConnectivityApi.h"
#include "modules/EventApi.h"
#include "modules/ExtensionApi.h"
#include "modules/FilelistApi.h"
#include "modules/FilesystemApi.h"
#include "modules/HashApi.h"
#include "modules/FavoriteDirectoryApi.h"
#include "modules/FavoriteHubApi.h"
#include "modules/HistoryApi.h"
#include "modules/HubApi.h"
#include "modules/MenuApi.h"
#include "modules/PrivateChatApi.h"
#include "modules/QueueApi.h"
#include "modules/SearchApi.h"
#include "modules/SessionApi.h"
#include "modules/SettingApi.h"
#include "modules/ShareApi.h"
#include "modules/ShareProfileApi.h"
#include "modules/ShareRootApi.h"
#include "modules/SystemApi.h"
#include "modules/TransferApi.h"
#include "modules/ViewFileApi.h"
#include "modules/UserApi.h"
#include "modules/WebUserApi.h"
#include "server/WebServerManager.h"
#include "server/WebSocket.h"

#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <atomic>
#include <limits>
#include <type_traits>
#include <utility>

namespace webserver {

namespace {

// A limit too long to count in milliseconds is as good as the longest one.
uint64_t minutesToMillis(uint64_t minutes) {
    constexpr uint64_t millisPerMinute = 60000;
    // The division tests for overflow before multiplying, as a wrapped product would turn a huge
    // limit into a short one. 20 minutes give 1200000.
    return minutes > std::numeric_limits<uint64_t>::max() / millisPerMinute ? std::numeric_limits<uint64_t>::max()
                                                                             : minutes * millisPerMinute;
}

// A module that pushes events hears the session's socket events once it is built.
uint64_t nextSessionSerial() {
    // Atomic, so sessions created at the same time on different threads get different serials; the
    // first is 1.
    static std::atomic<uint64_t> last{0};
    return ++last;
}

template <class Module>
Session::ModuleFactory factoryOf() {
    return [](Session* session) {
        auto module = std::make_unique<Module>(session);
        // Attaching waits until the constructor has finished, so no event can reach a half-built
        // module. Modules of other kinds need no attachToSession, since the call is not compiled
        // for them.
        if constexpr (std::is_base_of_v<SubscribableApiModule, Module>) {
            module->attachToSession();
        }
        return module;
    };
}

} // namespace

const std::map<std::string, Session::ModuleFactory>& Session::moduleFactories() {
    // Built once, at the first call, and shared by all sessions. The key is the section named in a
    // request, so a new module can be reached only after it is entered here.
    static const std::map<std::string, ModuleFactory> factories = {
        {"connectivity", factoryOf<ConnectivityApi>()},
        {"events", factoryOf<EventApi>()},
        {"extensions", factoryOf<ExtensionApi>()},
        {"filelists", factoryOf<FilelistApi>()},
        {"filesystem", factoryOf<FilesystemApi>()},
        {"hash", factoryOf<HashApi>()},
        {"favorite_directories", factoryOf<FavoriteDirectoryApi>()},
        {"favorite_hubs", factoryOf<FavoriteHubApi>()},
        {"histories", factoryOf<HistoryApi>()},
        {"hubs", factoryOf<HubApi>()},
        {"menus", factoryOf<MenuApi>()},
        {"private_chat", factoryOf<PrivateChatApi>()},
        {"queue", factoryOf<QueueApi>()},
        {"search", factoryOf<SearchApi>()},
        {"sessions", factoryOf<SessionApi>()},
        {"settings", factoryOf<SettingApi>()},
        {"share", factoryOf<ShareApi>()},
        {"share_profiles", factoryOf<ShareProfileApi>()},
        {"share_roots", factoryOf<ShareRootApi>()},
        {"system", factoryOf<SystemApi>()},
        {"transfers", factoryOf<TransferApi>()},
        {"view_files", factoryOf<ViewFileApi>()},
        {"users", factoryOf<UserApi>()},
        {"web_users", factoryOf<WebUserApi>()},
    };
    return factories;
}

// Members are initialised in the order of their declaration, so started has to be declared before
// lastActivity, which copies it.
Session::Session(WebUserPtr user, std::string token, SessionType type, WebServerManager& server,
                 uint64_t maxInactivityMinutes, std::string ip)
    : maxInactivity(minutesToMillis(maxInactivityMinutes)), started(vesk::TimerManager::getTick()), lastActivity(started),
      id(vesk::Util::rand()), serial(nextSessionSerial()), token(std::move(token)), type(type), ip(std::move(ip)), user(std::move(user)),
      server(server) {
    for (const auto& [section, factory] : moduleFactories()) {
        modules[section].factory = factory;
    }
}

// Defined where ApiModule is a complete type, as destroying the held modules requires.
Session::~Session() = default;

ApiModule* Session::getModule(const std::string& section) {
    // Held while the factory runs, so two threads cannot build the same module twice. Being
    // recursive, the mutex lets a module's constructor call getModule on the same thread. If a
    // factory throws, the slot stays empty and the next call tries again.
    std::lock_guard<std::recursive_mutex> l(moduleMutex);
    const auto slot = modules.find(section);
    if (slot == modules.end()) {
        return nullptr;
    }
    if (!slot->second.module) {
        slot->second.module = slot->second.factory(this);
    }
    return slot->second.module.get();
}

int Session::dispatchRequest(ApiRequest& request) {
    if (auto module = getModule(request.getSection())) {
        // The lock of getModule is already released here, so a slow request does not block the
        // lookup of modules.
        return module->routeRequest(request);
    }
    request.setErrorMessage("Section not found");
    return 404;
}

void Session::markActive() noexcept {
    lastActivity = vesk::TimerManager::getTick();
}

void Session::onSocketConnected(const WebSocketPtr& socket) {
    // Whatever socket the lookup finds is replaced, so it must still give the earlier one and not
    // the new one. It is detached first and no longer refers to this session when it closes.
    if (const auto previous = server.findSocketBySession(id)) {
        previous->setSession(nullptr);
        previous->close(1008, "Another socket was connected to this session");
    }
    fire(SessionListener::SocketConnected(), socket);
}

void Session::onSocketDisconnected() {
    // The time without activity counts from the moment the socket is gone, not from the last
    // request.
    markActive();
    fire(SessionListener::SocketDisconnected());
}

void Session::logError(const std::string& text) const {
    WebServerManager::logMessage(text, vesk::LogMessage::SEV_ERROR);
}

} // namespace webserver

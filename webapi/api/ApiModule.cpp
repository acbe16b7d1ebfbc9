/*
 * Keeps a table of routes and hands a request to the first one whose path and method both fit,
 * once the session's user holds the permission that route asks for. Routes are tried in the order
 * they were added, so an earlier pattern hides a later one that fits the same request. Posted
 * tasks and timer ticks carry the session's id and serial and look the session up again when they
 * run.
 */
#include "api/ApiModule.h"

#include "api/Session.h"
#include "api/WebUserManager.h"
#include "server/WebServerManager.h"

namespace webserver {

ApiModule::ApiModule(Session* session) : session(session) {}

ApiModule::~ApiModule() = default;

ApiModule::RouteParam ApiModule::literal(const std::string& word) {
    return RouteParam(word, nullptr);
}

bool ApiModule::RouteParam::matches(const std::string& token) const {
    if (!expression) {
        return token == name;
    }
    try {
        return boost::regex_match(token, *expression);
    } catch (const std::runtime_error&) {
        // Boost throws when a match grows too complex; the token then counts as not matching and
        // the search moves on to the next route.
        return false;
    }
}

ApiModule::RouteParam ApiModule::param(const std::string& name, const std::string& expression) {
    return RouteParam(name, std::make_shared<const boost::regex>(expression));
}

const ApiModule::RouteParam& ApiModule::idParam() {
    // Compiled once, on first use. Digits only, of any length: "42" fits, "-1" and an empty token
    // do not.
    static const RouteParam id = param("id_param", "^\\d+$");
    return id;
}

void ApiModule::addRoute(Access access, ApiRequest::Method method, RouteParams tokens, HandlerFunction handler) {
    routes.emplace_back(access, method, std::move(tokens), std::move(handler));
}

std::optional<ApiRequest::NamedParams> ApiModule::matchRoute(const RouteHandler& route,
                                                             const ApiRequest::PathTokens& tokens) {
    const bool prefix = route.method == ApiRequest::METHOD_ANY_PREFIX;
    // A prefix route of two tokens takes paths of two or more, any other route exactly two. This
    // also keeps tokens[i] below in range.
    if (prefix ? tokens.size() < route.tokens.size() : tokens.size() != route.tokens.size()) {
        return std::nullopt;
    }

    for (size_t i = 0; i < route.tokens.size(); ++i) {
        if (!route.tokens[i].matches(tokens[i])) {
            return std::nullopt;
        }
    }
    ApiRequest::NamedParams params;
    for (size_t i = 0; i < route.tokens.size(); ++i) {
        // Literals are stored too, under their own word. With a repeated name the last token wins.
        params[route.tokens[i].name] = tokens[i];
    }
    return params;
}

int ApiModule::routeRequest(ApiRequest& request) {
    bool methodMismatch = false;
    const RouteHandler* chosen = nullptr;
    for (const auto& route : routes) {
        auto params = matchRoute(route, request.getPathTokens());
        if (!params) {
            continue;
        }
        if (route.method == request.getMethod() || route.method == ApiRequest::METHOD_ANY_PREFIX) {
            request.setNamedParams(std::move(*params));
            chosen = &route;
            break;
        }
        // The path is known but not with this method. The search goes on, as a later route may
        // pair the same path with the right one; if none does, the answer is 405 instead of 400.
        methodMismatch = true;
    }

    if (!chosen) {
        if (methodMismatch) {
            request.setErrorMessage("Method " + request.getMethodText() + " is not supported for this handler");
            return 405;
        }
        request.setErrorMessage("The supplied URL " + request.getUrl() + " doesn't match any method in this API module");
        return 400;
    }

    if (!session->getUser()->isAllowed(chosen->access)) {
        request.setErrorMessage(missingPermissionText(chosen->access));
        return 403;
    }
    return chosen->handler(request);
}

std::string ApiModule::missingPermissionText(Access access) {
    return "The permission " + WebUser::accessToName(access) + " is required for accessing this method";
}

void ApiModule::postTask(Task task) {
    session->getServer().postTask(getAsyncWrapper(std::move(task)));
}

TimerPtr ApiModule::createTimer(Task callback, uint64_t intervalMillis) {
    const auto id = session->getId();
    const auto serial = session->getSerial();
    // The wrapper holds copies of id and serial, not the module, so a tick can be judged after the
    // module is gone.
    return session->getServer().createTimer(std::move(callback), static_cast<int64_t>(intervalMillis),
                                            [id, serial](const Task& tick) { runIfSessionAlive(tick, id, serial); });
}

ApiModule::Task ApiModule::getAsyncWrapper(Task task) {
    const auto id = session->getId();
    const auto serial = session->getSerial();
    return [task = std::move(task), id, serial] { runIfSessionAlive(task, id, serial); };
}

void ApiModule::runIfSessionAlive(const Task& task, uint32_t sessionId, uint64_t sessionSerial) {
    // Holding the session keeps it and its modules alive while the task runs. A session that drew
    // the id of an ended one has modules of its own, not the ones the task belongs to.
    const auto alive = WebServerManager::getInstance()->getUserManager().getSessionById(sessionId);
    // A task made under id 7, serial 1 is silently dropped if id 7 now has serial 2 or no session.
    if (alive && alive->getSerial() == sessionSerial) {
        task();
    }
}

} // namespace webserver

#ifndef TORVANE_WEBAPI_APIMODULE_H
#define TORVANE_WEBAPI_APIMODULE_H

#include "api/ApiRequest.h"
#include "api/WebUser.h"
#include "server/Timer.h"

#include <boost/regex.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webserver {

class Session;

// The base of every API module: an ordered route list that is matched against a request's path
// tokens, with a permission check before the handler runs. Routes are registered in the constructor
// and read-only afterwards, so several threads may route through one module at once.
// The session owns the module and outlives it; work posted or timed by a module runs only while the
// session is still known to the web user manager.
class ApiModule {
public:
    using Task = std::function<void()>;
    using HandlerFunction = std::function<int(ApiRequest&)>;

    // A literal word is compared as text; only parameters pay for an expression.
    struct RouteParam {
        RouteParam(std::string name, std::shared_ptr<const boost::regex> expression)
            : name(std::move(name)), expression(std::move(expression)) {}

        bool matches(const std::string& token) const;

        std::string name;
        // Null for a literal, which matches its name alone.
        std::shared_ptr<const boost::regex> expression;
    };
    using RouteParams = std::vector<RouteParam>;

    struct RouteHandler {
        RouteHandler(Access access, ApiRequest::Method method, RouteParams tokens, HandlerFunction handler)
            : method(method), tokens(std::move(tokens)), handler(std::move(handler)), access(access) {}

        ApiRequest::Method method;
        RouteParams tokens;
        HandlerFunction handler;
        Access access;
    };

    explicit ApiModule(Session* session);
    virtual ~ApiModule();
    ApiModule(const ApiModule&) = delete;
    ApiModule& operator=(const ApiModule&) = delete;

    int routeRequest(ApiRequest& request);
    static std::optional<ApiRequest::NamedParams> matchRoute(const RouteHandler& route,
                                                             const ApiRequest::PathTokens& tokens);

    virtual void postTask(Task task);
    // Returned stopped; each tick runs only while the session exists.
    virtual TimerPtr createTimer(Task callback, uint64_t intervalMillis);
    virtual Task getAsyncWrapper(Task task);
    // Runs the task only while the session of that id and serial is known to the web user manager.
    static void runIfSessionAlive(const Task& task, uint32_t sessionId, uint64_t sessionSerial);

    Session* getSession() const noexcept { return session; }
    // The 403 message of a route that the session's user may not call.
    static std::string missingPermissionText(Access access);

    // The token of a literal word, and of a named parameter with its expression.
    static RouteParam literal(const std::string& word);
    static RouteParam param(const std::string& name, const std::string& expression);
    static const RouteParam& idParam();

    // Only while the module is being constructed (its members, such as list views, add theirs).
    void addRoute(Access access, ApiRequest::Method method, RouteParams tokens, HandlerFunction handler);
    // A route to a member handler of the derived module, which owns its routes and so outlives them.
    template <class Module>
    void addHandler(Access access, ApiRequest::Method method, RouteParams tokens, int (Module::*handler)(ApiRequest&)) {
        auto* module = static_cast<Module*>(this);
        addRoute(access, method, std::move(tokens),
                 [module, handler](ApiRequest& request) { return (module->*handler)(request); });
    }

protected:
    Session* const session;
    std::vector<RouteHandler> routes;
};

} // namespace webserver

#endif

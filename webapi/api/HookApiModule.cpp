#include "api/HookApiModule.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Session.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>

namespace webserver {

namespace {

// How often a waiting action asks whether its user still holds the hook's right: one given up
// meanwhile leaves the client no way to answer.
constexpr auto RIGHT_CHECK_INTERVAL = std::chrono::seconds(1);

std::string requiredText(const std::string& field, const json& body) {
    return JsonFields::parseString(field, JsonFields::lookupField(field, body, true), false);
}

} // namespace

HookApiModule::HookCompletionData::HookCompletionData(bool rejected, const json& body) : rejected(rejected) {
    if (rejected) {
        rejectId = requiredText("reject_id", body);
        message = requiredText("message", body);
    } else {
        data = body;
    }
}

void HookApiModule::ActionWaiter::signal() {
    {
        std::lock_guard<std::mutex> l(mutex);
        signalled = true;
    }
    condition.notify_one();
}

bool HookApiModule::ActionWaiter::waitFor(int timeoutSeconds, const std::function<bool()>& answerable) {
    // A steady deadline and a predicate: neither a clock change nor a spurious wake-up ends the wait early.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::unique_lock<std::mutex> l(mutex);
    for (;;) {
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + RIGHT_CHECK_INTERVAL);
        if (condition.wait_until(l, until, [this] { return signalled; })) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline || !answerable()) {
            return false;
        }
    }
}

HookApiModule::HookApiModule(Session* session, Access access, const SubscriptionNames& subscriptions,
                             Access hookAccess)
    : SubscribableApiModule(session, access, subscriptions), hookAccess(hookAccess) {
    const auto hookTokens = [] { return RouteParams{literal("hooks"), param("listener_param", "^\\w+$")}; };
    const auto actionTokens = [](const std::string& answer) {
        return RouteParams{literal("hooks"), param("listener_param", "^\\w+$"), param("id_param", "^\\d+$"),
                           literal(answer)};
    };
    addHandler(hookAccess, ApiRequest::METHOD_GET, hookTokens(), &HookApiModule::handleGetHookSubscribers);
    addHandler(hookAccess, ApiRequest::METHOD_POST, hookTokens(), &HookApiModule::handleAddHookSubscriber);
    addHandler(hookAccess, ApiRequest::METHOD_DELETE, hookTokens(), &HookApiModule::handleRemoveHookSubscriber);
    addHandler(hookAccess, ApiRequest::METHOD_POST, actionTokens("resolve"), &HookApiModule::handleResolveHookAction);
    addHandler(hookAccess, ApiRequest::METHOD_POST, actionTokens("reject"), &HookApiModule::handleRejectHookAction);
}

HookApiModule::CallGuard::Entry::Entry(CallGuard& guard) : guard(guard) {
    std::lock_guard<std::mutex> l(guard.mutex);
    entered = !guard.closed;
    if (entered) {
        ++guard.running;
    }
}

HookApiModule::CallGuard::Entry::~Entry() {
    if (entered) {
        std::lock_guard<std::mutex> l(guard.mutex);
        if (--guard.running == 0) {
            guard.idle.notify_all();
        }
    }
}

HookApiModule::~HookApiModule() {
    closeHooks();
}

void HookApiModule::closeHooks() {
    // The core must not call a module that is gone, nor may a core thread still wait on it.
    {
        std::lock_guard<std::mutex> l(hookMutex);
        unsubscribeAll();
    }
    {
        std::lock_guard<std::mutex> l(callGuard->mutex);
        callGuard->closed = true;
    }
    {
        std::lock_guard<std::mutex> l(actionMutex);
        actionsClosed = true;
    }
    releasePendingActions();
    std::unique_lock<std::mutex> l(callGuard->mutex);
    callGuard->idle.wait(l, [this] { return callGuard->running == 0; });
}

void HookApiModule::registerHook(const std::string& name, subscribeFunction subscribe,
                                 unsubscribeFunction unsubscribe, listSubscribersFunction list) {
    const auto [registration, inserted] = hookTable.try_emplace(name);
    if (inserted) {
        registration->second.subscribe = std::move(subscribe);
        registration->second.unsubscribe = std::move(unsubscribe);
        registration->second.list = std::move(list);
    }
}

bool HookApiModule::isHookActive(const std::string& name) const {
    return hookTable.at(name).active;
}

int32_t HookApiModule::nextCompletionId() {
    // Runs 1, 2, ..., INT32_MAX - 1, 0, 1, ...: the counter itself never passes the largest value.
    const int32_t id = completionIdCounter == std::numeric_limits<int32_t>::max() ? 0 : completionIdCounter;
    completionIdCounter = id + 1;
    return id;
}

HookApiModule::HookCompletionDataPtr HookApiModule::awaitHookAction(const std::string& name, int timeoutSeconds,
                                                                    const DataFunction& data) {
    return awaitAction(name, nullptr, timeoutSeconds, data);
}

HookApiModule::HookCompletionDataPtr HookApiModule::awaitHookActionOf(const std::string& name,
                                                                      const std::string& subscriberId,
                                                                      int timeoutSeconds, const DataFunction& data) {
    return awaitAction(name, &subscriberId, timeoutSeconds, data);
}

HookApiModule::HookCompletionDataPtr HookApiModule::awaitAction(const std::string& name, const std::string* subscriberId,
                                                                int timeoutSeconds, const DataFunction& data) {
    // A user who gave the hook's right up keeps the session but is neither asked nor waited for.
    const auto mayAnswer = [this] { return session->getUser()->isAllowed(hookAccess); };
    if (!isHookActive(name) || !mayAnswer()) {
        return nullptr;
    }

    ActionWaiter waiter;
    int32_t id;
    {
        std::lock_guard<std::mutex> l(actionMutex);
        // Asked again under the lock: a socket that went after the first check has already released
        // the pending actions, and nobody would wake this one.
        const auto& registration = hookTable.at(name);
        if (actionsClosed || !registration.active || (subscriberId && registration.subscriberId != *subscriberId)) {
            return nullptr;
        }
        id = nextCompletionId();
        pendingActions[id] = {&waiter, nullptr, name};
    }

    json message;
    try {
        message = {{"event", name}, {"completion_id", id}, {"data", data()}};
    } catch (...) {
        // The entry points at this frame's waiter, so it must not outlive a failure to write the action.
        takePendingAction(id);
        throw;
    }
    if (sendToSocket(message)) {
        waiter.waitFor(timeoutSeconds, mayAnswer);
    }

    // A module that is being destroyed waits for this entry to go, so nothing of it is touched after that.
    Session* const owner = session;
    const bool rightGivenUp = !mayAnswer();
    const auto action = takePendingAction(id);
    if (!action.completion && !action.abandoned && !rightGivenUp) {
        owner->logError("Action " + name + " timed out for subscriber " + owner->getUser()->getUserName() + "\n");
    }
    return action.completion;
}

HookApiModule::PendingHookAction HookApiModule::takePendingAction(int32_t id) {
    std::lock_guard<std::mutex> l(actionMutex);
    const auto entry = pendingActions.find(id);
    auto action = std::move(entry->second);
    pendingActions.erase(entry);
    actionsDrained.notify_all();
    return action;
}

HookApiModule::HookRegistration& HookApiModule::getHookRegistration(ApiRequest& request) {
    const auto& name = request.textParam("listener_param");
    const auto registration = hookTable.find(name);
    if (registration == hookTable.end()) {
        throw RequestException(404, "No such hook: " + name);
    }
    return registration->second;
}

int HookApiModule::handleAddHookSubscriber(ApiRequest& request) {
    // The disconnect lets the socket go and unsubscribes under hookMutex, so that a subscription
    // checked for its socket here cannot outlive it.
    std::lock_guard<std::mutex> l(hookMutex);
    if (!getSocket()) {
        request.setErrorMessage("Socket required");
        return 428;
    }
    auto& registration = getHookRegistration(request);
    if (registration.active) {
        return 204;
    }

    const auto& body = request.getRequestBody();
    auto id = requiredText("id", body);
    auto name = requiredText("name", body);
    if (!registration.subscribe(vesk::ActionHookSubscriber(id, std::move(name), request.getSession().get()))) {
        request.setErrorMessage("Subscription ID exists already for this hook event");
        return 409;
    }
    {
        // A waiting side compares the id under actionMutex.
        std::lock_guard<std::mutex> actions(actionMutex);
        registration.subscriberId = std::move(id);
    }
    registration.active = true;
    return 204;
}

int HookApiModule::handleRemoveHookSubscriber(ApiRequest& request) {
    auto& registration = getHookRegistration(request);
    std::lock_guard<std::mutex> l(hookMutex);
    if (registration.active) {
        registration.unsubscribe(registration.subscriberId);
        registration.active = false;
        // The client answers nothing more on this hook; under hookMutex, so that the actions of a
        // subscription made afterwards are not woken.
        wakePendingActions(request.textParam("listener_param"));
    }
    return 204;
}

int HookApiModule::handleGetHookSubscribers(ApiRequest& request) {
    auto& registration = getHookRegistration(request);
    auto list = json::array();
    for (const auto& subscriber : registration.list()) {
        list.push_back({{"id", subscriber.id}, {"name", subscriber.name}});
    }
    request.setResponseData(std::move(list));
    return 200;
}

int HookApiModule::handleResolveHookAction(ApiRequest& request) {
    return completeHookAction(request, false);
}

int HookApiModule::handleRejectHookAction(ApiRequest& request) {
    return completeHookAction(request, true);
}

int HookApiModule::completeHookAction(ApiRequest& request, bool rejected) {
    // An id beyond the signed range, however many digits it has, can never have been issued.
    std::optional<int32_t> id;
    try {
        id = request.intParam("id_param");
    } catch (const std::invalid_argument&) {
    }
    std::lock_guard<std::mutex> l(actionMutex);
    const auto entry = id ? pendingActions.find(*id) : pendingActions.end();
    if (entry == pendingActions.end()) {
        const auto shown = id ? std::to_string(*id) : request.textParam("id_param");
        request.setErrorMessage("No pending hook with ID " + shown + " (did the hook time out?)");
        return 404;
    }
    // A field error of a reject body leaves the action pending for another answer.
    entry->second.completion = std::make_shared<HookCompletionData>(rejected, request.getRequestBody());
    entry->second.waiter->signal();
    return 204;
}

void HookApiModule::unsubscribeAll() {
    for (auto& [name, registration] : hookTable) {
        if (registration.active) {
            registration.unsubscribe(registration.subscriberId);
            registration.active = false;
        }
    }
}

void HookApiModule::releasePendingActions() {
    std::unique_lock<std::mutex> l(actionMutex);
    for (auto& [id, action] : pendingActions) {
        action.waiter->signal();
    }
    actionsDrained.wait(l, [this] { return pendingActions.empty(); });
}

void HookApiModule::wakePendingActions(const std::string& hook) {
    std::lock_guard<std::mutex> l(actionMutex);
    for (auto& [id, action] : pendingActions) {
        if (action.hook == hook) {
            action.abandoned = true;
            action.waiter->signal();
        }
    }
}

void HookApiModule::onSocketDisconnected() {
    {
        std::lock_guard<std::mutex> l(hookMutex);
        SubscribableApiModule::onSocketDisconnected();
        unsubscribeAll();
    }
    // Actions woken now find no socket to send on.
    releasePendingActions();
}

} // namespace webserver

/*
 * Connects a module's events to the socket of its session. Two listener routes switch one flag per
 * event name; a send checks the flag where asked to, builds the envelope as text and hands it to a
 * copy of the socket pointer. Session events replace or clear that pointer, and a disconnect also
 * clears the flags. Attaching takes the session's attachment lock first and socketMutex second.
 */
#include "api/SubscribableApiModule.h"

#include "api/Serializer.h"
#include "api/Session.h"
#include "server/WebServerManager.h"
#include "server/WebSocket.h"

namespace webserver {

SubscribableApiModule::SubscribableApiModule(Session* session, Access subscriptionAccess,
                                             const SubscriptionNames& names)
    : ApiModule(session), subscriptionAccess(subscriptionAccess) {
    // The map of names is filled here and its structure stays fixed afterwards, which lets the
    // lookups run without a lock.
    for (const auto& name : names) {
        createSubscription(name);
    }

    const auto listenerTokens = [] { return RouteParams{literal("listeners"), param("listener_param", "^\\w+$")}; };
    // Subscribing and unsubscribing need the same right as receiving the events.
    addRoute(subscriptionAccess, ApiRequest::METHOD_POST, listenerTokens(),
             [this](ApiRequest& request) { return handleAddSubscription(request); });
    addRoute(subscriptionAccess, ApiRequest::METHOD_DELETE, listenerTokens(),
             [this](ApiRequest& request) { return handleRemoveSubscription(request); });
}

SubscribableApiModule::~SubscribableApiModule() {
    // The derived parts of the module are already destroyed here, so this covers just the base; a
    // derived module that handles socket events itself has to stop them earlier.
    stopSessionEvents();
}

void SubscribableApiModule::attachToSession() {
    // Sockets come and go under this lock, so the module either finds the socket that holds the
    // session now or hears of the change; a socket attached in between would be missed for good.
    const auto attaching = session->lockAttachment();
    session->addListener(this);
    // Looked up before socketMutex is taken, so that no call into the server runs under that
    // mutex.
    auto current = session->getServer().findSocketBySession(session->getId());
    std::lock_guard<std::mutex> l(socketMutex);
    socket = std::move(current);
}

void SubscribableApiModule::stopSessionEvents() {
    session->removeListener(this);
}

WebSocketPtr SubscribableApiModule::getSocket() const {
    std::lock_guard<std::mutex> l(socketMutex);
    return socket;
}

bool SubscribableApiModule::sendToSocket(const json& message) {
    // The copy keeps the socket object alive through the send even if a disconnect resets the
    // member meanwhile, and the send itself runs without the lock.
    const auto target = getSocket();
    if (!target) {
        return false;
    }
    try {
        target->sendJson(message);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool SubscribableApiModule::sendTextToSocket(std::string text) {
    const auto target = getSocket();
    if (!target) {
        return false;
    }
    try {
        target->sendText(std::move(text));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The tail is built first because the writer needs its length to reserve once. For the name "x",
// the data {"a":1} and no id, the tail is ,"event":"x"} with 13 characters, and the result is
// {"data":{"a":1},"event":"x"}.
std::string SubscribableApiModule::eventText(const std::string& name, const DataTextWriter& writeData,
                                             const std::string& idText) {
    std::string end = ",\"event\":" + Serializer::toJsonText(name);
    if (!idText.empty()) {
        end.append(",\"id\":").append(idText);
    }
    end += '}';
    std::string text = "{\"data\":";
    writeData(text, end.size());
    text += end;
    return text;
}

bool SubscribableApiModule::sendEvent(const std::string& name, const json& data) {
    try {
        // Writing the JSON can throw as well, for example on text that is not valid UTF-8; the
        // event is then dropped and reported as not sent.
        return sendEventText(name, Serializer::toJsonText(data));
    } catch (const std::exception&) {
        return false;
    }
}

bool SubscribableApiModule::sendEventText(const std::string& name, const std::string& dataText) {
    // Goes through the virtual method, so that an entity module adds its "id" to this event too.
    return sendEventWritten(name, [&dataText](std::string& text, size_t roomAfter) {
        text.reserve(text.size() + dataText.size() + roomAfter);
        text += dataText;
    });
}

bool SubscribableApiModule::sendEventWritten(const std::string& name, const DataTextWriter& writeData) {
    return sendTextToSocket(eventText(name, writeData, std::string()));
}

bool SubscribableApiModule::sendIfSubscribed(const std::string& name, const DataFunction& data) {
    if (!getSubscriptionState(name)) {
        return false;
    }
    // data() runs before sendEvent is entered, so an exception from it reaches the caller instead
    // of becoming false.
    return sendEvent(name, data());
}

// Takes no lock, since handleAddSubscription calls it while holding socketMutex, which is not
// recursive.
void SubscribableApiModule::setSubscriptionState(const std::string& name, bool active) {
    // Names are entered only during construction; an unknown one is refused by the routes before.
    const auto i = subscriptions.find(name);
    if (i != subscriptions.end()) {
        i->second = active;
    }
}

bool SubscribableApiModule::getSubscriptionState(const std::string& name) const {
    const auto i = subscriptions.find(name);
    // The user's right is checked at each call, so a right taken away silences the event although
    // its flag is still set.
    return i != subscriptions.end() && i->second && mayReceiveEvents();
}

bool SubscribableApiModule::mayReceiveEvents() const {
    return session->getUser()->isAllowed(subscriptionAccess);
}

bool SubscribableApiModule::hasSubscription(const std::string& name) const {
    return subscriptions.count(name) != 0;
}

void SubscribableApiModule::createSubscription(const std::string& name) {
    // An atomic can be neither copied nor moved, so it is constructed in place; a name given twice
    // keeps its first entry.
    subscriptions.try_emplace(name, false);
}

void SubscribableApiModule::onSocketConnected(const WebSocketPtr& newSocket) {
    std::lock_guard<std::mutex> l(socketMutex);
    socket = newSocket;
}

void SubscribableApiModule::onSocketDisconnected() {
    std::lock_guard<std::mutex> l(socketMutex);
    // Changes the flags but not the map, so a lookup running on another thread stays valid.
    for (auto& [name, active] : subscriptions) {
        active = false;
    }
    socket.reset();
}

int SubscribableApiModule::handleAddSubscription(ApiRequest& request) {
    const auto& name = request.textParam("listener_param");
    const bool known = hasSubscription(name);
    // The socket is checked and the flag set under the lock that the disconnect holds while it
    // clears the flags, so that no subscription outlives its socket.
    std::lock_guard<std::mutex> l(socketMutex);
    // Checked before the name, so a client without a socket gets 428 even for an unknown name.
    if (!socket) {
        request.setErrorMessage("Socket required");
        return 428;
    }
    if (!known) {
        request.setErrorMessage("No such subscription: " + name);
        return 404;
    }
    setSubscriptionState(name, true);
    return 204;
}

// Needs neither a socket nor the lock, because clearing a flag cannot leave a subscription behind.
// Removing one that is not active also answers 204.
int SubscribableApiModule::handleRemoveSubscription(ApiRequest& request) {
    const auto& name = request.textParam("listener_param");
    if (!hasSubscription(name)) {
        request.setErrorMessage("No such subscription: " + name);
        return 404;
    }
    setSubscriptionState(name, false);
    return 204;
}

void SubscribableApiModule::on(SessionListener::SocketConnected, const WebSocketPtr& newSocket) noexcept {
    onSocketConnected(newSocket);
}

void SubscribableApiModule::on(SessionListener::SocketDisconnected) noexcept {
    onSocketDisconnected();
}

} // namespace webserver

#ifndef TORVANE_WEBAPI_SUBSCRIBABLEAPIMODULE_H
#define TORVANE_WEBAPI_SUBSCRIBABLEAPIMODULE_H

#include "api/ApiModule.h"
#include "api/SessionListener.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace webserver {

// A module that pushes events {"event", "data"} to its session's socket for the names its client
// subscribed to with POST/DELETE listeners/<name>. Core threads send while web server threads attach
// and detach sockets: the socket reference has its own lock and is copied before each send. The set
// of names is fixed once the module is constructed; each flag is atomic. A subscription is made,
// and a disconnect clears the flags, under the socket's lock, so that no subscription outlives its
// socket: setSubscriptionState may run under it.
// A module hears its session's socket events only once whoever built it has attached it (the
// session for its section modules, the parent for entity modules), so that no event walks what the
// constructors of a derived module are still filling. Attaching takes the session's attachment
// lock, so a module is never attached from inside a session event.
class SubscribableApiModule : public ApiModule, public SessionListener {
public:
    using DataFunction = std::function<json()>;
    using SubscriptionNames = std::vector<std::string>;

    SubscribableApiModule(Session* session, Access subscriptionAccess, const SubscriptionNames& names);
    ~SubscribableApiModule() override;

    // Starts the session's socket events to the built module and takes the socket that holds the
    // session now.
    void attachToSession();

    virtual bool sendToSocket(const json& message);
    // Appends the data's JSON text to the event's text; roomAfter is what the envelope writes after
    // it, so that the writer can make room for the whole event at once.
    using DataTextWriter = std::function<void(std::string& text, size_t roomAfter)>;

    virtual bool sendEvent(const std::string& name, const json& data);
    // The data already written as JSON text; the envelope is written around it, so that the data is
    // neither copied into an envelope document nor written a second time.
    bool sendEventText(const std::string& name, const std::string& dataText);
    // The data written straight into the event's text, which is then sent without another copy.
    virtual bool sendEventWritten(const std::string& name, const DataTextWriter& writeData);
    // Builds the data only when the name is subscribed.
    virtual bool sendIfSubscribed(const std::string& name, const DataFunction& data);
    virtual void setSubscriptionState(const std::string& name, bool active);
    virtual bool getSubscriptionState(const std::string& name) const;
    virtual bool hasSubscription(const std::string& name) const;
    // Only while the module is being constructed.
    virtual void createSubscription(const std::string& name);
    virtual void onSocketConnected(const WebSocketPtr& socket);
    virtual void onSocketDisconnected();
    virtual int handleAddSubscription(ApiRequest& request);
    virtual int handleRemoveSubscription(ApiRequest& request);

    // Ends the session's socket events to this module; a delivery running on another thread ends
    // first. A module that is being removed calls it before it is taken apart, so that no event
    // reaches a half-destroyed module.
    void stopSessionEvents();

    void on(SessionListener::SocketConnected, const WebSocketPtr& socket) noexcept override;
    void on(SessionListener::SocketDisconnected) noexcept override;

    WebSocketPtr getSocket() const;
    Access getSubscriptionAccess() const noexcept { return subscriptionAccess; }
    // A user may give up a right and keep the session: what its modules were subscribed to or
    // opened with that right then sends nothing more.
    bool mayReceiveEvents() const;

    // {"data":…,"event":…[,"id":…]} (no "id" for an empty idText): the keys in the order the JSON
    // library writes an object's.
    static std::string eventText(const std::string& name, const DataTextWriter& writeData, const std::string& idText);

protected:
    bool sendTextToSocket(std::string text);

    const Access subscriptionAccess;

private:
    mutable std::mutex socketMutex;
    WebSocketPtr socket;
    std::map<std::string, std::atomic<bool>> subscriptions;
};

} // namespace webserver

#endif

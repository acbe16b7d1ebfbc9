#ifndef TORVANE_CONNECTIONMANAGERLISTENER_H
#define TORVANE_CONNECTIONMANAGERLISTENER_H

#include <string>

namespace vesk {

class ConnectionQueueItem;
class UserConnection;

// Changes of the connection manager's items, fired on the thread that makes them, mostly with the
// manager's lock held: a listener must not call back into the manager's locked operations.
class ConnectionManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Added = X<2>;
    using Connected = X<3>;
    using Removed = X<4>;
    using Failed = X<5>;
    using Updated = X<6>;
    using UserUpdated = X<7>;
    using Forced = X<8>;

    virtual ~ConnectionManagerListener() = default;

    virtual void on(Added, const ConnectionQueueItem*) noexcept {}
    // A connection was attached to the item.
    virtual void on(Connected, const ConnectionQueueItem*, UserConnection*) noexcept {}
    // The item is about to be deleted.
    virtual void on(Removed, const ConnectionQueueItem*) noexcept {}
    virtual void on(Failed, const ConnectionQueueItem*, const std::string&) noexcept {}
    // An attempt asked the hub for a connection.
    virtual void on(Updated, const ConnectionQueueItem*) noexcept {}
    virtual void on(UserUpdated, const ConnectionQueueItem*) noexcept {}
    virtual void on(Forced, const ConnectionQueueItem*) noexcept {}
};

} // namespace vesk

#endif

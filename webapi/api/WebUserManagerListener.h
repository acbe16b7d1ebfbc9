#ifndef TORVANE_WEBAPI_WEBUSERMANAGERLISTENER_H
#define TORVANE_WEBAPI_WEBUSERMANAGERLISTENER_H

#include "api/Session.h"
#include "api/WebUser.h"

namespace webserver {

// Events of the web user store, fired on the thread that made the change, after the store's lock
// was released. Loading from files fires none.
class WebUserManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using UserAdded = X<0>;
    using UserUpdated = X<1>;
    using UserRemoved = X<2>;
    using SessionCreated = X<3>;
    using SessionRemoved = X<4>;

    virtual ~WebUserManagerListener() = default;

    virtual void on(UserAdded, const WebUserPtr&) noexcept {}
    virtual void on(UserUpdated, const WebUserPtr&) noexcept {}
    virtual void on(UserRemoved, const WebUserPtr&) noexcept {}
    virtual void on(SessionCreated, const SessionPtr&) noexcept {}
    virtual void on(SessionRemoved, const SessionPtr&, bool /*timedOut*/) noexcept {}
};

} // namespace webserver

#endif

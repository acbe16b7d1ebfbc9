#ifndef TORVANE_IGNOREMANAGERLISTENER_H
#define TORVANE_IGNOREMANAGERLISTENER_H

#include "User.h"

namespace vesk {

// Changes of the ignore list, fired after its lock is released on the changing thread.
class IgnoreManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using IgnoreAdded = X<0>;
    using IgnoreRemoved = X<1>;

    virtual ~IgnoreManagerListener() = default;

    virtual void on(IgnoreAdded, const UserPtr&) noexcept {}
    virtual void on(IgnoreRemoved, const UserPtr&) noexcept {}
};

} // namespace vesk

#endif

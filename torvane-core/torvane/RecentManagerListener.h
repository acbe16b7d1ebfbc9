#ifndef TORVANE_RECENTMANAGERLISTENER_H
#define TORVANE_RECENTMANAGERLISTENER_H

#include "RecentEntry.h"

namespace vesk {

// Fired after the manager's lock is released, on the thread that changed the list.
class RecentManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using RecentAdded = X<0>;
    using RecentRemoved = X<1>;
    using RecentUpdated = X<2>;

    virtual ~RecentManagerListener() = default;

    virtual void on(RecentAdded, const RecentEntryPtr&, RecentEntry::Type) noexcept {}
    virtual void on(RecentRemoved, const RecentEntryPtr&, RecentEntry::Type) noexcept {}
    virtual void on(RecentUpdated, const RecentEntryPtr&, RecentEntry::Type) noexcept {}
};

} // namespace vesk

#endif

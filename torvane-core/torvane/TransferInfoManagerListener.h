#ifndef TORVANE_TRANSFERINFOMANAGERLISTENER_H
#define TORVANE_TRANSFERINFOMANAGERLISTENER_H

#include "TransferInfo.h"

namespace vesk {

// Changes of the transfer records, fired on the thread of the change, without the manager's lock.
class TransferInfoManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Added = X<0>;
    using Updated = X<1>;
    using Removed = X<2>;
    using Failed = X<3>;
    using Starting = X<4>;
    using Completed = X<5>;
    using Tick = X<6>;

    virtual ~TransferInfoManagerListener() = default;

    virtual void on(Added, const TransferInfoPtr&) noexcept {}
    // The flags name the changed fields; tick is set for the once-a-second progress.
    virtual void on(Updated, const TransferInfoPtr&, int /*updateFlags*/, bool /*tick*/) noexcept {}
    virtual void on(Removed, const TransferInfoPtr&) noexcept {}
    virtual void on(Failed, const TransferInfoPtr&) noexcept {}
    virtual void on(Starting, const TransferInfoPtr&) noexcept {}
    virtual void on(Completed, const TransferInfoPtr&) noexcept {}
    virtual void on(Tick, const TransferInfoList&, int /*updateFlags*/) noexcept {}
};

} // namespace vesk

#endif

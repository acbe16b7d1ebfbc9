#ifndef TORVANE_UPLOADMANAGERLISTENER_H
#define TORVANE_UPLOADMANAGERLISTENER_H

#include "UploadBundle.h"
#include "UploadQueueItem.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {

class Upload;
using UploadList = std::vector<Upload*>;

// Events of the upload manager. Those marked "lock held" fire under the manager's exclusive lock:
// their listeners must not call anything of the manager that locks.
class UploadManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Starting = X<2>;
    using Tick = X<3>;
    using Complete = X<4>;
    using Failed = X<5>;
    using QueueItemAdded = X<6>;
    using QueueUserRemoved = X<7>;
    using QueueItemRemoved = X<8>;
    using QueueTick = X<9>;
    using BundleFinished = X<10>;
    using BundleUpdated = X<11>;
    using BundleTick = X<12>;
    using GrantedSlotChanged = X<13>;

    virtual ~UploadManagerListener() = default;

    virtual void on(Starting, const Upload*) noexcept {}
    // Running uploads that have moved bytes; lock held.
    virtual void on(Tick, const UploadList&) noexcept {}
    // Lock held when a delayed upload is logged.
    virtual void on(Complete, const Upload*) noexcept {}
    virtual void on(Failed, const Upload*, const std::string&) noexcept {}
    // Lock held.
    virtual void on(QueueItemAdded, const UploadQueueItemPtr&) noexcept {}
    // Lock held.
    virtual void on(QueueUserRemoved, const UserPtr&) noexcept {}
    // Lock held.
    virtual void on(QueueItemRemoved, const UploadQueueItemPtr&) noexcept {}
    virtual void on(QueueTick) noexcept {}
    // The bundle token and name.
    virtual void on(BundleFinished, const std::string&, const std::string&) noexcept {}
    // The bundle token, target and size.
    virtual void on(BundleUpdated, const std::string&, const std::string&, int64_t) noexcept {}
    // Bundles whose speed is not 0; lock held.
    virtual void on(BundleTick, const UploadBundleList&) noexcept {}
    virtual void on(GrantedSlotChanged, const UserPtr&) noexcept {}
};

} // namespace vesk

#endif

#ifndef TORVANE_QUEUEMANAGERLISTENER_H
#define TORVANE_QUEUEMANAGERLISTENER_H

#include "HintedUser.h"
#include "QueueItem.h"

#include <cstdint>
#include <string>

namespace vesk {

// Changes of the download queue, fired on the thread that made the change, never with the queue's
// lock held.
class QueueManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using ItemAdded = X<0>;
    using ItemFinished = X<1>;
    using ItemRemoved = X<2>;
    using ItemSources = X<3>;
    using ItemStatus = X<4>;
    using ItemTick = X<5>;
    using ItemPriority = X<6>;
    using PartialListFinished = X<7>;
    using SourceFilesUpdated = X<8>;
    using BundleSources = X<9>;
    using BundleRemoved = X<10>;
    using BundleContent = X<11>;
    using BundlePriority = X<12>;
    using BundleAdded = X<13>;
    using BundleStatus = X<14>;
    using FileRecheckStarted = X<15>;
    using FileRecheckFailed = X<16>;
    using FileRecheckDone = X<17>;

    virtual ~QueueManagerListener() = default;

    virtual void on(ItemAdded, const QueueItemPtr&) noexcept {}
    // The directory is the list directory asked for when a full list was fetched for viewing.
    virtual void on(ItemFinished, const QueueItemPtr&, const std::string& /*directory*/, const HintedUser&,
                    int64_t /*averageSpeed*/) noexcept {}
    virtual void on(ItemRemoved, const QueueItemPtr&, bool /*finished*/) noexcept {}
    virtual void on(ItemSources, const QueueItemPtr&) noexcept {}
    virtual void on(ItemStatus, const QueueItemPtr&) noexcept {}
    virtual void on(ItemTick, const QueueItemPtr&) noexcept {}
    virtual void on(ItemPriority, const QueueItemPtr&) noexcept {}
    virtual void on(PartialListFinished, const HintedUser&, const std::string& /*xml*/,
                    const std::string& /*directory*/) noexcept {}
    virtual void on(SourceFilesUpdated, const UserPtr&) noexcept {}
    virtual void on(BundleSources, const BundlePtr&) noexcept {}
    virtual void on(BundleRemoved, const BundlePtr&) noexcept {}
    virtual void on(BundleContent, const BundlePtr&) noexcept {}
    virtual void on(BundlePriority, const BundlePtr&) noexcept {}
    virtual void on(BundleAdded, const BundlePtr&) noexcept {}
    virtual void on(BundleStatus, const BundlePtr&) noexcept {}
    virtual void on(FileRecheckStarted, const std::string& /*target*/) noexcept {}
    virtual void on(FileRecheckFailed, const QueueItemPtr&, const std::string& /*error*/) noexcept {}
    virtual void on(FileRecheckDone, const std::string& /*target*/) noexcept {}
};

} // namespace vesk

#endif

#ifndef TORVANE_DOWNLOADMANAGERLISTENER_H
#define TORVANE_DOWNLOADMANAGERLISTENER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

class Bundle;
class Download;
class UserConnection;

// Events of the download manager. bundleWaiting fires under the manager's exclusive lock and
// tick and bundleTick under its shared lock, so their listeners must not call back into it; the
// others fire without the lock, on the download connection's thread.
class DownloadManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Requesting = X<0>;
    using Starting = X<1>;
    using Tick = X<2>;
    using Complete = X<3>;
    using BundleWaiting = X<4>;
    using BundleTick = X<5>;
    using Failed = X<6>;
    using Status = X<7>;

    virtual ~DownloadManagerListener() = default;

    // The flag tells that our session id on a newly chosen hub goes with the request.
    virtual void on(Requesting, Download*, bool) noexcept {}
    virtual void on(Starting, Download*) noexcept {}
    // The downloads that have received data.
    virtual void on(Tick, const std::vector<Download*>&) noexcept {}
    // The flag tells a tree download.
    virtual void on(Complete, Download*, bool) noexcept {}
    virtual void on(BundleWaiting, const std::shared_ptr<Bundle>&) noexcept {}
    virtual void on(BundleTick, const std::vector<std::shared_ptr<Bundle>>&, uint64_t) noexcept {}
    virtual void on(Failed, Download*, const std::string&) noexcept {}
    // A connection got nothing to download; the queue's reason.
    virtual void on(Status, UserConnection*, const std::string&) noexcept {}
};

} // namespace vesk

#endif

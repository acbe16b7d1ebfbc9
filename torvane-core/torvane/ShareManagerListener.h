/*
 * Callback interface through which the share reports refreshes, changes to profiles, roots and
 * excludes, and temporary shares. The sender passes an empty tag object first, as in
 * fire(ShareManagerListener::ProfileAdded(), token), and overload resolution on that tag picks the
 * handler. The handlers have empty bodies, so a listener overrides just those it needs; its
 * overrides must be noexcept as well, and an exception leaving one ends the program.
 */
#ifndef TORVANE_SHAREMANAGERLISTENER_H
#define TORVANE_SHAREMANAGERLISTENER_H

#include <string>

namespace vesk {

class ShareRefreshTask;
struct ShareRefreshStats;
class TempShareInfo;

// Events of the share, fired on the thread that does the work, after the share's lock is released.
class ShareManagerListener {
public:
    // Each number yields a distinct type, which keeps handlers with the same payload apart:
    // ProfileAdded and ProfileRemoved both carry one int. A new event needs an unused number.
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using RefreshQueued = X<1>;
    using RefreshStarted = X<2>;
    using RefreshCompleted = X<3>;
    using ProfileAdded = X<4>;
    using ProfileUpdated = X<5>;
    using ProfileRemoved = X<6>;
    using DefaultProfileChanged = X<7>;
    using RootCreated = X<8>;
    using RootRemoved = X<9>;
    using RootUpdated = X<10>;
    using RootRefreshState = X<11>;
    using ExcludeAdded = X<12>;
    using ExcludeRemoved = X<13>;
    using TempFileAdded = X<14>;
    using TempFileRemoved = X<15>;

    virtual ~ShareManagerListener() = default;

    // The share's queue owns the task and destroys it once it is done, so a listener must copy
    // whatever it keeps.
    virtual void on(RefreshQueued, const ShareRefreshTask& /*task*/) noexcept {}
    virtual void on(RefreshStarted, const ShareRefreshTask& /*task*/) noexcept {}
    virtual void on(RefreshCompleted, const ShareRefreshTask& /*task*/, bool /*succeeded*/,
                    const ShareRefreshStats& /*stats*/) noexcept {}
    virtual void on(ProfileAdded, int /*profile*/) noexcept {}
    virtual void on(ProfileUpdated, int /*profile*/, bool /*majorChange*/) noexcept {}
    virtual void on(ProfileRemoved, int /*profile*/) noexcept {}
    virtual void on(DefaultProfileChanged, int /*oldDefault*/, int /*newDefault*/) noexcept {}
    virtual void on(RootCreated, const std::string& /*path*/) noexcept {}
    virtual void on(RootRemoved, const std::string& /*path*/) noexcept {}
    virtual void on(RootUpdated, const std::string& /*path*/) noexcept {}
    virtual void on(RootRefreshState, const std::string& /*rootPath*/) noexcept {}
    virtual void on(ExcludeAdded, const std::string& /*path*/) noexcept {}
    virtual void on(ExcludeRemoved, const std::string& /*path*/) noexcept {}
    virtual void on(TempFileAdded, const TempShareInfo& /*item*/) noexcept {}
    virtual void on(TempFileRemoved, const TempShareInfo& /*item*/) noexcept {}
};

} // namespace vesk

#endif

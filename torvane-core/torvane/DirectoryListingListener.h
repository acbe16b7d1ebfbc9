#ifndef TORVANE_DIRECTORYLISTINGLISTENER_H
#define TORVANE_DIRECTORYLISTINGLISTENER_H

#include <cstdint>
#include <string>

namespace vesk {

// How a directory of a list is changed to or loaded.
enum DirectoryLoadType : uint8_t {
    LOAD_CHANGE = 0,
    LOAD_RELOAD = 1,
    // Loads without changing the current location.
    LOAD_BACKGROUND = 2,
    // Only in a directory's loading state: nothing runs for it.
    LOAD_NONE = 3,
};

class DirectoryListingListener {
public:
    virtual ~DirectoryListingListener() = default;
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using LoadingFinished = X<0>;
    using LoadingFailed = X<1>;
    using LoadingStarted = X<2>;
    using QueueMatched = X<3>;
    using Closed = X<4>;
    using SearchStarted = X<5>;
    using SearchFailed = X<6>;
    using DirectoryChanged = X<7>;
    using StatusMessage = X<8>;
    using DirectoryLoadRemoved = X<9>;
    using UserUpdated = X<10>;
    using StateChanged = X<11>;
    using Read = X<12>;
    using ShareProfileChanged = X<13>;

    // The start tick is 0 for partial loads.
    virtual void on(LoadingFinished, int64_t /*startTick*/, const std::string& /*adcPath*/, DirectoryLoadType) noexcept {}
    virtual void on(LoadingFailed, const std::string& /*reason*/) noexcept {}
    // The flag: the base directory was absent or incomplete.
    virtual void on(LoadingStarted, bool /*changeDirectory*/) noexcept {}
    virtual void on(QueueMatched, const std::string& /*message*/) noexcept {}
    virtual void on(Closed) noexcept {}
    virtual void on(SearchStarted) noexcept {}
    virtual void on(SearchFailed, bool /*timedOut*/) noexcept {}
    virtual void on(DirectoryChanged, const std::string& /*adcPath*/, DirectoryLoadType) noexcept {}
    virtual void on(StatusMessage, const std::string& /*text*/) noexcept {}
    virtual void on(DirectoryLoadRemoved, const std::string& /*adcPath*/) noexcept {}
    virtual void on(UserUpdated) noexcept {}
    virtual void on(StateChanged) noexcept {}
    virtual void on(Read) noexcept {}
    virtual void on(ShareProfileChanged) noexcept {}
};

} // namespace vesk

#endif

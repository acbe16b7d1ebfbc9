#ifndef TORVANE_SHAREMANAGERLISTENER_H
#define TORVANE_SHAREMANAGERLISTENER_H

namespace vesk {

// Events of the share, fired on the thread that does the work.
class ShareManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using ProfileRemoved = X<6>;
    using DefaultProfileChanged = X<7>;

    virtual ~ShareManagerListener() = default;

    virtual void on(ProfileRemoved, int /*profile*/) noexcept {}
    virtual void on(DefaultProfileChanged, int /*oldDefault*/, int /*newDefault*/) noexcept {}
};

} // namespace vesk

#endif

/*
 * Declares the callbacks through which a listener hears of changes to favourite hubs, users and
 * directories. Each event has its own empty tag type, and the tag passed as first argument picks
 * the overload of on() at compile time.
 */
#ifndef TORVANE_FAVORITEMANAGERLISTENER_H
#define TORVANE_FAVORITEMANAGERLISTENER_H

#include "FavoriteHubEntry.h"
#include "FavoriteUser.h"

namespace vesk {

// Events of the favourites, fired after the favourites' lock is released on the thread that made
// the change.
class FavoriteManagerListener {
public:
    // The number makes each instantiation a distinct type, so two events may not share one: their
    // aliases would name the same type and their overloads could collide.
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using FavoriteHubAdded = X<0>;
    using FavoriteHubRemoved = X<1>;
    using FavoriteHubUpdated = X<2>;
    using FavoriteHubsUpdated = X<3>;
    using FavoriteUserAdded = X<4>;
    using FavoriteUserRemoved = X<5>;
    using FavoriteUserUpdated = X<6>;
    using FavoriteDirectoriesUpdated = X<7>;

    virtual ~FavoriteManagerListener() = default;

    // The empty bodies let a listener override just the events it needs. An override must be
    // noexcept as well, so it has to handle its own exceptions.
    virtual void on(FavoriteHubAdded, const FavoriteHubEntryPtr&) noexcept {}
    virtual void on(FavoriteHubRemoved, const FavoriteHubEntryPtr&) noexcept {}
    virtual void on(FavoriteHubUpdated, const FavoriteHubEntryPtr&) noexcept {}
    virtual void on(FavoriteHubsUpdated) noexcept {}
    virtual void on(FavoriteUserAdded, const FavoriteUser&) noexcept {}
    virtual void on(FavoriteUserRemoved, const FavoriteUser&) noexcept {}
    virtual void on(FavoriteUserUpdated, const UserPtr&) noexcept {}
    virtual void on(FavoriteDirectoriesUpdated) noexcept {}
};

} // namespace vesk

#endif

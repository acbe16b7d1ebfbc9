#ifndef TORVANE_SEARCHINSTANCELISTENER_H
#define TORVANE_SEARCHINSTANCELISTENER_H

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

class GroupedSearchResult;
class SearchResult;

// Events of one search instance, fired after its lock is released on the thread that caused them.
class SearchInstanceListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using GroupedResultAdded = X<0>;
    using GroupedResultUpdated = X<1>;
    using ChildResultAdded = X<2>;
    using Reset = X<3>;
    using HubSearchQueued = X<4>;
    using HubSearchSent = X<5>;
    using ResultFiltered = X<6>;

    using GroupPtr = std::shared_ptr<GroupedSearchResult>;
    using ResultPtr = std::shared_ptr<SearchResult>;

    virtual ~SearchInstanceListener() = default;

    virtual void on(GroupedResultAdded, const GroupPtr&) noexcept {}
    virtual void on(GroupedResultUpdated, const GroupPtr&, const ResultPtr&) noexcept {}
    virtual void on(ChildResultAdded, const ResultPtr&, const GroupPtr&) noexcept {}
    virtual void on(Reset) noexcept {}
    // The search token, the longest queue time in ms and the number of hubs that took it.
    virtual void on(HubSearchQueued, const std::string&, uint64_t, size_t) noexcept {}
    // The search token and the number of hubs it went out to.
    virtual void on(HubSearchSent, const std::string&, int) noexcept {}
    virtual void on(ResultFiltered) noexcept {}
};

} // namespace vesk

#endif

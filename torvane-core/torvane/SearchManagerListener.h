#ifndef TORVANE_SEARCHMANAGERLISTENER_H
#define TORVANE_SEARCHMANAGERLISTENER_H

#include <memory>

namespace vesk {

class SearchInstance;
class SearchResult;

// Events of the search manager, fired after its lock is released. Results come on the thread that
// received them (a hub's socket thread or the UDP listener).
class SearchManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using SearchResultReceived = X<0>;
    using SearchTypesChanged = X<1>;
    using SearchInstanceCreated = X<2>;
    using SearchInstanceRemoved = X<3>;

    virtual ~SearchManagerListener() = default;

    virtual void on(SearchResultReceived, const std::shared_ptr<SearchResult>&) noexcept {}
    virtual void on(SearchTypesChanged) noexcept {}
    virtual void on(SearchInstanceCreated, const std::shared_ptr<SearchInstance>&) noexcept {}
    virtual void on(SearchInstanceRemoved, const std::shared_ptr<SearchInstance>&) noexcept {}
};

} // namespace vesk

#endif

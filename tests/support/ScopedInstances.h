#ifndef TORVANE_TESTS_SCOPEDINSTANCES_H
#define TORVANE_TESTS_SCOPEDINSTANCES_H

namespace vesk::test {

// Fresh singletons for one test: created in the order given, deleted in reverse.
template <typename... Managers>
class ScopedInstances {
public:
    ScopedInstances() { (Managers::newInstance(), ...); }
    ~ScopedInstances() { deleteReversed<Managers...>(); }
    ScopedInstances(const ScopedInstances&) = delete;
    ScopedInstances& operator=(const ScopedInstances&) = delete;

private:
    template <typename First, typename... Rest>
    static void deleteReversed() {
        if constexpr (sizeof...(Rest) > 0)
            deleteReversed<Rest...>();
        First::deleteInstance();
    }
};

} // namespace vesk::test

#endif

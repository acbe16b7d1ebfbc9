#ifndef TORVANE_TESTS_HELDCOMPLETIONCHECK_H
#define TORVANE_TESTS_HELDCOMPLETIONCHECK_H

#include <torvane/ActionHook.h>

#include <cstddef>
#include <future>

namespace vesk::test {

// A completion hook's subscriber that holds the queue's task thread inside the hook until the test
// lets it go, for a test that changes the queue meanwhile.
template <typename Item>
class HeldCompletionCheck {
public:
    template <typename Hook>
    void subscribeTo(Hook& hook) {
        hook.addSubscriber({"held", "Held check", nullptr}, &HeldCompletionCheck::check, this);
    }

    std::promise<void> entered;
    std::promise<void> release;

private:
    ActionHookResult<std::nullptr_t> check(const Item&, const ActionHookDataGetter<std::nullptr_t>&) {
        entered.set_value();
        released.wait();
        return {};
    }

    std::shared_future<void> released = release.get_future().share();
};

} // namespace vesk::test

#endif

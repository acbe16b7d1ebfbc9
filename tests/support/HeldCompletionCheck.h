#ifndef TORVANE_TESTS_HELDCOMPLETIONCHECK_H
#define TORVANE_TESTS_HELDCOMPLETIONCHECK_H

#include <torvane/ActionHook.h>

#include <cstddef>
#include <future>

namespace vesk::test {

// A hook's subscriber (a completion hook's, a share validation hook's) that holds the thread that
// runs the hook inside it until the test lets it go, for a test that changes the queue meanwhile.
// It holds one call only: a test unsubscribes it once entered if the hook runs again.
template <typename... Args>
class HeldCompletionCheck {
public:
    template <typename Hook>
    void subscribeTo(Hook& hook) {
        hook.addSubscriber({"held", "Held check", nullptr}, &HeldCompletionCheck::check, this);
    }

    std::promise<void> entered;
    std::promise<void> release;

private:
    ActionHookResult<std::nullptr_t> check(const Args&..., const ActionHookDataGetter<std::nullptr_t>&) {
        entered.set_value();
        released.wait();
        return {};
    }

    std::shared_future<void> released = release.get_future().share();
};

} // namespace vesk::test

#endif

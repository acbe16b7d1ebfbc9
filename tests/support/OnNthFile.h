#ifndef TORVANE_TESTS_ONNTHFILE_H
#define TORVANE_TESTS_ONNTHFILE_H

#include <torvane/ActionHook.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vesk::test {

// A file validation hook that runs an action from inside a refresh's walk when the walk reaches
// its nth file, once the files before it were left to the hasher.
struct OnNthFile {
    ActionHookResult<std::nullptr_t> file(const std::string&, const int64_t&,
                                          const ActionHookDataGetter<std::nullptr_t>&) const {
        if (++walked == nth)
            action();
        return {};
    }

    size_t nth;
    std::function<void()> action;
    mutable std::atomic<size_t> walked{0};
};

} // namespace vesk::test

#endif

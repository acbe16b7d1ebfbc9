#ifndef TORVANE_BUNDLE_H
#define TORVANE_BUNDLE_H

#include <memory>
#include <string>

namespace vesk {

// A queued download of a directory or a file, as far as the share asks about it.
class Bundle {
public:
    Bundle(const std::string& target, bool completed) : target(target), completed(completed) {}

    // The real path of the bundle's directory, ending with '/'.
    const std::string& getTarget() const noexcept { return target; }
    bool isCompleted() const noexcept { return completed; }

private:
    const std::string target;
    const bool completed;
};

using BundlePtr = std::shared_ptr<Bundle>;

} // namespace vesk

#endif

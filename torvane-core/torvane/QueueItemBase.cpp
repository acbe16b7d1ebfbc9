#include "QueueItemBase.h"

#include "ResourceManager.h"
#include "TextFormatter.h"

namespace vesk {

Priority QueueItemBase::getProgressPriority(int64_t downloaded) const noexcept {
    const double tenths = static_cast<double>(downloaded) * 10.0 / static_cast<double>(size);
    // Compared as it is, never converted: NaN (no size) fails every test.
    if (tenths >= 0 && tenths < 3)
        return Priority::LOW;
    if (tenths >= 3 && tenths < 6)
        return Priority::NORMAL;
    return Priority::HIGH;
}

std::string QueueItemBase::formatSourceCount(size_t online, size_t total) {
    if (total == 0)
        return ResourceManager::getString(ResourceManager::None);
    return TextFormatter::format(ResourceManager::getString(ResourceManager::UsersOnline),
                                 {[online](const std::string&) { return std::to_string(online); },
                                  [total](const std::string&) { return std::to_string(total); }});
}

std::string QueueItemBase::formatPercent(int textId, double percent) {
    // Not through printf: a translation's "%s" would have it read a string where the double is.
    return formatText(ResourceManager::getString(static_cast<ResourceManager::StringId>(textId)), percent);
}

} // namespace vesk

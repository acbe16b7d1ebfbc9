#include "QueueItemBase.h"

#include "ResourceManager.h"
#include "TextFormatter.h"

#include <cstdio>

namespace vesk {

std::string QueueItemBase::formatSourceCount(size_t online, size_t total) {
    if (total == 0)
        return ResourceManager::getString(ResourceManager::None);
    return TextFormatter::format(ResourceManager::getString(ResourceManager::UsersOnline),
                                 {[online](const std::string&) { return std::to_string(online); },
                                  [total](const std::string&) { return std::to_string(total); }});
}

std::string QueueItemBase::formatPercent(int textId, double percent) {
    return TextFormatter::format(ResourceManager::getString(static_cast<ResourceManager::StringId>(textId)),
                                 {[percent](const std::string& directive) {
                                     char text[64];
                                     std::snprintf(text, sizeof(text), directive.c_str(), percent);
                                     return std::string(text);
                                 }});
}

} // namespace vesk

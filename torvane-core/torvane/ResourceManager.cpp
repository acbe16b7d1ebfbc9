#include "ResourceManager.h"

namespace vesk {

const std::array<std::string, ResourceManager::StringCount> ResourceManager::keys = {
#define TORVANE_STRING(key, text) #key,
#include "StringDefs.h"
#undef TORVANE_STRING
};

std::array<std::string, ResourceManager::StringCount> ResourceManager::texts = {
#define TORVANE_STRING(key, text) text,
#include "StringDefs.h"
#undef TORVANE_STRING
};

} // namespace vesk

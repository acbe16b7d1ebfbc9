/*
 * Names file types and custom extension lists for display and draws ids for new lists, with a
 * single digit marking a built-in type throughout.
 */
#include "SearchType.h"

#include "ResourceManager.h"
#include "Search.h"

#include <array>

namespace vesk {

SearchType::SearchType(std::string id, std::string name, std::vector<std::string> extensions)
    : id(std::move(id)), name(std::move(name)), extensions(std::move(extensions)) {}

const std::string& SearchType::getFileTypeName(int fileType) noexcept {
    // Indexed by file type, so the order is fixed: entry 3 is Document. Numbers outside 0 to 9
    // fall back to Search::TYPE_ANY.
    static constexpr std::array<ResourceManager::StringId, 10> names{
        ResourceManager::Any,        ResourceManager::Audio,   ResourceManager::Compressed, ResourceManager::Document,
        ResourceManager::Executable, ResourceManager::Picture, ResourceManager::Video,      ResourceManager::Directory,
        ResourceManager::TthRoot,    ResourceManager::File,
    };
    const auto index = fileType >= 0 && fileType < static_cast<int>(names.size()) ? fileType : Search::TYPE_ANY;
    return ResourceManager::getString(names[static_cast<size_t>(index)]);
}

std::string SearchType::drawCustomId(const std::function<uint32_t()>& random,
                                     const std::function<bool(const std::string&)>& inUse) {
    // Ends only once a free id turns up. A single digit such as 7 is redrawn without asking inUse.
    for (;;) {
        auto id = std::to_string(random());
        if (!isDefaultId(id) && !inUse(id))
            return id;
    }
}

bool SearchType::isDefaultId(const std::string& id) noexcept {
    return id.size() == 1 && id[0] >= '0' && id[0] <= '9';
}

std::string SearchType::getDisplayName() const {
    // The id "3" becomes file type 3, Document; the stored name is not used for built-in types.
    return isDefault() ? getFileTypeName(id[0] - '0') : name;
}

} // namespace vesk

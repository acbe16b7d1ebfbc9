/*
 * Presents file list items to a list view: a property table, getters for text, numbers and JSON,
 * and the order of the two columns with a sort of their own. The order is defined once, in the
 * sort key, and the comparison only compares two such keys. Items of the own list, known by their
 * share profile, are shown as fully shared whatever dupe mark they carry. The getters keep no
 * state between calls, but the JSON of a dupe asks the item for its real paths each time.
 */
#include "listview/FilelistItemProperties.h"

#include "api/Serializer.h"

#include <torvane/Exception.h>
#include <torvane/Util.h>

#include <climits>
#include <cstdio>
#include <vector>

namespace webserver {

using Item = FilelistItemInfo::Ptr;

const PropertyList filelistItemProperties = {
    {FILELIST_PROP_NAME, "name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::CUSTOM},
    {FILELIST_PROP_TYPE, "type", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {FILELIST_PROP_SIZE, "size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {FILELIST_PROP_TIME, "time", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {FILELIST_PROP_PATH, "path", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {FILELIST_PROP_TTH, "tth", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {FILELIST_PROP_DUPE, "dupe", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM, SortMethod::NUMERIC},
    {FILELIST_PROP_COMPLETE, "complete", FilterType::NUMERIC_OTHER, SerializationMethod::BOOL, SortMethod::NUMERIC},
};

// The last argument names the two properties whose rows sort by CUSTOM, the same two that
// getFilelistItemSortKey has a key for; keep all three in step. The table must be defined above
// this handler, which is built from it.
const PropertyItemHandler<Item> filelistItemHandler(filelistItemProperties, getFilelistItemString,
                                                    getFilelistItemNumber, compareFilelistItems,
                                                    serializeFilelistItemProperty, nullptr, getFilelistItemSortKey,
                                                    {FILELIST_PROP_NAME, FILELIST_PROP_TYPE});

namespace {

// Every entry of the own list is in the share, whatever the listing marked.
vesk::DupeType dupeOf(const FilelistItemInfo& item) {
    return item.getShareProfile() ? vesk::DUPE_SHARE_FULL : item.getDupe();
}

nlohmann::json dupeToJson(const FilelistItemInfo& item) {
    const auto dupe = dupeOf(item);
    // Leaves before the path lookup, so an item without a dupe costs no search and becomes JSON
    // null.
    if (dupe == vesk::DUPE_NONE) {
        return nullptr;
    }
    std::vector<std::string> paths;
    // Only the share's own exception is absorbed; any other passes on to the caller. getLocalPaths
    // appends to the vector, which is why paths added before the throw are still there.
    try {
        item.getLocalPaths(paths);
    } catch (const vesk::ShareException&) {
        // The paths found before the share gave up still help.
    }
    return Serializer::dupeToJson(dupe, paths);
}

// Fixed-width digits order as the numbers do once shifted past the sign: a list may state any
// signed count, and one that is not known (-1) sorts before every count that is.
std::string contentCountsKey(const vesk::DirectoryContentInfo& content) {
    // Widened before the subtraction, which would overflow an int. -1 becomes 2147483647, 0
    // becomes 2147483648 and the largest int 4294967295, so ten digits are enough.
    const auto unsignedCount = [](int count) { return static_cast<long long>(count) - INT_MIN; };
    // Two numbers of ten digits, a space and the closing null take 22 bytes. 2 directories and 10
    // files give "2147483650 2147483658", which sorts after 2 and 9, as the file part then ends in
    // 57.
    char key[24];
    std::snprintf(key, sizeof(key), "%010lld %010lld", unsignedCount(content.directories), unsignedCount(content.files));
    return key;
}

} // namespace

std::string getFilelistItemString(const Item& item, int property) {
    switch (property) {
        case FILELIST_PROP_NAME:
            return std::string(item->getName());
        case FILELIST_PROP_TYPE:
            return item->isDirectory() ? vesk::Util::formatDirectoryContent(item->getContentInfo())
                                       : vesk::Util::getFileExtNoDot(item->getAdcPath());
        case FILELIST_PROP_PATH:
            return item->getAdcPath();
        case FILELIST_PROP_TTH:
            // The type check is needed: a directory item holds no file to ask for a TTH.
            return item->isDirectory() ? std::string() : item->getTTH().toBase32();
        default:
            return {};
    }
}

double getFilelistItemNumber(const Item& item, int property) {
    switch (property) {
        case FILELIST_PROP_SIZE:
            // A double holds whole numbers exactly up to 2^53, about 9 PB when counted in bytes.
            return static_cast<double>(item->getSize());
        case FILELIST_PROP_TIME:
            return static_cast<double>(item->getRemoteDate());
        case FILELIST_PROP_DUPE:
            return dupeOf(*item);
        case FILELIST_PROP_COMPLETE:
            return item->isComplete() ? 1 : 0;
        default:
            return 0;
    }
}

// The group is the first part of the key, so a directory (0) comes before a file (1) whatever
// their texts are.
CustomSortKey getFilelistItemSortKey(const Item& item, int property) {
    const int group = item->isDirectory() ? 0 : 1;
    switch (property) {
        case FILELIST_PROP_NAME:
            return {group, vesk::Util::naturalSortKey(std::string(item->getName()))};
        case FILELIST_PROP_TYPE:
            return {group, item->isDirectory() ? contentCountsKey(item->getContentInfo())
                                               : vesk::Util::naturalSortKey(vesk::Util::getFileExt(std::string(item->getName())))};
        default:
            // Any other property gets the same empty key for each item, so compareFilelistItems
            // finds the items equal.
            return {};
    }
}

// Built from the sort keys so that the two ways of ordering cannot drift apart. Each call makes
// two keys, which is dearer than comparing keys already at hand.
int compareFilelistItems(const Item& a, const Item& b, int property) {
    return compareCustomSortKeys(getFilelistItemSortKey(a, property), getFilelistItemSortKey(b, property));
}

nlohmann::json serializeFilelistItemProperty(const Item& item, int property) {
    switch (property) {
        case FILELIST_PROP_TYPE:
            return item->isDirectory() ? Serializer::folderTypeToJson(item->getContentInfo())
                                       : Serializer::fileTypeToJson(item->getAdcPath());
        case FILELIST_PROP_DUPE:
            return dupeToJson(*item);
        default:
            // The rows serialised as CUSTOM are "type" and "dupe"; another one would come out as
            // null until it gets a case here.
            return nullptr;
    }
}

uint32_t itemIdOf(const Item& item) {
    return item->getToken();
}

} // namespace webserver

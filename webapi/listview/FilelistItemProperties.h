#ifndef TORVANE_WEBAPI_FILELISTITEMPROPERTIES_H
#define TORVANE_WEBAPI_FILELISTITEMPROPERTIES_H

#include "listview/FilelistItemInfo.h"
#include "listview/Property.h"
#include "listview/PropertyItemHandler.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace webserver {

// The entries of an opened file list's current directory as the view "filelist_view" and the item
// routes show them. The getters read only what the item copied, so they run on any thread.
enum FilelistItemProperty {
    FILELIST_PROP_NAME,
    FILELIST_PROP_TYPE,
    FILELIST_PROP_SIZE,
    FILELIST_PROP_TIME,
    FILELIST_PROP_PATH,
    FILELIST_PROP_TTH,
    FILELIST_PROP_DUPE,
    FILELIST_PROP_COMPLETE,
    FILELIST_PROP_LAST,
};

extern const PropertyList filelistItemProperties;
extern const PropertyItemHandler<FilelistItemInfo::Ptr> filelistItemHandler;

std::string getFilelistItemString(const FilelistItemInfo::Ptr& item, int property);
double getFilelistItemNumber(const FilelistItemInfo::Ptr& item, int property);
// "name" and "type": directories before files, then the names, or the content counts and the
// extensions, in natural order.
int compareFilelistItems(const FilelistItemInfo::Ptr& a, const FilelistItemInfo::Ptr& b, int property);
// The key that orders as compareFilelistItems does, read once per item by a sort.
CustomSortKey getFilelistItemSortKey(const FilelistItemInfo::Ptr& item, int property);
nlohmann::json serializeFilelistItemProperty(const FilelistItemInfo::Ptr& item, int property);

// The identifier of file list items: the token of their name. Found by argument-dependent lookup
// through the pointer's item type.
uint32_t itemIdOf(const FilelistItemInfo::Ptr& item);

} // namespace webserver

#endif

/*
 * Builds an entry's path from its listing directory, treating directories and files differently.
 */
#include "FilesystemItem.h"

#include "Util.h"

namespace vesk {

std::string FilesystemItem::getPath(const std::string& directory) const {
    return isDirectory ? Util::joinDirectory(directory, name) : directory + name;
}

} // namespace vesk

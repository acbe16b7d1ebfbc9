#include "DirectoryListingManager.h"

namespace vesk {

void DirectoryListingManager::processListHooked(const std::string& fileName, const std::string& xml,
                                                const HintedUser& user, const std::string& remotePath,
                                                Flags::MaskType flags) {
    Lock l(cs);
    processed.push_back({fileName, xml, user, remotePath, flags});
}

std::vector<DirectoryListingManager::ProcessedList> DirectoryListingManager::getProcessedLists() const {
    Lock l(cs);
    return processed;
}

} // namespace vesk

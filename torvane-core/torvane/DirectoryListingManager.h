#ifndef TORVANE_DIRECTORYLISTINGMANAGER_H
#define TORVANE_DIRECTORYLISTINGMANAGER_H

#include "CriticalSection.h"
#include "Flags.h"
#include "HintedUser.h"
#include "Singleton.h"

#include <string>
#include <vector>

namespace vesk {

// The file lists as far as the download queue hands them over until the file lists are built:
// the downloaded lists to be processed through the file-list hooks are recorded, oldest first.
// Safe from any thread.
class DirectoryListingManager : public Singleton<DirectoryListingManager> {
public:
    struct ProcessedList {
        std::string fileName;
        std::string xml;
        HintedUser user;
        std::string remotePath;
        Flags::MaskType flags;
    };

    // The XML is the received partial list, empty for a full list stored on disk.
    void processListHooked(const std::string& fileName, const std::string& xml, const HintedUser& user,
                           const std::string& remotePath, Flags::MaskType flags);
    std::vector<ProcessedList> getProcessedLists() const;

private:
    mutable CriticalSection cs;
    std::vector<ProcessedList> processed;
};

} // namespace vesk

#endif

#include "ViewFile.h"

#include "File.h"

#include <ctime>

namespace vesk {

ViewFile::ViewFile(const std::string& fileName, const std::string& path, const TTHValue& tth, bool isText,
                   bool isLocalFile, UpdateFunction updateFunction)
    : TrackableDownloadItem(isLocalFile), ownsContent(!isLocalFile), fileName(fileName), path(path),
      updateFunction(std::move(updateFunction)), tth(tth), text(isText), localFile(isLocalFile),
      timeCreated(static_cast<int64_t>(std::time(nullptr))) {}

ViewFile::~ViewFile() {
    stopTracking();
    // The download existed only for viewing; a local file belongs to its owner.
    if (ownsContent)
        File::deleteFile(path);
}

void ViewFile::onStateChanged() { updateFunction(tth); }

} // namespace vesk

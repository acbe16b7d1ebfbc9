// Directory matching between local and remote paths, dupe paths and the clean-up of emptied
// download directories.
#include "CoreUtil.h"

#include "File.h"
#include "FileFindIter.h"
#include "QueueManager.h"
#include "ShareManager.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vesk {

namespace {

// This pause blocks the calling thread.
constexpr auto TEMP_FILE_WAIT = std::chrono::milliseconds(500);

// The path must end in '/', because entry names are appended to it directly. Subdirectories go
// first, and those already removed stay removed when a later entry makes the result false.
bool removeDirectoryIfEmpty(const std::string& path, int attempt, int maxAttempts) {
    for (FileFindIter i(path, "*"), end; i != end; ++i) {
        try {
            // A link is content: what it points to lies outside the tree being removed.
            if (i->isLink())
                return false;
            if (i->isDirectory()) {
                // Each subdirectory starts with its own full count of attempts.
                if (!removeDirectoryIfEmpty(path + i->getFileName() + '/', 0, maxAttempts))
                    return false;
                continue;
            }
            // A download still closing its temporary file is given a moment.
            if (Util::getFileExt(i->getFileName()) == QueueItem::TEMP_EXTENSION && attempt < maxAttempts) {
                std::this_thread::sleep_for(TEMP_FILE_WAIT);
                // The directory is listed afresh after the pause, since the file may be gone or
                // renamed by then. The count belongs to the directory and not to one file: with
                // maxAttempts 4, its own pauses add up to 2 seconds at most.
                return removeDirectoryIfEmpty(path, attempt + 1, maxAttempts);
            }
            return false;
        } catch (const FileException&) {
            // The entry is skipped.
        }
    }
    // What the listing leaves out (a name that is not UTF-8) still keeps the directory.
    return File::removeDirectory(path) || !File::isDirectory(path);
}

} // namespace

std::vector<std::string> CoreUtil::getDupePaths(DupeType type, const TTHValue& tth) {
    if (isShareDupe(type))
        return ShareManager::getInstance()->getRealPaths(tth);
    // The finished kinds are looked up in the queue as well.
    return QueueManager::getInstance()->getTargets(tth);
}

std::vector<std::string> CoreUtil::getDirDupePaths(DupeType type, const std::string& adcPath) {
    if (isShareDupe(type))
        return ShareManager::getInstance()->getDirPaths(adcPath);
    return QueueManager::getInstance()->findQueuedDirectoryPaths(adcPath);
}

// Walks backwards one name at a time. With "/dl/Rel/CD1/" and "share/Rel/CD1/", "CD1" and "Rel"
// match and "share" does not, so the result is 6, the position of "Rel".
size_t CoreUtil::compareFromEnd(const std::string& mainPath, const std::string& subPath, char separator) {
    if (subPath.size() < 2)
        return subPath.size();
    // Starts before the last character, which is taken to be the closing separator and is not
    // compared.
    auto j = static_cast<int64_t>(subPath.size()) - 2;
    for (;;) {
        const auto found = subPath.rfind(separator, static_cast<size_t>(j));
        const int64_t start = found == std::string::npos ? 0 : static_cast<int64_t>(found) + 1;
        // The same distance from the end in mainPath; negative when mainPath is too short to hold
        // the name.
        const int64_t mainPos = start + static_cast<int64_t>(mainPath.size()) - static_cast<int64_t>(subPath.size());
        const auto length = static_cast<size_t>(j - start + 1);
        if (mainPos < 0 ||
            Util::compareNoCase(subPath.substr(static_cast<size_t>(start), length),
                                mainPath.substr(static_cast<size_t>(mainPos), length)) != 0)
            return static_cast<size_t>(j + 2);
        // Only a leading separator, or nothing, is left in front of the name, so the whole of
        // subPath is shared.
        if (start < 2)
            return 0;
        j = start - 2;
    }
}

std::string CoreUtil::subtractCommonDirectories(const std::string& mainPath, const std::string& subPath,
                                                char separator) {
    return subPath.substr(0, compareFromEnd(mainPath, subPath, separator));
}

std::string CoreUtil::getAdcMatchPath(const std::string& localDir, const std::string& remoteDir, char separator,
                                      size_t bundlePathLength) {
    size_t common = compareFromEnd(localDir, remoteDir, separator);
    // The topmost shared directory stays in the result: "share/Rel/CD1/" with 6 shared from "Rel"
    // on gives 10, thus "share/Rel/".
    if (common < remoteDir.size()) {
        const auto end = remoteDir.find(separator, common + 1);
        if (end != std::string::npos)
            common = end + 1;
    }
    const size_t localSubLength = localDir.size() > bundlePathLength ? localDir.size() - bundlePathLength : 0;
    // The result never ends above the bundle directory when the shared run reaches higher. For
    // "/dl/Rel/CD1/" on both sides and a bundle path of 8 characters, 4 is raised to 12 - 4 = 8,
    // giving "/dl/Rel/". The condition keeps the unsigned subtraction from wrapping.
    if (localSubLength < remoteDir.size())
        common = std::max(common, remoteDir.size() - localSubLength);
    return remoteDir.substr(0, std::min(common, remoteDir.size()));
}

std::string CoreUtil::getMatchPath(const std::string& remoteFile, const std::string& localFile,
                                   const std::string& bundlePath, bool nmdc) {
    if (!nmdc)
        return getAdcMatchPath(Util::getFilePath(localFile), Util::getFilePath(remoteFile), '/', bundlePath.size());
    // For NMDC the bundle's last directory name only has to occur somewhere in the remote path.
    const auto lastDir = Utf8::toLower(Util::getLastDir(bundlePath));
    return Utf8::toLower(remoteFile).find(lastDir) != std::string::npos ? bundlePath : "/";
}

std::string CoreUtil::listSubPaths(const std::string& basePath, const std::vector<std::string>& paths) {
    std::vector<std::string> parts;
    for (const auto& path : paths) {
        // Only lengths are compared, so the paths must really begin with the base; the base itself
        // is dropped. With nothing left the result is "[]".
        if (path.size() > basePath.size())
            parts.push_back(path.substr(basePath.size()));
    }
    if (parts.size() == 1)
        return parts.front();
    std::string joined = "[";
    for (size_t i = 0; i < parts.size(); ++i)
        joined += (i == 0 ? "" : ", ") + parts[i];
    return joined + "]";
}

bool CoreUtil::removeDirectoryIfEmpty(const std::string& path, int maxAttempts) {
    // The qualified name is needed, as this member hides the helper of the same name.
    return vesk::removeDirectoryIfEmpty(Util::ensureTrailingSlash(path), 0, maxAttempts);
}

} // namespace vesk

#include "ShareTreeEditor.h"

#include <torvane/CoreUtil.h>

#include <utility>

namespace vesk::test {

ShareTreeEditor::DirectoryPtr ShareTreeEditor::addRoot(const std::string& path, const std::string& virtualName,
                                                       const ShareManager::ProfileTokenSet& profiles, bool incoming) {
    WLock l(share.cs);
    return ShareManager::createRoot(path, virtualName, profiles, incoming, 0, share.rootPaths, share.dirNameIndex,
                                    share.nameBloom, 0);
}

ShareTreeEditor::DirectoryPtr ShareTreeEditor::addDirectory(const DirectoryPtr& parent, const std::string& name,
                                                            uint64_t lastWrite) {
    WLock l(share.cs);
    return ShareManager::Directory::createNormal(name, parent.get(), lastWrite, share.dirNameIndex, share.nameBloom);
}

ShareManager::File* ShareTreeEditor::addFile(const DirectoryPtr& directory, const std::string& name, int64_t size,
                                             const std::string& tthText, uint64_t lastWrite) {
    WLock l(share.cs);
    const auto tth = tthOf(tthText.empty() ? directory->getRealPath(name) : tthText);
    return directory->addFile(name, HashedFile(tth, static_cast<int64_t>(lastWrite), size), share.tthIndex, share.nameBloom, share.sharedSize);
}

void ShareTreeEditor::remove(const DirectoryPtr& directory) {
    WLock l(share.cs);
    directory->cleanIndices(share.sharedSize, share.tthIndex, share.dirNameIndex);
}

size_t ShareTreeEditor::dirNameIndexSize() const {
    RLock l(share.cs);
    return share.dirNameIndex.size();
}

size_t ShareTreeEditor::tthIndexSize() const {
    RLock l(share.cs);
    return share.tthIndex.size();
}

bool ShareTreeEditor::nameBloomMatches(const std::string& lowerText) const {
    RLock l(share.cs);
    return share.nameBloom.match(lowerText);
}

void ShareTreeEditor::read(const std::function<void()>& reading) const {
    RLock l(share.cs);
    reading();
}

bool ShareTreeEditor::writerWaiting() const {
    if (!share.cs.try_lock_shared())
        return true;
    share.cs.unlock_shared();
    return false;
}

void ShareTreeEditor::onListDirectoriesCollected(std::function<void()> action) {
    share.listDirectoriesCollected = std::move(action);
}

void ShareTreeEditor::onAbortLetGoOfQueue(std::function<void()> action) {
    share.abortLetGoOfQueue = std::move(action);
}

TTHValue ShareTreeEditor::tthOf(const std::string& text) {
    return CoreUtil::getPathId(text);
}

} // namespace vesk::test

#include "ShareLoader.h"

#include "File.h"
#include "HashManager.h"
#include "Util.h"

#include <cstdlib>

namespace vesk {

namespace {

const std::string& attribute(StringPairList& attribs, const char* name, size_t hint) {
    return SimpleXMLReader::getAttrib(attribs, name, hint);
}

uint64_t toTime(const std::string& text) {
    return static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// Such names would make paths built from the tree leave it, or the file lists unreadable.
bool isUnsafeName(const std::string& name) {
    return name == "." || name == ".." || name.find('/') != std::string::npos ||
           !ShareManager::RefreshInfo::isListableName(name);
}

} // namespace

ShareManager::ShareLoader::ShareLoader(const DirectoryPtr& oldRoot, ShareBloom& bloom)
    : ThreadedCallBack(oldRoot->getRoot()->getCacheXmlPath()), RefreshInfo(oldRoot->getRoot()->path, oldRoot, bloom),
      curDirPath(oldRoot->getRoot()->path) {
    const auto& root = *oldRoot->getRoot();
    newRoot = createRoot(root.path, root.virtualName->getOriginal(), root.profiles, root.incoming, 0, rootPaths,
                         dirNameIndex, bloom, root.lastRefreshTime);
    cur = newRoot.get();
    // Opened again while it is read: with the file of every root open at once, a share of many
    // roots would run out of descriptors and find the later roots without a cache.
    file.reset();
}

void ShareManager::ShareLoader::load() {
    vesk::File cache(getCachePath(), vesk::File::READ, 0, vesk::File::BUFFER_SEQUENTIAL);
    SimpleXMLReader(this).parse(cache);
    if (!shareSeen)
        throw SimpleXMLException("No Share element");
    newRoot->releaseSpareCapacity();
}

void ShareManager::ShareLoader::startTag(const std::string& name, StringPairList& attribs, bool simple) {
    if (name == "Share") {
        if (std::atoi(attribute(attribs, "Version", 0).c_str()) > VERSION)
            throw Exception("Newer cache version");
        shareSeen = true;
        newRoot->setLastWrite(toTime(attribute(attribs, "Date", 2)));
    } else if (name == "Directory") {
        openDirectory(attribs, simple);
    } else if (name == "File") {
        addCachedFile(attribute(attribs, "Name", 0));
    }
}

void ShareManager::ShareLoader::endTag(const std::string& name) {
    if (name == "Directory")
        closeDirectory();
}

void ShareManager::ShareLoader::openDirectory(StringPairList& attribs, bool simple) {
    const auto& name = attribute(attribs, "Name", 0);
    openElements.emplace_back(cur, curDirPath.size());
    // Deeper than the builder goes, or not a name at all: the element and all in it are passed over.
    const bool usable = cur && !name.empty() && !isUnsafeName(name) &&
                        static_cast<int>(openElements.size()) <= MAX_DIRECTORY_DEPTH;
    if (!usable) {
        cur = nullptr;
    } else {
        auto directory = Directory::createNormal(name, cur, toTime(attribute(attribs, "Date", 1)), dirNameIndex, bloom);
        if (!directory)
            throw Exception("Duplicate directory name");
        curDirPath += name + '/';
        cur = directory.get();
    }
    if (simple)
        closeDirectory();
}

void ShareManager::ShareLoader::closeDirectory() {
    if (openElements.empty())
        return;
    if (cur)
        cur->releaseSpareCapacity();
    cur = openElements.back().first;
    curDirPath.resize(openElements.back().second);
    openElements.pop_back();
}

void ShareManager::ShareLoader::addCachedFile(const std::string& name) {
    if (!cur || name.empty() || isUnsafeName(name))
        return;
    const auto realPath = curDirPath + name;
    auto& hasher = *HashManager::getInstance();
    HashedFile info;
    try {
        // By the exact path: a case twin's entry belongs to another file.
        hasher.getIndexedFileInfo(realPath, info);
        cur->addFile(name, info, tthIndex, bloom, stats.addedSize);
    } catch (const HashException&) {
        // Queued for hashing when it exists; it enters the share once hashed.
        const auto size = vesk::File::getSize(realPath);
        if (size >= 0)
            stats.hashSize += size;
    }
}

} // namespace vesk

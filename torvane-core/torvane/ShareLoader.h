#ifndef TORVANE_SHARELOADER_H
#define TORVANE_SHARELOADER_H

#include "ShareManager.h"
#include "SimpleXMLReader.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// Reads one root's cache file into a new tree apart from the share, taking each file's hash from
// the hash store by its exact real path. Used only by the share's cache load, on one thread.
class ShareManager::ShareLoader : public SimpleXMLReader::ThreadedCallBack, public ShareManager::RefreshInfo {
public:
    using Ptr = std::shared_ptr<ShareLoader>;

    // Throws FileException when the root has no readable cache file; the file is not kept open.
    ShareLoader(const DirectoryPtr& oldRoot, ShareBloom& bloom);

    void startTag(const std::string& name, StringPairList& attribs, bool simple) override;
    void endTag(const std::string& name) override;

    // Opens and parses the whole file; throws what the opening, the parse or the content raises.
    void load();
    const std::string& getCachePath() const noexcept { return ThreadedCallBack::path; }

    // The newest cache file version this reader understands.
    static constexpr int VERSION = 3;

private:
    void openDirectory(StringPairList& attribs, bool simple);
    void closeDirectory();
    void addCachedFile(const std::string& name);

    // Null inside an ignored element: nothing in it enters the tree.
    Directory* cur;
    // A file without it, such as one cut to nothing, is no cache of the root.
    bool shareSeen = false;
    std::string curDirPath;
    // What each open Directory element restores when it closes.
    std::vector<std::pair<Directory*, size_t>> openElements;
};

} // namespace vesk

#endif

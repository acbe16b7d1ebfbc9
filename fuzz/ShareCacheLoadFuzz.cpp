// Share cache files as found on disk: loading one never faults, and what it puts in the tree stays
// within the depth the lists allow, with names that cannot leave the tree.
#include "support/FuzzEnvironment.h"
#include "support/ShareTreeEditor.h"

#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>

#include <cstdint>
#include <string>

namespace {

using vesk::ShareManager;
using vesk::fuzz::FuzzEnvironment;

// One root in the default profile, with a real file whose hash is indexed, so cached names that
// match it enter the tree.
const ShareManager::DirectoryPtr& fixedRoot() {
    // The initializer runs once, on the first input; later inputs get the same root and managers,
    // so the tree a load leaves behind is still there when the next input is loaded.
    static const ShareManager::DirectoryPtr root = [] {
        auto& environment = FuzzEnvironment::get();
        vesk::TimerManager::newInstance();
        vesk::HashManager::newInstance();
        // Opens the hash database.
        vesk::StartupLoader::ProgressFunction progress = [](float) {};
        vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        vesk::StartupLoader loader(nullptr, progress, message);
        vesk::HashManager::getInstance()->startHashing(loader);
        vesk::QueueManager::newInstance();
        ShareManager::newInstance();
        auto& share = *ShareManager::getInstance();
        share.addProfile(std::make_shared<vesk::ShareProfile>("Default", 0));
        const auto rootPath = environment.directory().file("root/");
        environment.directory().write("root/a.bin", "content");
        environment.directory().write("root/Sub/b.bin", "more content");
        // The files must already be on disk here, because the index entry takes its modification
        // time and size from the real file. The TTH is derived from the relative name, not from
        // the content, so "Sub/b.bin" is registered under tthOf("Sub/b.bin").
        for (const auto* name : {"a.bin", "Sub/b.bin"}) {
            const auto path = rootPath + name;
            vesk::HashManager::getInstance()->registerHashedFile(
                path, vesk::HashedFile(vesk::test::ShareTreeEditor::tthOf(name),
                                       static_cast<int64_t>(vesk::File::getLastModified(path)),
                                       vesk::File::getSize(path)));
        }
        return vesk::test::ShareTreeEditor(share).addRoot(rootPath, "Root", {0});
    }();
    return root;
}

// Walks the tree depth first, counting the root as depth 0, so "Sub" directly below it is visited
// at depth 1. A child's name is checked by its parent's visit, before the walk descends into it;
// the name of the starting directory itself is not checked.
void checkTree(const ShareManager::Directory& directory, int depth) {
    FuzzEnvironment::require(depth <= ShareManager::MAX_DIRECTORY_DEPTH, "no directory deeper than the lists allow");
    for (const auto& child : directory.getDirectories()) {
        const auto& name = child->getName().getOriginal();
        // Only the exact names "." and ".." are refused, so "..." passes, while "a/../b" fails
        // because of its '/'.
        FuzzEnvironment::require(name != "." && name != ".." && name.find('/') == std::string::npos,
                                 "a directory name stays inside the tree: " + name);
        checkTree(*child, depth + 1);
    }
    for (const auto& file : directory.getFiles())
        FuzzEnvironment::require(file->name.getOriginal().find('/') == std::string::npos, "a file name has no '/'");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& root = fixedRoot();
    auto& share = *ShareManager::getInstance();
    // The root itself tells where its cache file is, so the input lands under the name that
    // belongs to this root, in place of the previous input's text.
    const auto cachePath = root->getRoot()->getCacheXmlPath();
    vesk::File::writeFile(cachePath, std::string(reinterpret_cast<const char*>(data), size));
    share.loadCache(nullptr);
    // The directory is looked up again by its real path, because the load may have put another
    // object in the tree than the one the static pointer holds. When the lookup finds nothing,
    // there is no tree to check and the input simply ends.
    if (auto loaded = share.findDirectory(root->getRoot()->path))
        vesk::test::ShareTreeEditor(share).read([&] { checkTree(*loaded, 0); });
    return 0;
}

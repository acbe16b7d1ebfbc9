/*
 * Builds the upload share on the first call and hands out the same object afterwards. Each file is
 * written to disk and entered in the share tree under the same path and size, and its real path is
 * recorded for checking uploads.
 */
#include "UploadShare.h"

#include "FuzzEnvironment.h"
#include "HubManagers.h"

#include "support/HubUserFactory.h"
#include "support/ShareTreeEditor.h"

#include <torvane/File.h>
#include <torvane/ShareManager.h>

#include <memory>
#include <tuple>

namespace vesk::fuzz {

const UploadShare& uploadShare() {
    static const UploadShare made = [] {
        makeHubManagers();
        auto& share = *ShareManager::getInstance();
        share.addProfile(std::make_shared<ShareProfile>("Default", 0));
        const std::string root = FuzzEnvironment::get().directory().file("share/");
        test::ShareTreeEditor tree(share);
        UploadShare fixed;
        auto directory = tree.addRoot(root, "Share", {0});
        auto sub = tree.addDirectory(directory, "dir");
        for (const auto& [parent, name, size] : {std::tuple{directory, "a.bin", 3000}, {directory, "x.nfo", 10},
                                                 {sub, "b.bin", 70000}}) {
            const std::string path = parent->getRealPath() + name;
            File::ensureDirectory(path);
            // The bytes written must match the size given to addFile, or a request within the
            // listed size could run past the real file.
            File(path, File::WRITE, File::CREATE | File::TRUNCATE)
                .write(std::string(static_cast<size_t>(size), 'x').data(), static_cast<size_t>(size));
            fixed.realPaths.insert(tree.addFile(parent, name, size)->getRealPath());
        }
        // Static, so that the hub outlives this initialiser and its peer stays online while
        // targets use the share.
        static test::HubUserFactory hub("adc://fuzz.example:1511");
        // A hub that never connects takes its settings, the share profile among them, only when asked:
        // without them it offers its users no profile, and every request finds nothing.
        hub.client()->reloadSettings(false);
        fixed.peer = HintedUser(hub.join("peer")->getUser(), hub.client()->getHubUrl());
        return fixed;
    }();
    return made;
}

} // namespace vesk::fuzz

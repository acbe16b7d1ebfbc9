// Virtual paths, "TTH/" and partial-list requests against a small fixed share: the lookups never
// fault, every real path they answer is one of a file or directory of the share, and every partial
// list is a whole document.
#include "support/FuzzEnvironment.h"
#include "support/ShareTreeEditor.h"

#include <torvane/ClientManager.h>
#include <torvane/MemoryStreams.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StringTokenizer.h>
#include <torvane/TimerManager.h>

#include <cstdint>
#include <set>
#include <string>

namespace {

using vesk::ShareManager;
using vesk::fuzz::FuzzEnvironment;
using vesk::test::ShareTreeEditor;

// What the lookups may answer: real paths of the roots, directories and files, and the files' TTHs
// in Base32, the form in which a TTH list names them. Both are filled while the share is built and
// only read afterwards.
struct FixedShare {
    std::set<std::string> realPaths;
    std::set<std::string> tths;
};

// Two roots of one name in profile 0, one in profile 5, a temporary share for everybody.
const FixedShare& fixedShare() {
    static const FixedShare made = [] {
        FuzzEnvironment::get();
        vesk::TimerManager::newInstance();
        vesk::QueueManager::newInstance();
        // Lists name the own user.
        vesk::ClientManager::newInstance();
        ShareManager::newInstance();
        auto& share = *ShareManager::getInstance();
        share.addProfile(std::make_shared<vesk::ShareProfile>("Default", 0));
        ShareTreeEditor tree(share);
        FixedShare fixed;
        // The expected path and TTH are taken from the file just created, so they are spelled as
        // the share spells them. The size is the length of the name: "a.mp3" gets 5 bytes.
        const auto addFile = [&](const ShareTreeEditor::DirectoryPtr& directory, const std::string& name) {
            auto* file = tree.addFile(directory, name, static_cast<int64_t>(name.size()));
            fixed.realPaths.insert(file->getRealPath());
            fixed.tths.insert(file->tth.toBase32());
        };
        const auto addDirectory = [&](const ShareTreeEditor::DirectoryPtr& parent, const std::string& name) {
            auto directory = tree.addDirectory(parent, name);
            fixed.realPaths.insert(directory->getRealPath());
            return directory;
        };

        // Both roots get the same virtual name and the same contents, so one virtual path can
        // stand for two real ones, such as Rock/a.mp3 below /r1/ and below /r2/. Either one is a
        // valid answer.
        for (const auto* path : { "/r1/", "/r2/" }) {
            auto root = tree.addRoot(path, "Music", { 0 });
            fixed.realPaths.insert(path);
            auto rock = addDirectory(root, "Rock");
            addFile(rock, "a.mp3");
            addFile(addDirectory(rock, "Live"), "B.mp3");
            addFile(root, "c.mp3");
        }
        auto video = tree.addRoot("/r3/", "Video", { 5 });
        fixed.realPaths.insert("/r3/");
        addFile(addDirectory(video, "Film.2020"), "film.mkv");

        // The temporary share points at a file that is already in realPaths, so answering with it
        // needs no further entry. Its own TTH is not added to tths, so a TTH list that named it
        // would fail the check.
        share.addTempShare(ShareTreeEditor::tthOf("temp"), "t", "/r1/Rock/a.mp3", 1, 0, nullptr);
        return fixed;
    }();
    return made;
}

// The comparison is by exact text: the root is recorded as "/r1/", so an answer of "/r1" would not
// count as in the share.
void requireInShare(const std::string& path) {
    FuzzEnvironment::require(fixedShare().realPaths.count(path) > 0, "an answered path is in the share: " + path);
}

std::string readAll(vesk::MemoryInputStream& stream) {
    std::string text;
    char buffer[512];
    while (true) {
        // Reset on every turn, because read() takes the length by reference and may change it. A
        // read of 0 bytes marks the end.
        size_t length = sizeof(buffer);
        const auto got = stream.read(buffer, length);
        if (got == 0)
            return text;
        text.append(buffer, got);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first call builds the managers, so it has to come before ShareManager::getInstance() is
    // used below.
    const auto& fixed = fixedShare();
    if (size == 0)
        return 0;
    // The first byte holds the options and the rest is the path, so an empty input has neither.
    // Bit 0x1 wins over 0x2: 0x03 selects profile 5, 0x06 selects the hidden profile and also sets
    // the 0x4 flag passed to both list calls, and 0x00 selects profile 0.
    const int profile = data[0] & 0x1 ? 5 : (data[0] & 0x2 ? ShareManager::PROFILE_HIDDEN : 0);
    const std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    auto& share = *ShareManager::getInstance();

    // Each lookup has a try block of its own, so a path refused by one is still given to the
    // others. A ShareException is a normal refusal.
    try {
        ShareManager::DirectoryList found;
        share.findVirtuals(path, profile, found);
        for (const auto& directory : found)
            requireInShare(directory->getRealPath());
    } catch (const vesk::ShareException&) {
    }

    try {
        std::string realPath;
        int64_t fileSize = 0;
        bool noAccess = false;
        share.toRealWithSize(path, { profile }, nullptr, realPath, fileSize, noAccess);
        requireInShare(realPath);
    } catch (const vesk::ShareException&) {
    }

    try {
        ShareManager::StringList paths;
        share.getRealPathsByVirtualPath(path, paths, profile);
        for (const auto& realPath : paths)
            requireInShare(realPath);
    } catch (const vesk::ShareException&) {
    }

    try {
        if (auto list = share.generateTTHList(path, (data[0] & 0x4) != 0, profile)) {
            const vesk::StringTokenizer tokens(readAll(*list), ' ');
            for (const auto& tth : tokens.getTokens())
                FuzzEnvironment::require(fixed.tths.count(tth) > 0, "a listed TTH is of a shared file");
        }
    } catch (const vesk::ShareException&) {
    }

    // This call stands outside any try block: a path without a list has to come back as null, and
    // an exception here would end the run.
    if (auto list = share.generatePartialList(path, (data[0] & 0x4) != 0, profile)) {
        const auto text = readAll(*list);
        const std::string end = "</FileListing>";
        // The size test comes first so that the subtraction cannot wrap around. The closing tag
        // has 14 characters, so a text of exactly 14 fails, and from 15 on the last 14 are
        // compared.
        FuzzEnvironment::require(text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0,
                                 "a partial list is a whole document");
    }
    return 0;
}

// File lists as other users send them, read whole and as a partial list: loading never faults, and
// the tree keeps names that cannot leave it, siblings that differ in more than letter case and
// totals that are never negative.
#include "support/FuzzEnvironment.h"

#include <torvane/DirectoryListing.h>
#include <torvane/Exception.h>
#include <torvane/MemoryStreams.h>
#include <torvane/Util.h>

#include <cstdint>
#include <string>

namespace {

using vesk::DirectoryListing;
using vesk::fuzz::FuzzEnvironment;

bool isLoaderName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

void checkTree(const DirectoryListing::Directory& directory) {
    FuzzEnvironment::require(directory.getTotalSize(false) >= 0, "no negative total size");
    const auto info = directory.getContentInfo(false);
    FuzzEnvironment::require(!directory.isComplete() || (info.directories >= 0 && info.files >= 0),
                             "no negative counts of a complete directory");
    const std::string* previous = nullptr;
    for (const auto& [key, child] : directory.getDirectories()) {
        FuzzEnvironment::require(isLoaderName(child->getName()), "a directory name passes the checks: " + key);
        FuzzEnvironment::require(!previous || vesk::Util::compareNoCase(*previous, key) != 0,
                                 "no two siblings equal in letter case");
        FuzzEnvironment::require(child->getParent() == &directory, "a child knows its parent");
        previous = &key;
        checkTree(*child);
    }
    for (const auto& file : directory.getFiles())
        FuzzEnvironment::require(isLoaderName(file->getName()), "a file name passes the checks: " + std::string(file->getName()));
}

void load(const std::string& xml, bool updating) {
    DirectoryListing listing(vesk::HintedUser{}, updating, "", false, false);
    DirectoryListing::LoadLimits limits;
    limits.maxEntries = 10000;
    limits.maxBytes = 1 << 20;
    listing.setLoadLimits(limits);
    try {
        if (updating) {
            listing.loadPartialXml(xml, "/Base/Sub/");
        } else {
            vesk::MemoryInputStream stream(xml);
            listing.loadXML(stream, false, "/", 0);
        }
    } catch (const vesk::Exception&) {
        // What was read before the failure stays and must hold too.
    }
    checkTree(*listing.getRoot());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    const std::string xml(reinterpret_cast<const char*>(data), size);
    load(xml, false);
    load(xml, true);
    return 0;
}

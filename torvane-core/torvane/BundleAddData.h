#ifndef TORVANE_BUNDLEADDDATA_H
#define TORVANE_BUNDLEADDDATA_H

#include "HintedUser.h"
#include "MerkleTree.h"
#include "QueueItem.h"
#include "QueueItemBase.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The requests by which downloads enter the queue, and what adding them gives back.

// A directory (name: its directory name) or a file (name: its file name) to queue.
struct BundleAddData {
    BundleAddData() = default;
    BundleAddData(std::string name, Priority priority, int64_t date)
        : name(std::move(name)), priority(priority), date(date) {}

    std::string name;
    // DEFAULT: none given.
    Priority priority = Priority::DEFAULT;
    // Seconds since the epoch; 0 or less when unknown.
    int64_t date = 0;
};

// One file; its name is the path below the bundle directory, "/" separated.
struct BundleFileAddData : BundleAddData {
    BundleFileAddData() = default;
    BundleFileAddData(std::string name, const TTHValue& tth, int64_t size, Priority priority = Priority::DEFAULT,
                      int64_t date = 0)
        : BundleAddData(std::move(name), priority, date), tth(tth), size(size) {}

    TTHValue tth;
    int64_t size = 0;
};
using BundleFileAddDataList = std::vector<BundleFileAddData>;

struct BundleAddContext {
    std::string target;
    // May be empty: no source.
    HintedUser user;
    // Hook subscribers registered under this key are not asked about the request.
    const void* caller = nullptr;
    // Asked by a directory bundle's addition once its hooks have answered, as they may wait long:
    // false drops a request withdrawn meanwhile. Empty: always wanted.
    std::function<bool()> stillWanted = {};
};

struct BundleAddHookResult {
    // Empty: keep.
    std::string target;
    // DEFAULT: keep.
    Priority priority = Priority::DEFAULT;
};

struct BundleFileAddHookResult {
    Priority priority = Priority::DEFAULT;
};

struct BundleAddOutcome {
    BundlePtr bundle;
    // The bundle was in the queue before the request.
    bool merged = false;
};

struct DirectoryAddOutcome {
    int filesQueued = 0;
    int filesUpdated = 0;
    int filesFailed = 0;
    BundleAddOutcome bundleOutcome;
};
using OptionalDirectoryAddOutcome = std::optional<DirectoryAddOutcome>;

// A file downloaded to be opened.
struct OpenedItemData {
    std::string name;
    TTHValue tth;
    int64_t size = 0;
    const void* caller = nullptr;
    HintedUser user;
    // Shown as text by the client.
    bool isText = false;
};

} // namespace vesk

#endif

#ifndef TORVANE_VIEWFILE_H
#define TORVANE_VIEWFILE_H

#include "MerkleTree.h"
#include "TrackableDownloadItem.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk {

// A single file opened for viewing, identified by its TTH: an existing local file, or one
// downloaded only to be looked at, whose content goes with the last reference to it.
class ViewFile : public TrackableDownloadItem {
public:
    using Ptr = std::shared_ptr<ViewFile>;
    using UpdateFunction = std::function<void(const TTHValue&)>;

    ViewFile(const std::string& fileName, const std::string& path, const TTHValue& tth, bool isText,
             bool isLocalFile, UpdateFunction updateFunction);
    ~ViewFile() override;

    const std::string& getFileName() const noexcept { return fileName; }
    const std::string& getPath() const noexcept { return path; }
    const TTHValue& getTTH() const noexcept { return tth; }
    bool isText() const noexcept { return text; }
    bool isLocalFile() const noexcept { return localFile; }
    int64_t getTimeCreated() const noexcept { return timeCreated; }
    bool getRead() const noexcept { return read; }
    // True when it was not read before.
    bool markRead() noexcept { return !read.exchange(true); }
    // For a view whose download was refused: what lies at the path is not its own.
    void keepContent() noexcept { ownsContent = false; }

protected:
    void onStateChanged() override;

private:
    std::atomic<bool> read{false};
    std::atomic<bool> ownsContent;
    const std::string fileName;
    const std::string path;
    const UpdateFunction updateFunction;
    const TTHValue tth;
    const bool text;
    const bool localFile;
    const int64_t timeCreated;
};

} // namespace vesk

#endif

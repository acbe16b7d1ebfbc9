#ifndef TORVANE_UPLOAD_H
#define TORVANE_UPLOAD_H

#include "Flags.h"
#include "Streams.h"
#include "Transfer.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace vesk {

class UploadBundle;
using UploadBundlePtr = std::shared_ptr<UploadBundle>;

// One upload on one upload connection: the bytes of a shared file, a file list, a partial list or
// a tree, read from its own chain of input streams.
//
// Ownership and threads: the upload manager owns every upload and keeps it in its running or
// delayed list; the connection points to it (its transfer) while it lives. The stream chain is used
// only by the connection's socket thread while it sends; the manager's other uses (ticks, kicks,
// bundles) hold the manager's lock. The flags change on both sides without a common lock, and the
// bundle pointer is loaded and stored atomically, as its starting event reads it without the lock.
// The connection outlives the upload.
class Upload : public Transfer, public AtomicFlags {
public:
    enum UploadFlags : MaskType {
        FLAG_ZUPLOAD = 0x1,
        FLAG_PENDING_KICK = 0x2,
        FLAG_RESUMED = 0x4,
        FLAG_UPLOAD_CHUNKED = 0x8,
        FLAG_UPLOAD_PARTIAL = 0x10,
    };

    Upload(UserConnection& connection, const std::string& path, const TTHValue& tth,
           std::unique_ptr<InputStream> stream);
    ~Upload() override;

    // Deflates what follows; a deflater that cannot be set up throws.
    void setFiltered();
    // Reuses the open source for the next chunk: compression is dropped, counters start afresh.
    void resume(int64_t start, int64_t bytes);
    InputStream* getStream() const noexcept { return stream.get(); }

    // Whether the segment stopped before the end of its source, so a continuation may follow.
    bool isUnfinishedChunk() const noexcept {
        return isSet(FLAG_UPLOAD_CHUNKED) && getSegment().getEnd() != fileSize;
    }

    int64_t getFileSize() const noexcept { return fileSize; }
    void setFileSize(int64_t size) noexcept { fileSize = size; }
    uint8_t getDelayCount() const noexcept { return delayCount; }
    // One more second in the delayed list; the new count.
    uint8_t delayOneSecond() noexcept { return ++delayCount; }
    UploadBundlePtr getUploadBundle() const noexcept { return std::atomic_load(&uploadBundle); }
    void setUploadBundle(UploadBundlePtr bundle) noexcept { std::atomic_store(&uploadBundle, std::move(bundle)); }

    // The transfer's parameters and "source".
    void getParams(const UserConnection& source, ParameterMap& params) const;
    void appendFlags(std::set<std::string>& flags) const override;

private:
    int64_t fileSize = -1;
    UploadBundlePtr uploadBundle;
    uint8_t delayCount = 0;
    std::unique_ptr<InputStream> stream;
};

} // namespace vesk

#endif

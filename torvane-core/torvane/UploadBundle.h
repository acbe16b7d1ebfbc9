#ifndef TORVANE_UPLOADBUNDLE_H
#define TORVANE_UPLOADBUNDLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

class Upload;

// A bundle that a downloader announced (UBD) and fetches from us: the uploads serving it, its
// size, what the downloader already holds and the speeds on both sides.
//
// Threads: every field and the uploads list are changed under the upload manager's exclusive lock
// and read under its shared lock. The uploads are not owned; each detaches itself when deleted.
class UploadBundle : public std::enable_shared_from_this<UploadBundle> {
public:
    UploadBundle(std::string target, std::string token, int64_t size, bool singleUser, int64_t uploaded);
    virtual ~UploadBundle() = default;
    UploadBundle(const UploadBundle&) = delete;
    UploadBundle& operator=(const UploadBundle&) = delete;

    void addUpload(Upload* upload);
    // True when no upload is left.
    bool removeUpload(Upload* upload);
    // The summed speed of the sending uploads; stored only when above 0.
    int64_t countSpeed();
    void setSingleUser(bool single, int64_t uploadedBytes);
    int64_t getSecondsLeft() const;
    std::string getName() const;
    // Points the target at the local path of the first upload that contains the name.
    void resolveTarget(const std::string& name);

    // The second tick's idle count; the new count.
    uint32_t countIdleSecond() noexcept { return ++idleSeconds; }

    const std::string& getToken() const noexcept { return token; }
    const std::string& getTarget() const noexcept { return target; }
    int64_t getSize() const noexcept { return size; }
    void setSize(int64_t value) noexcept { size = value; }
    int64_t getSpeed() const noexcept { return speed; }
    int64_t getTotalSpeed() const noexcept { return totalSpeed; }
    void setTotalSpeed(int64_t value) noexcept { totalSpeed = value; }
    int64_t getUploaded() const noexcept { return uploaded; }
    void setUploaded(int64_t value) noexcept { uploaded = value; }
    int64_t getEstimatedBytes() const noexcept { return estimatedBytes; }
    int64_t getRunningBytes() const noexcept { return runningBytes; }
    bool getSingleUser() const noexcept { return singleUser; }
    uint64_t getStart() const noexcept { return start; }
    const std::vector<Upload*>& getUploads() const noexcept { return uploads; }

private:
    int64_t size;
    int64_t speed = 0;
    int64_t totalSpeed = 0;
    int64_t estimatedBytes = 0;
    int64_t uploaded;
    std::string target;
    uint32_t idleSeconds = 0;
    int64_t runningBytes = 0;
    bool singleUser;
    uint64_t start;
    std::vector<Upload*> uploads;
    const std::string token;
};

using UploadBundlePtr = std::shared_ptr<UploadBundle>;
using UploadBundleList = std::vector<UploadBundlePtr>;

} // namespace vesk

#endif

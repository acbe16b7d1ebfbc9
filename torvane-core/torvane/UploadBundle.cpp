#include "UploadBundle.h"

#include "TimerManager.h"
#include "Upload.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

UploadBundle::UploadBundle(std::string target, std::string token, int64_t size, bool singleUser, int64_t uploaded)
    : size(size), uploaded(std::min(uploaded, size)), target(std::move(target)), singleUser(singleUser),
      start(TimerManager::getTick()), token(std::move(token)) {}

void UploadBundle::addUpload(Upload* upload) {
    if (const auto previous = upload->getUploadBundle())
        previous->removeUpload(upload);
    uploads.push_back(upload);
    // The manager may drop the bundle while the upload runs: the upload holds its own reference.
    upload->setUploadBundle(shared_from_this());
    if (uploads.size() == 1) {
        resolveTarget(target);
        idleSeconds = 0;
    }
}

bool UploadBundle::removeUpload(Upload* upload) {
    const auto found = std::find(uploads.begin(), uploads.end(), upload);
    if (found == uploads.end())
        return uploads.empty();
    // The held count comes from the downloader and may lie anywhere: compared without overflow.
    if (singleUser && uploaded <= size - upload->getPos()) {
        countSpeed();
        uploaded += upload->getPos();
        runningBytes -= upload->getPos();
    }
    uploads.erase(found);
    upload->setUploadBundle(nullptr);
    return uploads.empty();
}

int64_t UploadBundle::countSpeed() {
    int64_t sum = 0;
    int64_t positions = 0;
    double ratios = 0;
    int counted = 0;
    for (const auto* upload : uploads) {
        const int64_t average = upload->getAverageSpeed();
        if (average <= 0 || upload->getStart() == 0)
            continue;
        sum += average;
        if (singleUser) {
            positions += upload->getPos();
            ratios += upload->getPos() < 1 ? 1.0
                                           : static_cast<double>(upload->getActual()) / static_cast<double>(upload->getPos());
            ++counted;
        }
    }
    if (sum <= 0)
        return sum;
    speed = sum;
    if (singleUser) {
        const double averageRatio = counted > 0 ? ratios / counted : 0;
        estimatedBytes = averageRatio == 0 ? runningBytes : static_cast<int64_t>(averageRatio * static_cast<double>(runningBytes));
        runningBytes = positions;
    }
    return sum;
}

void UploadBundle::setSingleUser(bool single, int64_t uploadedBytes) {
    if (single) {
        singleUser = true;
        totalSpeed = 0;
        if (uploadedBytes <= size)
            uploaded = uploadedBytes;
    } else {
        singleUser = false;
        runningBytes = 0;
    }
}

int64_t UploadBundle::getSecondsLeft() const {
    const int64_t rate = totalSpeed > 0 ? totalSpeed : speed;
    return rate > 0 ? (size - runningBytes - uploaded) / rate : 0;
}

std::string UploadBundle::getName() const {
    if (!target.empty() && target.back() == '/')
        return Util::getLastDir(target);
    return target.find('/') == std::string::npos ? target : Util::getFilePath(target);
}

void UploadBundle::resolveTarget(const std::string& name) {
    if (uploads.empty() || name.empty())
        return;
    const std::string& path = uploads.front()->getPath();
    const auto found = path.rfind(name);
    if (found == std::string::npos)
        return;
    target = path.substr(0, found + name.size());
}

} // namespace vesk

/*
 * Carries one request to download a directory, from its creation to its outcome. The request is
 * fixed in the constructor; the list item may be set while it is pending, and setQueued or
 * setFailed then records the result, error, tick and state together under cs. Each getter locks
 * for itself, so two calls in a row may see different states.
 */
#include "DirectoryDownload.h"

#include "QueueItem.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace vesk {

namespace {

std::atomic<uint32_t> nextId{0};

std::string cleanBundleName(std::string name) {
    // Keeps the name a single path component: "CD/1" becomes "CD_1".
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; }, '_');
    return name;
}

} // namespace

DirectoryDownload::DirectoryDownload(const FilelistAddData& listData, const std::string& bundleName,
                                     const std::string& targetDirectory, Priority priority, ErrorMethod errorMethod)
    : id(nextId++), priority(priority), targetDirectory(targetDirectory), bundleName(cleanBundleName(bundleName)),
      created(static_cast<int64_t>(std::time(nullptr))), listData(listData), errorMethod(errorMethod) {}

DirectoryDownload::State DirectoryDownload::getState() const {
    Lock l(cs);
    return state;
}

std::string DirectoryDownload::getError() const {
    Lock l(cs);
    return error;
}

OptionalDirectoryAddOutcome DirectoryDownload::getQueueInfo() const {
    Lock l(cs);
    return queueInfo;
}

std::shared_ptr<QueueItem> DirectoryDownload::getQueueItem() const {
    Lock l(cs);
    return queueItem;
}

uint64_t DirectoryDownload::getProcessedTick() const {
    Lock l(cs);
    return processedTick;
}

void DirectoryDownload::setQueueItem(const std::shared_ptr<QueueItem>& item) {
    Lock l(cs);
    queueItem = item;
}

void DirectoryDownload::setQueued(const DirectoryAddOutcome& result, const std::string& warning, uint64_t tick) {
    Lock l(cs);
    // A warning can go with success, so a filled error does not mean STATE_FAILED.
    error = warning;
    queueInfo = result;
    // The list has served its purpose once the outcome is known.
    queueItem.reset();
    processedTick = tick;
    state = STATE_QUEUED;
}

void DirectoryDownload::setFailed(const std::string& reason, uint64_t tick) {
    Lock l(cs);
    state = STATE_FAILED;
    error = reason;
    processedTick = tick;
    queueItem.reset();
}

} // namespace vesk

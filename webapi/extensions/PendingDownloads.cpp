#include "PendingDownloads.h"

#include <torvane/HttpDownload.h>

namespace webserver {

bool PendingDownloads::start(const std::string& key, const Factory& makeDownload) {
    {
        std::lock_guard<std::mutex> l(mutex);
        if (!downloads.emplace(key, nullptr).second)
            return false;
    }
    std::shared_ptr<vesk::HttpDownload> download;
    try {
        download = makeDownload();
    } catch (...) {
        record(key, nullptr);
        throw;
    }
    record(key, std::move(download));
    return true;
}

void PendingDownloads::record(const std::string& key, std::shared_ptr<vesk::HttpDownload> download) {
    {
        std::lock_guard<std::mutex> l(mutex);
        if (download)
            downloads[key] = std::move(download);
        else
            downloads.erase(key);
        recorded.notify_all();
    }
}

std::shared_ptr<vesk::HttpDownload> PendingDownloads::find(const std::string& key) {
    std::unique_lock<std::mutex> l(mutex);
    auto found = downloads.find(key);
    while (found != downloads.end() && !found->second) {
        recorded.wait(l);
        found = downloads.find(key);
    }
    return found == downloads.end() ? nullptr : found->second;
}

void PendingDownloads::remove(const std::string& key) {
    std::shared_ptr<vesk::HttpDownload> released;
    {
        std::lock_guard<std::mutex> l(mutex);
        const auto found = downloads.find(key);
        if (found == downloads.end())
            return;
        released = std::move(found->second);
        downloads.erase(found);
        // Under the lock: the owner may go as soon as it sees no downloads left.
        recorded.notify_all();
    }
}

bool PendingDownloads::empty() const {
    std::lock_guard<std::mutex> l(mutex);
    return downloads.empty();
}

} // namespace webserver

#ifndef TORVANE_WEBAPI_PENDINGDOWNLOADS_H
#define TORVANE_WEBAPI_PENDINGDOWNLOADS_H

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vesk {
class HttpDownload;
}

namespace webserver {

// HTTP downloads in flight, one per key. A download is made and let go outside the lock: its
// connection delivers the completion under the connection's own lock, and the completion looks its
// download up here, so holding this lock while making or destroying one would take the two locks in
// both orders. The key is reserved first; a completion that comes before its download is recorded
// waits for it.
class PendingDownloads {
public:
    using Factory = std::function<std::shared_ptr<vesk::HttpDownload>()>;

    PendingDownloads() = default;
    PendingDownloads(const PendingDownloads&) = delete;
    PendingDownloads& operator=(const PendingDownloads&) = delete;

    // False, and nothing made, while the key has a download; what the factory throws is passed on
    // with the key free again.
    bool start(const std::string& key, const Factory& makeDownload);
    // The key's download once it is recorded; null when the key has none.
    std::shared_ptr<vesk::HttpDownload> find(const std::string& key);
    void remove(const std::string& key);
    bool empty() const;

private:
    void record(const std::string& key, std::shared_ptr<vesk::HttpDownload> download);

    mutable std::mutex mutex;
    std::condition_variable recorded;
    // Null while the download is being made.
    std::map<std::string, std::shared_ptr<vesk::HttpDownload>> downloads;
};

} // namespace webserver

#endif

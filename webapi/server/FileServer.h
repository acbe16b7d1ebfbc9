#ifndef TORVANE_WEBAPI_FILESERVER_H
#define TORVANE_WEBAPI_FILESERVER_H

#include "server/HttpUtil.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vesk {
class HttpDownload;
}

namespace webserver {

class Session;
using SessionPtr = std::shared_ptr<Session>;
class WebUser;
using WebUserPtr = std::shared_ptr<WebUser>;

// Answers every HTTP request that is not an API call: the browser application's files from the
// resource directory, with content types, byte ranges, pre-compressed scripts and cache rules; local
// files by TTH at "/view/<TTH>" for users who may view files; outside URLs downloaded at "/proxy".
// handleRequest runs on the I/O threads, several at once; static files are read on every request and
// need no lock. The resource path is set before the server starts and only read afterwards.
// proxyDownloads is guarded by tablesLock; a proxy completion runs on the download's connection
// thread and sends its deferred answer outside the lock.
// tempFilesMutex guards the uploaded files, which live until the file server is destroyed.
class FileServer {
public:
    // Sends a deferred answer: status, output text and extra headers.
    using Completion = std::function<void(int status, const std::string& output, const HttpHeaders& headers)>;
    // Marks the request as answered later; a handler that defers returns 202, which is not used.
    using DeferFunction = std::function<Completion()>;

    // The session of a token given as "auth_token"; null when none has it.
    using SessionLookup = std::function<SessionPtr(const std::string& token)>;

    // The endpoint's own largest accepted body; a longer proxied body fails its download.
    static constexpr uint64_t MAX_PROXY_BODY_BYTES = 32000000;
    // An origin silent this long, or not done this long after the request, fails its download, so
    // that it holds neither the web client's request nor the connection for good.
    static constexpr uint64_t PROXY_NO_DATA_TIMEOUT_MILLIS = 60 * 1000;
    static constexpr uint64_t PROXY_TIME_LIMIT_MILLIS = 15 * 60 * 1000;
    static constexpr uint64_t DEFAULT_STOP_WAIT_MILLIS = 10000;
    // An open range ("bytes=N-", what media players ask for) is answered with at most this much,
    // so that a film is not read whole into memory; the player asks on from where the answer ends.
    static constexpr int64_t MAX_OPEN_RANGE_BYTES = 32 * 1024 * 1024;

    explicit FileServer(SessionLookup findSession = {});
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    int handleRequest(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                      const SessionPtr& session, const DeferFunction& defer);

    void setResourcePath(const std::string& path);
    const std::string& resourcePath() const noexcept { return resourceDirectory; }

    // By the text after the last dot, exactly as written: "photo.JPG" has no type.
    static std::optional<std::string> mimeTypeForPath(const std::string& path);

    // Waits for the pending proxy downloads, at most maxWaitMillis; the ones still running then are
    // destroyed unanswered (their completions never run) and their number is logged.
    void stop(uint64_t maxWaitMillis = DEFAULT_STOP_WAIT_MILLIS) noexcept;

    // The local file of the text after "/view/"; throws RequestException when the request is refused.
    std::string resolveViewFile(const std::string& viewTarget, HttpHeaders& headers, const SessionPtr& session) const;
    // Starts the download of the target's "url" and defers the answer (202), or answers 400.
    int handleProxyDownload(const std::string& target, std::string& output, const DeferFunction& defer);

    // The file uploaded under the id; empty when no upload has it.
    std::string tempFilePath(const std::string& fileId) const;

private:
    int handleGetRequest(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                         const SessionPtr& session, const DeferFunction& defer);
    // The web user of a view: the session's, else that of the query's live "auth_token".
    WebUserPtr findViewUser(const std::string& query, const SessionPtr& session) const;
    void onProxyDownloadCompleted(uint64_t number, const Completion& completion);
    size_t pendingProxyDownloads() const;
    // Destroys the pending downloads outside the lock, so a completion waiting for it can end.
    size_t abandonProxyDownloads() noexcept;
    // The file below the resource directory; throws RequestException when the target is refused.
    std::string resolveStaticPath(const HttpRequest& request, HttpHeaders& headers) const;
    // File errors name errorName: the target of a static file, the local path of a view.
    static int answerWithFile(const HttpRequest& request, const std::string& filePath, const std::string& errorName,
                              std::string& output, HttpHeaders& headers);

    // ---- Uploads ----
    // POST "/temp": the body becomes a temporary file, answered with its id in "Location".
    int handleUpload(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                     const SessionPtr& session);
    // A fresh id, taken under the lock with its path.
    std::pair<std::string, std::string> reserveTempFile();
    // The uploads end with the file server.
    void deleteTempFiles() noexcept;

    std::string resourceDirectory;
    const SessionLookup findSession;

    mutable std::shared_mutex tablesLock;
    std::atomic<uint64_t> proxyDownloadCounter{0};
    std::map<uint64_t, std::shared_ptr<vesk::HttpDownload>> proxyDownloads;
    mutable std::shared_mutex tempFilesMutex;
    std::unordered_map<std::string, std::string> tempFiles;
};

} // namespace webserver

#endif

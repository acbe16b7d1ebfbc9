#ifndef TORVANE_WEBAPI_FILESERVER_H
#define TORVANE_WEBAPI_FILESERVER_H

#include "server/HttpUtil.h"

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace webserver {

class Session;
using SessionPtr = std::shared_ptr<Session>;

// Answers every HTTP request that is not an API call: the browser application's files from the
// resource directory, with content types, byte ranges, pre-compressed scripts and cache rules.
// handleRequest runs on the I/O threads, several at once; static files are read on every request and
// need no lock. The resource path is set before the server starts and only read afterwards.
// tempFilesMutex guards the uploaded files, which live until the file server is destroyed.
class FileServer {
public:
    FileServer() = default;
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Sends a deferred answer: status, output text and extra headers.
    using Completion = std::function<void(int status, const std::string& output, const HttpHeaders& headers)>;
    // Marks the request as answered later; a handler that defers returns 202, which is not used.
    using DeferFunction = std::function<Completion()>;

    int handleRequest(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                      const SessionPtr& session, const DeferFunction& defer);

    void setResourcePath(const std::string& path);
    const std::string& resourcePath() const noexcept { return resourceDirectory; }

    // By the text after the last dot, exactly as written: "photo.JPG" has no type.
    static std::optional<std::string> mimeTypeForPath(const std::string& path);

    void stop() noexcept {}

    // The file uploaded under the id; empty when no upload has it.
    std::string tempFilePath(const std::string& fileId) const;

private:
    int handleGetRequest(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                         const SessionPtr& session);
    // The file below the resource directory; throws RequestException when the target is refused.
    std::string resolveStaticPath(const HttpRequest& request, HttpHeaders& headers) const;
    static int answerWithFile(const HttpRequest& request, const std::string& filePath, std::string& output,
                              HttpHeaders& headers);

    // ---- Uploads ----
    // POST "/temp": the body becomes a temporary file, answered with its id in "Location".
    int handleUpload(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                     const SessionPtr& session);
    // A fresh id, taken under the lock with its path.
    std::pair<std::string, std::string> reserveTempFile();

    std::string resourceDirectory;
    mutable std::shared_mutex tempFilesMutex;
    std::unordered_map<std::string, std::string> tempFiles;
};

} // namespace webserver

#endif

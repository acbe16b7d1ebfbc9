#ifndef TORVANE_WEBAPI_FILESERVER_H
#define TORVANE_WEBAPI_FILESERVER_H

#include "server/HttpUtil.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace webserver {

class Session;
using SessionPtr = std::shared_ptr<Session>;

// Answers every HTTP request that is not an API call: the browser application's files from the
// resource directory, with content types, byte ranges, pre-compressed scripts and cache rules.
// handleRequest runs on the I/O threads, several at once; static files are read on every request and
// need no lock. The resource path is set before the server starts and only read afterwards.
class FileServer {
public:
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

private:
    int handleGetRequest(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                         const SessionPtr& session);
    // The file below the resource directory; throws RequestException when the target is refused.
    std::string resolveStaticPath(const HttpRequest& request, HttpHeaders& headers) const;
    static int answerWithFile(const HttpRequest& request, const std::string& filePath, std::string& output,
                              HttpHeaders& headers);

    std::string resourceDirectory;
};

} // namespace webserver

#endif

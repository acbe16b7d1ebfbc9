#ifndef TORVANE_HTTPDOWNLOAD_H
#define TORVANE_HTTPDOWNLOAD_H

#include "HttpConnection.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vesk {

// One HTTP GET of a URL into memory. The completion runs exactly once, on success and on failure
// alike, on a thread of the connection, never inside the constructor; from inside it the owner
// reads body (empty after a failure), resultText (the final URL after success, the failure text
// otherwise) and failed. Callers that want content take an empty body for a failure.
//
// The owner may destroy the download at any time, also inside the completion; once the destructor
// has returned, the completion is not called any more. The connection ends by itself.
class HttpDownload : public HttpConnectionListener {
public:
    using Completion = std::function<void()>;

    HttpDownload(const std::string& url, Completion completion, const HttpRequestOptions& options = {});
    ~HttpDownload() override;
    HttpDownload(const HttpDownload&) = delete;
    HttpDownload& operator=(const HttpDownload&) = delete;

    std::string body;
    std::string resultText;
    // Tells an empty answer of the origin from a failure.
    bool failed = false;

private:
    void on(HttpConnectionListener::Data, HttpConnection*, const uint8_t* bytes, size_t length) noexcept override;
    void on(HttpConnectionListener::Failed, HttpConnection*, const std::string& text) noexcept override;
    void on(HttpConnectionListener::Complete, HttpConnection*, const std::string& url) noexcept override;

    // Written once before the request starts; the connection lets itself go after its final event.
    std::weak_ptr<HttpConnection> connection;
    Completion completion;
};

} // namespace vesk

#endif

#include "HttpDownload.h"

namespace vesk {

HttpDownload::HttpDownload(const std::string& url, Completion completion, const HttpRequestOptions& options)
    : completion(std::move(completion)) {
    auto started = std::make_shared<HttpConnection>(true, options);
    started->addListener(this);
    connection = started;
    started->startGet(url);
}

HttpDownload::~HttpDownload() {
    // A connection still alive may be delivering an event to this download: removing the listener
    // waits for that delivery to end. An expired one has fired its last event.
    if (const auto running = connection.lock())
        running->removeListener(this);
}

void HttpDownload::on(HttpConnectionListener::Data, HttpConnection*, const uint8_t* bytes, size_t length) noexcept {
    body.append(reinterpret_cast<const char*>(bytes), length);
}

void HttpDownload::on(HttpConnectionListener::Failed, HttpConnection*, const std::string& text) noexcept {
    body.clear();
    resultText = text;
    failed = true;
    completion();
}

void HttpDownload::on(HttpConnectionListener::Complete, HttpConnection*, const std::string& url) noexcept {
    resultText = url;
    completion();
}

} // namespace vesk

#include "server/FileServer.h"

#include "api/RequestDecoder.h"
#include "api/RequestException.h"
#include "api/Session.h"
#include "api/WebUser.h"
#include "server/ServerLog.h"

#include <torvane/CoreUtil.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/HttpDownload.h>
#include <torvane/Utf8.h>
#include <torvane/Util.h>
#include <torvane/ViewFileManager.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

namespace webserver {

using vesk::File;
using vesk::Util;

namespace {

const std::array<std::pair<const char*, const char*>, 64> mimeTypes{{
    {"exe", "application/octet-stream"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/x-gzip"},
    {"js", "application/javascript; charset=utf-8"},
    {"flac", "audio/x-flac"},
    {"m4a", "audio/mp4"},
    {"mid", "audio/midi"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wma", "audio/x-ms-wma"},
    {"wav", "audio/vnd.wave"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"tga", "image/tga"},
    {"tiff", "image/tiff"},
    {"tif", "image/tiff"},
    {"webp", "image/webp"},
    {"3gp", "video/3gpp"},
    {"avi", "video/avi"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"flv", "video/x-flv"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mp4", "video/mp4"},
    {"qt", "video/quicktime"},
    {"webm", "video/webm"},
    {"wmv", "video/x-ms-wmv"},
    {"vob", "video/x-ms-vob"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"ttf", "application/x-font-ttf"},
    {"rar", "application/x-rar-compressed"},
    {"tar", "application/x-tar"},
    {"swf", "application/x-shockwave-flash"},
    {"c", "text/plain"},
    {"cpp", "text/plain"},
    {"asm", "text/plain"},
    {"bat", "text/plain"},
    {"vb", "text/plain"},
    {"cs", "text/plain"},
    {"nfo", "text/x-nfo"},
    {"pl", "text/plain"},
    {"py", "text/plain"},
    {"class", "text/plain"},
    {"vbs", "text/plain"},
    {"css", "text/css"},
    {"html", "text/html; charset=utf-8"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
}};

const std::string notFound = "Requested resource was not found";
const std::string notAuthorized = "Not authorized";

// The text after the last dot anywhere in the text, a query included.
std::optional<std::string> extensionOf(const std::string& text) {
    const auto dot = text.rfind('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    return text.substr(dot + 1);
}

bool hasPrefix(const std::string& text, const std::string& prefix) {
    return text.size() > 5 && text.compare(0, prefix.size(), prefix) == 0;
}

bool hasHeader(const HttpHeaders& headers, const std::string& name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return header.first == name; });
}

// A resource opened without blocking, so a FIFO or device in the folder cannot hold an I/O thread
// in open or read; anything but a regular file is refused as not found.
class ResourceFile {
public:
    explicit ResourceFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd == -1) {
            throw vesk::FileException(Util::translateError(errno));
        }
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            throw vesk::FileException(notFound);
        }
        size = info.st_size;
    }
    ~ResourceFile() { ::close(fd); }
    ResourceFile(const ResourceFile&) = delete;
    ResourceFile& operator=(const ResourceFile&) = delete;

    std::string read(int64_t start, int64_t end) const {
        std::string text(static_cast<size_t>(std::max<int64_t>(end - start + 1, 0)), '\0');
        size_t done = 0;
        while (done < text.size()) {
            const auto count = ::pread(fd, text.data() + done, text.size() - done, start + static_cast<off_t>(done));
            if (count == -1 && errno == EINTR) {
                continue;
            }
            if (count == -1) {
                throw vesk::FileException(Util::translateError(errno));
            }
            if (count == 0) {
                break;
            }
            done += static_cast<size_t>(count);
        }
        text.resize(done);
        return text;
    }

    int64_t size = 0;

private:
    const int fd;
};

// The query of a target, split as a URL without a protocol.
std::string queryOf(const std::string& target, std::string* host = nullptr) {
    std::string protocol, decodedHost, port, path, query, fragment;
    Util::decodeUrl(target, protocol, decodedHost, port, path, query, fragment);
    if (host) {
        *host = std::move(decodedHost);
    }
    return query;
}

std::string queryValue(const std::string& query, const std::string& name) {
    const auto values = Util::decodeQuery(query);
    const auto value = values.find(name);
    return value == values.end() ? std::string() : value->second;
}

// The origin's status of a failed download, when an answer may pass it on. A failed download read
// none of the body, so a 2xx would hand over the reason text as the file; a 1xx would switch the
// web client's connection to a protocol it does not have; the web server's status type holds no
// code above 511.
bool isPassableFailureStatus(int status) noexcept {
    return status >= 300 && status <= 511;
}

// The real paths of a TTH: the share's first, else the queue's targets, and last a viewed file's.
std::vector<std::string> localPathsOf(const vesk::TTHValue& tth) {
    auto paths = vesk::CoreUtil::getDupePaths(vesk::CoreUtil::checkFileDupe(tth), tth);
    if (const auto* viewFiles = vesk::ViewFileManager::getInstance()) {
        if (const auto file = viewFiles->getFile(tth)) {
            if (std::find(paths.begin(), paths.end(), file->getPath()) == paths.end()) {
                paths.push_back(file->getPath());
            }
        }
    }
    return paths;
}

// A queued file lies at its target only once it is downloaded, and a viewed copy may be there
// meanwhile: the first path that holds a file, else the first, whose error the answer names.
const std::string& servedPathOf(const std::vector<std::string>& paths) {
    const auto existing =
        std::find_if(paths.begin(), paths.end(), [](const auto& path) { return Util::fileExists(path); });
    return existing != paths.end() ? *existing : paths.front();
}

// A file downloaded for viewing is written at its path: until its download ended, what lies there
// is only a part of it.
bool isViewDownloadRunning(const vesk::TTHValue& tth, const std::string& path) {
    const auto* viewFiles = vesk::ViewFileManager::getInstance();
    const auto file = viewFiles ? viewFiles->getFile(tth) : nullptr;
    return file && !file->isLocalFile() && file->hasDownloads() && file->getPath() == path;
}

} // namespace

FileServer::FileServer(SessionLookup findSession) : findSession(std::move(findSession)) {}

FileServer::~FileServer() {
    abandonProxyDownloads();
    deleteTempFiles();
}

void FileServer::setResourcePath(const std::string& path) {
    resourceDirectory = Util::validatePath(path, true);
}

std::optional<std::string> FileServer::mimeTypeForPath(const std::string& path) {
    const auto extension = extensionOf(path);
    if (!extension) {
        return std::nullopt;
    }
    for (const auto& [name, type] : mimeTypes) {
        if (*extension == name) {
            return std::string(type);
        }
    }
    return std::nullopt;
}

int FileServer::handleRequest(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                              const SessionPtr& session, const DeferFunction& defer) {
    if (request.get_method() == "POST") {
        return handleUpload(request, output, headers, session);
    }
    if (request.get_method() != "GET") {
        output = notFound;
        return 404;
    }
    return handleGetRequest(request, output, headers, session, defer);
}

int FileServer::handleGetRequest(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                                 const SessionPtr& session, const DeferFunction& defer) {
    static const std::string viewPrefix = "/view/";
    const auto& target = request.get_uri();
    std::string filePath;
    try {
        if (hasPrefix(target, "/proxy")) {
            if (!session) {
                throw RequestException(401, notAuthorized);
            }
            return handleProxyDownload(target, output, defer);
        }
        const bool view = hasPrefix(target, viewPrefix);
        filePath = view ? resolveViewFile(target.substr(viewPrefix.size()), headers, session)
                        : resolveStaticPath(request, headers);
        return answerWithFile(request, filePath, view ? filePath : target, output, headers);
    } catch (const RequestException& e) {
        output = e.what();
        return e.getCode();
    }
}

// ---- File views ----

std::string FileServer::resolveViewFile(const std::string& viewTarget, HttpHeaders& headers,
                                        const SessionPtr& session) const {
    std::string tthText;
    const auto query = queryOf(viewTarget, &tthText);
    const auto user = findViewUser(query, session);
    if (!user || !user->isAllowed(Access::VIEW_FILE_VIEW)) {
        throw RequestException(401, notAuthorized);
    }

    vesk::TTHValue tth;
    try {
        tth = RequestDecoder::tthFromText(tthText);
    } catch (const std::invalid_argument& e) {
        throw RequestException(400, e.what());
    }

    const auto paths = localPathsOf(tth);
    if (paths.empty()) {
        throw RequestException(404, "No viewed file matching the TTH " + tthText + " was found");
    }
    const auto& path = servedPathOf(paths);
    if (isViewDownloadRunning(tth, path)) {
        throw RequestException(404, "The file is still being downloaded (" + path + ")");
    }
    HttpUtil::addCacheControl(headers, 1);
    // A peer's file is shown in an origin of its own: run with ours, its scripts could use the session.
    headers.emplace_back("Content-Security-Policy", "sandbox");
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    return path;
}

WebUserPtr FileServer::findViewUser(const std::string& query, const SessionPtr& session) const {
    if (session) {
        return session->getUser();
    }
    // Browsers cannot add a header to a media element's request, so the token may come as a parameter.
    const auto token = queryValue(query, "auth_token");
    const auto tokenSession = token.empty() || !findSession ? nullptr : findSession(token);
    return tokenSession ? tokenSession->getUser() : nullptr;
}

// ---- Proxy downloads ----

int FileServer::handleProxyDownload(const std::string& target, std::string& output, const DeferFunction& defer) {
    const auto rawUrl = queryValue(queryOf(target), "url");
    if (rawUrl.empty()) {
        output = "Proxy URL missing";
        return 400;
    }
    std::string url;
    if (!HttpUtil::unescapeUrl(rawUrl, url)) {
        output = "Invalid URL " + rawUrl;
        return 400;
    }

    auto completion = defer();
    const auto number = proxyDownloadCounter.fetch_add(1);
    vesk::HttpRequestOptions options;
    options.maxBodyBytes = MAX_PROXY_BODY_BYTES;
    options.noDataTimeoutMillis = PROXY_NO_DATA_TIMEOUT_MILLIS;
    options.timeLimitMillis = PROXY_TIME_LIMIT_MILLIS;

    // Added under the lock before the download can finish, so its completion always finds it.
    std::unique_lock<std::shared_mutex> lock(tablesLock);
    proxyDownloads.emplace(number, std::make_shared<vesk::HttpDownload>(
                                       url,
                                       [this, number, completion = std::move(completion)] {
                                           onProxyDownloadCompleted(number, completion);
                                       },
                                       options));
    return 202;
}

void FileServer::onProxyDownloadCompleted(uint64_t number, const Completion& completion) {
    std::string body;
    std::string statusText;
    bool failed = false;
    {
        std::shared_lock<std::shared_mutex> lock(tablesLock);
        const auto download = proxyDownloads.find(number);
        if (download == proxyDownloads.end()) {
            return;
        }
        // Only this completion's thread touches the finished download's texts.
        body = std::move(download->second->body);
        statusText = std::move(download->second->resultText);
        failed = download->second->failed;
    }

    int status = 0;
    std::string reason;
    if (!failed) {
        completion(200, body, {});
    } else if (HttpUtil::parseStatus(statusText, status, reason) && isPassableFailureStatus(status)) {
        completion(status, reason, {});
    } else {
        completion(406, statusText, {});
    }

    // Destroying the download from inside its own completion is allowed.
    std::unique_lock<std::shared_mutex> lock(tablesLock);
    proxyDownloads.erase(number);
}

size_t FileServer::pendingProxyDownloads() const {
    std::shared_lock<std::shared_mutex> lock(tablesLock);
    return proxyDownloads.size();
}

size_t FileServer::abandonProxyDownloads() noexcept {
    std::map<uint64_t, std::shared_ptr<vesk::HttpDownload>> abandoned;
    {
        std::unique_lock<std::shared_mutex> lock(tablesLock);
        abandoned.swap(proxyDownloads);
    }
    return abandoned.size();
}

void FileServer::stop(uint64_t maxWaitMillis) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWaitMillis);
    while (pendingProxyDownloads() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            const auto abandoned = abandonProxyDownloads();
            ServerLog::log("Stopped waiting for " + std::to_string(abandoned) + " proxy download(s)",
                           vesk::LogMessage::SEV_WARNING);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string FileServer::resolveStaticPath(const HttpRequest& request, HttpHeaders& headers) const {
    // The target is never decoded, so "%2e%2e" stays a literal name and cannot climb out. A NUL
    // would end the name the file system opens before the extension that chose the answer.
    auto target = request.get_uri();
    if (target.empty() || target.find("..") != std::string::npos || target.find('\0') != std::string::npos) {
        throw RequestException(400, "Invalid resource path");
    }

    if (const auto extension = extensionOf(target)) {
        if (*extension == "js") {
            // Either form is cached for long: a cache in between must keep them apart.
            headers.emplace_back("Vary", "Accept-Encoding");
            if (request.get_header("Accept-Encoding").find("gzip") != std::string::npos) {
                target += ".gz";
                headers.emplace_back("Content-Encoding", "gzip");
            }
        }
        // The target asked for, not the name of the compressed file that replaced it.
        if (*extension != "html" && request.get_uri() != "/sw.js") {
            HttpUtil::addCacheControl(headers, 365);
        }
    } else if (request.get_header("Accept").find("text/html") != std::string::npos) {
        target = "index.html";
        HttpUtil::addCacheControl(headers, 0);
    } else if (request.get_header("Content-Type") == "application/json") {
        throw RequestException(406, "File server won't serve JSON files. Did you mean \"/api" + target + "\" instead?");
    } else {
        throw RequestException(404, "Invalid file path (hint: use \"Accept: text/html\" if you want index.html)");
    }

    if (!target.empty() && target.front() == '/') {
        target.erase(0, 1);
    }
    return resourceDirectory + target;
}

int FileServer::answerWithFile(const HttpRequest& request, const std::string& filePath, const std::string& errorName,
                               std::string& output, HttpHeaders& headers) {
    int64_t start = 0;
    int64_t end = -1;
    int64_t size = 0;
    bool partial = false;
    // An .nfo is answered as UTF-8 text: its ranges count bytes of that text, so that the pieces
    // of a resumed download join to what the whole answer gives.
    const bool convertedText = Util::getFileExt(filePath) == ".nfo";
    try {
        const ResourceFile file(filePath);
        std::string text;
        if (convertedText) {
            text = vesk::Utf8::convert(file.read(0, file.size - 1), "cp437", "UTF-8");
            size = static_cast<int64_t>(text.size());
        } else {
            size = file.size;
        }
        end = size - 1;
        const auto& range = request.get_header("Range");
        partial = HttpUtil::parseRange(range, start, end);
        if (partial && range.back() == '-') {
            end = std::min(end, start + MAX_OPEN_RANGE_BYTES - 1);
        }
        output = convertedText ? text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1))
                               : file.read(start, end);
    } catch (const vesk::FileException& e) {
        output = e.getError() + " (" + errorName + ")";
        return 404;
    } catch (const std::bad_alloc&) {
        output = "Not enough memory on the server to serve this request";
        return 500;
    }

    const auto& typedPath = hasHeader(headers, "Content-Encoding") ? request.get_uri() : filePath;
    if (const auto type = mimeTypeForPath(typedPath)) {
        headers.emplace_back("Content-Type", *type);
    }

    if (partial) {
        headers.emplace_back("Content-Range", HttpUtil::formatContentRange(start, end, size));
        headers.emplace_back("Accept-Ranges", "bytes");
        return 206;
    }
    return 200;
}

// ---- Uploads ----

void FileServer::deleteTempFiles() noexcept {
    for (const auto& entry : tempFiles) {
        if (!entry.second.empty()) {
            File::deleteFile(entry.second);
        }
    }
}

std::string FileServer::tempFilePath(const std::string& fileId) const {
    std::shared_lock<std::shared_mutex> l(tempFilesMutex);
    const auto found = tempFiles.find(fileId);
    return found == tempFiles.end() ? std::string() : found->second;
}

std::pair<std::string, std::string> FileServer::reserveTempFile() {
    std::unique_lock<std::shared_mutex> l(tempFilesMutex);
    std::string id;
    // Drawn from the system's source: the shared generator is seeded by the second, so another
    // daemon started alike would draw the same names in the same temporary directory.
    do {
        id = std::to_string(Util::randSecure());
    } while (tempFiles.count(id) > 0);
    // Unnamed until written, so that no one reads a file still being written.
    tempFiles.emplace(id, std::string());
    return {id, Util::getPath(Util::Temporary) + id};
}

int FileServer::handleUpload(const HttpRequest& request, std::string& output, HttpHeaders& headers,
                             const SessionPtr& session) {
    if (request.get_uri() != "/temp") {
        output = notFound;
        return 404;
    }
    if (!session || !session->getUser()->isAllowed(Access::FILESYSTEM_EDIT)) {
        output = "Not authorized";
        return 401;
    }

    const auto [id, path] = reserveTempFile();
    try {
        File file(path, File::WRITE, File::CREATE | File::TRUNCATE | File::PRIVATE);
        const auto& body = request.get_body();
        file.write(body.data(), body.size());
    } catch (const vesk::FileException& e) {
        File::deleteFile(path);
        std::unique_lock<std::shared_mutex> l(tempFilesMutex);
        tempFiles.erase(id);
        output = "Failed to write the file: " + e.getError();
        return 500;
    }
    {
        std::unique_lock<std::shared_mutex> l(tempFilesMutex);
        tempFiles[id] = path;
    }
    headers.emplace_back("Location", id);
    return 201;
}

} // namespace webserver

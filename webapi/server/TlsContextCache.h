#ifndef TORVANE_WEBAPI_TLSCONTEXTCACHE_H
#define TORVANE_WEBAPI_TLSCONTEXTCACHE_H

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace webserver {

// The TLS context of the HTTPS endpoint, under the core's TLS policy for servers: built once and
// handed to every connection while the certificate and key stay the same files with the same
// contents (path, device, inode, size and modification time) and the same owner and permissions
// (change time); a replaced certificate, or a key made readable, takes effect with the next
// connection. A context that cannot be set up is logged with the file and the reason
// once per change of the files, and handed out as far as it was built, so the handshakes fail.
// get may be called from several I/O threads.
class TlsContextCache {
public:
    using ContextPtr = std::shared_ptr<boost::asio::ssl::context>;

    ContextPtr get(const std::string& certificatePath, const std::string& keyPath);

private:
    struct FileStamp {
        std::string path;
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = -1;
        // Seconds and nanoseconds as stat gives them: a file may be dated past what one 64-bit count
        // of nanoseconds holds.
        std::pair<int64_t, long> modified{};
        std::pair<int64_t, long> changed{};
        // There, but not a regular file.
        bool special = false;

        static FileStamp of(const std::string& path);
        bool operator==(const FileStamp& other) const;
    };

    static ContextPtr build(const FileStamp& certificate, const FileStamp& key);

    std::mutex mutex;
    FileStamp certificate;
    FileStamp key;
    ContextPtr context;
};

} // namespace webserver

#endif

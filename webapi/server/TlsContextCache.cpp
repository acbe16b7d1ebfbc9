#include "server/TlsContextCache.h"

#include "server/ServerLog.h"

#include <torvane/CryptoManager.h>

#include <openssl/err.h>

#include <sys/stat.h>

#include <exception>
#include <stdexcept>
#include <tuple>

namespace webserver {

namespace ssl = boost::asio::ssl;

namespace {

// A key that needs a pass phrase is unusable here; the library's default would ask for one on the
// terminal, or read it from standard input, and stall the web server thread that builds the context.
int refusePassPhrase(char*, int, int, void*) {
    return -1;
}

// The paths are settings that may name a pipe or a device, whose reading would never end (and
// opening a pipe waits for a writer), holding the lock that every TLS connection waits on.
void requireRegularFile(bool special) {
    if (special)
        throw std::runtime_error("not a regular file");
}

// The library checks only a key of the certificate's own type against it: a key of another type is
// taken as one for a second certificate, and every handshake then fails without a word.
void requireKeyOfCertificate(SSL_CTX* context) {
    if (SSL_CTX_check_private_key(context) != 1) {
        ERR_clear_error();
        throw std::runtime_error("the private key is not the certificate's");
    }
}

std::pair<int64_t, long> timeOf(const timespec& time) {
    return {static_cast<int64_t>(time.tv_sec), time.tv_nsec};
}

} // namespace

TlsContextCache::FileStamp TlsContextCache::FileStamp::of(const std::string& path) {
    FileStamp stamp;
    stamp.path = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        stamp.modified = timeOf(info.st_mtim);
        stamp.changed = timeOf(info.st_ctim);
        stamp.special = !S_ISREG(info.st_mode);
    }
    return stamp;
}

bool TlsContextCache::FileStamp::operator==(const FileStamp& other) const {
    return std::tie(path, device, inode, size, modified, changed) ==
           std::tie(other.path, other.device, other.inode, other.size, other.modified, other.changed);
}

TlsContextCache::ContextPtr TlsContextCache::get(const std::string& certificatePath, const std::string& keyPath) {
    auto certificateNow = FileStamp::of(certificatePath);
    auto keyNow = FileStamp::of(keyPath);

    std::lock_guard<std::mutex> l(mutex);
    if (!context || !(certificateNow == certificate) || !(keyNow == key)) {
        context = build(certificateNow, keyNow);
        certificate = std::move(certificateNow);
        key = std::move(keyNow);
    }
    return context;
}

TlsContextCache::ContextPtr TlsContextCache::build(const FileStamp& certificate, const FileStamp& key) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls);
    std::string file = certificate.path;
    try {
        context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                             ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        SSL_CTX_set_default_passwd_cb(context->native_handle(), refusePassPhrase);
        requireRegularFile(certificate.special);
        context->use_certificate_file(certificate.path, ssl::context::pem);
        file = key.path;
        requireRegularFile(key.special);
        context->use_private_key_file(key.path, ssl::context::pem);
        requireKeyOfCertificate(context->native_handle());
        // The same versions, ciphers and groups as the core's own TLS servers.
        vesk::CryptoManager::configureTlsContext(context->native_handle(), true);
    } catch (const std::exception& e) {
        ServerLog::log("Failed to set up the TLS context with " + (file.empty() ? "no file" : file) + ": " + e.what(),
                       vesk::LogMessage::SEV_ERROR);
    }
    return context;
}

} // namespace webserver

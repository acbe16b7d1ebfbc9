#include "SSLSocket.h"

#include "ResourceManager.h"
#include "TimerManager.h"

#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <utility>

namespace vesk {

namespace {

[[noreturn]] void throwTlsError(const std::string& detail) {
    const std::string& tlsError = text(ResourceManager::TlsError);
    throw SSLSocketException(detail.empty() ? tlsError : tlsError + ": " + detail);
}

std::string libraryErrorText(unsigned long error) {
    if (error == 0)
        return {};
    char buffer[256];
    ERR_error_string_n(error, buffer, sizeof(buffer));
    return buffer;
}

constexpr size_t maxRecordBytes = SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD + SSL3_RT_HEADER_LENGTH;
// Two whole records: half the system calls of reading one at a time, and little memory per connection.
constexpr size_t readAheadBytes = 2 * maxRecordBytes;
// Up to four records a send: a quarter of the system calls of one a record, which cost an upload
// more than the copy into the batch; larger batches leave the processor's cache and gain nothing.
constexpr size_t batchBytes = 4 * maxRecordBytes;
// Our writes fill at most a batch, and what reading makes us send (alerts, key updates) is a few
// bytes more. Beyond this the peer keeps provoking answers that it never reads.
constexpr size_t unsentLimit = batchBytes + maxRecordBytes;

int clampedLength(size_t length) {
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

} // namespace

SSLSocket::SSLSocket(int contextKind, bool allowUntrusted, const std::string& expectedKeyprint)
    : Socket(TCP), context(CryptoManager::getInstance()->getTlsContext(contextKind)),
      verifyData(std::make_unique<PeerVerifyData>(allowUntrusted, expectedKeyprint)) {}

SSLSocket::SSLSocket(SslCtxPtr ownedContext, const std::string& verifiedHost)
    : Socket(TCP), ownContext(std::move(ownedContext)), context(ownContext.get()),
      verifyData(std::make_unique<PeerVerifyData>(false, std::string())), hostName(verifiedHost),
      hostVerified(true) {}

SSLSocket::~SSLSocket() = default;

void SSLSocket::connect(const AddressInfo& address, const std::string& port, const std::string& localPort) {
    if (!hostVerified)
        hostName = address.type == AddressInfo::HostName ? address.hostName : std::string();
    Socket::connect(address, port, localPort);
}

void SSLSocket::requirePeerName() {
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl.get());
    // An address literal is matched against the certificate's IP entries, a name against its DNS ones.
    if (X509_VERIFY_PARAM_set1_ip_asc(parameters, hostName.c_str()) == 1)
        return;
    ERR_clear_error();
    if (SSL_set1_host(ssl.get(), hostName.c_str()) != 1 || SSL_set_tlsext_host_name(ssl.get(), hostName.c_str()) != 1)
        throwTlsError(libraryErrorText(ERR_get_error()));
}

void SSLSocket::createConnection(bool isConnecting) {
    ssl.reset(context ? SSL_new(context) : nullptr);
    if (!ssl)
        throwTlsError(context ? libraryErrorText(ERR_get_error()) : "no TLS context");
    // A write may then end after any whole record and be repeated from a buffer that has moved.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reading ahead takes more than one record per system call.
    SSL_set_read_ahead(ssl.get(), 1);
    SSL_set_default_read_buffer_len(ssl.get(), readAheadBytes);
    SSL_set_ex_data(ssl.get(), CryptoManager::verifyDataIndex, verifyData.get());
    if (hostVerified)
        requirePeerName();
    else if (isConnecting && !hostName.empty())
        SSL_set_tlsext_host_name(ssl.get(), hostName.c_str());
    descriptor = pickConnectedDescriptor();
    if (SSL_set_rfd(ssl.get(), descriptor) != 1)
        throwTlsError(libraryErrorText(ERR_get_error()));
    BIO* output = BIO_new(recordBatchMethod());
    if (!output)
        throwTlsError(libraryErrorText(ERR_get_error()));
    BIO_set_data(output, this);
    BIO_set_init(output, 1);
    SSL_set0_wbio(ssl.get(), output);
}

BIO_METHOD* SSLSocket::recordBatchMethod() {
    // One method for every socket, kept for the life of the process.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record batch");
        if (made) {
            BIO_meth_set_write(made, appendToBatch);
            BIO_meth_set_ctrl(made, controlBatch);
        }
        return made;
    }();
    return method;
}

// Takes the bytes whole: OpenSSL then never holds a half-written record of its own. The batch is
// bounded by what encryptRecords lets in and by the handshake's flights; records that reading
// makes us send beyond that are refused, and the read that made them fails.
int SSLSocket::appendToBatch(BIO* bio, const char* bytes, int length) noexcept {
    auto& self = *static_cast<SSLSocket*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self.batch.size() - self.batchOffset + static_cast<size_t>(length) > unsentLimit) {
        self.repliesUntaken = true;
        errno = ENOBUFS;
        return -1;
    }
    // The same element type as the batch's, so the insert is one memmove rather than a converting loop.
    const auto* record = reinterpret_cast<const uint8_t*>(bytes);
    try {
        self.batch.insert(self.batch.end(), record, record + length);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
    return length;
}

long SSLSocket::controlBatch(BIO* bio, int command, long, void*) noexcept {
    auto& self = *static_cast<SSLSocket*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_FLUSH: {
            BIO_clear_retry_flags(bio);
            const int state = self.sendBatch();
            if (state == 0)
                BIO_set_retry_write(bio);
            return state;
        }
        case BIO_CTRL_WPENDING:
            return static_cast<long>(self.batch.size() - self.batchOffset);
        default:
            // Nothing else applies, kernel TLS above all: every record is encrypted here.
            return 0;
    }
}

int SSLSocket::sendBatch() noexcept {
    while (batchOffset < batch.size()) {
        const ssize_t sent = ::send(descriptor, batch.data() + batchOffset, batch.size() - batchOffset, MSG_NOSIGNAL);
        if (sent >= 0) {
            batchOffset += static_cast<size_t>(sent);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    batch.clear();
    batchOffset = 0;
    return 1;
}

bool SSLSocket::batchSent() {
    const int state = sendBatch();
    if (state < 0)
        throw SSLSocketException(errno);
    return state > 0;
}

bool SSLSocket::waitForConnect(uint64_t milliseconds) {
    if (!ssl) {
        if (!Socket::waitForConnect(milliseconds))
            return false;
        createConnection(true);
    }
    return handshake(true, milliseconds);
}

bool SSLSocket::waitForAccept(uint64_t milliseconds) {
    if (!ssl) {
        Socket::waitForAccept(milliseconds);
        createConnection(false);
    }
    return handshake(false, milliseconds);
}

// The connecting side is the TLS server when its socket was made with the server context (NAT
// traversal), so the role comes from the connection, not from who connected.
bool SSLSocket::handshake(bool isConnecting, uint64_t milliseconds) {
    if (SSL_is_init_finished(ssl.get()))
        return true;
    // Callers check their own time limit between calls, so a call ends with its limit even while
    // the peer keeps sending: one that trickles its messages would otherwise never be cut off.
    const uint64_t start = TimerManager::getTick();
    for (;;) {
        ERR_clear_error();
        const bool asServer = !isConnecting || SSL_is_server(ssl.get());
        const int result = asServer ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
        if (result == 1) {
            // The peer may have sent data right behind its last handshake message.
            mayHoldRecords = true;
            recordPeer();
            return true;
        }
        if (!waitForTlsProgress(result, milliseconds) || TimerManager::getTick() - start >= milliseconds)
            return false;
    }
}

bool SSLSocket::waitForTlsProgress(int result, uint64_t milliseconds) {
    switch (SSL_get_error(ssl.get(), result)) {
        case SSL_ERROR_WANT_READ:
            return wait(milliseconds, true, false).first;
        case SSL_ERROR_WANT_WRITE:
            return wait(milliseconds, false, true).second;
        default:
            checkTlsResult(result);
            return true;
    }
}

int SSLSocket::checkTlsResult(int result) {
    if (!ssl)
        return -1;
    if (result > 0)
        return result;
    const int systemError = errno;
    switch (SSL_get_error(ssl.get(), result)) {
        case SSL_ERROR_NONE:
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            throw SocketException(text(ResourceManager::ConnectionClosed));
        case SSL_ERROR_SYSCALL: {
            const unsigned long queued = ERR_get_error();
            if (queued != 0)
                throwTlsError(libraryErrorText(queued));
            if (result == 0)
                throw SSLSocketException(text(ResourceManager::ConnectionClosed));
            if (systemError != 0)
                throw SSLSocketException(systemError);
            throwTlsError("connection reset by the peer");
        }
        default: {
            const unsigned long queued = ERR_get_error();
            // OpenSSL 3 reports a peer that closed without a close notification here; it is the
            // same plain end of the connection as a zero read.
            if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                throw SSLSocketException(text(ResourceManager::ConnectionClosed));
            const long verifyResult = SSL_get_verify_result(ssl.get());
            keyprintRejected = verifyResult == X509_V_ERR_APPLICATION_VERIFICATION;
            if (keyprintRejected)
                throwTlsError(text(ResourceManager::KeyprintMismatch));
            if (verifyResult != X509_V_OK)
                throwTlsError(X509_verify_cert_error_string(verifyResult));
            throwTlsError(libraryErrorText(queued));
        }
    }
}

template <typename Transfer>
int SSLSocket::transfer(size_t length, std::atomic<uint64_t>& counter, const Transfer& call) {
    if (!ssl)
        return -1;
    if (length == 0)
        return 0;
    ERR_clear_error();
    const int transferred = call(clampedLength(length));
    failWhenRepliesUntaken();
    const int result = checkTlsResult(transferred);
    if (result > 0)
        counter += static_cast<uint64_t>(result);
    return result;
}

// As many records as the buffer takes: OpenSSL gives one per call. A failure after some records
// is kept for the next call.
int SSLSocket::read(void* buffer, size_t length) {
    if (failureBehindData)
        std::rethrow_exception(failureBehindData);
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t received = 0;
    while (received < length) {
        const int result = received == 0
            ? transfer(length, bytesReceived, [&](int count) { return SSL_read(ssl.get(), bytes, count); })
            : readMore(bytes + received, length - received);
        if (result <= 0) {
            mayHoldRecords = false;
            return received > 0 ? static_cast<int>(received) : result;
        }
        received += static_cast<size_t>(result);
    }
    mayHoldRecords = true;
    return static_cast<int>(received);
}

int SSLSocket::readMore(uint8_t* buffer, size_t length) {
    ERR_clear_error();
    const int result = SSL_read(ssl.get(), buffer, clampedLength(length));
    failWhenRepliesUntaken();
    if (result > 0) {
        bytesReceived += static_cast<uint64_t>(result);
        return result;
    }
    // Judged now: OpenSSL names what ended the connection only this once. A later read meets a bare
    // failure, and a plain end of the connection would no longer read as one.
    try {
        checkTlsResult(result);
    } catch (const SocketException&) {
        failureBehindData = std::current_exception();
    }
    ERR_clear_error();
    return result;
}

void SSLSocket::failWhenRepliesUntaken() const {
    if (repliesUntaken)
        throwTlsError("the peer does not read our replies");
}

int SSLSocket::write(const void* buffer, size_t length) {
    if (!ssl)
        return -1;
    if (length == 0)
        return 0;
    if (!batchSent())
        return -1;
    // The repeated write of bytes already encrypted: they are out now.
    if (unconfirmed > 0)
        return confirmSent(std::exchange(unconfirmed, 0));
    const int taken = encryptRecords(static_cast<const uint8_t*>(buffer), length);
    if (taken <= 0)
        return taken;
    if (!batchSent()) {
        unconfirmed = static_cast<size_t>(taken);
        return -1;
    }
    return confirmSent(static_cast<size_t>(taken));
}

// OpenSSL gives one record per call. A failure after some records waits for the next write,
// which meets it again.
int SSLSocket::encryptRecords(const uint8_t* bytes, size_t length) {
    size_t taken = 0;
    ERR_clear_error();
    while (taken < length && batch.size() + maxRecordBytes <= batchBytes) {
        const int result = SSL_write(ssl.get(), bytes + taken, clampedLength(std::min(length - taken, batchRoom())));
        if (result <= 0) {
            if (taken == 0)
                return checkTlsResult(result);
            ERR_clear_error();
            break;
        }
        taken += static_cast<size_t>(result);
    }
    return static_cast<int>(taken);
}

// Plaintext for the records that still fit the batch. OpenSSL gives one record per call, except
// with CBC ciphers without encrypt-then-MAC, where a long write becomes four or eight records at once.
size_t SSLSocket::batchRoom() const noexcept {
    return (batchBytes - batch.size()) / maxRecordBytes * SSL3_RT_MAX_PLAIN_LENGTH;
}

int SSLSocket::confirmSent(size_t count) {
    bytesSent += count;
    return static_cast<int>(count);
}

bool SSLSocket::hasBufferedInput() const noexcept {
    // Records read ahead are invisible to the descriptor. After a read that ended for want of
    // data only a part of a record can be buffered, so the descriptor then tells the truth.
    return ssl && (failureBehindData || (mayHoldRecords && SSL_has_pending(ssl.get())));
}

void SSLSocket::shutdown() noexcept {
    if (!ssl)
        return;
    SSL_shutdown(ssl.get());
    ERR_clear_error();
}

void SSLSocket::close() noexcept {
    certTrusted = false;
    {
        std::lock_guard<std::mutex> l(peerLock);
        tlsInfo.clear();
        peerKeyprint.clear();
    }
    ssl.reset();
    batch.clear();
    batchOffset = 0;
    unconfirmed = 0;
    repliesUntaken = false;
    failureBehindData = nullptr;
    Socket::shutdown();
    Socket::close();
}

void SSLSocket::recordPeer() {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
    std::string info = std::string(SSL_get_version(ssl.get())) + " / " + (cipher ? SSL_CIPHER_get_name(cipher) : "");
    const X509* certificate = SSL_get0_peer_certificate(ssl.get());
    ByteVector keyprint = certificate ? getCertificateDigest(certificate, EVP_sha256()) : ByteVector();
    {
        std::lock_guard<std::mutex> l(peerLock);
        tlsInfo = std::move(info);
        peerKeyprint = std::move(keyprint);
    }
    certTrusted = verifiedPeerTrusted();
}

bool SSLSocket::verifiedPeerTrusted() const noexcept {
    return SSL_get_verify_result(ssl.get()) == X509_V_OK && SSL_get0_peer_certificate(ssl.get());
}

bool SSLSocket::isCertTrusted() const noexcept {
    return certTrusted;
}

bool SSLSocket::keyprintMatches() const noexcept {
    return !keyprintRejected;
}

std::string SSLSocket::getTlsInfo() const {
    std::lock_guard<std::mutex> l(peerLock);
    return tlsInfo;
}

Socket::ByteVector SSLSocket::getPeerKeyprint() const {
    std::lock_guard<std::mutex> l(peerLock);
    return peerKeyprint;
}

bool SSLSocket::checkPeerKeyprint(const std::string& expectedKeyprint, bool allowUntrusted) {
    if (!ssl)
        return true;
    if (expectedKeyprint.empty() || expectedKeyprint.find('/') == std::string::npos)
        return allowUntrusted;

    verifyData = std::make_unique<PeerVerifyData>(allowUntrusted, expectedKeyprint);
    SSL_set_ex_data(ssl.get(), CryptoManager::verifyDataIndex, verifyData.get());

    SSL_CTX* connectionContext = SSL_get_SSL_CTX(ssl.get());
    // An empty store: only the pin can make the certificate pass.
    const X509StorePtr store(X509_STORE_new());
    long error = SSL_get_verify_result(ssl.get());
    bool answer = false;
    const X509StoreCtxPtr storeContext(store && connectionContext ? X509_STORE_CTX_new() : nullptr);
    const X509Ptr certificate(storeContext ? SSL_get1_peer_certificate(ssl.get()) : nullptr);
    if (certificate && X509_STORE_CTX_init(storeContext.get(), store.get(), certificate.get(),
                                           SSL_get_peer_cert_chain(ssl.get())) == 1) {
        X509_STORE_CTX_set_ex_data(storeContext.get(), SSL_get_ex_data_X509_STORE_CTX_idx(), ssl.get());
        X509_STORE_CTX_set_verify_cb(storeContext.get(), SSL_CTX_get_verify_callback(connectionContext));
        const int verified = X509_verify_cert(storeContext.get());
        if (verified >= 0) {
            error = X509_STORE_CTX_get_error(storeContext.get());
            if (verified == 0 && error == X509_V_OK) {
                error = X509_V_ERR_UNSPECIFIED;
                answer = allowUntrusted;
            } else {
                answer = error == X509_V_OK || error == X509_V_ERR_CERT_HAS_EXPIRED ||
                         (allowUntrusted && error != X509_V_ERR_APPLICATION_VERIFICATION);
            }
        }
    }
    SSL_set_verify_result(ssl.get(), error);
    keyprintRejected = error == X509_V_ERR_APPLICATION_VERIFICATION;
    certTrusted = verifiedPeerTrusted();
    return answer;
}

} // namespace vesk

#ifndef TORVANE_SSLSOCKET_H
#define TORVANE_SSLSOCKET_H

#include "CryptoManager.h"
#include "Socket.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

// The TLS form of Socket: an OpenSSL connection on top of the connected descriptor. The handshake
// runs in small non-blocking steps inside waitForConnect and waitForAccept; OpenSSL's want-read and
// want-write answers become the usual -1, and its failures SocketException or SSLSocketException.
// The peer's certificate is judged by CryptoManager::verifyPeerCertificate, which pins the expected
// keyprint given here.
//
// Like Socket, used by one thread at a time, except isCertTrusted, keyprintMatches, getTlsInfo and
// getPeerKeyprint, which any thread may call: they read what the socket's thread recorded when the
// handshake finished (or checkPeerKeyprint ran), never the connection, which close frees. The
// CryptoManager (whose context the socket uses) must outlive it. A write that returned -1 must be
// repeated with at least the same bytes: the records of a write go out together in one system
// call, and when the socket takes only some of them the write reports -1 until the rest is out,
// then the bytes they carry. The read side is OpenSSL's socket BIO, which may answer an alert with
// write(2), so the process must ignore SIGPIPE, as the daemon does.
class SSLSocket : public Socket {
public:
    // contextKind: CryptoManager::CONTEXT_CLIENT or CONTEXT_SERVER; the keyprint may be empty.
    SSLSocket(int contextKind, bool allowUntrusted, const std::string& expectedKeyprint);
    // A client of a context of its own (which the socket keeps alive) whose peer must present a
    // certificate for the host name or address, whatever address the connection goes to.
    SSLSocket(SslCtxPtr ownedContext, const std::string& verifiedHost);
    ~SSLSocket() override;

    void connect(const AddressInfo& address, const std::string& port, const std::string& localPort) override;
    int write(const void* buffer, size_t length) override;
    // Sends the TLS close notification only; close takes the descriptors down.
    void shutdown() noexcept override;
    void close() noexcept override;
    bool waitForConnect(uint64_t milliseconds) override;
    bool waitForAccept(uint64_t milliseconds) override;
    int read(void* buffer, size_t length) override;

    bool isTls() const noexcept override { return true; }
    bool isCertTrusted() const noexcept override;
    bool keyprintMatches() const noexcept override;
    std::string getTlsInfo() const override;
    ByteVector getPeerKeyprint() const override;
    // Verifies the peer's certificate again against the keyprint; the outcome becomes what
    // keyprintMatches and isCertTrusted report.
    bool checkPeerKeyprint(const std::string& expectedKeyprint, bool allowUntrusted) override;

protected:
    // Records OpenSSL has already read count as readable.
    bool hasBufferedInput() const noexcept override;

private:
    void createConnection(bool isConnecting);
    bool handshake(bool isConnecting, uint64_t milliseconds);
    bool waitForTlsProgress(int result, uint64_t milliseconds);
    int checkTlsResult(int result);
    // One read through OpenSSL, counted in the process-wide counter.
    template <typename Transfer>
    int transfer(size_t length, std::atomic<uint64_t>& counter, const Transfer& call);
    // A further record for a read that already has some; failures are left to the next read.
    int readMore(uint8_t* buffer, size_t length);
    // Raises once the records that reading made us send have piled up unsent.
    void failWhenRepliesUntaken() const;

    // The write BIO: OpenSSL's records collect in the batch, and a flush (or the end of a write)
    // sends them to the descriptor.
    static BIO_METHOD* recordBatchMethod();
    static int appendToBatch(BIO* bio, const char* bytes, int length) noexcept;
    static long controlBatch(BIO* bio, int command, long number, void* pointer) noexcept;
    // 1 once the batch is out, 0 while the socket has no room for the rest, -1 on a failure (errno).
    int sendBatch() noexcept;
    // sendBatch for the socket's own calls: a failure raises.
    bool batchSent();
    // Encrypts records of the bytes into the batch while one more fits; their plaintext count.
    int encryptRecords(const uint8_t* bytes, size_t length);
    size_t batchRoom() const noexcept;
    int confirmSent(size_t count);

    void requirePeerName();
    // On the socket's thread, once the handshake is done.
    void recordPeer();
    bool verifiedPeerTrusted() const noexcept;

    SslCtxPtr ownContext;
    SSL_CTX* context;
    std::unique_ptr<PeerVerifyData> verifyData;
    std::string hostName;
    bool hostVerified = false;
    SslPtr ssl;
    int descriptor = -1;
    std::vector<uint8_t> batch;
    size_t batchOffset = 0;
    // Plaintext bytes whose records are still in the batch after a write that returned -1.
    size_t unconfirmed = 0;
    // The batch refused a record that reading made us send: the peer takes none of them.
    bool repliesUntaken = false;
    // OpenSSL may hold whole records that the descriptor no longer shows (handshake just finished,
    // or the last read filled its buffer).
    bool mayHoldRecords = false;
    // The end of the connection (or a failure) that OpenSSL met right behind the data of the last
    // read: the descriptor may never show it again, so the next read reports it, as it was met.
    std::exception_ptr failureBehindData;
    // The outcome of the last keyprint check, kept apart from the connection so that it still
    // reads right after a failed handshake closed it, and from other threads than the socket's.
    std::atomic<bool> keyprintRejected{false};
    // What the finished handshake settled about the peer, for other threads than the socket's;
    // empty before it and again after close. peerLock guards tlsInfo and peerKeyprint.
    std::atomic<bool> certTrusted{false};
    mutable std::mutex peerLock;
    std::string tlsInfo;
    ByteVector peerKeyprint;
};

} // namespace vesk

#endif

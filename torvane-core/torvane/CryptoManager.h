#ifndef TORVANE_CRYPTOMANAGER_H
#define TORVANE_CRYPTOMANAGER_H

#include "Singleton.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

using ByteVector = std::vector<uint8_t>;

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* object) const noexcept { Free(object); }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL, SSL_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// What the verification callback knows of one TLS connection: whether a certificate that cannot
// be verified may pass, and the keyprint ("SHA256/" + base32) the peer's certificate must have
// (empty: not pinned). The TLS socket owns the record; the callback only detaches it or puts
// CryptoManager::trustedKeyprint in its place, and never frees it.
struct PeerVerifyData {
    PeerVerifyData(bool allowUntrusted, std::string expectedKeyprint)
        : allowUntrusted(allowUntrusted), expectedKeyprint(std::move(expectedKeyprint)) {}

    const bool allowUntrusted;
    const std::string expectedKeyprint;
};

// The own certificate and key, the two TLS contexts every hub and client-to-client TLS socket is
// made from, keyprint pinning, and the NMDC lock and key.
//
// setupCertificates runs once on the start-up thread before any TLS socket exists; afterwards the
// contexts are only read, so socket threads create connections from them without a lock. The
// verification callback runs on the socket thread of each handshake. ClientManager must exist
// while certificates are set up (the own CID is the certificate's name).
class CryptoManager : public Singleton<CryptoManager> {
public:
    enum ContextKind { CONTEXT_CLIENT = 0, CONTEXT_SERVER = 1 };

    CryptoManager();
    ~CryptoManager() override;

    // Makes a certificate when there is none usable, installs it and the trusted certificates.
    // Every failure is logged under "Encryption" and leaves TLS unavailable.
    void setupCertificates() noexcept;
    bool isTlsAvailable() const noexcept;

    // Null for any kind but CONTEXT_CLIENT and CONTEXT_SERVER.
    SSL_CTX* getTlsContext(int kind) const noexcept;
    // The SHA-256 digest of the own certificate; empty until set-up has loaded it.
    const ByteVector& getOwnKeyprint() const noexcept { return keyprint; }

    const std::string& getLockText() const noexcept { return lock; }
    const std::string& getPkText() const noexcept { return pk; }
    static std::string lockToKey(const std::string& lock);

    // A self-signed RSA 2048 certificate named after the own CID, written to the paths of the
    // TLSCertificateFile and TLSPrivateKeyFile settings; the key is readable by its owner only.
    // Throws CryptoException, before writing anything, when a path names a file that is neither
    // missing, empty, one of the configuration's own certificate files, nor a certificate we made
    // or its key.
    void createSelfSignedCertificate() const;
    // The certificate file can be read, names the own CID and is valid for that many more days.
    bool isOwnCertificateUsable(int days) const;

    // Output grows by twice the input at a time. Throws CryptoException on damaged or truncated data;
    // the output then holds what was decoded before.
    static void decompressBzip2(const uint8_t* input, size_t size, std::string& output);
    static std::optional<ByteVector> sha1Digest(const std::string& data);

    // Versions, cipher lists and groups for any of our TLS contexts (also the web server's HTTPS).
    static void configureTlsContext(SSL_CTX* context, bool isServer) noexcept;
    static std::string formatKeyprint(const ByteVector& digest);
    // Whether the text is of formatKeyprint's form, so that it pins a certificate; texts of other
    // forms pin none.
    static bool isKeyprintText(const std::string& text) noexcept;
    // Whether the keyprint text names the certificate of this SHA-256 digest.
    static bool isKeyprintOf(const std::string& text, const ByteVector& digest);
    static int verifyPeerCertificate(int preverifyOk, X509_STORE_CTX* storeContext);

    // Under this ex-data index a TLS connection carries its PeerVerifyData.
    static int verifyDataIndex;
    // Put on a connection whose pinned certificate was added to the trusted store: compared by
    // address, so no keyprint text can pass for it.
    static const PeerVerifyData trustedKeyprint;

private:
    void setDefaultCertificatePaths() const;
    bool installOwnCertificate() const;
    void loadTrustedCertificates() const;
    void computeOwnKeyprint();

    SslCtxPtr clientContext;
    SslCtxPtr serverContext;
    bool certificatesLoaded = false;
    ByteVector keyprint;
    const std::string lock;
    const std::string pk;
};

// Certificate file helpers; each opens the file for reading and closes it before returning.
X509Ptr readCertificateFile(const std::string& path);
bool useCertificateFile(SSL_CTX* context, const std::string& path);
bool usePrivateKeyFile(SSL_CTX* context, const std::string& path);
// Empty on failure.
ByteVector getCertificateDigest(const X509* certificate, const EVP_MD* digest);
// The UTF-8 text of the subject's first entry with that NID; empty when there is none.
std::string getSubjectEntry(const X509* certificate, int nid);

} // namespace vesk

#endif

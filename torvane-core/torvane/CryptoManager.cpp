#include "CryptoManager.h"

#include "BZUtils.h"
#include "Base32.h"
#include "ClientManager.h"
#include "Exception.h"
#include "File.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "Util.h"
#include "Version.h"

#include <boost/algorithm/string/predicate.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <locale>

namespace vesk {

int CryptoManager::verifyDataIndex = -1;
const PeerVerifyData CryptoManager::trustedKeyprint(false, "trusted_keyp");

namespace {

const std::string keyprintPrefix = "SHA256/";
const std::string certificateOrganization = "Veskline (OSS/SelfSigned)";
constexpr int certificateDays = 360;
constexpr int renewalDays = 90;

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

void logEncryption(const std::string& message, LogMessage::Severity severity) {
    LogManager::getInstance()->postMessage(message, severity, text(ResourceManager::Encryption));
}

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

struct FileCloser {
    void operator()(FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Regular files only: the paths are settings that may name a pipe or a device, whose reading would
// never end (and opening a pipe waits for a writer), stalling the start-up for good.
FilePtr openForReading(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return nullptr;
    struct stat info {};
    FILE* file = ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) ? ::fdopen(descriptor, "r") : nullptr;
    if (!file)
        ::close(descriptor);
    return FilePtr(file);
}

// A key file that cannot be decrypted without a password is unusable here; the library's default
// would ask for one on the terminal and stall the daemon.
int refusePassword(char*, int, int, void*) {
    return -1;
}

void checkCrypto(int result, const char* failedCall) {
    if (result <= 0)
        throw CryptoException(failedCall);
}

std::string fileError(const std::string& path) {
    return Util::translateLastError() + " (" + path + ")";
}

std::string defaultCertificateDirectory() {
    return Util::getPath(Util::UserConfig) + "Certificates/";
}

const std::string defaultCertificateName = "client.crt";
const std::string defaultKeyName = "client.key";

// The certificate directory of the configuration is made private when we create it; any other
// directory is the user's choice and gets the usual permissions.
void createParentDirectory(const std::string& path) {
    const std::string directory = Util::getFilePath(path);
    if (directory == defaultCertificateDirectory())
        File::createPrivateDirectory(directory);
    else
        File::ensureDirectory(path);
}

// Null with errno set when the file cannot be opened; a private file is closed to everybody but
// its owner even when it existed before.
FilePtr openForWriting(const std::string& path, bool isPrivate) {
    createParentDirectory(path);
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, isPrivate ? 0600 : 0666);
    if (descriptor < 0)
        return nullptr;
    if (isPrivate && ::fchmod(descriptor, 0600) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    FILE* file = ::fdopen(descriptor, "w");
    if (!file)
        ::close(descriptor);
    return FilePtr(file);
}

// Writes through the function and closes; throws with the system's text when any step fails.
void finishWriting(FilePtr file, const std::string& path, const std::function<int(FILE*)>& write) {
    // On the disk before the rename, so that a crash cannot leave an empty file in its place.
    const bool written = write(file.get()) == 1 && std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed)
        throw CryptoException(fileError(path));
}

// The new key and certificate are written beside the pair in use and replace it only once both
// are whole, so that a failed write (a full disk) leaves the old pair usable.
std::string stagedPath(const std::string& path) {
    return path + ".tmp";
}

// Errors name the file that was to be replaced.
void writeStaged(const std::string& path, bool isPrivate, const std::function<int(FILE*)>& write) {
    auto file = openForWriting(stagedPath(path), isPrivate);
    if (!file)
        throw CryptoException(fileError(path));
    finishWriting(std::move(file), path, write);
}

void replaceByStaged(const std::string& path) {
    try {
        File::renameFile(stagedPath(path), path);
    } catch (const FileException& e) {
        throw CryptoException(e.getError() + " (" + path + ")");
    }
}

// Two spellings of one file (a doubled slash, a link on the way) name it as well as one does.
bool isSameFile(const std::string& first, const std::string& second) {
    if (first == second)
        return true;
    std::error_code firstError;
    std::error_code secondError;
    const auto firstPath = std::filesystem::weakly_canonical(first, firstError);
    const auto secondPath = std::filesystem::weakly_canonical(second, secondError);
    return !firstError && !secondError && firstPath == secondPath;
}

void writeKeyAndCertificate(EVP_PKEY* pkey, X509* x509ss, const std::string& keyPath,
                            const std::string& certificatePath) {
    const auto writeKey = [pkey](FILE* f) {
        return PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    };
    const auto writeCertificate = [x509ss](FILE* f) { return PEM_write_X509(f, x509ss); };
    try {
        if (isSameFile(keyPath, certificatePath)) {
            // One file holds both; each is read back as the first block of its kind.
            writeStaged(keyPath, true, [&](FILE* f) { return writeKey(f) == 1 ? writeCertificate(f) : 0; });
            replaceByStaged(keyPath);
            return;
        }
        writeStaged(keyPath, true, writeKey);
        writeStaged(certificatePath, false, writeCertificate);
        replaceByStaged(keyPath);
        replaceByStaged(certificatePath);
    } catch (const CryptoException&) {
        File::deleteFile(stagedPath(keyPath));
        File::deleteFile(stagedPath(certificatePath));
        throw;
    }
}

int addNameEntry(X509_NAME* nm, int nid, const std::string& value) {
    std::vector<unsigned char> fieldBytes(value.begin(), value.end());
    return X509_NAME_add_entry_by_NID(nm, nid, MBSTRING_ASC, &fieldBytes[0], static_cast<int>(fieldBytes.size()), -1, 0);
}

// Through a big number: our 64-bit serials with the top bit set do not fit a long, and the
// conversion would fail and leave an error in the thread's queue.
bool isZeroSerial(const ASN1_INTEGER* serial) {
    const Owned<BIGNUM, BN_free> value(serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
    return !value || BN_is_zero(value.get());
}

SSL* connectionOf(X509_STORE_CTX* storeContext) {
    return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

std::string formatNicks(const std::vector<std::string>& nicks) {
    if (nicks.size() == 1)
        return nicks.front();
    std::string joined;
    for (const auto& nick : nicks) {
        if (!joined.empty())
            joined += ", ";
        joined += nick;
    }
    return "[" + joined + "]";
}

// A common name of CID length names a user: shown by the nicks we know it by.
std::string describeSubject(const X509* certificate) {
    std::string subject = getSubjectEntry(certificate, NID_commonName);
    const auto* clients = ClientManager::getInstance();
    if (subject.size() == 39 && clients)
        subject = formatNicks(clients->getNicks(CID(subject), true));
    const std::string organization = getSubjectEntry(certificate, NID_organizationName);
    if (!organization.empty())
        subject += (subject.empty() ? "" : ", ") + organization;
    return subject;
}

std::string formatVerificationError(X509_STORE_CTX* storeContext, const std::string& errorText) {
    const X509* certificate = X509_STORE_CTX_get_current_cert(storeContext);
    if (!certificate)
        return {};
    const std::string keyprintText =
        CryptoManager::formatKeyprint(getCertificateDigest(certificate, EVP_sha256()));
    return formatText(text(ResourceManager::VerifyCertFailed), describeSubject(certificate), errorText, keyprintText);
}

// Errors that a pinned certificate is forgiven once it has been added to the trusted store.
bool isForgivenForPinned(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            return true;
        default:
            return false;
    }
}

// Adds the pinned certificate to the context's store and verifies it once more; the new error,
// which is also stored in the handshake's store context.
int verifyPinnedAgain(X509_STORE_CTX* storeContext, SSL* ssl, X509* certificate, int error) {
    X509_STORE* store = X509_STORE_CTX_get0_store(storeContext);
    ERR_set_mark();
    const bool added = store && X509_STORE_add_cert(store, certificate) == 1;
    ERR_pop_to_mark();
    if (!added)
        return error;
    X509StoreCtxPtr again(X509_STORE_CTX_new());
    if (!again || X509_STORE_CTX_init(again.get(), store, certificate, nullptr) != 1)
        return error;
    // Trusted as the very certificate in the store: the library would otherwise take the first
    // stored one of the same name as its issuer and refuse this one as an impostor of it.
    X509_STORE_CTX_set_flags(again.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_CTX_set_ex_data(again.get(), SSL_get_ex_data_X509_STORE_CTX_idx(), ssl);
    X509_STORE_CTX_set_verify_cb(again.get(), SSL_CTX_get_verify_callback(SSL_get_SSL_CTX(ssl)));
    const int verified = X509_verify_cert(again.get());
    error = X509_STORE_CTX_get_error(again.get());
    if (verified <= 0 && error == X509_V_OK)
        error = X509_V_ERR_UNSPECIFIED;
    X509_STORE_CTX_set_error(storeContext, error);
    return error;
}

} // namespace

// ---- Certificate files ----

X509Ptr readCertificateFile(const std::string& path) {
    const auto file = openForReading(path);
    if (!file)
        return nullptr;
    return X509Ptr(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
}

bool useCertificateFile(SSL_CTX* context, const std::string& path) {
    const auto certificate = readCertificateFile(path);
    return certificate && SSL_CTX_use_certificate(context, certificate.get()) == 1;
}

namespace {

using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;

KeyPtr readPrivateKeyFile(const std::string& path) {
    const auto file = openForReading(path);
    if (!file)
        return KeyPtr(nullptr);
    return KeyPtr(PEM_read_PrivateKey(file.get(), nullptr, refusePassword, nullptr));
}

bool isKeyOf(const EVP_PKEY* key, const X509* certificate) {
    ERR_set_mark();
    const bool pairs = X509_check_private_key(certificate, key) == 1;
    ERR_pop_to_mark();
    return pairs;
}

// Both files read, but the key is not the certificate's: what a crash between the two renames of
// a regeneration leaves behind.
bool isKeyOfAnotherCertificate(const std::string& keyPath, const std::string& certificatePath) {
    const auto key = readPrivateKeyFile(keyPath);
    const auto certificate = readCertificateFile(certificatePath);
    return key && certificate && !isKeyOf(key.get(), certificate.get());
}

bool isMadeByUs(const X509* certificate) {
    return certificate && getSubjectEntry(certificate, NID_organizationName) == certificateOrganization &&
        X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0;
}

// The key of a certificate we made, in place or staged by a renewal that a crash cut short.
bool holdsKeyOfOwnCertificate(const std::string& path, const std::string& certificatePath) {
    const auto key = readPrivateKeyFile(path);
    if (!key)
        return false;
    for (const auto& candidate : { certificatePath, stagedPath(certificatePath) }) {
        const auto certificate = readCertificateFile(candidate);
        if (isMadeByUs(certificate.get()) && isKeyOf(key.get(), certificate.get()))
            return true;
    }
    return false;
}

// The paths are settings that an API user may point at any file, so a new pair replaces only what
// is ours: nothing or an empty file, the configuration's own certificate files, a certificate we
// made, or its key.
bool mayBeReplaced(const std::string& path, const std::string& certificatePath) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return true;
    // Device files such as /dev/null have no size either, and reading a pipe would stall.
    if (!std::filesystem::is_regular_file(status))
        return false;
    const std::string directory = defaultCertificateDirectory();
    return std::filesystem::file_size(path, error) == 0 || isSameFile(path, directory + defaultCertificateName) ||
        isSameFile(path, directory + defaultKeyName) || isMadeByUs(readCertificateFile(path).get()) ||
        holdsKeyOfOwnCertificate(path, certificatePath);
}

} // namespace

// A key of another type than the certificate's is taken without complaint, as one for a second
// certificate, so the pair is checked on its own.
bool usePrivateKeyFile(SSL_CTX* context, const std::string& path) {
    const auto key = readPrivateKeyFile(path);
    return key && SSL_CTX_use_PrivateKey(context, key.get()) == 1 && SSL_CTX_check_private_key(context) == 1;
}

ByteVector getCertificateDigest(const X509* certificate, const EVP_MD* digest) {
    ByteVector bytes(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, digest, bytes.data(), &length) != 1)
        return {};
    bytes.resize(length);
    return bytes;
}

std::string getSubjectEntry(const X509* certificate, int nid) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject)
        return {};
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    const X509_NAME_ENTRY* entry = index < 0 ? nullptr : X509_NAME_get_entry(subject, index);
    const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    unsigned char* utf8 = nullptr;
    const int length = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    if (length < 0)
        return {};
    std::string value(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return value;
}

// ---- Contexts ----

CryptoManager::CryptoManager()
    : clientContext(SSL_CTX_new(TLS_client_method())), serverContext(SSL_CTX_new(TLS_server_method())),
      lock("EXTENDEDPROTOCOL" + std::string("ABCABCABCABCABCABC")), pk("VESKLINE" + versionText()) {
    // Ex-data indices are process-wide; one serves every instance.
    if (verifyDataIndex < 0)
        verifyDataIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (!clientContext || !serverContext)
        return;
    // No TLS 1.2 renegotiation: a new handshake could bring a certificate that the keyprint
    // checks, done once after the first one, would never see.
    for (SSL_CTX* context : { clientContext.get(), serverContext.get() })
        SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    configureTlsContext(clientContext.get(), false);
    configureTlsContext(serverContext.get(), true);
    // No resumed sessions: a client coming back with one gets a full handshake, so that its
    // certificate is judged again. The library would otherwise fail the handshake, as it resumes
    // nothing where peers are verified without a session context.
    SSL_CTX_set_session_cache_mode(serverContext.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(serverContext.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(serverContext.get(), 0);
    for (SSL_CTX* context : { clientContext.get(), serverContext.get() })
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeerCertificate);
}

CryptoManager::~CryptoManager() = default;

void CryptoManager::configureTlsContext(SSL_CTX* context, bool isServer) noexcept {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256:"
                            "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:DHE-RSA-AES128-SHA:"
                            "AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:"
                            "ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA256:AES256-SHA");
    SSL_CTX_set1_groups_list(context, "P-256");
    if (!isServer)
        return;
    // The server's order decides: AES-128-GCM is the cheapest suite that every TLS 1.3 peer has,
    // and clients (ours among them) list AES-256 first.
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    const int groups[] = { NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1, NID_X25519, NID_X448 };
    SSL_CTX_set1_groups(context, groups, sizeof(groups) / sizeof(groups[0]));
}

SSL_CTX* CryptoManager::getTlsContext(int kind) const noexcept {
    switch (kind) {
        case CONTEXT_CLIENT:
            return clientContext.get();
        case CONTEXT_SERVER:
            return serverContext.get();
        default:
            return nullptr;
    }
}

bool CryptoManager::isTlsAvailable() const noexcept {
    return settings().getInt(SettingsManager::TLSMode) > 0 && certificatesLoaded && !keyprint.empty();
}

// ---- Own certificate ----

void CryptoManager::setupCertificates() noexcept {
    try {
        setDefaultCertificatePaths();
        if (!clientContext || !serverContext)
            return;
        keyprint.clear();
        certificatesLoaded = false;

        const std::string certificatePath = settings().getStr(SettingsManager::TLSCertificateFile);
        const std::string keyPath = settings().getStr(SettingsManager::TLSPrivateKeyFile);
        if (certificatePath.empty() || keyPath.empty()) {
            logEncryption(text(ResourceManager::NoCertificateFileSet), LogMessage::SEV_WARNING);
            return;
        }

        if (File::getSize(certificatePath) == -1 || File::getSize(keyPath) == -1 ||
            !isOwnCertificateUsable(renewalDays) || isKeyOfAnotherCertificate(keyPath, certificatePath)) {
            try {
                createSelfSignedCertificate();
                logEncryption(text(ResourceManager::CertificateGenerated), LogMessage::SEV_INFO);
            } catch (const CryptoException& e) {
                logEncryption(text(ResourceManager::CertificateGenerationFailed) + " " + e.getError(),
                              LogMessage::SEV_ERROR);
            }
        }

        if (!installOwnCertificate())
            return;
        loadTrustedCertificates();
        computeOwnKeyprint();
        certificatesLoaded = true;
    } catch (const std::exception& e) {
        logEncryption(e.what(), LogMessage::SEV_ERROR);
    }
}

void CryptoManager::setDefaultCertificatePaths() const {
    if (!settings().getBool(SettingsManager::UseDefaultCertPaths))
        return;
    const std::string directory = defaultCertificateDirectory();
    settings().setStr(SettingsManager::TLSCertificateFile, directory + defaultCertificateName);
    settings().setStr(SettingsManager::TLSPrivateKeyFile, directory + defaultKeyName);
}

bool CryptoManager::installOwnCertificate() const {
    const std::string certificatePath = settings().getStr(SettingsManager::TLSCertificateFile);
    if (!useCertificateFile(serverContext.get(), certificatePath) ||
        !useCertificateFile(clientContext.get(), certificatePath)) {
        logEncryption(text(ResourceManager::FailedToLoadCertificate), LogMessage::SEV_WARNING);
        return false;
    }
    const std::string keyPath = settings().getStr(SettingsManager::TLSPrivateKeyFile);
    if (!usePrivateKeyFile(serverContext.get(), keyPath) || !usePrivateKeyFile(clientContext.get(), keyPath)) {
        logEncryption(text(ResourceManager::FailedToLoadPrivateKey), LogMessage::SEV_WARNING);
        return false;
    }
    return true;
}

void CryptoManager::loadTrustedCertificates() const {
    // The files found are named by appending to the directory, which a hand-edited setting may
    // give without its slash.
    const std::string directory =
        Util::ensureTrailingSlash(settings().getStr(SettingsManager::TLSTrustedCertificatesPath));
    for (const char* pattern : { "*.pem", "*.crt" }) {
        for (const auto& path : File::findFiles(directory, pattern, File::TYPE_FILE)) {
            if (SSL_CTX_load_verify_file(clientContext.get(), path.c_str()) != 1 ||
                SSL_CTX_load_verify_file(serverContext.get(), path.c_str()) != 1)
                logEncryption("Failed to load trusted certificate from " + Util::addBrackets(path),
                              LogMessage::SEV_WARNING);
        }
    }
}

void CryptoManager::computeOwnKeyprint() {
    const auto certificate = readCertificateFile(settings().getStr(SettingsManager::TLSCertificateFile));
    if (certificate)
        keyprint = getCertificateDigest(certificate.get(), EVP_sha256());
}

bool CryptoManager::isOwnCertificateUsable(int days) const {
    const auto certificate = readCertificateFile(settings().getStr(SettingsManager::TLSCertificateFile));
    if (!certificate)
        return false;
    if (isZeroSerial(X509_get0_serialNumber(certificate.get())) || !X509_get_subject_name(certificate.get()))
        return false;
    if (getSubjectEntry(certificate.get(), NID_commonName) != ClientManager::getInstance()->getOwnCid().toBase32())
        return false;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
    std::time_t renewBy = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    // 0 is the answer for a date that cannot be read: such a certificate is replaced too.
    return !notAfter || X509_cmp_time(notAfter, &renewBy) > 0;
}

void CryptoManager::createSelfSignedCertificate() const {
    const std::string keyPath = settings().getStr(SettingsManager::TLSPrivateKeyFile);
    const std::string certificatePath = settings().getStr(SettingsManager::TLSCertificateFile);
    if (keyPath.empty())
        throw CryptoException("No private key file chosen");
    if (certificatePath.empty())
        throw CryptoException("No certificate file chosen");
    for (const auto& path : { keyPath, certificatePath }) {
        if (!mayBeReplaced(path, certificatePath))
            throw CryptoException("Not a certificate or key of this client, left unchanged (" + path + ")");
    }

    const Owned<BIGNUM, BN_free> bnHolder(BN_new());
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> keyContextHolder(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const Owned<X509_NAME, X509_NAME_free> nameHolder(X509_NAME_new());
    const Owned<X509, X509_free> certificateHolder(X509_new());
    const Owned<ASN1_INTEGER, ASN1_INTEGER_free> serialHolder(ASN1_INTEGER_new());
    if (!bnHolder || !keyContextHolder || !nameHolder || !certificateHolder || !serialHolder)
        throw CryptoException("Error generating certificate");

    BIGNUM* bn = bnHolder.get();
    EVP_PKEY_CTX* keyContext = keyContextHolder.get();
    X509_NAME* nm = nameHolder.get();
    X509* x509ss = certificateHolder.get();
    ASN1_INTEGER* serial = serialHolder.get();
    constexpr int keylength = 2048;
    constexpr int days = certificateDays;

    checkCrypto(BN_set_word(bn, RSA_F4), "(BN_set_word(bn, RSA_F4))");
    checkCrypto(EVP_PKEY_keygen_init(keyContext), "(EVP_PKEY_keygen_init(keyContext))");
    checkCrypto(EVP_PKEY_CTX_set_rsa_keygen_bits(keyContext, keylength),
                "(EVP_PKEY_CTX_set_rsa_keygen_bits(keyContext, keylength))");
    checkCrypto(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(keyContext, bn),
                "(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(keyContext, bn))");
    EVP_PKEY* pkey = nullptr;
    const int generated = EVP_PKEY_generate(keyContext, &pkey);
    const Owned<EVP_PKEY, EVP_PKEY_free> keyHolder(pkey);
    checkCrypto(generated, "(EVP_PKEY_generate(keyContext, &pkey))");

    checkCrypto(addNameEntry(nm, NID_commonName, ClientManager::getInstance()->getOwnCid().toBase32()),
                "(X509_NAME_add_entry_by_NID(nm, NID_commonName, MBSTRING_ASC, &fieldBytes[0], fieldBytes.size(), -1, 0))");
    checkCrypto(addNameEntry(nm, NID_organizationName, certificateOrganization),
                "(X509_NAME_add_entry_by_NID(nm, NID_organizationName, MBSTRING_ASC, &fieldBytes[0], fieldBytes.size(), -1, 0))");
    // 64 random bits with the top one set, so the serial is never 0 and always 8 bytes long.
    checkCrypto(BN_rand(bn, 64, 0, 0), "(BN_rand(bn, 64, 0, 0))");
    checkCrypto(BN_to_ASN1_INTEGER(bn, serial) != nullptr, "(BN_to_ASN1_INTEGER(bn, serial))");
    checkCrypto(X509_set_version(x509ss, 0x02), "(X509_set_version(x509ss, 0x02))");
    checkCrypto(X509_set_serialNumber(x509ss, serial), "(X509_set_serialNumber(x509ss, serial))");
    checkCrypto(X509_set_issuer_name(x509ss, nm), "(X509_set_issuer_name(x509ss, nm))");
    checkCrypto(X509_set_subject_name(x509ss, nm), "(X509_set_subject_name(x509ss, nm))");
    checkCrypto(X509_gmtime_adj(X509_getm_notBefore(x509ss), 0) != nullptr,
                "(X509_gmtime_adj(X509_getm_notBefore(x509ss), 0))");
    checkCrypto(X509_gmtime_adj(X509_getm_notAfter(x509ss), static_cast<long>(60 * 60 * 24) * days) != nullptr,
                "(X509_gmtime_adj(X509_getm_notAfter(x509ss), (long)60*60*24*days))");
    checkCrypto(X509_set_pubkey(x509ss, pkey), "(X509_set_pubkey(x509ss, pkey))");
    checkCrypto(X509_sign(x509ss, pkey, EVP_sha256()), "(X509_sign(x509ss, pkey, EVP_sha256()))");

    writeKeyAndCertificate(pkey, x509ss, keyPath, certificatePath);
}

// ---- Keyprints and verification ----

std::string CryptoManager::formatKeyprint(const ByteVector& digest) {
    std::string encoded;
    return keyprintPrefix + Base32::encode(digest.data(), digest.size(), encoded);
}

// Base32 has no letter case, so neither has a keyprint: a pin in small letters pins as well.
bool CryptoManager::isKeyprintText(const std::string& text) noexcept {
    return boost::algorithm::istarts_with(text, keyprintPrefix, std::locale::classic());
}

bool CryptoManager::isKeyprintOf(const std::string& text, const ByteVector& digest) {
    return boost::algorithm::iequals(text, formatKeyprint(digest), std::locale::classic());
}

int CryptoManager::verifyPeerCertificate(int preverifyOk, X509_STORE_CTX* storeContext) {
    int error = X509_STORE_CTX_get_error(storeContext);
    SSL* ssl = connectionOf(storeContext);
    const auto* data = ssl ? static_cast<const PeerVerifyData*>(SSL_get_ex_data(ssl, verifyDataIndex)) : nullptr;
    // Judged alike once the peer has sent its close notification: the keyprint check of lines
    // read in front of it runs after that, and would otherwise let any certificate pass.
    if (!data)
        return preverifyOk;

    const bool allowUntrusted = data->allowUntrusted;
    const std::string keyprint = data->expectedKeyprint;
    std::string errorText;
    if (!keyprint.empty()) {
        X509* certificate = X509_STORE_CTX_get_current_cert(storeContext);
        if (!certificate)
            return 0;
        if (data == &trustedKeyprint) {
            // The rest of the handshake forgives what the pinned certificate was forgiven, or an
            // expired pinned certificate would fail at its date check after all.
            if (error != X509_V_ERR_CERT_UNTRUSTED && error != X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE &&
                !isForgivenForPinned(error))
                return preverifyOk;
            X509_STORE_CTX_set_error(storeContext, X509_V_OK);
            return 1;
        }
        if (!isKeyprintText(keyprint))
            return allowUntrusted ? 1 : 0;
        // Only the leaf is pinned. Certificates are public, so the pinned one above a leaf of the
        // peer's own proves nothing; the leaf is judged when its turn comes.
        if (X509_STORE_CTX_get_error_depth(storeContext) > 0)
            return 1;

        if (!isKeyprintOf(keyprint, getCertificateDigest(certificate, EVP_sha256()))) {
            errorText = text(ResourceManager::KeyprintMismatch);
            error = X509_V_ERR_APPLICATION_VERIFICATION;
            X509_STORE_CTX_set_error(storeContext, error);
        } else {
            SSL_set_ex_data(ssl, verifyDataIndex, nullptr);
            if (error == X509_V_OK)
                return 1;
            error = verifyPinnedAgain(storeContext, ssl, certificate, error);
            if (isForgivenForPinned(error)) {
                X509_STORE_CTX_set_error(storeContext, X509_V_OK);
                SSL_set_ex_data(ssl, verifyDataIndex, const_cast<PeerVerifyData*>(&trustedKeyprint));
                return 1;
            }
            if (error == X509_V_OK)
                return 1;
        }
    } else if (preverifyOk) {
        return preverifyOk;
    }

    if (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT && allowUntrusted)
        return 1;
    if (errorText.empty())
        errorText = error == X509_V_ERR_UNSPECIFIED ? "unspecified certificate verification error"
                                                     : X509_verify_cert_error_string(error);
    const std::string message = formatVerificationError(storeContext, errorText);
    if (!message.empty() && (!keyprint.empty() || !allowUntrusted))
        logEncryption(message, LogMessage::SEV_ERROR);
    if (error == X509_V_ERR_APPLICATION_VERIFICATION)
        return 0;
    return allowUntrusted ? 1 : 0;
}

// ---- NMDC lock, decompression, digests ----

std::string CryptoManager::lockToKey(const std::string& lock) {
    const size_t n = lock.size();
    if (n <= 2)
        return {};
    const auto byte = [&lock](size_t i) { return static_cast<uint8_t>(lock[i]); };
    std::string key;
    key.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t mixed = i == 0 ? byte(0) ^ byte(n - 1) ^ byte(n - 2) ^ 5 : byte(i) ^ byte(i - 1);
        const uint8_t swapped = static_cast<uint8_t>(((mixed << 4) | (mixed >> 4)) & 0xFF);
        switch (swapped) {
            case 0:
            case 5:
            case 36:
            case 96:
            case 124:
            case 126: {
                char escaped[11];
                std::snprintf(escaped, sizeof(escaped), "/%%DCN%03d%%/", swapped);
                key += escaped;
                break;
            }
            default:
                key += static_cast<char>(swapped);
        }
    }
    return key;
}

void CryptoManager::decompressBzip2(const uint8_t* input, size_t size, std::string& output) {
    output.clear();
    try {
        UnBZFilter filter;
        std::string buffer(std::max<size_t>(size * 2, 4096), '\0');
        bool more = true;
        while (more) {
            size_t inLength = size;
            size_t outLength = buffer.size();
            more = filter(input, inLength, &buffer[0], outLength);
            output.append(buffer, 0, outLength);
            input += inLength;
            size -= inLength;
        }
    } catch (const Exception& e) {
        throw CryptoException(e.getError());
    }
}

std::optional<ByteVector> CryptoManager::sha1Digest(const std::string& data) {
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    const EVP_MD* sha1 = EVP_get_digestbyname("SHA1");
    ByteVector digest(20);
    unsigned int length = 0;
    if (!context || !sha1 || EVP_DigestInit_ex(context.get(), sha1, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return std::nullopt;
    return digest;
}

} // namespace vesk

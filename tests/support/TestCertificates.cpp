/*
 * Builds X.509 certificates in memory, signs them and stores each with its key as PEM files.
 * makeTestCertificate fills one TestCertificate step by step, and require turns the failure of a
 * checked step into an exception. The raw key pointer belongs to exactly one TestCertificate,
 * whose moves hand it on and whose destructor frees it. An issuer given in the options lends its
 * subject and key, so it must stay alive and keep both during the call.
 */
#include "support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace vesk::test {

namespace {

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

void addName(X509_NAME* name, int nid, const std::string& value) {
    // An empty value adds no entry, so the default options give a subject without an organization.
    if (value.empty())
        return;
    require(X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) == 1,
            "name");
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension && X509_add_ext(certificate, extension, -1) == 1, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(extension);
}

template <typename Write>
void writePem(const std::string& path, Write write) {
    FILE* file = std::fopen(path.c_str(), "w");
    require(file != nullptr, "open");
    const bool written = write(file) == 1;
    // fclose comes first in the condition so that the file is closed even after a failed write.
    // Its result counts as well, since buffered data may reach the disk only then.
    require(std::fclose(file) == 0 && written, "write");
}

} // namespace

// The source's key becomes null, so its destructor does not free the key that has moved here.
TestCertificate::TestCertificate(TestCertificate&& other) noexcept
    : certificatePath(std::move(other.certificatePath)), keyPath(std::move(other.keyPath)),
      certificate(std::move(other.certificate)), key(std::exchange(other.key, nullptr)) {}

TestCertificate& TestCertificate::operator=(TestCertificate&& other) noexcept {
    certificatePath = std::move(other.certificatePath);
    keyPath = std::move(other.keyPath);
    certificate = std::move(other.certificate);
    // The key held so far is freed before the pointer is overwritten, which would otherwise leak
    // it.
    EVP_PKEY_free(key);
    key = std::exchange(other.key, nullptr);
    return *this;
}

TestCertificate::~TestCertificate() {
    EVP_PKEY_free(key);
}

std::string TestCertificate::keyprint() const {
    return CryptoManager::formatKeyprint(getCertificateDigest(certificate.get(), EVP_sha256()));
}

TestCertificate makeTestCertificate(const std::string& directory, const std::string& name,
                                    const TestCertificateOptions& options) {
    TestCertificate made;
    made.key = options.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    require(made.key != nullptr, "key");
    made.certificate.reset(X509_new());
    X509* certificate = made.certificate.get();
    require(certificate != nullptr, "allocation");

    // The version field counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), options.serial);
    // Days become seconds relative to now: the default -1 gives -86400, a start one day ago, and
    // 30 gives an end 2592000 seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(certificate), options.validFromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), options.validToDays * 86400);
    if (!options.notAfterText.empty()) {
        ASN1_TIME* notAfter = X509_getm_notAfter(certificate);
        // ASN1_STRING_set replaces the bytes without parsing them, so malformed text gets through.
        // The time type stays as X509_gmtime_adj left it.
        require(ASN1_STRING_set(notAfter, options.notAfterText.data(), static_cast<int>(options.notAfterText.size())) ==
                    1,
                "not-after text");
    }
    X509_set_pubkey(certificate, made.key);

    X509_NAME* subject = X509_get_subject_name(certificate);
    addName(subject, NID_commonName, options.commonName);
    addName(subject, NID_organizationName, options.organization);
    // A self-signed certificate is its own issuer, so its subject must be complete before the name
    // is copied from it.
    X509* issuerCertificate = options.issuer ? options.issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    if (options.isCertificateAuthority)
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");

    EVP_PKEY* signingKey = options.issuer ? options.issuer->key : made.key;
    // Signing comes after every field and extension is set, because the signature covers them all.
    // X509_sign returns the signature's size, hence the comparison with zero.
    require(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "sign");

    made.certificatePath = directory + name + ".crt";
    made.keyPath = directory + name + ".key";
    writePem(made.certificatePath, [certificate](FILE* file) { return PEM_write_X509(file, certificate); });
    writePem(made.keyPath, [&made](FILE* file) {
        return PEM_write_PrivateKey(file, made.key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    return made;
}

} // namespace vesk::test

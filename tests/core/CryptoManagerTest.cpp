#include <torvane/BZUtils.h>
#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/FilteredStream.h>
#include <torvane/MemoryStreams.h>
#include <torvane/SettingsManager.h>
#include <torvane/Version.h>

#include "support/HashTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

namespace vesk {
namespace {

constexpr long daySeconds = 86400;

mode_t permissionsOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Files cannot grow past a few bytes while it lives, as on a full disk: writes beyond fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : previousHandler(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous {};
    void (*previousHandler)(int);
};

// Settings and log on a fresh configuration directory; the certificate files go to its default
// "Certificates/" directory.
class CryptoManagerTest : public ::testing::Test {
protected:
    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    static CryptoManager& crypto() { return *CryptoManager::getInstance(); }
    static std::string ownCid() { return ClientManager::getInstance()->getOwnCid().toBase32(); }

    std::string certificatePath() const { return config.file("Certificates/client.crt"); }
    std::string keyPath() const { return config.file("Certificates/client.key"); }
    X509Ptr ownCertificate() const { return readCertificateFile(certificatePath()); }

    bool generated() const { return environment.logged("Generated new TLS certificate"); }

    // Replaces the own certificate by one with these properties, named after the own CID.
    void plantOwnCertificate(long validToDays, long serial = 7, const std::string& notAfterText = {}) {
        test::TestCertificateOptions options;
        options.commonName = ownCid();
        options.validToDays = validToDays;
        options.serial = serial;
        options.notAfterText = notAfterText;
        config.write("Certificates/.keep", "");
        const auto planted = test::makeTestCertificate(config.file("Certificates/"), "client", options);
    }

    void setupAgain() {
        environment.clearLog();
        crypto().setupCertificates();
    }

    test::TempConfigDirectory config;
    test::HashTestEnvironment environment;
    test::ScopedInstances<ClientManager, CryptoManager> managers;
};

TEST_F(CryptoManagerTest, GeneratesSelfSignedCertificateNamedAfterOwnCid) {
    crypto().setupCertificates();

    EXPECT_TRUE(generated());
    EXPECT_EQ(environment.severityOf("Generated new TLS certificate"), LogMessage::SEV_INFO);
    EXPECT_EQ(environment.labelOf("Generated new TLS certificate"), "Encryption");
    ASSERT_TRUE(crypto().isTlsAvailable());

    const auto certificate = ownCertificate();
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_get_version(certificate.get()), 2);
    EXPECT_EQ(getSubjectEntry(certificate.get(), NID_commonName), ownCid());
    EXPECT_EQ(getSubjectEntry(certificate.get(), NID_organizationName), "Veskline (OSS/SelfSigned)");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()), X509_get_issuer_name(certificate.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);

    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr);
    EXPECT_EQ(BN_num_bits(serial), 64);
    BN_free(serial);

    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                             X509_get0_notAfter(certificate.get())), 1);
    EXPECT_EQ(days * daySeconds + seconds, 360 * daySeconds);

    EXPECT_EQ(crypto().getOwnKeyprint(), getCertificateDigest(certificate.get(), EVP_sha256()));
}

TEST_F(CryptoManagerTest, KeyFileAndCreatedCertificateDirectoryArePrivate) {
    crypto().setupCertificates();

    EXPECT_EQ(permissionsOf(keyPath()), 0600u);
    EXPECT_EQ(permissionsOf(config.file("Certificates")), 0700u);
    // The key's own text is never part of a message.
    const std::string key = config.read("Certificates/client.key");
    const std::string keyLine = key.substr(key.find('\n') + 1, 64);
    for (const auto& logged : environment.loggedTexts()) {
        EXPECT_EQ(logged.find("PRIVATE KEY"), std::string::npos) << logged;
        EXPECT_EQ(logged.find(keyLine), std::string::npos) << logged;
    }
}

TEST_F(CryptoManagerTest, RegeneratedKeyIsClosedEvenWhenTheOldFileWasOpen) {
    crypto().setupCertificates();
    ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
    settings().setBool(SettingsManager::UseDefaultCertPaths, true);
    File::deleteFile(certificatePath());

    setupAgain();

    EXPECT_TRUE(generated());
    EXPECT_EQ(permissionsOf(keyPath()), 0600u);
}

TEST_F(CryptoManagerTest, ExistingAndChosenDirectoriesKeepTheirPermissions) {
    ::mkdir(config.file("Certificates").c_str(), 0755);
    crypto().setupCertificates();
    EXPECT_EQ(permissionsOf(config.file("Certificates")), 0755u);

    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    settings().setStr(SettingsManager::TLSCertificateFile, config.file("chosen/own.crt"));
    settings().setStr(SettingsManager::TLSPrivateKeyFile, config.file("chosen/own.key"));
    setupAgain();

    EXPECT_TRUE(generated());
    EXPECT_TRUE(crypto().isTlsAvailable());
    EXPECT_EQ(permissionsOf(config.file("chosen")), 0777u & ~currentUmask());
    EXPECT_EQ(permissionsOf(config.file("chosen/own.key")), 0600u);
}

TEST_F(CryptoManagerTest, KeepsUsableCertificate) {
    crypto().setupCertificates();
    const std::string first = config.read("Certificates/client.crt");
    const auto keyprint = crypto().getOwnKeyprint();

    setupAgain();

    EXPECT_FALSE(generated());
    EXPECT_EQ(config.read("Certificates/client.crt"), first);
    EXPECT_EQ(crypto().getOwnKeyprint(), keyprint);
    EXPECT_TRUE(crypto().isTlsAvailable());
}

TEST_F(CryptoManagerTest, RegeneratesWhenOwnCidChanges) {
    crypto().setupCertificates();
    settings().setStr(SettingsManager::CID, CID::generate().toBase32());
    ClientManager::newInstance();

    setupAgain();

    EXPECT_TRUE(generated());
    EXPECT_EQ(getSubjectEntry(ownCertificate().get(), NID_commonName), ownCid());
}

TEST_F(CryptoManagerTest, RenewsCertificateWithinNinetyDaysOfExpiry) {
    struct Case {
        long validToDays;
        long serial;
        bool renewed;
        // A hand-made file's malformed expiry date cannot be judged, so it is no reason to keep it.
        std::string notAfterText;
    };
    for (const Case& c : { Case{ 100, 7, false, "" }, Case{ 80, 7, true, "" }, Case{ 100, 0, true, "" },
                           Case{ 100, 7, true, "99991231" }, Case{ 100, 7, true, "991399999999Z" } }) {
        plantOwnCertificate(c.validToDays, c.serial, c.notAfterText);
        setupAgain();
        EXPECT_EQ(generated(), c.renewed) << c.validToDays << " days, serial " << c.serial << " " << c.notAfterText;
        EXPECT_TRUE(crypto().isTlsAvailable());
    }
}

TEST_F(CryptoManagerTest, RenewalThatCannotBeWrittenKeepsTheCertificateInUse) {
    plantOwnCertificate(80);
    const std::string certificate = config.read("Certificates/client.crt");
    const std::string key = config.read("Certificates/client.key");
    {
        FileSizeLimit fullDisk(64);
        setupAgain();
    }

    EXPECT_TRUE(environment.loggedStartsWith("TLS disabled, failed to generate certificate: "));
    EXPECT_EQ(config.read("Certificates/client.crt"), certificate);
    EXPECT_EQ(config.read("Certificates/client.key"), key);
    EXPECT_TRUE(crypto().isTlsAvailable());
    EXPECT_EQ(File::findFiles(config.file("Certificates/"), "*.tmp", File::TYPE_FILE).size(), 0u);
}

// A crash between the two renames of a renewal leaves the new key beside the old certificate: the
// pair is made anew, not left to fail until the certificate's own renewal.
TEST_F(CryptoManagerTest, AKeyThatIsNotTheCertificatesIsReplacedWithANewPair) {
    crypto().setupCertificates();
    const std::string certificate = config.read("Certificates/client.crt");
    config.write("Other/.keep", "");
    test::makeTestCertificate(config.file("Other/"), "other");
    config.write("Certificates/client.key", config.read("Other/other.key"));

    setupAgain();

    EXPECT_TRUE(generated());
    EXPECT_TRUE(config.read("Certificates/client.crt") != certificate) << "a new certificate";
    EXPECT_TRUE(crypto().isTlsAvailable());
    EXPECT_FALSE(environment.logged("Failed to load private key"));
}

// The library takes a key of another type than the certificate's without a word, as the key of a
// second certificate to come: the pair could serve no handshake.
TEST_F(CryptoManagerTest, AKeyOfAnotherTypeThatCannotBeReplacedLeavesTlsOff) {
    plantOwnCertificate(80);
    config.write("Other/.keep", "");
    test::TestCertificateOptions rsa;
    rsa.rsa = true;
    test::makeTestCertificate(config.file("Other/"), "other", rsa);
    config.write("Certificates/client.key", config.read("Other/other.key"));
    {
        FileSizeLimit fullDisk(64);
        setupAgain();
    }

    EXPECT_TRUE(environment.loggedStartsWith("TLS disabled, failed to generate certificate: "));
    EXPECT_TRUE(environment.logged("Failed to load private key"));
    EXPECT_FALSE(crypto().isTlsAvailable());
}

// One file may hold both the key and the certificate, whether both settings name it alike or
// not; a new pair keeps both in it.
TEST_F(CryptoManagerTest, AKeyAndCertificateInOneFileAreBothWritten) {
    config.write("Real/.keep", "");
    ASSERT_EQ(::symlink(config.file("Real").c_str(), config.file("Linked").c_str()), 0);
    const struct {
        const char* directory;
        const char* keyFile;
        const char* certificateFile;
    } spellings[] = {
        { "Both", "Both/own.pem", "Both/own.pem" },
        { "Slashes", "Slashes//own.pem", "Slashes/own.pem" },
        { "Real", "Linked/own.pem", "Real/own.pem" },
    };
    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling.keyFile);
        settings().setStr(SettingsManager::TLSCertificateFile, config.file(spelling.certificateFile));
        settings().setStr(SettingsManager::TLSPrivateKeyFile, config.file(spelling.keyFile));

        setupAgain();
        EXPECT_TRUE(generated());
        ASSERT_TRUE(crypto().isTlsAvailable()) << ::testing::PrintToString(environment.loggedTexts());
        const std::string file = config.file(std::string(spelling.directory) + "/own.pem");
        EXPECT_EQ(permissionsOf(file), 0600u);
        EXPECT_FALSE(File::getSize(file + ".tmp") >= 0);
        const auto keyprint = crypto().getOwnKeyprint();

        setupAgain();
        EXPECT_FALSE(generated());
        EXPECT_TRUE(crypto().isTlsAvailable());
        EXPECT_EQ(crypto().getOwnKeyprint(), keyprint);
    }
}

// The paths are settings that an API user may point at any file: a new pair is never written over
// a file that holds neither our certificate nor its key.
TEST_F(CryptoManagerTest, ChosenFilesThatAreNotOurOwnAreLeftUnchanged) {
    crypto().setupCertificates();
    config.write("notes.txt", "a user's own text");
    config.write("Other/.keep", "");
    test::makeTestCertificate(config.file("Other/"), "other");
    ASSERT_EQ(::mkfifo(config.file("pipe").c_str(), 0600), 0);
    const auto contentOf = [this](const std::string& relative) {
        struct stat info {};
        if (::stat(config.file(relative).c_str(), &info) != 0)
            return std::string("(none)");
        return S_ISFIFO(info.st_mode) ? std::string("(pipe)") : config.read(relative);
    };
    const struct {
        const char* certificateFile;
        const char* keyFile;
        bool tlsAvailable;
    } cases[] = {
        { "notes.txt", "chosen/own.key", false },
        { "chosen/own.crt", "notes.txt", false },
        // Special files have no size, as empty ones do.
        { "chosen/own.crt", "pipe", false },
        { "Certificates/client.crt", "Other/other.key", false },
        // A user's own pair, named otherwise than after our CID, stays in use.
        { "Other/other.crt", "Other/other.key", true },
    };
    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.certificateFile) + " and " + c.keyFile);
        const std::string certificate = contentOf(c.certificateFile);
        const std::string key = contentOf(c.keyFile);
        settings().setStr(SettingsManager::TLSCertificateFile, config.file(c.certificateFile));
        settings().setStr(SettingsManager::TLSPrivateKeyFile, config.file(c.keyFile));

        setupAgain();

        EXPECT_FALSE(generated());
        EXPECT_TRUE(environment.loggedStartsWith("TLS disabled, failed to generate certificate: "));
        EXPECT_EQ(contentOf(c.certificateFile), certificate);
        EXPECT_EQ(contentOf(c.keyFile), key);
        EXPECT_EQ(File::getSize(config.file("chosen")), -1) << "nothing made in a chosen place";
        EXPECT_EQ(crypto().isTlsAvailable(), c.tlsAvailable);
    }
    const auto other = readCertificateFile(config.file("Other/other.crt"));
    EXPECT_EQ(crypto().getOwnKeyprint(), getCertificateDigest(other.get(), EVP_sha256()));
}

// A setting may name a pipe or a device as well (an API user may name any path): reading one would
// never end, and opening a pipe waits for a writer, so the start-up would wait for ever.
TEST_F(CryptoManagerTest, APipeNamedAsCertificateOrKeyIsNotRead) {
    crypto().setupCertificates();
    ASSERT_EQ(::mkfifo(config.file("pipe").c_str(), 0600), 0);
    const struct {
        std::string certificateFile;
        std::string keyFile;
        const char* failure;
    } cases[] = {
        { config.file("pipe"), keyPath(), "Failed to load certificate file" },
        { certificatePath(), config.file("pipe"), "Failed to load private key" },
    };
    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificateFile + " and " + c.keyFile);
        settings().setStr(SettingsManager::TLSCertificateFile, c.certificateFile);
        settings().setStr(SettingsManager::TLSPrivateKeyFile, c.keyFile);

        auto setUp = std::async(std::launch::async, [this] { setupAgain(); });
        bool waited = false;
        // Should the set-up wait after all, a writer that goes at once lets it go on.
        while (setUp.wait_for(std::chrono::seconds(waited ? 1 : 10)) != std::future_status::ready) {
            waited = true;
            const int writer = ::open(config.file("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        EXPECT_FALSE(waited) << "the set-up waited for the pipe";
        EXPECT_TRUE(environment.logged(c.failure));
        EXPECT_FALSE(crypto().isTlsAvailable());
    }
}

// Empty files, as made to name a new place, and our own certificate in a chosen place are ours to
// replace, as is the new key that a crash between the renames of a renewal leaves there.
TEST_F(CryptoManagerTest, EmptyFilesAndOwnCertificatesInChosenPlacesAreReplaced) {
    config.write("chosen/own.crt", "");
    config.write("chosen/own.key", "");
    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    settings().setStr(SettingsManager::TLSCertificateFile, config.file("chosen/own.crt"));
    settings().setStr(SettingsManager::TLSPrivateKeyFile, config.file("chosen/own.key"));
    const auto renewForNewCid = [this] {
        settings().setStr(SettingsManager::CID, CID::generate().toBase32());
        ClientManager::newInstance();
        setupAgain();
        EXPECT_TRUE(generated());
        EXPECT_EQ(getSubjectEntry(readCertificateFile(config.file("chosen/own.crt")).get(), NID_commonName), ownCid());
        EXPECT_TRUE(crypto().isTlsAvailable());
    };

    crypto().setupCertificates();
    EXPECT_TRUE(generated());
    EXPECT_TRUE(crypto().isTlsAvailable());
    const std::string oldCertificate = config.read("chosen/own.crt");

    renewForNewCid();
    config.write("chosen/own.crt.tmp", config.read("chosen/own.crt"));
    config.write("chosen/own.crt", oldCertificate);
    renewForNewCid();
}

TEST_F(CryptoManagerTest, DefaultPathsAreRestoredOnlyWhenAsked) {
    settings().setStr(SettingsManager::TLSCertificateFile, config.file("elsewhere/a.crt"));
    settings().setStr(SettingsManager::TLSPrivateKeyFile, config.file("elsewhere/a.key"));
    crypto().setupCertificates();
    EXPECT_EQ(settings().getStr(SettingsManager::TLSCertificateFile), certificatePath());
    EXPECT_EQ(settings().getStr(SettingsManager::TLSPrivateKeyFile), keyPath());

    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    settings().setStr(SettingsManager::TLSCertificateFile, config.file("elsewhere/a.crt"));
    setupAgain();
    EXPECT_EQ(settings().getStr(SettingsManager::TLSCertificateFile), config.file("elsewhere/a.crt"));
}

TEST_F(CryptoManagerTest, EmptyPathDisablesTls) {
    // A setting given an empty text takes its default; only an empty default leaves it empty.
    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    settings().setDefault(SettingsManager::TLSCertificateFile, "");

    crypto().setupCertificates();

    EXPECT_TRUE(environment.logged("TLS disabled, no certificate file set"));
    EXPECT_EQ(environment.severityOf("TLS disabled, no certificate file set"), LogMessage::SEV_WARNING);
    EXPECT_FALSE(crypto().isTlsAvailable());
}

TEST_F(CryptoManagerTest, FailuresAreLoggedAndLeaveTlsUnavailable) {
    config.write("blocker", "a file where a directory should be");
    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    settings().setStr(SettingsManager::TLSCertificateFile, config.file("blocker/client.crt"));
    settings().setStr(SettingsManager::TLSPrivateKeyFile, config.file("blocker/client.key"));

    crypto().setupCertificates();

    const std::string failure = "TLS disabled, failed to generate certificate: ";
    ASSERT_TRUE(environment.loggedStartsWith(failure));
    EXPECT_EQ(environment.severityOf(failure), LogMessage::SEV_ERROR);
    EXPECT_TRUE(environment.loggedStartsWith(failure + "Not a directory (" + config.file("blocker/client.key") + ")"));
    EXPECT_EQ(environment.severityOf("Failed to load certificate file"), LogMessage::SEV_WARNING);
    EXPECT_FALSE(crypto().isTlsAvailable());
    EXPECT_TRUE(crypto().getOwnKeyprint().empty());
}

TEST_F(CryptoManagerTest, DamagedKeyIsReported) {
    crypto().setupCertificates();
    config.write("Certificates/client.key", "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");

    setupAgain();

    EXPECT_FALSE(generated());
    EXPECT_EQ(environment.severityOf("Failed to load private key"), LogMessage::SEV_WARNING);
    EXPECT_FALSE(crypto().isTlsAvailable());
}

TEST_F(CryptoManagerTest, UnreadableTrustedCertificateIsSkipped) {
    config.write("Certificates/broken.pem", "not a certificate");

    crypto().setupCertificates();

    EXPECT_TRUE(environment.logged("Failed to load trusted certificate from <" + config.file("Certificates/broken.pem") + ">"));
    EXPECT_TRUE(crypto().isTlsAvailable());
}

TEST_F(CryptoManagerTest, TrustedCertificatesAreLoadedFromADirectoryNamedWithoutItsSlash) {
    config.write("Trusted/.keep", "");
    test::TestCertificateOptions options;
    options.commonName = "authority";
    options.isCertificateAuthority = true;
    const auto authority = test::makeTestCertificate(config.file("Trusted/"), "authority", options);
    settings().setStr(SettingsManager::TLSTrustedCertificatesPath, config.file("Trusted"));

    crypto().setupCertificates();

    EXPECT_FALSE(environment.loggedStartsWith("Failed to load trusted certificate"));
    for (const int kind : { CryptoManager::CONTEXT_CLIENT, CryptoManager::CONTEXT_SERVER }) {
        const auto* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(crypto().getTlsContext(kind)));
        bool trusted = false;
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            const X509* stored = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
            trusted = trusted || (stored && X509_cmp(stored, authority.certificate.get()) == 0);
        }
        EXPECT_TRUE(trusted) << "context " << kind;
    }
}

TEST_F(CryptoManagerTest, TlsModeZeroTurnsTlsOff) {
    crypto().setupCertificates();
    settings().setInt(SettingsManager::TLSMode, 0);
    EXPECT_FALSE(crypto().isTlsAvailable());
}

TEST_F(CryptoManagerTest, GenerationNeedsBothPaths) {
    const auto generationError = [] {
        try {
            crypto().createSelfSignedCertificate();
        } catch (const CryptoException& e) {
            return e.getError();
        }
        return std::string("no error");
    };
    settings().setBool(SettingsManager::UseDefaultCertPaths, false);
    settings().setDefault(SettingsManager::TLSPrivateKeyFile, "");
    EXPECT_EQ(generationError(), "No private key file chosen");
    settings().setStr(SettingsManager::TLSPrivateKeyFile, keyPath());
    settings().setDefault(SettingsManager::TLSCertificateFile, "");
    EXPECT_EQ(generationError(), "No certificate file chosen");
}

TEST_F(CryptoManagerTest, ContextsByKind) {
    EXPECT_NE(crypto().getTlsContext(CryptoManager::CONTEXT_CLIENT), nullptr);
    EXPECT_NE(crypto().getTlsContext(CryptoManager::CONTEXT_SERVER), nullptr);
    EXPECT_EQ(crypto().getTlsContext(2), nullptr);
    EXPECT_EQ(crypto().getTlsContext(-1), nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(crypto().getTlsContext(CryptoManager::CONTEXT_SERVER)), TLS1_2_VERSION);
}

TEST_F(CryptoManagerTest, KeyprintIsPrefixAndFiftyTwoBase32Characters) {
    EXPECT_EQ(CryptoManager::formatKeyprint({}), "SHA256/");
    crypto().setupCertificates();
    const std::string keyprint = CryptoManager::formatKeyprint(crypto().getOwnKeyprint());
    ASSERT_EQ(keyprint.size(), 7u + 52u);
    EXPECT_EQ(keyprint.substr(0, 7), "SHA256/");
    EXPECT_EQ(keyprint.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 7), std::string::npos);
}

TEST_F(CryptoManagerTest, LockAndPkTexts) {
    EXPECT_EQ(crypto().getLockText(), "EXTENDEDPROTOCOLABCABCABCABCABCABC");
    EXPECT_EQ(crypto().getLockText().size(), 34u);
    EXPECT_EQ(crypto().getPkText(), "VESKLINE" + versionText());
}

// ---- Services without state ----

TEST(CryptoManagerLockToKey, ComputesKeys) {
    struct Case {
        std::string lock;
        std::string key;
    };
    const Case cases[] = {
        { "", "" },
        { "a", "" },
        { "ab", "" },
        // k0 = a ^ c ^ b ^ 5 = 0x65, k1 = b ^ a = 0x03, k2 = c ^ b = 0x01, each with its halves swapped.
        { "abc", "\x56\x30\x10" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CryptoManager::lockToKey(c.lock), c.key) << c.lock;
    // A lock without special key bytes gives a key of its own length.
    EXPECT_EQ(CryptoManager::lockToKey("EXTENDEDPROTOCOLABCABCABCABCABCABC").size(), 34u);
}

TEST(CryptoManagerLockToKey, EscapesEverySpecialByte) {
    // k[3] = L[3] ^ L[2] with its halves swapped, so L[3] = L[2] ^ swap(special) makes k[3] special.
    const auto swap = [](unsigned v) { return static_cast<char>(((v << 4) | (v >> 4)) & 0xFF); };
    const std::string specials = std::string("\0\x05", 2) + "$`|~";
    for (unsigned special : { 0u, 5u, 36u, 96u, 124u, 126u }) {
        std::string lock = "XYZ";
        lock += static_cast<char>(lock.back() ^ swap(special));
        lock += 'Q';
        const std::string key = CryptoManager::lockToKey(lock);
        char escaped[11];
        std::snprintf(escaped, sizeof(escaped), "/%%DCN%03u%%/", special);
        EXPECT_NE(key.find(escaped), std::string::npos) << special;
        EXPECT_EQ(key.find_first_of(specials), std::string::npos) << special;
    }
}

std::string bzip2(const std::string& text) {
    std::string packed;
    StringOutputStream out(packed);
    FilteredOutputStream<BZFilter, false> filter(&out);
    filter.write(text.data(), text.size());
    filter.flush();
    return packed;
}

TEST(CryptoManagerBzip2, DecompressesWholeStreams) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + "\n";
    const std::string packed = bzip2(text);
    std::string output;
    CryptoManager::decompressBzip2(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), output);
    EXPECT_EQ(output, text);
}

TEST(CryptoManagerBzip2, DamagedOrTruncatedInputThrows) {
    const std::string packed = bzip2(std::string(100000, 'x') + "tail");
    const std::string truncated = packed.substr(0, packed.size() - 10);
    std::string damaged = packed;
    damaged[20] ^= 0x5A;
    for (const std::string& input : { truncated, damaged, std::string("not bzip2 at all") }) {
        std::string output;
        try {
            CryptoManager::decompressBzip2(reinterpret_cast<const uint8_t*>(input.data()), input.size(), output);
            ADD_FAILURE() << "no exception for input of " << input.size() << " bytes";
        } catch (const CryptoException& e) {
            EXPECT_STREQ(e.what(), "Error during decompression");
        }
    }
}

TEST(CryptoManagerSha1, DigestsKnownVectors) {
    const auto hex = [](const ByteVector& bytes) {
        std::string text;
        char pair[3];
        for (uint8_t b : bytes) {
            std::snprintf(pair, sizeof(pair), "%02x", b);
            text += pair;
        }
        return text;
    };
    EXPECT_EQ(hex(*CryptoManager::sha1Digest("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(*CryptoManager::sha1Digest("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

} // namespace
} // namespace vesk

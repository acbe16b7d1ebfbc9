#include "server/TlsContextCache.h"

#include "support/ScopedInstances.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempConfigDirectory.h"
#include "support/TempDirectory.h"

#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <utility>

using webserver::TlsContextCache;

namespace {

class TlsContextCacheTest : public ::testing::Test {
protected:
    int loggedFailures(const std::string& file) const {
        int count = 0;
        for (const auto& message : vesk::LogManager::getInstance()->getCache().getLogMessages()) {
            const auto& text = message->getText();
            count += text.rfind("Failed to set up the TLS context with " + file + ": ", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager> core;
    vesk::test::SelfSignedCertificate first;
    TlsContextCache cache;
};

TEST_F(TlsContextCacheTest, OneContextWhileTheFilesStayTheSame) {
    const auto context = cache.get(first.certificatePath(), first.keyPath());
    ASSERT_TRUE(context);
    EXPECT_EQ(cache.get(first.certificatePath(), first.keyPath()), context);
}

// Times a file system may hold but no count of nanoseconds in 64 bits does (before 1678, after 2262).
TEST_F(TlsContextCacheTest, FilesDatedOutsideTheNanosecondRangeAreServed) {
    for (const time_t seconds : {time_t(10000000000), time_t(-10000000000)}) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, first.certificatePath().c_str(), times, 0), 0);
        ASSERT_EQ(::utimensat(AT_FDCWD, first.keyPath().c_str(), times, 0), 0);
        const auto context = cache.get(first.certificatePath(), first.keyPath());
        ASSERT_TRUE(context) << seconds;
        EXPECT_EQ(cache.get(first.certificatePath(), first.keyPath()), context) << seconds;
    }
}

TEST_F(TlsContextCacheTest, ReplacedCertificateGivesANewContext) {
    const auto context = cache.get(first.certificatePath(), first.keyPath());

    vesk::test::SelfSignedCertificate second;
    std::filesystem::copy_file(second.certificatePath(), first.certificatePath(),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(second.keyPath(), first.keyPath(), std::filesystem::copy_options::overwrite_existing);

    const auto replaced = cache.get(first.certificatePath(), first.keyPath());
    EXPECT_NE(replaced, context);
    EXPECT_EQ(loggedFailures(first.keyPath()), 0);
}

TEST_F(TlsContextCacheTest, FailuresAreLoggedWithTheFileOncePerChange) {
    vesk::test::SelfSignedCertificate other;
    cache.get(first.certificatePath(), other.keyPath());
    cache.get(first.certificatePath(), other.keyPath());
    EXPECT_EQ(loggedFailures(other.keyPath()), 1);

    const auto missing = config.file("missing.crt");
    cache.get(missing, first.keyPath());
    cache.get(missing, first.keyPath());
    EXPECT_EQ(loggedFailures(missing), 1);

    EXPECT_TRUE(cache.get(first.certificatePath(), first.keyPath()));
    EXPECT_EQ(loggedFailures(first.keyPath()) + loggedFailures(first.certificatePath()), 0);
}

// The library takes a key of another type than the certificate's without complaint, as the key of
// a second certificate; every handshake would then fail for want of a usable certificate.
TEST_F(TlsContextCacheTest, AKeyOfAnotherTypeThanTheCertificateIsAFailure) {
    const auto ecKey = config.file("ec.key");
    const auto command = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + ecKey +
                         "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    cache.get(first.certificatePath(), ecKey);
    cache.get(first.certificatePath(), ecKey);
    EXPECT_EQ(loggedFailures(ecKey), 1);
}

// A key the web server may not read fails; made readable with chmod (or chown), which moves neither
// its contents nor its modification time, it must be read again at the next connection.
TEST_F(TlsContextCacheTest, AKeyMadeReadableIsTakenAtTheNextConnection) {
    vesk::test::TempDirectory shared;
    ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
    const auto certificate = shared.file("cert.pem");
    const auto key = shared.file("key.pem");
    std::filesystem::copy_file(first.certificatePath(), certificate);
    std::filesystem::copy_file(first.keyPath(), key);
    ASSERT_EQ(::chmod(certificate.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(key.c_str(), 0), 0);
    struct stat unreadable {};
    ASSERT_EQ(::stat(key.c_str(), &unreadable), 0);

    // Root reads any file: the web server's view is then that of another user, on its thread alone.
    const auto getAsWebServer = [&] {
        return std::async(std::launch::async, [&] {
                   if (::geteuid() == 0)
                       ::setfsuid(65534);
                   return cache.get(certificate, key);
               })
            .get();
    };
    getAsWebServer();
    if (loggedFailures(key) == 0)
        GTEST_SKIP() << "this process reads files whatever their permissions";
    ASSERT_EQ(loggedFailures(key), 1);

    // The file's change time must move on, which it does only with the kernel's clock tick.
    struct stat readable {};
    do {
        ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
        ASSERT_EQ(::stat(key.c_str(), &readable), 0);
    } while (readable.st_ctim.tv_sec == unreadable.st_ctim.tv_sec &&
             readable.st_ctim.tv_nsec == unreadable.st_ctim.tv_nsec);

    const auto context = getAsWebServer();
    ASSERT_TRUE(context);
    EXPECT_EQ(SSL_CTX_check_private_key(context->native_handle()), 1);
    EXPECT_EQ(loggedFailures(key), 1);
}

// The library's default would ask for the pass phrase on the terminal, or read it from standard
// input without one: the web server thread that builds the context would wait for ever.
TEST_F(TlsContextCacheTest, AKeyWithAPassPhraseFailsWithoutAsking) {
    const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (terminal >= 0) {
        ::close(terminal);
        GTEST_SKIP() << "a terminal would be asked";
    }
    const auto encrypted = config.file("encrypted.key");
    const auto command = "openssl pkey -in '" + first.keyPath() + "' -aes256 -passout pass:secret -out '" +
                         encrypted + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);

    // Standard input stays open and silent, as a console's would.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    auto built = std::async(std::launch::async, [&] { return cache.get(first.certificatePath(), encrypted); });
    const bool answered = built.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
        const char line[] = "\n";
        [[maybe_unused]] const auto written = ::write(input[1], line, 1);
    }
    built.wait();
    ::dup2(savedInput, STDIN_FILENO);
    for (const int fd : {savedInput, input[0], input[1]})
        ::close(fd);

    EXPECT_TRUE(answered);
    EXPECT_EQ(loggedFailures(encrypted), 1);
}

// A setting may name a pipe as well (an API user may name any path): reading one would never end,
// and opening it waits for a writer, while every TLS connection waits for the context.
TEST_F(TlsContextCacheTest, APipeNamedAsCertificateOrKeyIsNotRead) {
    const auto pipe = config.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        { pipe, first.keyPath() },
        { first.certificatePath(), pipe },
    };
    int expectedFailures = 0;
    for (const auto& [certificate, key] : cases) {
        SCOPED_TRACE(certificate + " and " + key);
        auto built = std::async(std::launch::async, [&, &certificate = certificate, &key = key] {
            return cache.get(certificate, key);
        });
        bool waited = false;
        // Should the build wait after all, a writer that goes at once lets it go on.
        while (built.wait_for(std::chrono::seconds(waited ? 1 : 10)) != std::future_status::ready) {
            waited = true;
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        EXPECT_FALSE(waited) << "the build waited for the pipe";
        EXPECT_EQ(loggedFailures(pipe), ++expectedFailures);
    }
}

} // namespace

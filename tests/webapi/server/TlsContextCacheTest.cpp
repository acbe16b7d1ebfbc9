#include "server/TlsContextCache.h"

#include "support/ScopedInstances.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempConfigDirectory.h"

#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

} // namespace

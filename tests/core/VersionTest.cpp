/*
 * Checks the texts built from the program's name, version and architecture, and the release type
 * read from a version text.
 */
#include <torvane/Version.h>

#include <gtest/gtest.h>

#include <sys/utsname.h>

TEST(Version, FullTextsJoinNameVersionAndArchitecture) {
    EXPECT_EQ(vesk::fullVersionString, "Rozuvoro 2.12.1");
    EXPECT_EQ(vesk::fullVersionString, vesk::appShortName() + " " + vesk::versionText());

    utsname names {};
    ASSERT_EQ(uname(&names), 0);
    // The expected architecture is asked from the running system, so the test holds on each
    // machine.
    EXPECT_EQ(vesk::architectureText(), names.machine);
    EXPECT_EQ(vesk::fullVersionStringWithArch, "Rozuvoro 2.12.1 " + std::string(names.machine));
}

TEST(Version, ReleaseTypeFollowsTheFifthCharacter) {
    struct Case {
        const char* version;
        vesk::VersionType type;
    };
    // The character at index 4 decides: 2.12a1 has an a there. Shorter texts such as 2.1a, and
    // other letters, count as stable.
    const Case cases[] = {
        { "2.12.1", vesk::VERSION_STABLE },
        { "2.12a1", vesk::VERSION_ALPHA },
        { "2.12b", vesk::VERSION_BETA },
        { "2.1a", vesk::VERSION_STABLE },
        { "", vesk::VERSION_STABLE },
        { "1.00c", vesk::VERSION_STABLE },
    };
    for (const auto& c : cases)
        EXPECT_EQ(vesk::versionTypeOf(c.version), c.type) << c.version;
    EXPECT_EQ(vesk::versionType(), vesk::VERSION_STABLE);
}

TEST(Version, IdentityOfTheSettingsFile) {
    EXPECT_EQ(vesk::buildNumber(), 0);
    EXPECT_FALSE(vesk::appIdentifier().empty());
}

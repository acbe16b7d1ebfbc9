/*
 * Checks how the directories of a program are worked out from four sources: a directory passed to
 * Util::initialize, a boot file beside the application, the environment, and built-in defaults. A
 * test prepares the environment and the boot file first, then calls Util::initialize, and reads
 * the outcome through Util::getPath, Util::localMode and the file system. Util keeps its result in
 * static state, so a second initialize in the same test must replace what the first one left. The
 * derived fixtures add a private TMPDIR or an already initialized configuration directory. The
 * last test covers the list of startup parameters, which needs no fixture.
 */
#include <torvane/Util.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace vesk {
namespace {

using test::TempDirectory;

// Each test gets an application directory and a home directory of its own, and puts HOME back.
class UtilConfigPaths : public ::testing::Test {
protected:
    // Does not call Util::initialize, because tests must be able to write a boot file or change
    // HOME before the paths are computed.
    void SetUp() override {
        // When HOME is not set, previousHome stays empty, and TearDown reads that as "unset it
        // again".
        if (const char* current = std::getenv("HOME"))
            previousHome = current;
        // The trailing slash is part of the value, so names can be appended directly; home below
        // has none, and expected paths add it themselves.
        appDirectory = root.path() + "app/";
        home = root.path() + "home";
        std::filesystem::create_directories(appDirectory);
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        // Boot files are looked up in the directory part of this path. The named program file need
        // not exist.
        Util::setApp(appDirectory + "torvaned");
    }

    void TearDown() override {
        if (previousHome.empty())
            unsetenv("HOME");
        else
            setenv("HOME", previousHome.c_str(), 1);
    }

    // Writes into appDirectory, replacing an earlier file of that name, so a test can change its
    // boot file between two initialize calls.
    void writeBoot(const std::string& name, const std::string& content) {
        root.write("app/" + name, content);
    }

    // Returns only the nine permission bits. If stat fails, the expectation is recorded as failed
    // and the zeroed struct makes the result 0.
    static mode_t permissions(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    }

    TempDirectory root;
    std::string appDirectory;
    std::string home;
    std::string previousHome;
};

TEST_F(UtilConfigPaths, DefaultsBelowHome) {
    // An empty argument means that no directory was given on the command line. With no boot file
    // either, the defaults apply.
    Util::initialize("");
    EXPECT_FALSE(Util::localMode);
    EXPECT_EQ(Util::getPath(Util::SystemConfig), "/usr/local/etc/torvane/");
    EXPECT_EQ(Util::getPath(Util::UserConfig), home + "/.torvane/");
    EXPECT_EQ(Util::getPath(Util::UserData), home + "/.torvane/");
    EXPECT_EQ(Util::getPath(Util::Downloads), home + "/Downloads/");
    EXPECT_EQ(Util::getPath(Util::Resources), "/usr/local/share/torvane/");
    EXPECT_EQ(Util::getPath(Util::Languages), home + "/.torvane/Language/");
    EXPECT_EQ(Util::getPath(Util::FileLists), home + "/.torvane/FileLists/");
    EXPECT_EQ(Util::getPath(Util::Bundles), home + "/.torvane/Bundles/");
    EXPECT_EQ(Util::getPath(Util::ShareCache), home + "/.torvane/ShareCache/");

    // The settings hold secrets: their directory is the user's alone.
    EXPECT_EQ(permissions(home + "/.torvane/"), 0700U);
    EXPECT_TRUE(std::filesystem::is_directory(home + "/.torvane/Language/"));
    // The downloads path is only computed, whereas the directories below .torvane are created by
    // initialize.
    EXPECT_FALSE(std::filesystem::exists(home + "/Downloads/"));
}

// Redirects TMPDIR into the test's own root, so the per-user temporary directory can be prepared
// beforehand without touching the real one.
class UtilViewedFiles : public UtilConfigPaths {
protected:
    // The base SetUp runs first because it fills in the application and home directories; TMPDIR
    // must then be in place before a test calls initialize.
    void SetUp() override {
        UtilConfigPaths::SetUp();
        if (const char* current = std::getenv("TMPDIR"))
            previousTmp = current;
        temporaryBase = root.path() + "tmpbase/";
        std::filesystem::create_directories(temporaryBase);
        setenv("TMPDIR", temporaryBase.c_str(), 1);
        // The expected name carries the effective user id: for user 1000 it ends in
        // "torvane-1000/".
        perUser = temporaryBase + "torvane-" + std::to_string(geteuid()) + "/";
    }
    void TearDown() override {
        if (previousTmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", previousTmp.c_str(), 1);
        UtilConfigPaths::TearDown();
    }

    // Requires a directory owned by the effective user with no bits for group or others: 0700
    // passes, while 0750 leaves 050 under the mask and fails. A failed ASSERT here ends only this
    // helper, not the calling test.
    static void expectPrivate(const std::string& directory) {
        struct stat info {};
        ASSERT_EQ(::lstat(directory.c_str(), &info), 0) << directory;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << directory;
        EXPECT_EQ(info.st_uid, geteuid()) << directory;
        EXPECT_EQ(info.st_mode & 077, 0U) << directory;
    }

    std::string previousTmp;
    std::string temporaryBase;
    std::string perUser;
};

TEST_F(UtilViewedFiles, DefaultDirectoryIsPrivateToTheUser) {
    Util::initialize("");
    EXPECT_EQ(Util::getPath(Util::Temporary), perUser);
    EXPECT_EQ(Util::getOpenPath(), perUser + "Opened Items/");
    expectPrivate(perUser);
}

TEST_F(UtilViewedFiles, OwnDirectoryThatIsTooOpenIsClosed) {
    // The mode is set by a separate chmod because the umask would cut the one used at creation.
    // Since the directory belongs to this user, initialize is expected to keep it and tighten its
    // mode instead of choosing another.
    std::filesystem::create_directories(perUser);
    ::chmod(perUser.c_str(), 0777);
    Util::initialize("");
    EXPECT_EQ(Util::getPath(Util::Temporary), perUser);
    expectPrivate(perUser);
}

TEST_F(UtilViewedFiles, PlantedLinkIsNotFollowed) {
    const std::string elsewhere = root.path() + "elsewhere/";
    std::filesystem::create_directories(elsewhere);
    // The final slash is cut off because the link itself must get this name; with the slash, the
    // path would mean a directory behind it.
    std::filesystem::create_directory_symlink(elsewhere, perUser.substr(0, perUser.size() - 1));
    Util::initialize("");
    const std::string temporary = Util::getPath(Util::Temporary);
    // With the usual name taken by a link, the temporary directory moves below the user's
    // settings, and it must be just as private there.
    EXPECT_EQ(temporary, home + "/.torvane/Temp/");
    expectPrivate(temporary);
}

TEST_F(UtilConfigPaths, HomeFromPasswordDatabaseWhenUnsetOrEmpty) {
    const passwd* entry = getpwuid(geteuid());
    // A process may run under a user id without a database entry, as in some containers; there is
    // then no expected value to compare with.
    if (!entry || !entry->pw_dir || !*entry->pw_dir)
        GTEST_SKIP() << "no password database entry for this user";
    const std::string passwordHome = entry->pw_dir;
    for (const bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "unset" : "empty");
        if (unset)
            unsetenv("HOME");
        else
            setenv("HOME", "", 1);
        // Keep the settings out of the real home; the downloads path is only computed.
        Util::initialize(root.path() + "cfg");
        EXPECT_EQ(Util::getPath(Util::Downloads), passwordHome + "/Downloads/");
        // at() and boost::get throw if the parameter is absent or holds another type, so this also
        // checks that HOME is stored as a plain string.
        EXPECT_EQ(boost::get<std::string>(Util::getBootParameters().at("HOME")), passwordHome);
    }
}

TEST_F(UtilConfigPaths, CommandLineDirectoryWinsOverBootFile) {
    writeBoot("veskboot.xml", "<Boot><ConfigPath>" + root.path() + "fromboot</ConfigPath></Boot>");
    // The argument and the boot file name different directories, so the result shows which one
    // won.
    Util::initialize(root.path() + "x");
    EXPECT_EQ(Util::getPath(Util::UserConfig), root.path() + "x/");
    EXPECT_EQ(Util::getPath(Util::SystemConfig), appDirectory);
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "x/"));
    // The losing directory must not even be created.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "fromboot"));

    // The earlier argument is not remembered: without one, the boot file's path counts again.
    Util::initialize("");
    EXPECT_EQ(Util::getPath(Util::UserConfig), root.path() + "fromboot/");
}

// Relative paths from either source are resolved against the application's directory, not the
// current working directory. The boot file is still present in the second call, yet the argument
// replaces "cfg" instead of being appended to it.
TEST_F(UtilConfigPaths, RelativeConfigPathIsBelowBootDirectory) {
    writeBoot("veskboot.xml", "<Boot><ConfigPath>cfg</ConfigPath></Boot>");
    Util::initialize("");
    EXPECT_EQ(Util::getPath(Util::UserConfig), appDirectory + "cfg/");
    Util::initialize("relative");
    EXPECT_EQ(Util::getPath(Util::UserConfig), appDirectory + "relative/");
}

// The three characters of "../" each become an underscore, so "a/../b" turns into "a/___b" and
// cannot climb out of "a".
TEST_F(UtilConfigPaths, ConfigPathIsCleaned) {
    writeBoot("veskboot.xml", "<Boot><ConfigPath>" + root.path() + "a/../b</ConfigPath></Boot>");
    Util::initialize("");
    EXPECT_EQ(Util::getPath(Util::UserConfig), root.path() + "a/___b/");
}

// Settings, downloads and languages all land below the application's directory, and HOME plays no
// part in them.
TEST_F(UtilConfigPaths, LocalModeKeepsEverythingBesideTheApplication) {
    writeBoot("veskboot.xml", "<Boot><LocalMode>1</LocalMode></Boot>");
    Util::initialize("");
    EXPECT_TRUE(Util::localMode);
    EXPECT_EQ(Util::getPath(Util::SystemConfig), appDirectory);
    EXPECT_EQ(Util::getPath(Util::UserConfig), appDirectory + "Settings/");
    EXPECT_EQ(Util::getPath(Util::UserData), appDirectory + "Settings/");
    EXPECT_EQ(Util::getPath(Util::Downloads), appDirectory + "Settings/Downloads/");
    EXPECT_EQ(Util::getPath(Util::Languages), appDirectory + "Language/");
    EXPECT_EQ(Util::getPath(Util::Resources), appDirectory);
}

// The element turns local mode on by being present, even when empty or holding "yes"; only the
// value 0 or a missing element gives false. The root element's name does not matter, as "Root"
// works like "Boot".
TEST_F(UtilConfigPaths, LocalModeValues) {
    struct Case {
        std::string element;
        bool localMode;
    };
    for (const Case& c : {Case{"<LocalMode>0</LocalMode>", false}, Case{"<LocalMode/>", true},
                          Case{"<LocalMode></LocalMode>", true}, Case{"<LocalMode>yes</LocalMode>", true},
                          Case{"<Other>1</Other>", false}}) {
        writeBoot("veskboot.xml", "<Root>" + c.element + "</Root>");
        // The last case follows ones that turned local mode on, so it also shows that initialize
        // resets the flag.
        Util::initialize("");
        EXPECT_EQ(Util::localMode, c.localMode) << c.element;
    }
}

TEST_F(UtilConfigPaths, UserBootFileIsPreferredEvenWhenBroken) {
    writeBoot("veskboot.xml", "<Boot><LocalMode>1</LocalMode></Boot>");
    // The closing tag is left out on purpose. The intact veskboot.xml would enable local mode, so
    // a fallback to it would show up below.
    writeBoot("veskboot.xml.user", "<Boot><LocalMode>1</LocalMode>");
    EXPECT_FALSE(Util::readBootFile(appDirectory));
    Util::initialize("");
    EXPECT_FALSE(Util::localMode);
    EXPECT_EQ(Util::getPath(Util::SystemConfig), "/usr/local/etc/torvane/");

    writeBoot("veskboot.xml.user", "<Boot><ConfigPath>" + root.path() + "user</ConfigPath></Boot>");
    Util::initialize("");
    // The two files are not merged: LocalMode from veskboot.xml has no effect while the user's
    // file exists.
    EXPECT_FALSE(Util::localMode);
    EXPECT_EQ(Util::getPath(Util::UserConfig), root.path() + "user/");
}

// Three failures are tried in turn: no file, text that is not XML, and two root elements, which a
// well-formed document cannot have.
TEST_F(UtilConfigPaths, MalformedOrMissingBootFileChangesNothing) {
    EXPECT_FALSE(Util::readBootFile(appDirectory));
    writeBoot("veskboot.xml", "not xml at all");
    EXPECT_FALSE(Util::readBootFile(appDirectory));
    writeBoot("veskboot.xml", "<A/><B/>");
    EXPECT_FALSE(Util::readBootFile(appDirectory));
    Util::initialize("");
    EXPECT_EQ(Util::getPath(Util::UserConfig), home + "/.torvane/");
}

TEST_F(UtilConfigPaths, BootPathsExpandHomeAndTimeFields) {
    // The percent sign is deliberate: "%h" is itself a time field, an abbreviated month name. The
    // value of HOME must therefore be escaped before time fields are expanded, or the path would
    // change.
    const std::string percentHome = root.path() + "50%home";
    std::filesystem::create_directories(percentHome);
    // Replaces the HOME chosen by SetUp; TearDown still restores the one from before the test.
    setenv("HOME", percentHome.c_str(), 1);
    writeBoot("veskboot.xml",
              "<Boot><TempPath>%[HOME]/tmp-%Y</TempPath><ConfigPath>%[HOME]/conf</ConfigPath></Boot>");
    Util::initialize("");
    EXPECT_EQ(Util::getPath(Util::UserConfig), percentHome + "/conf/");
    // tm_year counts from 1900, so 124 stands for 2024. Local time is used to match the expansion
    // in the boot path.
    const std::string year = std::to_string(1900 + [] {
        const time_t now = std::time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        return local.tm_year;
    }());
    EXPECT_EQ(Util::getPath(Util::Temporary), percentHome + "/tmp-" + year + "/");
    EXPECT_TRUE(std::filesystem::is_directory(percentHome + "/tmp-" + year));
}

// A relative TempPath follows the same rule as ConfigPath, and the path for opened items is built
// on the result.
TEST_F(UtilConfigPaths, RelativeTempPathIsBelowApplication) {
    writeBoot("veskboot.xml", "<Boot><TempPath>scratch</TempPath></Boot>");
    Util::initialize("");
    EXPECT_EQ(Util::getPath(Util::Temporary), appDirectory + "scratch/");
    EXPECT_TRUE(std::filesystem::is_directory(appDirectory + "scratch"));
    EXPECT_EQ(Util::getOpenPath(), appDirectory + "scratch/Opened Items/");
}

TEST_F(UtilConfigPaths, ApplicationPathParts) {
    Util::setApp("/opt/torvane/bin/torvaned");
    EXPECT_EQ(Util::getAppPath(), "/opt/torvane/bin/torvaned");
    EXPECT_EQ(Util::getAppDirectory(), "/opt/torvane/bin/");
    EXPECT_EQ(Util::getAppName(), "torvaned");
    // Without a slash there is nothing to split, so directory and name are both the whole string.
    // The next SetUp sets the application path again.
    Util::setApp("torvaned");
    EXPECT_EQ(Util::getAppDirectory(), "torvaned");
    EXPECT_EQ(Util::getAppName(), "torvaned");
}

// Puts the configuration outside the application's directory, so that files below "app/Settings/"
// count as legacy ones to be moved.
class UtilMigration : public UtilConfigPaths {
protected:
    void SetUp() override {
        UtilConfigPaths::SetUp();
        Util::initialize(root.path() + "config");
        config = Util::getPath(Util::UserConfig);
    }
    std::string config;
};

// The old file's content arrives in the configuration directory and the original stays behind
// under a ".bak" name, so a second run finds nothing to move.
TEST_F(UtilMigration, SettingsFileMovesOnceWithBackup) {
    root.write("app/Settings/Favorites.xml", "<Favorites/>");
    Util::migrateSettingsFile(config + "Favorites.xml");
    EXPECT_EQ(root.read("config/Favorites.xml"), "<Favorites/>");
    EXPECT_EQ(root.read("app/Settings/Favorites.xml.bak"), "<Favorites/>");
    EXPECT_FALSE(std::filesystem::exists(appDirectory + "Settings/Favorites.xml"));

    // An existing file is never replaced by a legacy one.
    root.write("app/Settings/Favorites.xml", "<Old/>");
    Util::migrateSettingsFile(config + "Favorites.xml");
    EXPECT_EQ(root.read("config/Favorites.xml"), "<Favorites/>");

    // Nothing to migrate is not an error.
    EXPECT_NO_THROW(Util::migrateSettingsFile(config + "Missing.xml"));
    EXPECT_FALSE(std::filesystem::exists(config + "Missing.xml"));
}

// Only files matching the pattern are taken. After the first call the target holds a.xml and
// b.xml, so the later c.xml is left where it is.
TEST_F(UtilMigration, SettingsDirectoryMovesOnlyIntoAnEmptyOne) {
    root.write("app/Settings/Bundles/a.xml", "a");
    root.write("app/Settings/Bundles/b.xml", "b");
    root.write("app/Settings/Bundles/note.txt", "n");
    Util::migrateSettingsDirectory(config + "Bundles/", "*.xml");
    EXPECT_EQ(root.read("config/Bundles/a.xml"), "a");
    EXPECT_EQ(root.read("config/Bundles/b.xml"), "b");
    EXPECT_FALSE(std::filesystem::exists(config + "Bundles/note.txt"));

    root.write("app/Settings/Bundles/c.xml", "c");
    Util::migrateSettingsDirectory(config + "Bundles/", "*.xml");
    EXPECT_FALSE(std::filesystem::exists(config + "Bundles/c.xml"));
}

TEST_F(UtilMigration, NothingMovesInLocalMode) {
    // ConfigPath is given as well because local mode would otherwise use "Settings/" itself,
    // making source and target the same file.
    writeBoot("veskboot.xml", "<Boot><LocalMode>1</LocalMode><ConfigPath>" + root.path() +
                                  "local</ConfigPath></Boot>");
    Util::initialize("");
    // Without local mode the check at the end would test something else, so the test stops here.
    ASSERT_TRUE(Util::localMode);
    root.write("app/Settings/Favorites.xml", "<Favorites/>");
    Util::migrateSettingsFile(root.path() + "local/Favorites.xml");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "local/Favorites.xml"));
}

// The list is process-wide, so each case uses names no other test adds.
TEST(UtilStartupParams, AddFindAndJoin) {
    // Parameters added earlier in the same process are kept as a prefix of the expected text.
    const std::string before = Util::getStartupParams(true);
    // An empty parameter is ignored and a repeated one is stored once, so five calls add three
    // entries.
    Util::addStartupParam("");
    Util::addStartupParam("--sp-test-flag");
    Util::addStartupParam("--sp-test-flag");
    Util::addStartupParam("--SP-TEST-C=");
    Util::addStartupParam("--sp-test-dir=/x=y");
    EXPECT_EQ(Util::getStartupParams(true),
              before + (before.empty() ? "" : " ") + "--sp-test-flag --SP-TEST-C= --sp-test-dir=/x=y");
    // Passing false puts a space in front, so the text can be appended directly to a command.
    EXPECT_EQ(Util::getStartupParams(false), " " + Util::getStartupParams(true));

    EXPECT_TRUE(Util::hasStartupParam("--sp-test-flag"));
    // Looking up a whole parameter respects case, while looking up a value by name does not:
    // "--sp-test-c" finds "--SP-TEST-C=".
    EXPECT_FALSE(Util::hasStartupParam("--SP-test-flag"));
    EXPECT_EQ(Util::getStartupParam("--sp-test-c"), std::optional<std::string>(""));
    // The value starts after the first "=", so a later one belongs to it.
    EXPECT_EQ(Util::getStartupParam("--sp-test-dir"), std::optional<std::string>("/x=y"));
    // A flag without "=" has no value, which is distinct from the empty value of "--SP-TEST-C=".
    EXPECT_EQ(Util::getStartupParam("--sp-test-flag"), std::nullopt);
    // A name must match whole, not by prefix.
    EXPECT_EQ(Util::getStartupParam("--sp-test-d"), std::nullopt);
    EXPECT_EQ(Util::getStartupParam("--sp-test-directory"), std::nullopt);
}

} // namespace
} // namespace vesk

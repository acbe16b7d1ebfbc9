/*
 * Checks the rules that decide which directories may become share roots and which files and
 * directories below them are offered. The fixture sets up a temporary tree and the profiles; a
 * test then makes real files, links or queue bundles and puts paths to the share manager or its
 * validator. Refusals arrive as exceptions, which two helpers turn into strings so that tables of
 * cases can be compared: validate() judges items and keeps the exception's type, refusal() keeps
 * the text alone. A HookProbe can be subscribed to the validator's hooks to record which paths
 * were asked about and in what order.
 */
#include "support/ShareTestEnvironment.h"

#include <torvane/StartupLoader.h>
#include <torvane/File.h>
#include <torvane/FileItem.h>
#include <torvane/QueueManager.h>
#include <torvane/Util.h>

#include <boost/regex.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using S = SettingsManager;
using Getter = ActionHookDataGetter<std::nullptr_t>;
using Result = ActionHookResult<std::nullptr_t>;

// Compared whole for roots and after the type prefix "0 " for items, so both checks have to use
// the same wording.
const std::string APP_TEXT =
    "Application directories cannot be shared because they may contain passwords and other sensitive information";

// A hook subscriber that notes what it was asked and refuses the paths containing "refuse".
struct HookProbe {
    // Grows by one entry per hook call, not per path: a path put to two hooks stands here twice in
    // a row.
    std::vector<std::string> asked;

    // The four hook methods end here, so the answer depends on the path alone and not on the hook
    // that asked. The message comes back behind the subscriber's name, as in "Checker: not this
    // one"; the id "refused" does not show up in that text.
    Result check(const std::string& path, const Getter& getter) {
        asked.push_back(path);
        if (path.find("refuse") != std::string::npos)
            return getter.makeRejection("refused", "not this one");
        // A default-made result carries no rejection, and the validator goes on as if nobody had
        // objected.
        return {};
    }
    // The signatures follow the arguments that the hooks pass; what goes beyond the path and the
    // getter is dropped.
    Result file(const std::string& path, const int64_t&, const Getter& getter) { return check(path, getter); }
    Result newFile(const std::string& path, const int64_t&, const bool&, const Getter& getter) {
        return check(path, getter);
    }
    Result directory(const std::string& path, const Getter& getter) { return check(path, getter); }
    Result newDirectory(const std::string& path, const bool&, const Getter& getter) { return check(path, getter); }
};

class ShareValidatorTest : public ::testing::Test {
protected:
    ShareValidatorTest() {
        // The profiles are registered before any root refers to them, as refusals name a root's
        // profiles by these texts.
        env.addProfiles({ { 0, "Default" }, { 5, "Music" }, { 7, "Video" } });
        // The trailing slash belongs to the value: tests append names to it directly, and two of
        // them cut off "share/" by its six characters to try another letter case.
        root = env.files.path() + "share/";
        fs::create_directories(root);
    }

    ShareValidator& validator() { return env.share().getValidator(); }

    // Queues a bundle of one file in the directory, by a bundle file that the queue then loads;
    // a finished file makes it a completed bundle.
    void queueBundle(const std::string& directory, const std::string& token, bool finished) {
        // Both kinds of bundle entry carry the same hash; the tests tell them apart by directory
        // and token.
        const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
        const std::string file = finished
            ? "\t<Finished\t Target=\"" + directory + "a.bin\" Size=\"1\" Added=\"1700000001\" TTH=\"" + tth +
                  "\" TimeFinished=\"1700000100\" LastSource=\"bob\"/>\r\n"
            : "\t<Download\t Target=\"" + directory + "a.bin\" Size=\"3000000\" Added=\"1700000002\" TTH=\"" + tth +
                  "\" Priority=\"3\" TempTarget=\"" + directory + "a.bin.dctmp\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n"
                  "\t</Download>\r\n";
        // The token goes into the file name as well as the attribute, so bundles 11 and 12 of one
        // test do not overwrite each other. Nothing reaches the queue until loadQueue() reads the
        // files.
        env.config.write("Bundles/Bundle" + token + ".xml",
                         "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
                         "<Bundle Version=\"2\" Target=\"" + directory + "\" Token=\"" + token +
                             "\" Added=\"1700000000\" Date=\"1690000000\" Priority=\"3\">\r\n" + file +
                             "</Bundle>\r\n");
    }

    // Call this after the bundles have been written and before validating. Progress is dropped and
    // messages are answered with true, so the loading needs no user.
    void loadQueue() {
        StartupLoader::ProgressFunction progress = [](float) {};
        StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        StartupLoader loader(nullptr, progress, message);
        QueueManager::getInstance()->loadQueue(loader);
    }

    // Creates the file (of that size, sparse) or, for a name ending with '/', the directory.
    std::string make(const std::string& relative, uintmax_t size = 1) {
        // The name is appended as it stands, so the returned path keeps the trailing slash of a
        // directory and can go straight into validate() or queueBundle().
        const auto path = root + relative;
        if (path.back() == '/') {
            fs::create_directories(path);
        } else {
            // Parents are made on the way, so a nested name such as "Music/New/Deeper/c.mp3" needs
            // no earlier call.
            fs::create_directories(fs::path(path).parent_path());
            File::writeFile(path, "");
            // Changes the length without writing the bytes, which keeps a file of 1048577 bytes as
            // cheap as one of 1.
            fs::resize_file(path, size);
        }
        return path;
    }

    // "" when the item is accepted, else "<type> <text>" (type -1 for other exceptions).
    std::string validate(const std::string& path, bool newItem = false) {
        try {
            // The item is made inside the try, so an Exception from it would also come back as
            // text with -1 instead of ending the test.
            FileItem item(path);
            validator().validateHooked(item, path, false, nullptr, newItem, false);
            // This handler stands before the general one so that the type is not lost. A skiplist
            // match gives "2 File matches the share skiplist", while the refusal for an unfinished
            // bundle has no type and gives "-1 Directory is inside an unfinished bundle".
            return "";
        } catch (const ShareValidatorException& e) {
            return std::to_string(e.getType()) + " " + e.getError();
        } catch (const Exception& e) {
            return "-1 " + e.getError();
        }
    }

    // Runs the call and returns the error text, or "" if it comes back normally. Exceptions that
    // are not derived from Exception pass through and fail the test.
    template <typename F>
    static std::string refusal(F&& call) {
        try {
            call();
            return "";
        } catch (const Exception& e) {
            return e.getError();
        }
    }

    // One probe listens to four hooks, so its list shows the order across them. The owner is what
    // a caller is compared with when its own subscribers are to be left out. The hooks receive the
    // probe's address, so the probe must still exist whenever a path is validated.
    void subscribe(HookProbe& probe, const void* owner) {
        validator().fileValidationHook.addSubscriber({ "file", "Checker", owner }, &HookProbe::file, &probe);
        validator().newFileValidationHook.addSubscriber({ "new_file", "Checker", owner }, &HookProbe::newFile, &probe);
        validator().directoryValidationHook.addSubscriber({ "dir", "Checker", owner }, &HookProbe::directory, &probe);
        validator().newDirectoryValidationHook.addSubscriber({ "new_dir", "Checker", owner }, &HookProbe::newDirectory,
                                                             &probe);
    }

    // Declared before root and therefore constructed first, since root is a path inside its
    // temporary directory.
    test::ShareTestEnvironment env;
    std::string root;
};

TEST_F(ShareValidatorTest, RootPathRefusals) {
    // Two profiles, 0 and 5, so that the refusals below have a list to print.
    env.tree.addRoot(root, "Share", { 0, 5 });
    auto& share = env.share();
    const auto config = Util::getPath(Util::UserConfig);
    // The case ending in "SHARE/" replaces the last six characters of the root: roots that differ
    // only in letter case count as the same one. The last three cases hold "..", "." and an empty
    // component. Their text begins with the shared root just as root + "b/" does, yet they give
    // "Invalid path" and not the text about a shared parent, so the form of the path takes
    // precedence.
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        { "", "No directory specified" },
        { root + ".hidden/", "Directory is hidden" },
        { config, APP_TEXT },
        { Util::getFilePath(config.substr(0, config.size() - 1)) + Util::getLastDir(config), APP_TEXT },
        { root, "Directory already shared" },
        { root.substr(0, root.size() - 6) + "SHARE/", "Directory already shared" },
        { root + "b/", "Parent of the directory is already shared in the following profiles: [Default, Music]" },
        { env.files.path(), "Subdirectories of the directory are already shared in the following profiles: [Default, Music]" },
        { "relative/path/", "Invalid path: relative/path/" },
        { root + "../etc/", "Invalid path: " + root + "../etc/" },
        { root + "./b/", "Invalid path: " + root + "./b/" },
        { root + "a//b/", "Invalid path: " + root + "a//b/" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { share.validateRootPath(c.path); }), c.text) << c.path;

    // A sibling of the shared root is accepted, although this test never creates it: the directory
    // need not exist to be judged.
    EXPECT_EQ(refusal([&] { share.validateRootPath(env.files.path() + "other/"); }), "");
}

TEST_F(ShareValidatorTest, AParentWithOneProfileIsNamedBare) {
    // With one profile the name stands without the brackets that "[Default, Music]" has in the
    // test before.
    env.tree.addRoot(root, "Share", { 7 });
    EXPECT_EQ(refusal([&] { env.share().validateRootPath(root + "b/"); }),
              "Parent of the directory is already shared in the following profiles: Video");
}

// A link is judged by the directory it leads to, as the share walks that directory: through one, a
// directory would be shared twice and hashed twice.
TEST_F(ShareValidatorTest, RootsAreComparedByTheDirectoriesTheirPathsLeadTo) {
    const auto links = env.files.path() + "links/";
    const auto linkedRoot = env.files.path() + "real/";
    fs::create_directories(root + "b");
    fs::create_directories(linkedRoot + "c");
    fs::create_directories(links);
    fs::create_directories(env.files.path() + "elsewhere");
    // The links are created without a trailing slash, because a name that ends with one would have
    // to be a directory already. The cases append the slash when they use them.
    fs::create_directory_symlink(root, links + "same");
    fs::create_directory_symlink(root + "b", links + "inner");
    fs::create_directory_symlink(env.files.path(), links + "outer");
    fs::create_directory_symlink(linkedRoot, links + "root");
    fs::create_directory_symlink(env.files.path() + "elsewhere", links + "elsewhere");
    struct Case {
        std::string path;
        std::string text;
    };
    const auto expect = [this](const std::vector<Case>& cases) {
        for (const auto& c : cases)
            EXPECT_EQ(refusal([&] { env.share().validateRootPath(c.path); }), c.text) << c.path;
    };

    // With share/ as the sole root, the three links cover the three relations: same leads to the
    // root itself, inner to b below it, and outer to the directory above it.
    env.tree.addRoot(root, "Share", { 7 });
    expect({
        { links + "same/", "Directory already shared" },
        { links + "inner/", "Parent of the directory is already shared in the following profiles: Video" },
        { links + "outer/", "Subdirectories of the directory are already shared in the following profiles: Video" },
    });
    // A root that is a link itself.
    env.share().removeRootDirectory(root);
    // The roles are now reversed: the root is the link and the candidates are real paths. real/
    // and real/c/ have to be recognised although neither begins with links/root/. The elsewhere
    // link leads to a directory unrelated to the root and is accepted, so being a link is no
    // ground for refusal.
    env.tree.addRoot(links + "root/", "Linked", { 5 });
    expect({
        { linkedRoot + "c/", "Parent of the directory is already shared in the following profiles: Music" },
        { linkedRoot, "Directory already shared" },
        { links + "elsewhere/", "" },
    });
}

TEST_F(ShareValidatorTest, TheConfigurationDirectoryIsRefusedUnderAnySpelling) {
    const auto config = Util::getPath(Util::UserConfig);
    const auto link = env.files.path() + "config-link";
    fs::create_directory_symlink(config, link);
    // The spellings are the link without and with its slash, and the real path without its final
    // slash. A plain comparison with the configured path would match none of them.
    for (const auto& spelling : { link, link + "/", config.substr(0, config.size() - 1) })
        EXPECT_EQ(refusal([&] { env.share().validateRootPath(spelling); }), APP_TEXT) << spelling;
}

// The file system's root holds the application directories, and a root without a name of its own
// would be passed over by the next start's load.
TEST_F(ShareValidatorTest, TheFileSystemRootIsRefused) {
    const auto link = env.files.path() + "root-link";
    fs::create_directory_symlink("/", link);
    // The first entry is spelled as a std::string because the braced list needs one element type
    // to be deduced.
    for (const auto& spelling : { std::string("/"), link, link + "/" })
        EXPECT_EQ(refusal([&] { env.share().validateRootPath(spelling); }), APP_TEXT) << spelling;
}

TEST_F(ShareValidatorTest, ItemRefusals) {
    // The limit counts in units of 1048576 bytes: with 1, exact.bin just fits, and over.bin with
    // one byte more is refused.
    env.settings().setInt(S::MaxFileSizeShared, 1);
    // Pairs of near neighbours mark the borders of the rules. debug.log is on the skiplist, but
    // debug.log.txt is not; rushchk.log/ shows that the list applies to directories too. movie.TMP
    // is refused whatever the letter case of its extension, while a file named just tmp has none
    // and passes. Veskline.xml is refused by its name even in a subdirectory.
    const struct {
        std::string relative;
        uintmax_t size;
        std::string result;
    } cases[] = {
        { "debug.log", 1, "2 File matches the share skiplist" },
        { "debug.log.txt", 1, "" },
        { "rushchk.log/", 0, "2 File matches the share skiplist" },
        { "movie.TMP", 1, "1 Forbidden file extension" },
        { "tmp", 1, "" },
        { "empty.bin", 0, "" },
        { "exact.bin", 1048576, "" },
        { "over.bin", 1048577, "2 File size exceeds the configured maximum limit" },
        { "deep/Veskline.xml", 1, "0 " + APP_TEXT },
        { ".secret", 1, "1 File is hidden" },
        { "dir/", 0, "" },
    };
    // The files stay on disk after the loop; the checks below judge empty.bin and tmp again under
    // other settings.
    for (const auto& c : cases)
        EXPECT_EQ(validate(make(c.relative, c.size)), c.result) << c.relative;

    // Takes effect without a reload: empty.bin passed in the loop above and is refused now.
    env.settings().setBool(S::NoZeroByte, true);
    EXPECT_EQ(validate(root + "empty.bin"), "1 0-bytes items are not shared");

    // The link leads to tmp, which was accepted above, so being a link is the one thing that can
    // change the answer.
    fs::create_symlink(root + "tmp", root + "link");
    EXPECT_EQ(validate(root + "link"), "");
    env.settings().setBool(S::ShareFollowSymlinks, false);
    EXPECT_EQ(validate(root + "link"), "1 File is a symbolic link");
}

TEST_F(ShareValidatorTest, DirectoryRefusalsOfQueueExcludesAndHooks) {
    env.tree.addRoot(root, "Share", { 0 });
    queueBundle(make("incoming/"), "11", false);
    make("done/a.bin");
    queueBundle(make("done/"), "12", true);
    // Has to come after both bundle files are written. The incoming/ bundle is still downloading
    // and blocks its directory; the done/ bundle is finished and leaves its directory free.
    loadQueue();
    EXPECT_EQ(validate(make("incoming/")), "-1 Directory is inside an unfinished bundle");
    EXPECT_EQ(validate(make("done/")), "");

    // An exclude must lie inside a shared directory, which the root added at the start provides.
    env.share().addExcludedPath(make("private/"));
    EXPECT_EQ(validate(root + "private/"), "3 Directory is excluded from share");

    HookProbe probe;
    subscribe(probe, nullptr);
    EXPECT_EQ(validate(make("refuse/")), "4 Checker: not this one");
    EXPECT_EQ(validate(make("refuse.txt")), "4 Checker: not this one");
    EXPECT_EQ(validate(make("fine.txt"), true), "");
    // A new file is asked by both file hooks, a known one only by the general one.
    EXPECT_EQ(probe.asked, (std::vector<std::string>{ root + "refuse/", root + "refuse.txt", root + "fine.txt",
                                                       root + "fine.txt" }));
}

TEST_F(ShareValidatorTest, TheCallersOwnSubscribersAreNotAsked) {
    env.tree.addRoot(root, "Share", { 0 });
    HookProbe queueProbe;
    HookProbe otherProbe;
    // The queue's address serves both as the owner of the subscribers and as the caller below;
    // where the two are equal, the subscriber is skipped.
    const auto* queue = QueueManager::getInstance();
    subscribe(queueProbe, queue);
    validator().fileValidationHook.addSubscriber({ "other", "Other", nullptr }, &HookProbe::file, &otherProbe);

    make("bundle/a.bin");
    EXPECT_TRUE(env.share().allowShareDirectoryHooked(root + "bundle/", queue));
    EXPECT_TRUE(queueProbe.asked.empty());
    EXPECT_TRUE(env.share().allowShareDirectoryHooked(root + "bundle/a.bin", queue));
    // Only the file call reaches this probe, since it listens to the file hook alone. The call for
    // bundle/ put no question to it about a.bin inside.
    EXPECT_EQ(otherProbe.asked, (std::vector<std::string>{ root + "bundle/a.bin" }));

    make("refuse/x.bin");
    // With a null caller in place of the queue, the queue's probe is no longer left out, and its
    // directory hook turns refuse/ down.
    EXPECT_FALSE(env.share().allowShareDirectoryHooked(root + "refuse/", nullptr));
}

TEST_F(ShareValidatorTest, PathValidationAsksOnlyForWhatIsNew) {
    auto shared = env.tree.addRoot(root, "Share", { 0 });
    auto music = env.tree.addDirectory(shared, "Music");
    // a.mp3 is entered in the share's tree and made on disk. b.mp3 and New/Deeper/c.mp3 are made
    // on disk alone, which is what makes them new to the share.
    env.tree.addFile(music, "a.mp3", 1);
    make("Music/a.mp3");
    make("Music/b.mp3");
    make("Music/New/Deeper/c.mp3");

    HookProbe probe;
    subscribe(probe, nullptr);
    auto& share = env.share();
    // Known items pass without a hook. The second call shows that the tree is searched without
    // regard to letter case: A.MP3 is found as a.mp3 and is not treated as new.
    share.validatePathHooked(root + "Music/", false, nullptr);
    share.validatePathHooked(root + "music/A.MP3", false, nullptr);
    EXPECT_TRUE(probe.asked.empty());

    share.validatePathHooked(root + "Music/b.mp3", false, nullptr);
    // One new file gives two entries, from the general hook and from the one for new files.
    EXPECT_EQ(probe.asked, (std::vector<std::string>{ root + "Music/b.mp3", root + "Music/b.mp3" }));

    probe.asked.clear();
    share.validatePathHooked(root + "Music/New/Deeper/c.mp3", false, nullptr);
    // The levels missing from the tree are checked from the outermost inwards, each by two hooks:
    // three items, six entries. Music/ is already known and is not asked about again.
    EXPECT_EQ(probe.asked, (std::vector<std::string>{ root + "Music/New/", root + "Music/New/",
                                                       root + "Music/New/Deeper/", root + "Music/New/Deeper/",
                                                       root + "Music/New/Deeper/c.mp3", root + "Music/New/Deeper/c.mp3" }));

    EXPECT_EQ(refusal([&] { share.validatePathHooked("/nowhere/x/", false, nullptr); }), "Directory not shared");
    // The text starts with the shared root, yet the path is refused for its ".." and not looked
    // up.
    EXPECT_EQ(refusal([&] { share.validatePathHooked(root + "Music/../../", false, nullptr); }),
              "Invalid path: " + root + "Music/../../");
}

TEST_F(ShareValidatorTest, ExcludedPathsAbsorbAndRefuse) {
    env.tree.addRoot(root, "Share", { 0 });
    auto& share = env.share();
    // The deeper path goes first so that the second call has something to absorb. a/b/ then stands
    // alone in the set, and no removal event is sent for a/b/c/.
    share.addExcludedPath(root + "a/b/c/");
    share.addExcludedPath(root + "a/b/");
    EXPECT_EQ(share.getExcludedPaths(), (ShareValidator::StringSet{ root + "a/b/" }));
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "ExcludeAdded " + root + "a/b/c/",
                                                              "ExcludeAdded " + root + "a/b/" }));

    // a/b/c/ has left the set but is still refused, because a/b/ covers it. The root itself does
    // not count as being inside a shared directory, so it cannot be excluded.
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        { root + "a/b/c/", "Path is excluded already" },
        { root + "a/b/", "Path is excluded already" },
        { root, "Path is not inside a shared directory" },
        { "/elsewhere/x/", "Path is not inside a shared directory" },
        { root + "a/../b/", "Invalid path: " + root + "a/../b/" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { share.addExcludedPath(c.path); }), c.text) << c.path;

    env.events.clear();
    EXPECT_FALSE(share.removeExcludedPath(root + "never/"));
    EXPECT_TRUE(share.removeExcludedPath(root + "a/b/"));
    // One event for two calls: the removal that found nothing sent none.
    EXPECT_EQ(env.events.events(), (std::vector<std::string>{ "ExcludeRemoved " + root + "a/b/" }));
}

// Directories are named byte for byte, so an exclude in another letter case is another directory:
// it neither stands in for nor absorbs one that differs only in case, and one outside the root as
// written is refused rather than kept without effect.
TEST_F(ShareValidatorTest, ExcludedPathsKeepTheirLetterCase) {
    env.tree.addRoot(root, "Share", { 0 });
    auto& share = env.share();
    share.addExcludedPath(root + "a/b/");
    share.addExcludedPath(root + "a/B/");
    share.addExcludedPath(root + "A/");
    EXPECT_EQ(share.getExcludedPaths(), (ShareValidator::StringSet{ root + "a/b/", root + "a/B/", root + "A/" }));
    // For roots, "SHARE/" counts as the same directory as "share/"; for excludes the letter case
    // decides, so this path lies outside the root.
    EXPECT_EQ(refusal([&] { share.addExcludedPath(root.substr(0, root.size() - 6) + "SHARE/a/"); }),
              "Path is not inside a shared directory");
}

TEST_F(ShareValidatorTest, SkiplistFollowsItsSettings) {
    // Checked before any setting is changed, so debug.log is covered by the list the environment
    // starts with.
    EXPECT_TRUE(validator().matchSkipList("debug.log"));
    env.settings().setStr(S::SkiplistShare, "*.nfo");
    env.settings().setBool(S::ShareSkiplistUseRegexp, false);
    // Both settings are in place before this call, which makes the validator take them over.
    env.share().reloadSkiplist();
    // The wildcard ignores letter case, and the new list replaces the earlier one: debug.log no
    // longer matches.
    EXPECT_TRUE(validator().matchSkipList("info.NFO"));
    EXPECT_FALSE(validator().matchSkipList("debug.log"));

    env.settings().setStr(S::SkiplistShare, "");
    env.share().reloadSkiplist();
    EXPECT_FALSE(validator().matchSkipList("info.nfo"));
}

// The names an expression skiplist rules out at once are those the expression cannot match; the
// others still meet the expression itself.
TEST_F(ShareValidatorTest, AnExpressionSkiplistAnswersAsTheExpressionDoes) {
    const std::vector<std::string> patterns{env.settings().getStr(S::SkiplistShare), "^(thumbs|desktop)\\.(db|ini)$",
                                            "sample|\\.nfo$"};
    // Near misses for the patterns: other letter case, text after the extension, text before an
    // anchored name, and a final newline.
    const std::vector<std::string> names{"debug.log", "debug.LOG", "x.log.bin", "rushchk.log", "rushchkXlog",
                                         "a.url", ".url", "f1.bin", "thumbs.db", "my thumbs.db", "desktop.ini",
                                         "Sample.mkv", "a sample", "x.nfo", "x.nfo.txt", "x.crc\n"};
    env.settings().setBool(S::ShareSkiplistUseRegexp, true);
    for (const auto& pattern : patterns) {
        env.settings().setStr(S::SkiplistShare, pattern);
        env.share().reloadSkiplist();
        // The expected answers are computed from the same pattern. For "sample|\.nfo$", "a sample"
        // and x.nfo match, while Sample.mkv and x.nfo.txt do not, since the expression respects
        // letter case.
        const boost::regex expression(pattern);
        for (const auto& name : names)
            EXPECT_EQ(validator().matchSkipList(name), boost::regex_search(name, expression)) << pattern << " " << name;
    }
}

// A root above the configuration directory must still not offer the web users, settings or key.
TEST_F(ShareValidatorTest, FilesOfTheConfigurationDirectoryAreNeverShared) {
    const auto config = Util::getPath(Util::UserConfig);
    env.config.write("web-users.json", "{}");
    env.config.write("Certificates/client.key", "key");
    env.config.write("Downloads/film.mkv", "film");
    const auto link = env.files.path() + "config-link/";
    fs::create_directory_symlink(config, link.substr(0, link.size() - 1));

    // Two of the three paths go through the link, so their text does not begin with the
    // configuration directory.
    for (const auto& path : { config + "web-users.json", link + "web-users.json", link + "Certificates/client.key" })
        EXPECT_EQ(validate(path), "0 " + APP_TEXT) << path;
    // Downloads is the exception inside the configuration directory: its files stay shareable,
    // here even through the link.
    EXPECT_EQ(validate(link + "Downloads/film.mkv"), "");
}

} // namespace
} // namespace vesk

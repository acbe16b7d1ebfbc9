/*
 * Checks how ShareManager translates between virtual paths, real paths, TTHs, root names and
 * profiles. Each test starts from the small tree that the fixture's constructor builds through the
 * environment's tree editor, and some tests then add, remove or temporarily share entries of their
 * own. The fixture's helpers turn directories, sizes, refusals and the access flag into plain
 * strings, so that one comparison covers the whole answer. Most tests just call the share and
 * compare, but the one on list locks runs a reader and a writer thread against a lock it holds
 * itself.
 */
#include "support/Eventually.h"
#include "support/ShareTestEnvironment.h"

#include <torvane/CID.h>
#include <torvane/MemoryStreams.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using Tokens = ShareManager::ProfileTokenSet;
using test::ShareTreeEditor;

// Gives a null stream a text of its own, because the tests tell "no stream" from "a stream with
// nothing in it", which reads as an empty string.
std::string readAll(std::unique_ptr<MemoryInputStream> stream) {
    if (!stream)
        return "<null>";
    std::string text;
    char buffer[256];
    while (true) {
        // Set anew for each read, so that the full buffer is offered every time even if the call
        // before changed the variable.
        size_t length = sizeof(buffer);
        const auto got = stream->read(buffer, length);
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    return text;
}

// Two roots named Music in profile 0 and one named Video in profile 5:
//   /r1/ Music: Rock/{a.mp3, Live/b.mp3}, c.mp3
//   /r2/ Music: Rock/a.mp3
//   /r3/ Video: Film.2020/{film.mkv, CD1/part.mkv}
class ShareLookupsTest : public ::testing::Test {
protected:
    // The sizes are part of the expectations: the two a.mp3 files differ (10 and 11), and
    // Film.2020 adds up to 100 + 50 = 150 with its sub-directory, which the dupe test compares
    // against.
    ShareLookupsTest() {
        env.addProfiles({ { 0, "Default" }, { 5, "Video" } });
        auto& tree = env.tree;
        auto r1 = tree.addRoot("/r1/", "Music", { 0 });
        auto rock = tree.addDirectory(r1, "Rock");
        tree.addFile(rock, "a.mp3", 10);
        tree.addFile(tree.addDirectory(rock, "Live"), "b.mp3", 20);
        tree.addFile(r1, "c.mp3", 30);
        auto r2 = tree.addRoot("/r2/", "Music", { 0 });
        tree.addFile(tree.addDirectory(r2, "Rock"), "a.mp3", 11);
        auto r3 = tree.addRoot("/r3/", "Video", { 5 });
        auto film = tree.addDirectory(r3, "Film.2020");
        tree.addFile(film, "film.mkv", 100);
        tree.addFile(tree.addDirectory(film, "CD1"), "part.mkv", 50);
    }

    // An empty result means that nothing was thrown, so comparing with a message also fails when
    // the call succeeds. Exceptions other than ShareException pass through and fail the test.
    static std::string failure(const std::function<void()>& call) {
        try {
            call();
            return "";
        } catch (const ShareException& e) {
            return e.getError();
        }
    }

    std::vector<std::string> virtuals(const std::string& path, int profile = 0) {
        ShareManager::DirectoryList found;
        env.share().findVirtuals(path, profile, found);
        std::vector<std::string> paths;
        for (const auto& directory : found)
            paths.push_back(directory->getRealPath());
        // Sorted so that the expectations don't depend on the order in which the roots are
        // visited.
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // "path size", "! text" for a refusal, with " (no access)" when the flag was set.
    std::string toReal(const std::string& request, const Tokens& tokens, const UserPtr& user = nullptr) {
        std::string path;
        int64_t size = 0;
        // Declared outside the try block because a refusal can set it before throwing; it is read
        // after the catch for both outcomes.
        bool noAccess = false;
        std::string answer;
        try {
            env.share().toRealWithSize(request, tokens, user, path, size, noAccess);
            answer = path + " " + std::to_string(size);
        } catch (const ShareException& e) {
            answer = "! " + e.getError();
        }
        return noAccess ? answer + " (no access)" : answer;
    }

    // Works for files added without an explicit TTH, whose TTH in this tree is the one tthOf
    // derives from the real path. A path that was never added gives a well-formed request that
    // matches nothing.
    static std::string tthRequest(const std::string& realPath) {
        return "TTH/" + ShareTreeEditor::tthOf(realPath).toBase32();
    }

    // Built anew for each test, so a test may change the tree or even shut the share down without
    // affecting the others.
    test::ShareTestEnvironment env;
};

TEST_F(ShareLookupsTest, VirtualPathsResolveUnderEveryRootOfTheName) {
    EXPECT_EQ(virtuals("/Music/Rock/"), (std::vector<std::string>{ "/r1/Rock/", "/r2/Rock/" }));
    // A path to a file resolves to the directories it could be in, not to the file, and case is
    // ignored throughout.
    EXPECT_EQ(virtuals("/MUSIC/rock/a.mp3"), (std::vector<std::string>{ "/r1/Rock/", "/r2/Rock/" }));
    EXPECT_EQ(virtuals("/Music/Rock/Live/"), (std::vector<std::string>{ "/r1/Rock/Live/" }));
    EXPECT_EQ(virtuals("/Music/"), (std::vector<std::string>{ "/r1/", "/r2/" }));

    // Refused for different reasons: some lack the slash at the start or the end, some name
    // nothing, and "/Video/" exists but not in profile 0, which the helper uses by default.
    for (const auto* path : { "/", "//x/", "/Music", "", "Music/", "/Music/Missing/", "/Video/" })
        EXPECT_EQ(failure([&] { virtuals(path); }), "File Not Available") << path;
    EXPECT_EQ(virtuals("/Video/Film.2020/", 5), (std::vector<std::string>{ "/r3/Film.2020/" }));
}

TEST_F(ShareLookupsTest, RealPathsOfVirtualPaths) {
    ShareManager::StringList out;
    env.share().getRealPathsByVirtualPath("/Music/Rock/a.mp3", out);
    EXPECT_EQ(out.size(), 1u);
    // Both roots hold the file but one path comes back; which root it is from is left open.
    EXPECT_TRUE(out[0] == "/r1/Rock/a.mp3" || out[0] == "/r2/Rock/a.mp3") << out[0];

    out.clear();
    // The bare "/" lists the roots themselves, here all three, although the setup puts the two
    // Music roots in profile 0 and the request names profile 5.
    env.share().getRealPathsByVirtualPath("/", out, 5);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (ShareManager::StringList{ "/r1/", "/r2/", "/r3/" }));

    out.clear();
    // A file that isn't there leaves the list empty without an exception, while an empty path
    // throws.
    env.share().getRealPathsByVirtualPath("/Music/Rock/missing.mp3", out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(failure([&] { env.share().getRealPathsByVirtualPath("", out); }), "empty virtual path");
}

TEST_F(ShareLookupsTest, RequestedFilesByPathAndTTH) {
    const auto hidden = ShareManager::PROFILE_HIDDEN;
    EXPECT_EQ(toReal("/Music/c.mp3", { 0 }), "/r1/c.mp3 30");
    EXPECT_EQ(toReal("/Music/C.MP3", { 0 }), "/r1/c.mp3 30");
    EXPECT_EQ(toReal("/Music/none.mp3", { 0 }), "! File Not Available");
    // By path, a file of another profile looks the same as one that doesn't exist, and the flag
    // stays unset. By TTH, the same file is reported below as existing but out of reach, with the
    // flag set.
    EXPECT_EQ(toReal("/Video/Film.2020/film.mkv", { 0 }), "! File Not Available");
    EXPECT_EQ(toReal(tthRequest("/r3/Film.2020/film.mkv"), { 5 }), "/r3/Film.2020/film.mkv 100");
    EXPECT_EQ(toReal(tthRequest("/r3/Film.2020/film.mkv"), { 0 }), "! You don't have access to this file (no access)");
    // The hidden profile gets the plain "not available" answer even for a TTH that is shared, so
    // it doesn't learn that the file exists.
    EXPECT_EQ(toReal(tthRequest("/r3/Film.2020/film.mkv"), { hidden }), "! File Not Available");
    EXPECT_EQ(toReal(tthRequest("/unknown"), { 0 }), "! File Not Available");
    EXPECT_EQ(toReal("TTH/", { 0 }), "! File Not Available");
}

TEST_F(ShareLookupsTest, TemporarySharesAnswerTTHRequestsForTheirUser) {
    const UserPtr alice(new User(CID::generate()));
    const UserPtr bob(new User(CID::generate()));
    const auto tth = ShareTreeEditor::tthOf("temp");
    const auto request = "TTH/" + tth.toBase32();
    ASSERT_TRUE(env.share().addTempShare(tth, "t.bin", "/tmp/t.bin", 3, 0, alice));

    EXPECT_EQ(toReal(request, { 0 }, alice), "/tmp/t.bin 3");
    EXPECT_EQ(toReal(request, { 0 }, bob), "! You don't have access to this file (no access)");
    // A temporary share is matched by its user, so it answers even under the hidden profile, which
    // is refused the regular files.
    EXPECT_EQ(toReal(request, { ShareManager::PROFILE_HIDDEN }, alice), "/tmp/t.bin 3");

    // The same TTH is added again, now without a user, which opens it to everyone: bob, refused
    // above, is served, and so is a request with no user at all. The real path is still listed
    // once.
    ASSERT_TRUE(env.share().addTempShare(tth, "t.bin", "/tmp/t.bin", 3, 0, nullptr));
    EXPECT_EQ(toReal(request, { 0 }, bob), "/tmp/t.bin 3");
    EXPECT_EQ(toReal(request, { 0 }), "/tmp/t.bin 3");
    EXPECT_EQ(env.share().getRealPaths(tth), (ShareManager::StringList{ "/tmp/t.bin" }));
}

TEST_F(ShareLookupsTest, RealPathsBackToTheTree) {
    auto& share = env.share();
    ShareManager::StringList remaining;
    // The walk stops at the deepest directory that exists and hands back the names it couldn't
    // follow, in path order and as spelt in the request. findDirectory, in contrast, needs the
    // whole path to exist and returns null otherwise.
    auto live = share.findDirectoryByRealPath("/R1/rock/Live/New/Deeper/", remaining);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->getRealPath(), "/r1/Rock/Live/");
    EXPECT_EQ(remaining, (ShareManager::StringList{ "New", "Deeper" }));
    EXPECT_FALSE(share.findDirectory("/r1/Rock/Live/New/"));
    EXPECT_FALSE(share.findDirectoryByRealPath("/r9/", remaining));

    EXPECT_TRUE(share.isRealPathShared("/r1/Rock/"));
    EXPECT_TRUE(share.isRealPathShared("/r1/Rock/A.MP3"));
    EXPECT_FALSE(share.isRealPathShared("/r1/Rock/z.mp3"));
    EXPECT_FALSE(share.isRealPathShared("/r9/a"));

    EXPECT_EQ(share.realToVirtualAdc("/r1/Rock/a.mp3"), "/Music/Rock/a.mp3");
    EXPECT_EQ(share.realToVirtualAdc("/r1/Rock/"), "/Music/Rock/");
    // The path is shared, but its root isn't in profile 5, so the answer is the same empty string
    // as for a path outside the share.
    EXPECT_EQ(share.realToVirtualAdc("/r1/Rock/a.mp3", 5), "");
    EXPECT_EQ(share.realToVirtualAdc("/elsewhere/a.mp3"), "");
}

// Roots match without case; a letter whose lower case is shorter or longer than itself must not
// shift the names below the root.
TEST_F(ShareLookupsTest, RealPathsSpellingARootInAnotherCaseKeepTheirNames) {
    auto& share = env.share();
    // In UTF-8 these take 2, 3 and 3 bytes. "/ß/" is 4 bytes against the root's 5, so cutting the
    // given path at the root's length would turn "sub" into "ub". With the Kelvin sign the given
    // prefix is 5 bytes against the 3 of "/k/", and the cut would land inside the character.
    const std::string sharpS = "\xC3\x9F", capitalSharpS = "\xE1\xBA\x9E", kelvin = "\xE2\x84\xAA";
    env.tree.addDirectory(env.tree.addRoot("/" + capitalSharpS + "/", "Sharp", { 0 }), "Sub");
    env.tree.addDirectory(env.tree.addRoot("/k/", "Kelvin", { 0 }), "Sub");
    // Both pairs must have the same type for the braced list to compile, hence the explicit
    // std::string for the last root.
    for (const auto& [given, root] : { std::pair{ "/" + sharpS + "/sub/", "/" + capitalSharpS + "/" },
                                       std::pair{ "/" + kelvin + "/SUB/", std::string("/k/") } }) {
        ShareManager::StringList remaining;
        const auto found = share.findDirectoryByRealPath(given + "Deeper/", remaining);
        ASSERT_TRUE(found) << given;
        EXPECT_EQ(found->getRealPath(), root + "Sub/") << given;
        EXPECT_EQ(remaining, ShareManager::StringList{ "Deeper" }) << given;
        EXPECT_TRUE(share.isRealPathShared(given)) << given;
    }
}

TEST_F(ShareLookupsTest, DirectoryDupesByReleaseName) {
    auto& share = env.share();
    // The release is recognised by its directory name wherever it lies in the other path, and the
    // size then decides: 150 equals the shared total and is a full dupe, 149 is a partial one.
    EXPECT_EQ(share.getAdcDirectoryDupe("/other/parents/Film.2020/", 150), DUPE_SHARE_FULL);
    EXPECT_EQ(share.getAdcDirectoryDupe("/Film.2020/", 149), DUPE_SHARE_PARTIAL);
    EXPECT_EQ(share.getAdcDirectoryDupe("/Film.2021/", 150), DUPE_NONE);
    EXPECT_EQ(share.getAdcDirectoryDupe("/x", 0), DUPE_NONE);
    // A sub-directory of the release is found below the release directory.
    EXPECT_EQ(share.getDirPaths("/any/Film.2020/CD1/"), (ShareManager::StringList{ "/r3/Film.2020/CD1/" }));
    // A missing sub-directory gives no paths at all, rather than falling back to the release
    // directory.
    EXPECT_TRUE(share.getDirPaths("/any/Film.2020/CD2/").empty());
}

TEST_F(ShareLookupsTest, TTHListsListTheDeepestFilesFirst) {
    // Every TTH in the list is followed by a space, the last one included.
    const auto tth = [](const std::string& path) { return ShareTreeEditor::tthOf(path).toBase32() + " "; };
    EXPECT_EQ(readAll(env.share().generateTTHList("/Video/Film.2020/", true, 5)),
              tth("/r3/Film.2020/CD1/part.mkv") + tth("/r3/Film.2020/film.mkv"));
    // Without recursion just the directory's own file is listed; with it, the files of CD1 come
    // before film.mkv.
    EXPECT_EQ(readAll(env.share().generateTTHList("/Video/Film.2020/", false, 5)), tth("/r3/Film.2020/film.mkv"));
    EXPECT_EQ(readAll(env.share().generateTTHList("/Video/Film.2020/", true, ShareManager::PROFILE_HIDDEN)), "<null>");
    // Each file of a directory adds its own TTH, however many come before it.
    env.tree.addFile(env.share().findDirectory("/r3/Film.2020/CD1/"), "part2.mkv", 60);
    EXPECT_EQ(readAll(env.share().generateTTHList("/Video/Film.2020/CD1/", false, 5)),
              tth("/r3/Film.2020/CD1/part.mkv") + tth("/r3/Film.2020/CD1/part2.mkv"));
    env.tree.addDirectory(env.share().findDirectory("/r3/"), "Empty");
    // A directory without files gives a null stream, not an empty one, whereas a path that doesn't
    // exist throws.
    EXPECT_EQ(readAll(env.share().generateTTHList("/Video/Empty/", true, 5)), "<null>");
    EXPECT_EQ(failure([&] { env.share().generateTTHList("/Video/Missing/", true, 5); }), "File Not Available");
}

TEST_F(ShareLookupsTest, ListTTHsAndTrees) {
    auto& share = env.share();
    EXPECT_EQ(share.getListTTH("files.xml.bz2", 0), TTHValue());
    EXPECT_EQ(failure([&] { share.getListTTH("FILES.XML", 0); }), "File Not Available");
    EXPECT_EQ(failure([&] { share.getListTTH("files.xml", 42); }), "File Not Available");
    // An empty stream for a known profile and a null one for an unknown profile: getTree reports
    // the unknown profile by its result, while getListTTH throws.
    EXPECT_EQ(readAll(share.getTree("files.xml.bz2", 0)), "");
    EXPECT_EQ(readAll(share.getTree("files.xml", 42)), "<null>");
    EXPECT_EQ(readAll(share.getTree(tthRequest("/r1/c.mp3"), 0)), "<null>");
}

// A generation holds its list's lock while it takes the share's. A reader of the list that waited
// for it holding the share's lock, with a writer queued behind that reader, kept the generation
// from the share's lock, and the three waited for each other for good.
TEST_F(ShareLookupsTest, ReadersOfTheOwnListWaitForItWithoutHoldingTheShare) {
    const std::function<void()> readers[] = {
        [this] { env.share().getListTTH("files.xml.bz2", 0); },
        // The last: it closes the share.
        [this] { env.share().shutdown(); },
    };
    auto profile = env.share().getShareProfile(0);
    for (const auto& reader : readers) {
        // As a generation that has not taken the share's lock yet.
        profile->profileList.cs.lock();
        std::thread waiting(reader);
        // Time for the reader to reach the list's lock; the writer gets through either way
        // when the reader waits without the share's lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Atomic because the writer thread sets it while this thread polls it.
        std::atomic<bool> written{ false };
        std::thread writer([this, &written] {
            env.tree.addDirectory(env.share().findDirectory("/r1/"), "Late");
            written = true;
        });
        // Must be decided while the list's lock is still held: once it is released the writer gets
        // through in any case, and the check would prove nothing.
        const bool through = test::eventually([&written] { return written.load(); });
        // Released before the joins, since the reader can't finish without this lock, and joining
        // first would hang.
        profile->profileList.cs.unlock();
        writer.join();
        waiting.join();
        EXPECT_TRUE(through);
        // Removed so that the next reader's round can add the directory afresh.
        env.tree.remove(env.share().findDirectory("/r1/Late/"));
    }
}

TEST_F(ShareLookupsTest, RootsByNameAndProfile) {
    ShareManager::DirectoryList roots;
    // An unset profile token matches roots of any profile, and the name is compared without case.
    env.share().getRootsByVirtual("music", ShareManager::OptionalProfileToken(), roots);
    EXPECT_EQ(roots.size(), 2u);
    roots.clear();
    env.share().getRootsByVirtual("Music", Tokens{ 5 }, roots);
    EXPECT_TRUE(roots.empty());
    env.share().getRootsByProfile(5, roots);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->getRealPath(), "/r3/");
    EXPECT_TRUE(env.share().isFileShared(ShareTreeEditor::tthOf("/r3/Film.2020/film.mkv"), 5));
    EXPECT_FALSE(env.share().isFileShared(ShareTreeEditor::tthOf("/r3/Film.2020/film.mkv"), 0));
}

} // namespace
} // namespace vesk

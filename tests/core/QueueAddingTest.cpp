/*
 * Drives the download queue through requests to add directories, single files, opened files and
 * lists of hashes, and checks what gets queued, what is refused and with which text. Directory
 * requests report refusals through an error string and an optional outcome, while single-file
 * requests throw, so the tests read the two kinds differently. Files are told apart by hashes made
 * from small seeds, which lets a test ask the queue where a given hash ended up. Several helper
 * classes act from inside a validation hook or a removal event and change the queue in the middle
 * of a request. Those tests hold the queue to judging its state after the hooks have run, not just
 * before. Event and log recorders are cleared between steps wherever a later step compares their
 * whole content.
 */
#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;

// GoogleTest builds a new fixture object for each test, so the environment below is set up anew
// every time. The tests rely on this: they count files and bundles from zero and reuse the same
// seeds for different files.
class QueueAddingTest : public ::testing::Test {
protected:
    QueueManager& queue() { return env.queue(); }
    std::string downloads() const { return env.config.path() + "dl/"; }

    // The bytes of a seeded hash serve as the user's CID, so the same seed gives the same user
    // again and another seed gives another user. The seeds may repeat those of files, since a CID
    // and a file hash are never compared here. An empty hub makes a user that source checks refuse
    // for lack of a hub.
    HintedUser offlineUser(uint8_t seed, const std::string& hub = "adc://hub.example:1511") {
        CID cid(test::makeTTH(seed).data);
        return HintedUser(ClientManager::getInstance()->getUser(cid), hub);
    }

    // The default HintedUser holds no user, so files are queued without a source. The null last
    // member is the caller: a hook subscriber whose owner equals a non-null caller is passed over,
    // which the hook tests below use.
    BundleAddContext context(const HintedUser& user = HintedUser()) { return {downloads(), user, nullptr}; }

    // Takes the files by value so that a braced list can be given in place and the request still
    // gets a modifiable list. A refusal of the whole request comes back as an empty optional, with
    // its reason in the error string; a partial refusal fills both the outcome and the error.
    OptionalDirectoryAddOutcome addDirectory(const std::string& name, BundleFileAddDataList files,
                                             std::string& error, const HintedUser& user = HintedUser()) {
        BundleAddData data(name, Priority::DEFAULT, 0);
        return queue().createDirectoryBundleHooked(context(user), data, files, error);
    }

    // The exception type has to be named at the call, while the callable's type is deduced. An
    // exception of an unrelated type is not caught here and fails the test by itself, so each use
    // also pins down the type that is thrown.
    template <typename Exception, typename Call>
    std::string errorOf(Call call) {
        try {
            call();
        } catch (const Exception& e) {
            return e.getError();
        }
        // A call that does not throw yields a text that no expected error equals, so a missing
        // refusal shows up as a plain mismatch.
        return "(no exception)";
    }

    test::QueueTestEnvironment env;
};

TEST_F(QueueAddingTest, DirectoryBundleQueuesTheGoodFilesAndSumsUpTheRefusedOnes) {
    std::string error;
    // Five files, two kinds of refusal: empty.bin for its size, then thumbs.db and the file in
    // .hidden for the skip list. The hidden one shows that a directory in the name counts as well
    // as the file name. That leaves a.bin and Sub/b.nfo, hence 2 queued and 3 failed.
    auto outcome = addDirectory("Rel", {{"a.bin", test::makeTTH(1), 100000},
                                        {"Sub/b.nfo", test::makeTTH(2), 200000},
                                        {"empty.bin", test::makeTTH(3), 0},
                                        {".hidden/c.bin", test::makeTTH(4), 100000},
                                        {"thumbs.db", test::makeTTH(5), 100000}},
                                error);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ(0, outcome->filesUpdated);
    EXPECT_EQ(3, outcome->filesFailed);
    EXPECT_FALSE(outcome->bundleOutcome.merged);
    EXPECT_NE(std::string::npos, error.find("0-bytes items can't be queued (affected file(s): empty.bin)")) << error;
    // The two skipped names are looked for separately below, so their order within the summary is
    // left open.
    EXPECT_NE(std::string::npos, error.find("File matches the download skiplist (affected file(s): "));
    EXPECT_NE(std::string::npos, error.find("thumbs.db")) << error;
    EXPECT_NE(std::string::npos, error.find(".hidden/c.bin")) << error;

    const auto& bundle = outcome->bundleOutcome.bundle;
    EXPECT_EQ(downloads() + "Rel/", bundle->getTarget());
    EXPECT_EQ(Bundle::STATUS_QUEUED, bundle->getStatus());
    EXPECT_EQ(2u, queue().getBundleFileCount());
    EXPECT_EQ(bundle, queue().findBundle(bundle->getToken()));
    // Looking up by path finds the bundle from a subdirectory or a file within it, whereas
    // getBundleForPath gives nothing for the same subdirectory. Callers have to choose between the
    // two accordingly.
    EXPECT_EQ(bundle, queue().findBundleByPath(downloads() + "Rel/Sub/"));
    EXPECT_EQ(bundle, queue().findBundleByPath(downloads() + "Rel/a.bin"));
    EXPECT_FALSE(queue().getBundleForPath(downloads() + "Rel/Sub/"));
    // The total counts the queued files alone: 100000 + 200000 = 300000 bytes, and 300000 / 1024 =
    // 292.97 KiB.
    EXPECT_EQ(std::vector<std::string>{"The bundle Rel has been created with 2 items (Total size: 292.97 KiB)"},
              env.queueLog());
    // A new bundle is announced once as a whole; its files bring no events of their own.
    EXPECT_EQ((std::vector<std::string>{"bundleAdded Rel"}), env.events.events());

    // The highest-priority names take effect when the request gives none.
    EXPECT_EQ(Priority::HIGH, queue().findFile(downloads() + "Rel/Sub/b.nfo")->getPriority());
    EXPECT_NE(Priority::HIGH, queue().findFile(downloads() + "Rel/a.bin")->getPriority());
}

// Every request here reuses one error string and compares it exactly, so a request must replace
// the text of the one before rather than append to it.
TEST_F(QueueAddingTest, DirectoryRequestsThatAddNothingReturnEmptyWithTheirReason) {
    std::string error;
    EXPECT_FALSE(addDirectory("Empty", {}, error));
    EXPECT_EQ("The directory is empty", error);

    // A negative size is refused like zero, and files sharing a reason are joined in one summary
    // entry instead of repeating the reason.
    EXPECT_FALSE(addDirectory("Zero", {{"a.bin", test::makeTTH(1), 0}, {"b.bin", test::makeTTH(2), -1}}, error));
    EXPECT_EQ("0-bytes items can't be queued (affected file(s): a.bin, b.bin)", error);

    // The file on disk holds one byte and the request asks for one byte, so even a matching size
    // does not let the file be queued.
    env.config.write("dl/OnDisk/a.bin", "x");
    EXPECT_FALSE(addDirectory("OnDisk", {{"a.bin", test::makeTTH(1), 1}}, error));
    EXPECT_EQ("File exists on the disk already (affected file(s): a.bin)", error);

    // The source is checked for the request as a whole, so this text carries no list of affected
    // files.
    EXPECT_FALSE(addDirectory("Self", {{"a.bin", test::makeTTH(1), 1}}, error,
                              HintedUser(ClientManager::getInstance()->getOwnUser(), "adc://hub.example:1511")));
    EXPECT_EQ("You're trying to download from yourself!", error);
    // Counted after all the refused requests: none may leave a file behind or announce a bundle
    // that was not made.
    EXPECT_EQ(0u, queue().getBundleFileCount());
    EXPECT_TRUE(env.events.events().empty());
}

// Names come from other users and are echoed in the error text. Each control character becomes one
// underscore there, so "a\nb.bin" reads a_b.bin and "Sub\r\n/" reads Sub__/.
TEST_F(QueueAddingTest, RefusedRemoteNamesKeepTheSummaryOnOneLine) {
    std::string error;
    EXPECT_FALSE(addDirectory("Forged", {{"a\nb.bin", test::makeTTH(1), 0},
                                         {"Sub\r\n/thumbs.db", test::makeTTH(2), 100000}},
                              error));
    // The cast matters where char is signed: bytes of UTF-8 text above 127 would be negative and
    // count as control characters.
    EXPECT_TRUE(std::none_of(error.begin(), error.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
        << error;
    EXPECT_NE(std::string::npos, error.find("0-bytes items can't be queued (affected file(s): a_b.bin)")) << error;
    EXPECT_NE(std::string::npos, error.find("File matches the download skiplist (affected file(s): Sub__/thumbs.db)"))
        << error;
}

TEST_F(QueueAddingTest, RemoteNamesCannotReachOutsideTheBundleDirectory) {
    // The default skip list refuses names starting with a dot; here the path rules alone must hold.
    env.settings().setStr(S::SkiplistDownload, "*.bad");
    // The matchers are set up again after the setting changes, as the later test of priority names
    // does too.
    queue().setMatchers();
    std::string error;
    // The four names climb with slashes, climb from a subdirectory, climb with backslashes, and
    // hold control characters. They are queued under cleaned names rather than refused, so the
    // count must be 4.
    auto outcome = addDirectory("Rel", {{"../../evil.bin", test::makeTTH(1), 10},
                                        {"Sub/../../../evil2.bin", test::makeTTH(2), 10},
                                        {"..\\..\\evil3.bin", test::makeTTH(3), 10},
                                        {"ctl\x01\x1f.bin", test::makeTTH(4), 10}},
                                error);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(4, outcome->filesQueued) << error;
    const std::string directory = downloads() + "Rel/";
    for (uint8_t seed = 1; seed <= 4; ++seed) {
        // Cleaning changes the names, so the targets are looked up by hash instead of by a path
        // written out here.
        const auto targets = queue().getTargets(test::makeTTH(seed));
        ASSERT_EQ(1u, targets.size());
        const auto& target = targets.front();
        EXPECT_EQ(0u, target.find(directory)) << target;
        // The prefix test alone would not do: a target such as Rel/../../evil.bin starts with the
        // bundle's directory and still resolves outside it.
        EXPECT_EQ(std::string::npos, target.find("/../")) << target;
        EXPECT_EQ(std::string::npos, target.find("\x01")) << target;
    }
}

// "/a.bin" below a directory is the file "a.bin" there: queued under both names, two downloads would
// write one temporary file on disk, and a file bundle's file would lie apart from its bundle.
TEST_F(QueueAddingTest, NamesStartingWithASeparatorNameTheFileInTheDirectory) {
    std::string error;
    // Once the leading separator is dropped, "/a.bin" meets the a.bin before it with another hash
    // and is refused. "//b.bin" has no rival and is queued as b.bin.
    auto outcome = addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10},
                                        {"/a.bin", test::makeTTH(2), 10},
                                        {"//b.bin", test::makeTTH(3), 10}},
                                error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ(1, outcome->filesFailed);
    EXPECT_NE(std::string::npos, error.find("A file with different TTH root already exists in the queue")) << error;
    EXPECT_TRUE(queue().getTargets(test::makeTTH(2)).empty());
    EXPECT_EQ(std::vector<std::string>{downloads() + "Rel/b.bin"}, queue().getTargets(test::makeTTH(3)));

    // For a single file the bundle's target and its file's target are the same path, so both have
    // to come from the cleaned name.
    BundleFileAddData file("/c.bin", test::makeTTH(4), 10);
    const auto added = queue().createFileBundleHooked(context(), file);
    ASSERT_EQ(1u, added.bundle->getQueuedFiles().size());
    EXPECT_EQ(downloads() + "c.bin", added.bundle->getQueuedFiles().front()->getTarget());
    EXPECT_EQ(downloads() + "c.bin", added.bundle->getTarget());

    // Asks for the same file without the separator. Path, hash and size now agree with the queued
    // one, so the request merges into that bundle instead of adding a second file.
    BundleFileAddData again("c.bin", test::makeTTH(4), 10);
    EXPECT_TRUE(queue().createFileBundleHooked(context(), again).merged);
    EXPECT_EQ(1u, added.bundle->getQueuedFiles().size());
}

// A backslash is a separator to the path rules, which keep a doubled one only at a path's start. A
// name starting with two was queued with both, while the queue file's reader, cleaning the whole
// path, made one of them: the file then moved to another target at the next start, onto the file
// named with one backslash, if any, whose segments were then taken as its own.
TEST_F(QueueAddingTest, NamesStartingWithDoubledBackslashesKeepTheirTargetThroughTheQueueFile) {
    std::string error;
    // Without the C++ escapes the names start with one, two and three backslashes. The doubled one
    // shrinks to the first name and conflicts with it by hash; the tripled one shrinks to a single
    // backslash before b.bin.
    auto outcome = addDirectory("Rel", {{"\\a.bin", test::makeTTH(1), 10},
                                        {"\\\\a.bin", test::makeTTH(2), 10},
                                        {"\\\\\\b.bin", test::makeTTH(3), 10}},
                                error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ(1, outcome->filesFailed);
    EXPECT_TRUE(queue().getTargets(test::makeTTH(2)).empty());
    // Seed 2 is left out because its file was refused.
    for (uint8_t seed : {1, 3}) {
        const auto targets = queue().getTargets(test::makeTTH(seed));
        // The seed is printed as an int, since a uint8_t would be written to the stream as a
        // character.
        ASSERT_EQ(1u, targets.size()) << int(seed);
        // Cleaning the target once more must change nothing: a path that cleaning alters would
        // differ after the queue file is read back.
        EXPECT_EQ(targets.front(), Util::validatePath(targets.front()));
    }
    EXPECT_EQ(std::vector<std::string>{downloads() + "Rel/\\b.bin"}, queue().getTargets(test::makeTTH(3)));
}

// A directory name may end with a dot or hold separators at odd places: the bundle's directory
// and the directory its files are written to must still be one and the same.
TEST_F(QueueAddingTest, FilesLandInTheDirectoryOfTheirBundleWhateverItsName) {
    // Increased before each use, so the five directories get the hashes 11 to 15. With a hash of
    // its own per directory, a conflict over hashes cannot blur what is tested about paths.
    uint8_t seed = 10;
    for (const std::string name : {"Album.", "/Up", "a//b", "Vol..", "x/."}) {
        std::string error;
        auto outcome = addDirectory(name, {{"a.bin", test::makeTTH(++seed), 10}}, error);
        ASSERT_TRUE(outcome) << name << ": " << error;
        const auto& bundle = outcome->bundleOutcome.bundle;
        // rfind with position 0 looks for a prefix at the very start without searching further.
        // Even a name starting with a separator, such as "/Up", has to stay below the download
        // directory.
        EXPECT_EQ(0u, bundle->getTarget().rfind(downloads(), 0)) << bundle->getTarget();
        ASSERT_EQ(1u, bundle->getQueuedFiles().size());
        // The exact form of the cleaned name is left open. What must hold is that the bundle's
        // target followed by the file name gives the file's target, and that looking up that
        // target leads back to this bundle.
        EXPECT_EQ(bundle->getTarget() + "a.bin", bundle->getQueuedFiles().front()->getTarget()) << name;
        EXPECT_EQ(bundle.get(), queue().findBundleByPath(bundle->getTarget()).get()) << name;
    }
}

// A name that is empty or ends in a separator names the directory, not a file: such a file could
// never be written to its target.
TEST_F(QueueAddingTest, NamesThatNameNoFileAreRefused) {
    std::string error;
    // One good file keeps the request alive, so the three refusals are seen as partial failures
    // rather than as an empty result.
    auto outcome = addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10},
                                        {"", test::makeTTH(2), 10},
                                        {"Sub/", test::makeTTH(3), 10},
                                        {"/", test::makeTTH(4), 10}},
                                error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(1, outcome->filesQueued);
    EXPECT_EQ(3, outcome->filesFailed);
    EXPECT_NE(std::string::npos, error.find("Invalid path")) << error;
    for (uint8_t seed = 2; seed <= 4; ++seed)
        EXPECT_TRUE(queue().getTargets(test::makeTTH(seed)).empty()) << int(seed);

    // The same rule for single files, which throw. The text gives the name as requested, not
    // joined to the download directory, unlike the refusals of taken paths further down.
    for (const std::string name : {"Dir/", "/"}) {
        BundleFileAddData file(name, test::makeTTH(5), 10, Priority::DEFAULT, 0);
        EXPECT_EQ("Invalid path: " + name,
                  errorOf<QueueException>([&] { queue().createFileBundleHooked(context(), file); }));
    }
    EXPECT_TRUE(queue().getTargets(test::makeTTH(5)).empty());
}

// "a.bin.dctmp" is where "a.bin" is downloaded to: queued beside it, the one would be written
// over the other, and renaming either when it finishes would take the other's data.
TEST_F(QueueAddingTest, NamesOfTemporaryFilesAreRefused) {
    std::string error;
    // The last entry shows the limit of the rule: the ending is judged on the file's own name, so
    // a directory called Sub.dctmp is accepted and two files are queued.
    auto outcome = addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10},
                                        {std::string("a.bin") + QueueItem::TEMP_EXTENSION, test::makeTTH(2), 10},
                                        {"Sub.dctmp/b.bin", test::makeTTH(3), 10}},
                                error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ(1, outcome->filesFailed);
    EXPECT_NE(std::string::npos, error.find("Forbidden file extension (affected file(s): a.bin.dctmp)")) << error;
    EXPECT_TRUE(queue().getTargets(test::makeTTH(2)).empty());

    const BundleFileAddData single(std::string("c.bin") + QueueItem::TEMP_EXTENSION, test::makeTTH(4), 10,
                                   Priority::DEFAULT, 0);
    EXPECT_EQ("Forbidden file extension", errorOf<QueueException>([&] {
                  // The lambda copies the const data so that the call gets an object it may
                  // modify.
                  auto file = single;
                  queue().createFileBundleHooked(context(), file);
              }));
}

// Files already queued are not failures. They count as updated, the request counts as merged, and
// its user becomes a further source of each file.
TEST_F(QueueAddingTest, TheSameRequestAgainUpdatesTheFilesAndAddsTheNewSource) {
    std::string error;
    const BundleFileAddDataList files = {{"a.bin", test::makeTTH(1), 1000}};
    ASSERT_TRUE(addDirectory("Rel", files, error, offlineUser(1)));
    // Cleared so that the exact comparisons below see what the second request does and nothing
    // from the first.
    env.events.clear();
    env.log.clear();

    auto again = addDirectory("Rel", files, error, offlineUser(2));
    ASSERT_TRUE(again);
    EXPECT_EQ(0, again->filesQueued);
    EXPECT_EQ(1, again->filesUpdated);
    EXPECT_TRUE(again->bundleOutcome.merged);
    EXPECT_EQ("", error);
    EXPECT_EQ(2u, queue().findFile(downloads() + "Rel/a.bin")->getSources().size());
    const std::string file = downloads() + "Rel/a.bin";
    // The order is part of the check: first the bundle, then the file, then the closing event. No
    // bundleAdded appears, since no bundle was made.
    EXPECT_EQ((std::vector<std::string>{"bundleSources Rel", "itemSources " + file, "sourceFilesUpdated"}),
              env.events.events());
    // Nothing new was queued, so nothing is logged.
    EXPECT_TRUE(env.queueLog().empty());

    // The same user again is no new source; the file stays as it is.
    ASSERT_TRUE(addDirectory("Rel", files, error, offlineUser(2)));
    EXPECT_EQ(2u, queue().findFile(file)->getSources().size());
}

TEST_F(QueueAddingTest, DirectoriesMergeIntoTheirParentBundleButNotTheOtherWayRound) {
    std::string error;
    ASSERT_TRUE(addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10}}, error));
    env.log.clear();

    // Sub is asked for below Rel/, which is already a bundle. Its files therefore join that bundle
    // instead of forming a nested one.
    BundleAddData data("Sub", Priority::DEFAULT, 0);
    BundleFileAddDataList files = {{"b.bin", test::makeTTH(2), 10}, {"c.bin", test::makeTTH(3), 10}};
    auto merged = queue().createDirectoryBundleHooked({downloads() + "Rel/", HintedUser(), nullptr}, data, files,
                                                      error);
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->bundleOutcome.merged);
    EXPECT_EQ(downloads() + "Rel/", merged->bundleOutcome.bundle->getTarget());
    // A subdirectory is logged by its own name next to the bundle's. The second request for Rel
    // itself, further down, is logged with a shorter text that names the bundle alone.
    EXPECT_EQ(std::vector<std::string>{"The directory Sub has been merged into an existing bundle Rel (2 items were merged)"},
              env.queueLog());

    env.log.clear();
    ASSERT_TRUE(addDirectory("Rel", {{"d.bin", test::makeTTH(4), 10}}, error));
    EXPECT_EQ(std::vector<std::string>{"1 items were added into an existing bundle Rel"}, env.queueLog());
    // The pair holds directories first and files second: one subdirectory, Sub, and the four files
    // a.bin, b.bin, c.bin and d.bin.
    EXPECT_EQ((std::pair<int, int>(1, 4)), queue().getBundleContentCounts(merged->bundleOutcome.bundle));

    // A bundle for a directory below the one asked for refuses the request.
    BundleFileAddData single("x.bin", test::makeTTH(5), 10);
    queue().createFileBundleHooked({downloads() + "Other/Deep/", HintedUser(), nullptr}, single);
    EXPECT_FALSE(addDirectory("Other", {{"y.bin", test::makeTTH(6), 10}}, error));
    // The conflicting file is given relative to the requested directory, as Deep/x.bin, while the
    // directory appears with its full path.
    EXPECT_EQ("There are 1 items queued inside the path " + downloads() + "Other/: Deep/x.bin", error);
}

// Queues a file bundle inside the directory being added while its files are checked, as another
// request may while a hook waits for its API subscriber.
class InsideAdder {
public:
    // The parameters hide the members of the same name inside the initializer list, so the move
    // takes from the parameter. The queue is held by reference and has to outlive this object.
    InsideAdder(QueueManager& queue, std::string directory) : queue(queue), directory(std::move(directory)) {}

    // Runs in the middle of the outer request, after that request has begun and before its files
    // are queued. Whatever is queued here was not there for a check made before the hooks.
    ActionHookResult<BundleFileAddHookResult> addInside(const std::string&, const BundleFileAddData&,
                                                        const QueueManager::BundleFileAddHook::Getter& getter) {
        BundleFileAddData file("x.bin", test::makeTTH(9), 10);
        // Made as this subscriber's own request, which its hook does not ask again.
        queue.createFileBundleHooked({directory, HintedUser(), this}, file);
        // Accepts the file and leaves its priority undecided.
        return getter.makeData({Priority::DEFAULT});
    }

private:
    QueueManager& queue;
    const std::string directory;
};

TEST_F(QueueAddingTest, ABundleQueuedInsideTheDirectoryDuringItsChecksRefusesTheDirectory) {
    InsideAdder adder(queue(), downloads() + "Rel/");
    // The owner in the braces has to be the same pointer that addInside passes as the caller of
    // its own request. Otherwise the inner request would ask this hook again, and that call would
    // make yet another request, without end.
    queue().bundleFileValidationHook.addSubscriber({"inside", "Inside adder", &adder}, &InsideAdder::addInside,
                                                   &adder);
    std::string error;
    EXPECT_FALSE(addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10}}, error));
    EXPECT_EQ("There are 1 items queued inside the path " + downloads() + "Rel/: x.bin", error);
    // The one bundle left is the hook's file bundle, and a.bin was not queued anywhere.
    ASSERT_EQ(1u, queue().getBundles().size());
    EXPECT_TRUE(queue().getBundles().front()->isFileBundle());
    EXPECT_TRUE(queue().getTargets(test::makeTTH(1)).empty());
}

// Queues a directory once, spelled otherwise than the request whose files are being checked, as
// another request may while a hook waits for its API subscriber.
class OtherSpellingAdder {
public:
    // The name is the spelling to be queued by the hook; the tests then make their own request
    // with another case.
    OtherSpellingAdder(QueueManager& queue, std::string downloads, std::string name)
        : queue(queue), downloads(std::move(downloads)), name(std::move(name)) {}

    ActionHookResult<BundleFileAddHookResult> addOnce(const std::string&, const BundleFileAddData&,
                                                      const QueueManager::BundleFileAddHook::Getter& getter) {
        if (!added) {
            // Set before the inner request is made, so the flag already stands should the hook be
            // entered again while that request runs.
            added = true;
            BundleAddData data(name, Priority::DEFAULT, 0);
            BundleFileAddDataList files = {{"a.bin", test::makeTTH(1), 10}};
            std::string error;
            // Made as this subscriber's own request, which its hook does not ask again.
            bundle = queue.createDirectoryBundleHooked({downloads, HintedUser(), this}, data, files, error)
                         ->bundleOutcome.bundle;
        }
        return getter.makeData({Priority::DEFAULT});
    }

    // Kept for the test, which compares it with the bundle its own request ended in. It stays null
    // if the hook never ran. The inner request's outcome is dereferenced unchecked, so that
    // request has to succeed.
    BundlePtr bundle;

private:
    QueueManager& queue;
    const std::string downloads;
    const std::string name;
    bool added = false;
};

// The target of b.bin cannot be fixed before the hooks run: at that time no bundle exists and
// "rel" is the only spelling known. The bundle Rel appears during the checks, and the file's
// target has to be built again from that bundle's directory.
TEST_F(QueueAddingTest, FilesMergedIntoABundleQueuedDuringTheirChecksTakeItsSpelling) {
    OtherSpellingAdder directoryAdder(queue(), downloads(), "Rel");
    queue().bundleFileValidationHook.addSubscriber({"spelling", "Spelling adder", &directoryAdder},
                                                   &OtherSpellingAdder::addOnce, &directoryAdder);
    std::string error;
    const auto merged = addDirectory("rel", {{"b.bin", test::makeTTH(2), 10}}, error);
    ASSERT_TRUE(merged) << error;
    // Makes sure the hook really queued its bundle before the comparison, since two null pointers
    // would be equal as well.
    ASSERT_TRUE(directoryAdder.bundle);
    EXPECT_EQ(directoryAdder.bundle, merged->bundleOutcome.bundle);
    EXPECT_EQ(std::vector<std::string>{directoryAdder.bundle->getTarget() + "b.bin"},
              queue().getTargets(test::makeTTH(2)));
    // Takes the first adder out before the second is subscribed under the same id.
    queue().bundleFileValidationHook.removeSubscriber("spelling");

    // The hook again queues a.bin with hash 1, now below Other. That works because the setting
    // against queueing one hash twice is not turned on in this test.
    OtherSpellingAdder fileAdder(queue(), downloads(), "Other");
    queue().bundleFileValidationHook.addSubscriber({"spelling", "Spelling adder", &fileAdder},
                                                   &OtherSpellingAdder::addOnce, &fileAdder);
    BundleFileAddData file("c.bin", test::makeTTH(3), 10);
    // The same race for a single file: the request says other/, the bundle made meanwhile says
    // Other, and the file has to take the latter.
    EXPECT_TRUE(queue().createFileBundleHooked({downloads() + "other/", HintedUser(), nullptr}, file).merged);
    ASSERT_TRUE(fileAdder.bundle);
    EXPECT_EQ(std::vector<std::string>{fileAdder.bundle->getTarget() + "c.bin"}, queue().getTargets(test::makeTTH(3)));
}

// Adds files into the bundle being removed while its removal is announced, as a request on
// another thread may before the bundle's files are taken away.
class AdderDuringRemoval : public QueueManagerListener {
public:
    explicit AdderDuringRemoval(std::string downloads) : downloads(std::move(downloads)) {}

    // The override is noexcept, so an exception leaving it would end the process. The directory
    // request reports through its return value, but the single-file request throws and has to be
    // caught here.
    void on(BundleRemoved, const BundlePtr&) noexcept override {
        auto* queue = QueueManager::getInstance();
        BundleAddData data("Rel", Priority::DEFAULT, 0);
        BundleFileAddDataList files = {{"b.bin", test::makeTTH(2), 10}};
        // The results are stored instead of checked on the spot, so that the test can judge them
        // once the removal has finished.
        directoryAdded = queue->createDirectoryBundleHooked({downloads, HintedUser(), nullptr}, data, files,
                                                            directoryError);
        BundleFileAddData file("c.bin", test::makeTTH(3), 10);
        try {
            queue->createFileBundleHooked({downloads + "Rel/", HintedUser(), nullptr}, file);
        } catch (const QueueException& e) {
            fileError = e.getError();
        }
    }

    const std::string downloads;
    OptionalDirectoryAddOutcome directoryAdded;
    std::string directoryError;
    // Keeps this value if the file request does not throw, so a wrongly accepted file shows up as
    // "(added)" in the failed comparison.
    std::string fileError = "(added)";
};

TEST_F(QueueAddingTest, FilesForABundleBeingRemovedAreRefusedRatherThanRemovedWithIt) {
    std::string error;
    auto first = addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10}}, error);
    ASSERT_TRUE(first) << error;

    AdderDuringRemoval adder(downloads());
    // Registered just around the removal and taken off before the adder goes out of scope, since
    // the queue keeps a pointer to it.
    queue().addListener(&adder);
    queue().removeBundle(first->bundleOutcome.bundle, false);
    queue().removeListener(&adder);

    // While the removal is announced, the bundle can still be matched by path. Merging into it
    // would lose the new files along with the old ones, so both kinds of request must be told that
    // the bundle is gone.
    EXPECT_FALSE(adder.directoryAdded);
    EXPECT_EQ("The bundle Rel has been removed from the queue", adder.directoryError);
    EXPECT_EQ("The bundle Rel has been removed from the queue", adder.fileError);
    EXPECT_TRUE(queue().getBundles().empty());

    // Once it is gone, the same files make a bundle of their own.
    auto again = addDirectory("Rel", {{"b.bin", test::makeTTH(2), 10}}, error);
    ASSERT_TRUE(again) << error;
    // Not merged: nothing of the removed bundle may linger and catch the new request.
    EXPECT_FALSE(again->bundleOutcome.merged);
    EXPECT_EQ(std::vector<std::string>{downloads() + "Rel/b.bin"}, queue().getTargets(test::makeTTH(2)));
}

// Bundles are matched without case, but the file system keeps "Rel" and "rel" apart: files merged
// into a bundle must go into its directory, not into a second one beside it.
TEST_F(QueueAddingTest, FilesMergedIntoABundleTakeItsSpellingOfTheDirectory) {
    std::string error;
    auto first = addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10}}, error);
    ASSERT_TRUE(first) << error;
    // Copied once, then used as the expected beginning of every target below, whichever case the
    // requests use.
    const std::string bundleDirectory = first->bundleOutcome.bundle->getTarget();

    auto merged = addDirectory("rel", {{"b.bin", test::makeTTH(2), 10}}, error);
    ASSERT_TRUE(merged) << error;
    EXPECT_TRUE(merged->bundleOutcome.merged);
    EXPECT_EQ(std::vector<std::string>{bundleDirectory + "b.bin"}, queue().getTargets(test::makeTTH(2)));

    // Here the case differs in the parent directory instead of the requested name. The part that
    // belongs to the bundle is replaced by its spelling, and the new Sub is kept as given.
    BundleAddData data("Sub", Priority::DEFAULT, 0);
    BundleFileAddDataList files = {{"c.bin", test::makeTTH(3), 10}};
    ASSERT_TRUE(queue().createDirectoryBundleHooked({downloads() + "REL/", HintedUser(), nullptr}, data, files, error));
    EXPECT_EQ(std::vector<std::string>{bundleDirectory + "Sub/c.bin"}, queue().getTargets(test::makeTTH(3)));

    BundleFileAddData file("d.bin", test::makeTTH(4), 10);
    EXPECT_TRUE(queue().createFileBundleHooked({downloads() + "rEL/", HintedUser(), nullptr}, file).merged);
    EXPECT_EQ(std::vector<std::string>{bundleDirectory + "d.bin"}, queue().getTargets(test::makeTTH(4)));
    // A file's name may hold the directories that reach the bundle.
    BundleFileAddData nested("rel/Sub/f.bin", test::makeTTH(6), 10);
    EXPECT_TRUE(queue().createFileBundleHooked(context(), nested).merged);
    EXPECT_EQ(std::vector<std::string>{bundleDirectory + "Sub/f.bin"}, queue().getTargets(test::makeTTH(6)));

    // What lies in the bundle's directory on disk is found under its spelling too.
    env.config.write("dl/Rel/e.bin", "x");
    // The request spells the directory "rel", while the file on disk lies in "Rel". On a file
    // system that tells case apart, looking under the requested spelling would find nothing, so
    // the disk has to be checked with the bundle's spelling.
    EXPECT_FALSE(addDirectory("rel", {{"e.bin", test::makeTTH(5), 1}}, error));
    EXPECT_EQ("File exists on the disk already (affected file(s): e.bin)", error);
    BundleFileAddData onDisk("rel/e.bin", test::makeTTH(7), 1);
    // A file already on disk is reported with a FileException, whereas conflicts within the queue
    // are expected as a QueueException.
    EXPECT_EQ("File exists on the disk already",
              errorOf<FileException>([&] { queue().createFileBundleHooked(context(), onDisk); }));
}

// The first request sets up a.bin with hash 1 and 100 bytes. The table below then changes one
// thing at a time, so each text can be tied to one cause.
TEST_F(QueueAddingTest, FileBundlesRefuseConflictsAtTheirPath) {
    BundleFileAddData file("a.bin", test::makeTTH(1), 100);
    auto outcome = queue().createFileBundleHooked(context(), file);
    EXPECT_FALSE(outcome.merged);
    EXPECT_TRUE(outcome.bundle->isFileBundle());
    EXPECT_EQ(std::vector<std::string>{"The file a.bin has been added in queue (100 B)"}, env.queueLog());

    // Pairs a request with the exact text it must be refused with.
    struct Case {
        BundleFileAddData file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"a.bin", test::makeTTH(1), 101}, "A file with a different size already exists in the queue"},
        {{"a.bin", test::makeTTH(2), 100}, "A file with different TTH root already exists in the queue"},
        {{"b.bin", test::makeTTH(3), 0}, "0-bytes items can't be queued"},
        {{"Descript.ion", test::makeTTH(4), 1}, "File matches the download skiplist"},
    };
    // Each case is copied, because the table is const and the request needs an object it may
    // modify.
    for (auto c : cases)
        EXPECT_EQ(c.error, errorOf<QueueException>([&] { queue().createFileBundleHooked(context(), c.file); }))
            << c.file.name;

    // 4100 characters exceed both Linux limits, 255 bytes for one name and 4096 for a path.
    BundleFileAddData tooLong(std::string(4100, 'n'), test::makeTTH(5), 1);
    EXPECT_EQ("Target filename too long",
              errorOf<QueueException>([&] { queue().createFileBundleHooked(context(), tooLong); }));
    // With no directory given and none in the name, there is no full path to write to. The text
    // points at the download directory setting, where such an empty directory would come from.
    BundleFileAddData relative("x.bin", test::makeTTH(6), 1);
    EXPECT_EQ("Invalid target file (missing directory, check default download directory setting)",
              errorOf<QueueException>(
                  [&] { queue().createFileBundleHooked({std::string(), HintedUser(), nullptr}, relative); }));
}

// Neither is on the disk yet: the one of the two queued second could only fail once downloaded.
TEST_F(QueueAddingTest, AFileAndADirectoryOfOnePathAreNotBothQueued) {
    // Builds the expected text from a path below the download directory. These refusals give the
    // full target, not the name as requested.
    const auto taken = [this](const std::string& path) { return "Invalid path: " + downloads() + path; };
    std::string error;
    ASSERT_TRUE(addDirectory("Rel", {{"Sub/a.bin", test::makeTTH(1), 100}}, error));
    // Two levels of the same conflict: a file named as the bundle's own directory, then one named
    // as a subdirectory that exists just because a queued file lies in it.
    BundleFileAddData sameAsBundle("Rel", test::makeTTH(2), 100);
    EXPECT_EQ(taken("Rel"), errorOf<QueueException>([&] { queue().createFileBundleHooked(context(), sameAsBundle); }));
    BundleFileAddData sameAsDirectory("Sub", test::makeTTH(3), 100);
    EXPECT_EQ(taken("Rel/Sub"), errorOf<QueueException>([&] {
                  queue().createFileBundleHooked({downloads() + "Rel/", HintedUser(), nullptr}, sameAsDirectory);
              }));
    // The reverse case: a.bin is queued as a file, so it cannot also be the directory that b.bin
    // would need.
    EXPECT_FALSE(addDirectory("Rel", {{"Sub/a.bin/b.bin", test::makeTTH(4), 100}}, error));
    EXPECT_EQ(taken("Rel/Sub/a.bin/b.bin") + " (affected file(s): Sub/a.bin/b.bin)", error);

    BundleFileAddData solo("Solo", test::makeTTH(5), 100);
    queue().createFileBundleHooked(context(), solo);
    EXPECT_FALSE(addDirectory("Solo", {{"b.bin", test::makeTTH(6), 100}}, error));
    EXPECT_EQ(taken("Solo/b.bin") + " (affected file(s): b.bin)", error);
    BundleFileAddData inside("c.bin", test::makeTTH(7), 100);
    // Deep/ is no bundle of its own; it is merely the directory that c.bin will be written to.
    // That is enough to keep a file named Deep out.
    queue().createFileBundleHooked({downloads() + "Deep/", HintedUser(), nullptr}, inside);
    BundleFileAddData aboveFileBundle("Deep", test::makeTTH(8), 100);
    EXPECT_EQ(taken("Deep"), errorOf<QueueException>([&] { queue().createFileBundleHooked(context(), aboveFileBundle); }));

    // Within one request, in either order.
    auto outcome = addDirectory("Mixed", {{"x", test::makeTTH(9), 100},
                                          {"x/y.bin", test::makeTTH(10), 100},
                                          {"z/y.bin", test::makeTTH(11), 100},
                                          {"z", test::makeTTH(12), 100}},
                                error);
    ASSERT_TRUE(outcome);
    // Whichever comes first in the request wins. The file x is taken, so x/y.bin is refused;
    // z/y.bin makes z a directory, so the file z is refused.
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ(2, outcome->filesFailed);
    EXPECT_NE(std::string::npos, error.find(taken("Mixed/x/y.bin") + " (affected file(s): x/y.bin)")) << error;
    EXPECT_NE(std::string::npos, error.find(taken("Mixed/z") + " (affected file(s): z)")) << error;
    EXPECT_TRUE(queue().findFile(downloads() + "Mixed/x"));
    EXPECT_TRUE(queue().findFile(downloads() + "Mixed/z/y.bin"));

    // The same file again is no conflict.
    EXPECT_TRUE(addDirectory("Rel", {{"Sub/a.bin", test::makeTTH(1), 100}}, error));
    // Rel/Sub/a.bin, Solo, Deep/c.bin, Mixed/x and Mixed/z/y.bin make five. The repeated request
    // just above adds none, and neither do the refused ones.
    EXPECT_EQ(5u, queue().getBundleFileCount());
}

// A file's temporary file takes the name of a directory that another file of the queue may need:
// whichever of the two is written second could not open its file, which pauses the whole bundle.
TEST_F(QueueAddingTest, AFileAndADirectoryNamedAsItsTemporaryFileAreNotBothQueued) {
    const auto taken = [this](const std::string& path) { return "Invalid path: " + downloads() + path; };
    // Made a std::string so that a literal can be joined to it with +, which two character
    // pointers do not allow.
    const std::string temporary = QueueItem::TEMP_EXTENSION;
    std::string error;
    // While downloading, x is written to x.dctmp, which x/y's counterpart x.dctmp/y.bin needs as a
    // directory. The pair with z puts the same clash in the opposite order, so both the new file's
    // temporary name and its directories have to be compared with what is queued.
    auto outcome = addDirectory("Mixed", {{"x", test::makeTTH(1), 100},
                                          {"x" + temporary + "/y.bin", test::makeTTH(2), 100},
                                          {"z" + temporary + "/y.bin", test::makeTTH(3), 100},
                                          {"z", test::makeTTH(4), 100}},
                                error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ(2, outcome->filesFailed);
    EXPECT_NE(std::string::npos, error.find(taken("Mixed/x" + temporary + "/y.bin"))) << error;
    EXPECT_NE(std::string::npos, error.find(taken("Mixed/z") + " (affected file(s): z)")) << error;
    EXPECT_TRUE(queue().findFile(downloads() + "Mixed/x"));
    EXPECT_TRUE(queue().findFile(downloads() + "Mixed/z" + temporary + "/y.bin"));

    // File bundles, in either order.
    BundleFileAddData solo("Solo", test::makeTTH(5), 100);
    queue().createFileBundleHooked(context(), solo);
    // The clash runs across two bundles here: Solo will be written to Solo.dctmp, so no file may
    // be queued below a directory of that name.
    BundleFileAddData belowSoloTemporary("a.bin", test::makeTTH(6), 100);
    EXPECT_EQ(taken("Solo" + temporary + "/a.bin"), errorOf<QueueException>([&] {
                  queue().createFileBundleHooked({downloads() + "Solo" + temporary + "/", HintedUser(), nullptr},
                                                 belowSoloTemporary);
              }));
    // Opposite order: the directory Deep.dctmp is in use first, so the file Deep is refused,
    // although nothing in the queue is called Deep.
    BundleFileAddData inside("c.bin", test::makeTTH(7), 100);
    queue().createFileBundleHooked({downloads() + "Deep" + temporary + "/", HintedUser(), nullptr}, inside);
    BundleFileAddData besideFileBundle("Deep", test::makeTTH(8), 100);
    EXPECT_EQ(taken("Deep"),
              errorOf<QueueException>([&] { queue().createFileBundleHooked(context(), besideFileBundle); }));
}

TEST_F(QueueAddingTest, SourceUsersAreChecked) {
    auto* clients = ClientManager::getInstance();
    // One case for each refusal. The text about the hub starts with the user's nicks as the client
    // manager gives them, so the expected text is built with the same call.
    const std::vector<std::pair<HintedUser, std::string>> cases = {
        {HintedUser(), "Unknown user"},
        {offlineUser(1, ""), clients->getNicksText(offlineUser(1, "")) + ": No known hub"},
        {HintedUser(clients->getOwnUser(), "adc://hub.example:1511"), "You're trying to download from yourself!"},
    };
    for (const auto& [user, text] : cases)
        EXPECT_EQ(text, errorOf<QueueException>([&] { queue().checkSourceUser(user, nullptr); }));
    // Being offline is no reason for refusal: a user with a known hub passes.
    EXPECT_NO_THROW(queue().checkSourceUser(offlineUser(2), nullptr));
}

// Offers one callback for each of three validation hooks and keeps no state, so a single object
// can be subscribed to all of them.
class Rejecter {
public:
    // A source check has no data to hand back, hence the nullptr_t result: it can accept or
    // reject, nothing more. The second text of a rejection is what appears in the error, after the
    // subscriber's display name.
    ActionHookResult<std::nullptr_t> rejectUser(const HintedUser&, const QueueManager::SourceHook::Getter& getter) {
        return getter.makeRejection("no_user", "not this one");
    }
    ActionHookResult<BundleAddHookResult> rejectBundle(const std::string&, const BundleAddData&, const HintedUser&,
                                                       bool, const QueueManager::BundleAddHook::Getter& getter) {
        return getter.makeRejection("no_bundle", "no thanks");
    }
    // Judges the file by its requested name. A file that passes is given the highest priority, so
    // one callback shows both uses of this hook.
    ActionHookResult<BundleFileAddHookResult> prioritise(const std::string&, const BundleFileAddData& file,
                                                         const QueueManager::BundleFileAddHook::Getter& getter) {
        if (file.name == "bad.bin")
            return getter.makeRejection("no_file", "bad file");
        return getter.makeData({Priority::HIGHEST});
    }
};

TEST_F(QueueAddingTest, HooksRejectWithTheirNameAndSetPriorities) {
    Rejecter rejecter;
    // Only its address matters: it serves as an identity that is shared by the subscriber and,
    // later on, by the caller of a request.
    int owner = 0;
    queue().bundleFileValidationHook.addSubscriber({"files", "File checker", &owner}, &Rejecter::prioritise, &rejecter);
    std::string error;
    auto outcome = addDirectory("Rel", {{"good.bin", test::makeTTH(1), 10}, {"bad.bin", test::makeTTH(2), 10}}, error);
    ASSERT_TRUE(outcome);
    // A hook's rejection is summed up like a built-in refusal: display name, reason, then the
    // files it struck. The other file of the request goes through.
    EXPECT_EQ("File checker: bad file (affected file(s): bad.bin)", error);
    EXPECT_EQ(Priority::HIGHEST, queue().findFile(downloads() + "Rel/good.bin")->getPriority());

    // The request's own caller is not asked.
    BundleFileAddDataList own = {{"bad.bin", test::makeTTH(2), 10}};
    BundleAddData data("Own", Priority::DEFAULT, 0);
    // bad.bin was rejected a moment ago and is accepted now, because the caller equals the
    // subscriber's owner and the hook is skipped.
    EXPECT_TRUE(queue().createDirectoryBundleHooked({downloads(), HintedUser(), &owner}, data, own, error));

    // This subscriber has a null owner and the check below is made with a null caller, yet the
    // hook is asked. Two nulls do not count as the same caller.
    queue().sourceValidationHook.addSubscriber({"users", "User checker", nullptr}, &Rejecter::rejectUser, &rejecter);
    EXPECT_EQ("User checker: not this one",
              errorOf<QueueException>([&] { queue().checkSourceUser(offlineUser(1), nullptr); }));

    queue().bundleValidationHook.addSubscriber({"bundles", "Bundle checker", nullptr}, &Rejecter::rejectBundle,
                                               &rejecter);
    // A rejection of the bundle ends the whole request, so no affected files are listed. The
    // single file below goes through the same bundle hook and throws the same text.
    EXPECT_FALSE(addDirectory("Other", {{"x.bin", test::makeTTH(3), 10}}, error));
    EXPECT_EQ("Bundle checker: no thanks", error);
    BundleFileAddData file("y.bin", test::makeTTH(4), 10);
    EXPECT_EQ("Bundle checker: no thanks",
              errorOf<QueueException>([&] { queue().createFileBundleHooked(context(), file); }));
}

TEST_F(QueueAddingTest, DupesAreRefusedOnlyWhenAskedAndSmallOnesOnlyAlongOthers) {
    std::string error;
    // Sets up one large and one tiny file, 10 MiB and 100 bytes, as the originals that the later
    // requests repeat.
    ASSERT_TRUE(addDirectory("First", {{"a.bin", test::makeTTH(1), 10 * 1024 * 1024}, {"s.nfo", test::makeTTH(2), 100}}, error));
    // Without the setting the same TTH may be queued twice.
    ASSERT_TRUE(addDirectory("Second", {{"a.bin", test::makeTTH(1), 10 * 1024 * 1024}}, error));

    env.settings().setBool(S::DontDlAlreadyQueued, true);
    EXPECT_FALSE(addDirectory("Third", {{"a.bin", test::makeTTH(1), 10 * 1024 * 1024}}, error));
    // Just the start of the text is compared, since hash 1 lies in both First and Second and
    // either directory may be named.
    EXPECT_EQ(0u, error.find("A file with the same hash exists in a queued directory " + downloads())) << error;

    // A tiny dupe alone is still refused, as the request would bring nothing new.
    EXPECT_FALSE(addDirectory("Fourth", {{"s.nfo", test::makeTTH(2), 100}}, error));
    EXPECT_NE(std::string::npos, error.find("(affected file(s): s.nfo)")) << error;

    // Next to a file that is new, the same tiny dupe is let through and leaves no error. A release
    // can thus keep its small common files.
    auto outcome = addDirectory("Fifth", {{"s.nfo", test::makeTTH(2), 100}, {"new.bin", test::makeTTH(3), 100}}, error);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ("", error);

    // A file queued again is no dupe of itself, whichever copy of its TTH the queue finds first and
    // however its name is spelled.
    for (const auto& [directory, name] : {std::pair<std::string, std::string>{"First", "a.bin"},
                                          {"Second", "a.bin"}, {"first", "A.BIN"}}) {
        // The lengths add up to 10, 11 and 10, so the last round brings the user of the first
        // round again, under a different spelling. The file counts as updated all the same.
        const auto user = offlineUser(static_cast<uint8_t>(directory.size() + name.size()));
        outcome = addDirectory(directory, {{name, test::makeTTH(1), 10 * 1024 * 1024}}, error, user);
        ASSERT_TRUE(outcome) << directory << "/" << name << ": " << error;
        EXPECT_EQ(1, outcome->filesUpdated);
        // Finding the file with the spelling first/A.BIN shows that paths of queued files are
        // matched without case.
        EXPECT_TRUE(queue().findFile(downloads() + directory + "/" + name)->isSource(user.user));
    }
}

// Queues the TTH of each file being checked into another directory once, but for files named "own…",
// as another request (another API client, a search result, a file list) may while a hook waits for
// its API subscriber.
class SameHashAdder {
public:
    // The directory is where the copies go. It has to differ from those of the tested requests, so
    // that the copies are real dupes elsewhere.
    SameHashAdder(QueueManager& queue, std::string directory) : queue(queue), directory(std::move(directory)) {}

    ActionHookResult<BundleFileAddHookResult> addOnce(const std::string&, const BundleFileAddData& file,
                                                      const QueueManager::BundleFileAddHook::Getter& getter) {
        // The name is tested first, so files starting with "own" never enter the set. insert
        // reports true just for a hash not seen before, which makes one copy per hash even when
        // the hook is asked about it again.
        if (Util::getFileName(file.name).rfind("own", 0) != 0 && added.insert(file.tth.toBase32()).second) {
            // Takes hash and size from the file being checked and changes the name, so a.bin leads
            // to other-a.bin.
            BundleFileAddData other("other-" + Util::getFileName(file.name), file.tth, file.size);
            // Made as this subscriber's own request, which its hook does not ask again.
            queue.createFileBundleHooked({directory, HintedUser(), this}, other);
        }
        return getter.makeData({Priority::DEFAULT});
    }

private:
    QueueManager& queue;
    const std::string directory;
    // Hashes already copied, kept as base32 text.
    std::set<std::string> added;
};

// When each request starts, its hash is not yet queued; the copy arrives while the hook runs. A
// dupe check made before the hooks alone would miss it, so the outcome here must match that of a
// hash queued beforehand.
TEST_F(QueueAddingTest, AHashQueuedElsewhereDuringTheChecksIsADupeOfTheRequest) {
    env.settings().setBool(S::DontDlAlreadyQueued, true);
    SameHashAdder adder(queue(), downloads() + "Elsewhere/");
    queue().bundleFileValidationHook.addSubscriber({"same", "Same hash adder", &adder}, &SameHashAdder::addOnce,
                                                   &adder);
    const int64_t large = 10 * 1024 * 1024;
    const std::string dupe = "A file with the same hash exists in a queued directory ";
    // Counts the places a hash is queued at. One means the hook's copy alone; two means the
    // request's file was accepted too.
    const auto targetsOf = [this](uint8_t seed) { return queue().getTargets(test::makeTTH(seed)).size(); };

    std::string error;
    EXPECT_FALSE(addDirectory("Large", {{"a.bin", test::makeTTH(1), large}}, error));
    EXPECT_EQ(0u, error.find(dupe)) << error;
    EXPECT_EQ(1u, targetsOf(1));
    EXPECT_FALSE(queue().findFile(downloads() + "Large/a.bin"));

    // The rest of the request is queued; a small dupe along it too, as when it was queued before.
    auto outcome = addDirectory("Mixed", {{"b.bin", test::makeTTH(2), large},
                                          {"s.nfo", test::makeTTH(3), 100},
                                          {"own.bin", test::makeTTH(4), large}},
                                error);
    ASSERT_TRUE(outcome) << error;
    // The two are s.nfo, a tiny dupe let through beside others, and own.bin, which the hook did
    // not copy. The large b.bin became a dupe during the checks and is dropped from the request.
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ(1, outcome->filesFailed);
    EXPECT_EQ(0u, error.find(dupe)) << error;
    EXPECT_NE(std::string::npos, error.find("(affected file(s): b.bin)")) << error;
    // A dupe that is let through is not mentioned in the error.
    EXPECT_EQ(std::string::npos, error.find("s.nfo")) << error;
    EXPECT_FALSE(queue().findFile(downloads() + "Mixed/b.bin"));
    EXPECT_TRUE(queue().findFile(downloads() + "Mixed/s.nfo"));
    // Elsewhere/other-s.nfo and Mixed/s.nfo.
    EXPECT_EQ(2u, targetsOf(3));

    // Only small dupes left add nothing, as when the hash was queued before.
    EXPECT_FALSE(addDirectory("Small", {{"t.nfo", test::makeTTH(5), 100}}, error));
    EXPECT_NE(std::string::npos, error.find("(affected file(s): t.nfo)")) << error;
    EXPECT_EQ(1u, targetsOf(5));

    // A request's own files sharing a hash are no dupes of each other.
    outcome = addDirectory("Twins", {{"own1.bin", test::makeTTH(6), large}, {"own2.bin", test::makeTTH(6), large}},
                           error);
    ASSERT_TRUE(outcome) << error;
    // Both names start with "own", so the hook queues no copy and the shared hash exists within
    // this request alone. Comparing the request with itself would wrongly refuse the second file.
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ("", error);

    BundleFileAddData file("d.bin", test::makeTTH(7), large);
    // A single file throws a DupeException for this, with the same text that a directory request
    // returns in its error.
    EXPECT_EQ(0u, errorOf<DupeException>([&] { queue().createFileBundleHooked(context(), file); }).find(dupe));
    EXPECT_EQ(1u, targetsOf(7));
    EXPECT_FALSE(queue().findFile(downloads() + "d.bin"));
}

// The file asks for the highest priority and gets HIGH because its bundle is paused. In a bundle
// that is not paused the highest priority is kept, as the hook test above shows.
TEST_F(QueueAddingTest, NewFilesOfAPausedBundleGetHighAtMost) {
    std::string error;
    BundleAddData data("Paused", Priority::PAUSED, 0);
    BundleFileAddDataList files = {{"a.bin", test::makeTTH(1), 10, Priority::HIGHEST}};
    ASSERT_TRUE(queue().createDirectoryBundleHooked(context(), data, files, error));
    EXPECT_EQ(Priority::HIGH, queue().findFile(downloads() + "Paused/a.bin")->getPriority());
}

// Starts with the default list, under which .nfo files get HIGH, then replaces the list and checks
// that the old names lose their priority.
TEST_F(QueueAddingTest, HighestPriorityNamesFollowTheSettings) {
    std::string error;
    const int64_t size = 1000000;
    ASSERT_TRUE(addDirectory("A", {{"x.nfo", test::makeTTH(1), size}}, error));
    EXPECT_EQ(Priority::HIGH, queue().findFile(downloads() + "A/x.nfo")->getPriority());

    // The new pattern is a regular expression matching exactly x.txt. It replaces the default list
    // rather than extending it, so x.nfo no longer matches.
    env.settings().setStr(S::HighPrioFiles, "^x\\.txt$");
    env.settings().setBool(S::HighestPriorityUseRegexp, true);
    // Raises what a matching name receives from HIGH to HIGHEST.
    env.settings().setBool(S::PrioListHighest, true);
    queue().setMatchers();
    ASSERT_TRUE(addDirectory("B", {{"x.nfo", test::makeTTH(2), size}, {"x.txt", test::makeTTH(3), size}}, error));
    EXPECT_NE(Priority::HIGH, queue().findFile(downloads() + "B/x.nfo")->getPriority());
    EXPECT_EQ(Priority::HIGHEST, queue().findFile(downloads() + "B/x.txt")->getPriority());
}

TEST_F(QueueAddingTest, BundleTargetsAreFormattedWithTheLoginNameAndTheRemoteDateWhenAsked) {
    const int64_t date = 946684800; // 2000-01-01
    EXPECT_EQ("/d/" + Util::getLoginName() + "/", queue().formatBundleTarget("/d/%[username]/", date));
    // The setting is still off, so the given date is ignored and the year is the current one.
    EXPECT_EQ("/d/" + Util::formatTime("%Y", std::time(nullptr)) + "/", queue().formatBundleTarget("/d/%Y/", date));
    env.settings().setBool(S::FormatDirRemoteTime, true);
    EXPECT_EQ("/d/2000/", queue().formatBundleTarget("/d/%Y/", date));
    // A date of 0 stands for no date and falls back to the current time even with the setting on;
    // taken literally it would give a directory from around 1970.
    EXPECT_EQ("/d/" + Util::formatTime("%Y", std::time(nullptr)) + "/", queue().formatBundleTarget("/d/%Y/", 0));
}

TEST_F(QueueAddingTest, OpenedItemsHaveASizeLimitForTextsShownInTheClient) {
    // Exactly 1 MiB (1024 * 1024 = 1048576 bytes), which is still allowed: the limit is inclusive.
    OpenedItemData item{"notes.txt", test::makeTTH(1), 1048576, nullptr, offlineUser(1), true};
    // True asks for viewing inside the client and sets the client-view flag; false, used further
    // down, sets the open flag instead.
    auto file = queue().addOpenedItem(item, true);
    EXPECT_TRUE(file->isSet(QueueItem::FLAG_CLIENT_VIEW));
    EXPECT_EQ(Priority::HIGHEST, file->getPriority());
    EXPECT_FALSE(file->getBundle());
    // Opened files go to a directory of their own, not to the download directory.
    EXPECT_EQ(Util::getOpenPath(), Util::getFilePath(file->getTarget()));
    EXPECT_EQ(std::vector<std::string>{"itemAdded " + file->getTarget()}, env.events.events());
    // Not in a bundle: no part of what the hubs are told.
    EXPECT_EQ(0u, queue().getBundleFileCount());

    // Another hash, so that the next request is not taken for the item queued above.
    item.tth = test::makeTTH(2);
    item.size = 1048577;
    // One byte over the limit still rounds to 1.00 MiB, so the text shows two figures that look
    // alike. The comparison is made on bytes, not on the rounded sizes.
    const std::string tooBig =
        "The file notes.txt is too big to be viewed in the client (the file size is 1.00 MiB while the limit is 1 MiB)";
    // The refusal is both thrown and written to the log.
    EXPECT_EQ(tooBig, errorOf<QueueException>([&] { queue().addOpenedItem(item, true); }));
    EXPECT_EQ(std::vector<std::string>{tooBig}, env.queueLog());
    // The same size is accepted when the file is opened outside the client; the limit belongs to
    // the built-in view.
    EXPECT_TRUE(queue().addOpenedItem(item, false)->isSet(QueueItem::FLAG_OPEN));

    item.size = 0;
    EXPECT_EQ("A zero-byte file can't be opened", errorOf<QueueException>([&] { queue().addOpenedItem(item, false); }));
}

// A Windows peer's name of 255 characters takes up to three times as many bytes, past what a
// Linux file system keeps: such a file could be downloaded whole and then never moved to its target.
TEST_F(QueueAddingTest, NamesLongerThanTheFileSystemKeepsAreRefused) {
    // Each of the 100 characters takes three bytes in UTF-8, which makes 300 bytes. Linux file
    // systems commonly limit a name to 255 bytes, not characters, so counting characters would let
    // this name pass.
    std::string wide;
    for (int i = 0; i < 100; ++i)
        wide += "\xE4\xB8\xAD";
    const std::string longName = wide + ".mkv";
    test::TempDirectory scratch;
    // Checks the premise on the real file system first: if such a file could be created, refusing
    // it would be pointless.
    EXPECT_THROW(File(scratch.file(longName), File::WRITE, File::CREATE), FileException);

    std::string error;
    // The limit holds for each part of the path: the third entry has a short file name below an
    // overlong directory. The last one has exactly 255 bytes and passes.
    auto outcome = addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10},
                                        {longName, test::makeTTH(2), 10},
                                        {wide + "/b.bin", test::makeTTH(3), 10},
                                        {std::string(255, 'n'), test::makeTTH(4), 10}},
                                error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(2, outcome->filesQueued);
    EXPECT_EQ(2, outcome->filesFailed);
    EXPECT_NE(std::string::npos, error.find("Target filename too long")) << error;
    EXPECT_TRUE(queue().getTargets(test::makeTTH(2)).empty());
    EXPECT_TRUE(queue().getTargets(test::makeTTH(3)).empty());

    // Here the bundle's own directory is too long. It is reported through the file that would lie
    // in it, and with no file left the request returns empty.
    EXPECT_FALSE(addDirectory(wide, {{"c.bin", test::makeTTH(5), 10}}, error));
    EXPECT_EQ("Target filename too long (affected file(s): c.bin)", error);

    BundleFileAddData file(longName, test::makeTTH(6), 10);
    EXPECT_EQ("Target filename too long",
              errorOf<QueueException>([&] { queue().createFileBundleHooked(context(), file); }));
}

// The system takes no path of PATH_MAX bytes: a file whose temporary path reaches it could never be
// opened, and the failed open would stop its whole bundle.
TEST_F(QueueAddingTest, PathsWithoutRoomForTheTemporaryFileAreRefused) {
    const std::string directory = downloads() + "Rel/";
    // Fills up with directories of 200 characters and a separator until at most 201 characters are
    // missing, then ends in a file name of exactly the missing length. No part exceeds 255
    // characters, so the refusal below can come from the length of the whole path alone.
    const auto nameOfTarget = [&directory](size_t targetLength) {
        std::string name;
        while (directory.size() + name.size() + 201 < targetLength)
            name += std::string(200, 'd') + "/";
        return name + std::string(targetLength - directory.size() - name.size(), 'f');
    };
    // PATH_MAX counts the terminating null, so the longest usable path has PATH_MAX - 1
    // characters. With 4096 and the six characters of .dctmp, a target of 4089 just fits and one
    // of 4090 does not.
    const std::string fits = nameOfTarget(PATH_MAX - 1 - std::strlen(QueueItem::TEMP_EXTENSION));
    const std::string tight = nameOfTarget(PATH_MAX - std::strlen(QueueItem::TEMP_EXTENSION));
    // Guards the arithmetic of the lambda: the second name must miss by exactly one character, or
    // the test would not probe the boundary.
    ASSERT_EQ(size_t(PATH_MAX), directory.size() + tight.size() + std::strlen(QueueItem::TEMP_EXTENSION));

    std::string error;
    auto outcome =
        addDirectory("Rel", {{fits, test::makeTTH(1), 10}, {tight, test::makeTTH(2), 10}}, error);
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(1, outcome->filesQueued);
    EXPECT_EQ(1, outcome->filesFailed);
    EXPECT_NE(std::string::npos, error.find("Target filename too long")) << error;
    EXPECT_TRUE(queue().getTargets(test::makeTTH(2)).empty());
}

// A viewed file is queued outside any bundle: a bundle request naming its target must not take it
// over, and must not report a bundle that the queue never holds.
TEST_F(QueueAddingTest, AFileQueuedOutsideAnyBundleIsNotTakenIntoOne) {
    OpenedItemData item{"v.bin", test::makeTTH(1), 50, nullptr, offlineUser(1), false};
    const auto viewed = queue().addOpenedItem(item, true);
    // The target is split into directory and name so that the requests below lead to exactly the
    // path of the viewed file.
    const std::string directory = Util::getFilePath(viewed->getTarget());
    const std::string name = Util::getFileName(viewed->getTarget());
    env.events.clear();

    // Hash, size and path all agree with the queued file, so neither a size nor a hash conflict
    // can be the reason for the refusal.
    BundleFileAddData file(name, item.tth, item.size, Priority::DEFAULT, 0);
    const BundleAddContext fileContext{directory, offlineUser(2), nullptr};
    const auto refusal = errorOf<QueueException>([&] { queue().createFileBundleHooked(fileContext, file); });
    // Refused as a dupe although this test does not turn on the setting that refuses dupes
    // elsewhere.
    EXPECT_NE(std::string::npos, refusal.find("A file with the same hash exists in a queued directory")) << refusal;

    std::string error;
    // The last directory becomes the bundle's name and its parent the target, which joined again
    // give the same directory.
    BundleAddData data(Util::getLastDir(directory), Priority::DEFAULT, 0);
    BundleFileAddDataList files{{name, item.tth, item.size}};
    const BundleAddContext directoryContext{Util::getParentDir(directory), offlineUser(2), nullptr};
    EXPECT_FALSE(queue().createDirectoryBundleHooked(directoryContext, data, files, error));
    EXPECT_NE(std::string::npos, error.find("A file with the same hash exists in a queued directory")) << error;

    EXPECT_TRUE(queue().getBundles().empty());
    EXPECT_TRUE(env.events.events().empty());
    // The requests named a second user, who must not have become a source of the viewed file on
    // the way to being refused.
    EXPECT_EQ(1u, viewed->getSources().size());
    EXPECT_FALSE(viewed->getBundle());
}

TEST_F(QueueAddingTest, OnlineSourcesAreAskedForAConnectionOnceTheirFilesAreQueued) {
    test::HubUserFactory hub("adc://hub.example:1511");
    // Joining the hub makes alice online; the users from offlineUser could not be asked for a
    // connection.
    auto online = hub.join("alice");
    const HintedUser alice(online->getUser(), "adc://hub.example:1511");
    std::string error;
    ASSERT_TRUE(addDirectory("Rel", {{"a.bin", test::makeTTH(1), 10}, {"b.bin", test::makeTTH(2), 10}}, error, alice));
    const auto requests = env.connectionRequests();
    // Two files were queued from her, but she is asked once: the request is made per user, not per
    // file.
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(alice.user, requests[0].user.user);
    EXPECT_FALSE(requests[0].smallSlot);

    BundleAddData data("Paused", Priority::PAUSED, 0);
    BundleFileAddDataList files = {{"c.bin", test::makeTTH(3), 10}};
    ASSERT_TRUE(queue().createDirectoryBundleHooked(context(alice), data, files, error));
    // The recorded requests add up over the test, so a count still at 1 means that the paused
    // bundle asked for no connection.
    EXPECT_EQ(1u, env.connectionRequests().size());
}

TEST_F(QueueAddingTest, ATTHListAddsItsUserToTheQueuedFilesItNames) {
    std::string error;
    ASSERT_TRUE(addDirectory("Rel", {{"a.bin", test::makeTTH(1), 100000}, {"b.bin", test::makeTTH(2), 100000},
                                     {"c.bin", test::makeTTH(3), 100000}},
                             error));
    const auto sourceCount = [this](const char* name) {
        return queue().findFile(downloads() + "Rel/" + name)->getSources().size();
    };
    // Three hashes separated by spaces. The middle one is not in the queue and must be passed over
    // without stopping the search for the last.
    const std::string list = test::makeTTH(1).toBase32() + " " + test::makeTTH(9).toBase32() + " " + test::makeTTH(2).toBase32();

    // Without the match flag the list is ignored, even though it names queued files.
    queue().matchTTHList(list + " ", offlineUser(1), 0);
    EXPECT_EQ(0u, sourceCount("a.bin"));

    queue().matchTTHList(list + " ", offlineUser(1), QueueItem::FLAG_MATCH_QUEUE);
    EXPECT_EQ(1u, sourceCount("a.bin"));
    EXPECT_EQ(1u, sourceCount("b.bin"));
    EXPECT_EQ(0u, sourceCount("c.bin"));

    // The last TTH may end the text.
    queue().matchTTHList(list, offlineUser(2), QueueItem::FLAG_MATCH_QUEUE);
    // The user from the first list and the one from this list; without a trailing space the last
    // hash still has to be read.
    EXPECT_EQ(2u, sourceCount("b.bin"));
    // A cut-off TTH names nothing.
    queue().matchTTHList(test::makeTTH(3).toBase32().substr(0, 38), offlineUser(2), QueueItem::FLAG_MATCH_QUEUE);
    // A hash of 192 bits takes 39 base32 characters, so 38 are one too few, and c.bin, whose hash
    // was cut, gains no source.
    EXPECT_EQ(0u, sourceCount("c.bin"));

    env.log.clear();
    queue().matchTTHList(test::makeTTH(3).toBase32(), HintedUser(ClientManager::getInstance()->getOwnUser(), "adc://h:1"),
                         QueueItem::FLAG_MATCH_QUEUE);
    // A list is not answered with an exception: a source that cannot be added is written to the
    // log, and the file stays without one.
    EXPECT_EQ(std::vector<std::string>{"Failed to add source (You're trying to download from yourself!)"},
              env.queueLog());
    EXPECT_EQ(0u, sourceCount("c.bin"));
}

} // namespace
} // namespace vesk

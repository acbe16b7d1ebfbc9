/*
 * Drives DirectoryListing through its tasks and compares the events, tree, current location and
 * status that come out. A test opens a listing with the recorder attached, feeds it XML as a
 * string or as a file in the temporary directory, and reads the events back as plain strings.
 * Listings opened without browsing are checked straight after the add call, since their tasks have
 * run by then. Browsed ones work on a thread of their own, so those tests hold it with a promise
 * and wait for a marker task. The environment in the fixture outlives the listings, which are
 * locals.
 */
#include <torvane/ClientManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/Exception.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include "support/HubUserFactory.h"
#include "support/QueueTestEnvironment.h"
#include "support/ShareTreeEditor.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// Shared by the files whose content does not matter. The diff tests depend on that: two files with
// this hash count as the same whatever their names and sizes.
const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
// Identifies the listed user and is also part of the list file names: the "nick" in "failed nick:
// ..." comes from a file called "nick.<cid>.xml".
const std::string cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

// With base "/" the same text also serves as a full list on disk. The content is inserted
// unescaped, so a test can put broken XML into it or append some.
std::string partialList(const std::string& base, const std::string& content) {
    return "<FileListing Version=\"1\" Base=\"" + base + "\" BaseDate=\"1\">" + content + "</FileListing>";
}

// The size is fixed at 10, so an expected total is ten times the number of such files.
std::string fileElement(const std::string& name) {
    return "<File Name=\"" + name + "\" Size=\"10\" TTH=\"" + tth + "\"/>";
}

// Flattens the callbacks into strings, so that one vector comparison checks kind, arguments and
// order together. The mutex is needed because a browsed listing calls from its own thread while
// the test reads.
class EventRecorder : public DirectoryListingListener {
public:
    // Returns a copy taken under the lock; a reference could change while the test compares it.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(cs);
        return recorded;
    }
    void clear() {
        std::lock_guard<std::mutex> l(cs);
        recorded.clear();
    }
    // Lets a test wait for Closed. One recorder can take a single Closed: a second set_value would
    // throw inside a noexcept callback and end the process.
    std::promise<void> closedOnce;

    // The type is written as its enum number. In the expectations below 0 goes with loads that
    // place the client and 2 with loads that leave it where it is. The leading integer is not
    // recorded.
    void on(LoadingFinished, int64_t, const std::string& path, DirectoryLoadType type) noexcept override {
        record("finished " + path + " " + std::to_string(type));
    }
    void on(LoadingFailed, const std::string& reason) noexcept override { record("failed " + reason); }
    void on(LoadingStarted, bool changeDirectory) noexcept override {
        record(std::string("started ") + (changeDirectory ? "1" : "0"));
    }
    void on(Closed) noexcept override {
        record("closed");
        closedOnce.set_value();
    }
    void on(DirectoryChanged, const std::string& path, DirectoryLoadType type) noexcept override {
        record("changed " + path + " " + std::to_string(type));
    }
    void on(StatusMessage, const std::string& text) noexcept override { record("status " + text); }
    void on(Read) noexcept override { record("read"); }
    void on(ShareProfileChanged) noexcept override { record("profile"); }
    void on(UserUpdated) noexcept override { record("user"); }

private:
    void record(const std::string& event) {
        std::lock_guard<std::mutex> l(cs);
        recorded.push_back(event);
    }
    std::mutex cs;
    std::vector<std::string> recorded;
};

// The members are destroyed in reverse order and after the locals of the test body, so the
// recorder is still there while a listing goes away, and the environment goes last.
class DirectoryListingTaskTest : public ::testing::Test {
protected:
    test::QueueTestEnvironment env;
    test::TempDirectory dir;
    EventRecorder recorder;

    // No hub is joined for this user, so it is offline: an unforced directory change ends in "User
    // offline" and never reaches the queue.
    HintedUser user() {
        return HintedUser(ClientManager::getInstance()->getUser(CID(cid)), "adc://hub.example:1511");
    }

    // The listing keeps the address of the recorder, which is why the recorder belongs to the
    // fixture. With browsing set, tasks run on another thread and the caller must wait before it
    // checks anything.
    std::unique_ptr<DirectoryListing> open(bool partial, const std::string& fileName = "", bool browsing = false,
                                           bool own = false) {
        auto listing = std::make_unique<DirectoryListing>(user(), partial, fileName, browsing, own);
        listing->addListener(&recorder);
        return listing;
    }
};

// Covers how an exception leaving a task is turned into an event, a log line and a state, first
// with a real load and then with tasks that only throw.
TEST_F(DirectoryListingTaskTest, TheRunnerReportsEachKindOfFailure) {
    // The file is never written, so the load fails when it is opened. The system's wording of that
    // error varies, hence only the start of the event is compared.
    auto listing = open(false, dir.file("nick." + cid + ".xml"));
    listing->addFullListTask("/");
    const auto events = recorder.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("started 0", events[0]);
    EXPECT_EQ(0u, events[1].find("failed nick: ")) << events[1];
    // "failed nick: " is 13 characters long, so substr(13) leaves the bare error text, which the
    // log puts behind its own prefix.
    EXPECT_TRUE(env.log.waitForText("Failed to load the file list nick: " + events[1].substr(13)));

    // One thrown exception and the three places where it may show: the event, the log and the
    // listing's state.
    struct Case {
        std::function<void()> task;
        std::string event;
        // Empty: nothing logged.
        std::string logged;
        // Left in the listing's state until cleared.
        bool failedState;
    };
    // The type decides the treatment. AbortException and ShareException texts are passed on as
    // they are, and a general Exception gets the nick in front. A QueueException becomes a status
    // message and does not fail the listing. An AbortException without text still fires its event
    // but leaves log and state alone.
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, "failed Out of memory", "Out of memory", true},
        {[] { throw AbortException("Broken base"); }, "failed Broken base", "Broken base", true},
        {[] { throw AbortException(""); }, "failed ", "", false},
        {[] { throw ShareException("Not shared"); }, "failed Not shared", "", true},
        {[] { throw QueueException("The file list is queued already"); },
         "status Queueing failed:The file list is queued already", "", false},
        {[] { throw Exception("Unexpected end of stream"); }, "failed nick: Unexpected end of stream",
         "Unexpected end of stream", true},
    };
    for (const auto& c : cases) {
        // The failed state survives until it is cleared, so without this a case that expects no
        // failure would see the one before it.
        listing->clearLastError();
        recorder.clear();
        env.log.clear();
        // Capturing the case by reference is fine here because the task has run when the call
        // returns.
        listing->addAsyncTask([&c] { c.task(); });
        EXPECT_EQ(std::vector<std::string>{c.event}, recorder.events());
        const auto status = listing->getStatusInfo();
        if (c.failedState) {
            EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOAD_FAILED, status.state) << c.event;
            // "failed " is 7 characters, so "failed nick: Unexpected end of stream" must leave
            // "nick: Unexpected end of stream" in the status.
            EXPECT_EQ(c.event.substr(7), status.str);
        } else {
            EXPECT_NE(TrackableDownloadItem::STATE_DOWNLOAD_FAILED, status.state) << c.event;
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(env.log.waitForText("Failed to load the file list nick: " + c.logged)) << c.event;
        }
    }
    // The ones not logged left nothing behind the last logged one.
    env.log.clear();
    // Log lines are waited for, so checking at once that none came would prove little. A logged
    // failure is sent after the silent one: when "last" has arrived and is the only line, the
    // silent one wrote nothing.
    listing->addAsyncTask([] { throw AbortException(""); });
    listing->addAsyncTask([] { throw Exception("last"); });
    EXPECT_TRUE(env.log.waitForText("Failed to load the file list nick: last"));
    EXPECT_EQ(1u, env.log.lines("File lists").size());
}

// The path given to the task is where the client ends up, while the whole list is loaded from the
// root.
TEST_F(DirectoryListingTaskTest, AFullListLoadsAndPlacesTheClientAtItsDirectory) {
    dir.write("nick." + cid + ".xml", partialList("/", "<Directory Name=\"Music\">" + fileElement("a") + "</Directory>"));
    auto listing = open(false, dir.file("nick." + cid + ".xml"));
    // Checked before any task was added: it does not depend on the list having been loaded.
    EXPECT_TRUE(listing->isDownloaded());
    listing->addFullListTask("/Music/");
    EXPECT_FALSE(listing->getPartial());
    EXPECT_EQ((std::vector<std::string>{"started 0", "finished /Music/ 0"}), recorder.events());
    EXPECT_EQ(listing->findDirectory("/Music/"), listing->getCurrentLocation().directory);
    // One file of size 10 lies in /Music/, and the total of the location is that of this
    // directory.
    EXPECT_EQ(10, listing->getCurrentLocation().totalSize);
    EXPECT_TRUE(listing->isLoaded());
}

// A reload must not touch the browsed tree until the new list has been read to its end, because
// the client may hold pointers into it.
TEST_F(DirectoryListingTaskTest, AFullReloadThatFailsKeepsTheTreeThatWasBrowsed) {
    const auto name = "nick." + cid + ".xml";
    dir.write(name, partialList("/", "<Directory Name=\"Music\">" + fileElement("a") + "</Directory>"));
    // The path is kept by the listing and read again at every full load, so rewriting the file
    // below is enough to change what the reload sees.
    auto listing = open(false, dir.file(name));
    listing->addFullListTask("/Music/");
    const auto music = listing->findDirectory("/Music/");
    ASSERT_TRUE(music);

    // The new list breaks off after its first directory was read.
    dir.write(name, partialList("/", "<Directory Name=\"New\">" + fileElement("b") + "</Directory>") + "<Broken");
    recorder.clear();
    listing->addFullListTask("/");
    const auto events = recorder.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0u, events[1].find("failed nick: ")) << events[1];
    // Compares pointers, not paths: the directory must be the same object, not an equal one built
    // anew.
    EXPECT_EQ(music, listing->findDirectory("/Music/"));
    EXPECT_FALSE(listing->findDirectory("/New/"));
    ASSERT_EQ(1u, music->getFiles().size());
    EXPECT_EQ(music, listing->getCurrentLocation().directory);
    EXPECT_EQ(10, listing->getCurrentLocation().totalSize);
    // Had the root been left incomplete, its totals would come from stated values instead of its
    // files.
    EXPECT_EQ(DirectoryListing::Directory::TYPE_COMPLETE, listing->getRoot()->getType());

    // A partial listing stays partial, so its directories can still be asked for.
    auto partial = open(true, dir.file("missing.xml"));
    // The file name given to this listing does not exist, so the full load that follows fails on
    // opening it after the partial tree is in place.
    partial->addPartialListLoadTask(partialList("/", "<Directory Name=\"A\" Incomplete=\"1\"/>"), "/", false);
    partial->addFullListTask("/");
    EXPECT_TRUE(partial->getPartial());
    ASSERT_TRUE(partial->findDirectory("/A/"));
}

// Follows one listing through a first load, a load elsewhere and a reload of the place where the
// client stands, since these differ in events and in what they replace.
TEST_F(DirectoryListingTaskTest, PartialLoadsPlaceTheClientAndReloadsReplaceTheContent) {
    auto listing = open(true);
    // /Music/ has no list of its own. It is made up as a parent when the base /Music/Rock/ is
    // created.
    listing->addPartialListLoadTask(partialList("/Music/Rock/", fileElement("old")), "/Music/Rock/", false);
    const auto rock = listing->findDirectory("/Music/Rock/");
    ASSERT_TRUE(rock);
    EXPECT_EQ((std::vector<std::string>{"started 1", "finished /Music/Rock/ 0"}), recorder.events());
    EXPECT_EQ(rock, listing->getCurrentLocation().directory);

    // Elsewhere: reported as a background load, the client stays.
    recorder.clear();
    // /Other/ is neither the current location nor above it, so the finished event carries 2
    // instead of 0 although the call looks the same as the first.
    listing->addPartialListLoadTask(partialList("/Other/", fileElement("x")), "/Other/", false);
    EXPECT_EQ((std::vector<std::string>{"started 1", "finished /Other/ 2"}), recorder.events());
    EXPECT_EQ(rock, listing->getCurrentLocation().directory);

    // A complete base is emptied first: what the user no longer shares goes.
    recorder.clear();
    bool completed = false;
    listing->addPartialListLoadTask(partialList("/Music/Rock/", fileElement("new")), "/Music/Rock/", false,
                                    [&completed] { completed = true; });
    // The completion callback has run by now, as this listing handles the task within the call.
    EXPECT_TRUE(completed);
    EXPECT_EQ((std::vector<std::string>{"started 0", "finished /Music/Rock/ 0"}), recorder.events());
    // The pointer taken before the reload is still used: the directory object stays and only its
    // content is exchanged, so "old" is gone and "new" is the single file.
    ASSERT_EQ(1u, rock->getFiles().size());
    EXPECT_EQ("new", rock->getFiles().front()->getName());

    // A full listing takes no partial lists.
    auto full = open(false);
    recorder.clear();
    completed = false;
    // The task is dropped without a trace: no started or failed event and no completion call. A
    // caller waiting for the callback would wait in vain.
    full->addPartialListLoadTask(partialList("/A/", ""), "/A/", false, [&completed] { completed = true; });
    EXPECT_FALSE(completed);
    EXPECT_TRUE(recorder.events().empty());
}

// The partial counterpart of the full reload: a complete directory is only emptied once the answer
// has proved to be a whole listing.
TEST_F(DirectoryListingTaskTest, APartialReloadThatFailsKeepsTheDirectoryThatWasBrowsed) {
    auto listing = open(true);
    listing->addPartialListLoadTask(
        partialList("/Music/", "<Directory Name=\"Sub\">" + fileElement("s") + "</Directory>" + fileElement("a") +
                                   fileElement("b")),
        "/Music/", false);
    const auto music = listing->findDirectory("/Music/");
    ASSERT_TRUE(music);
    // The subdirectory is held as well, because emptying and refilling /Music/ would give it a new
    // object even if the names came out equal.
    const auto sub = listing->findDirectory("/Music/Sub/");
    ASSERT_TRUE(sub);

    // Answers that are no whole directory: a list that breaks off after its first file, and lists
    // without a listing at all.
    for (const std::string& answer :
         {"<FileListing Version=\"1\" Base=\"/Music/\">" + fileElement("new") + "<Broken",
          "<Other>" + fileElement("new") + "</Other>", std::string("<?xml version=\"1.0\"?>\r\n")}) {
        recorder.clear();
        listing->addPartialListLoadTask(answer, "/Music/", false);
        // "started" comes first and the failure second, so the failure is at index 1.
        const auto events = recorder.events();
        ASSERT_EQ(2u, events.size()) << answer;
        EXPECT_EQ(0u, events[1].find("failed ")) << events[1];
        EXPECT_EQ(music, listing->findDirectory("/Music/"));
        EXPECT_EQ(sub, listing->findDirectory("/Music/Sub/"));
        ASSERT_EQ(2u, music->getFiles().size()) << answer;
        EXPECT_EQ("a", music->getFiles().front()->getName());
        EXPECT_EQ(music, listing->getCurrentLocation().directory);
        // Three files of 10 each: "a" and "b" in /Music/ itself and "s" below it in Sub. The total
        // covers the subtree, so a lost Sub would show as 20.
        EXPECT_EQ(30, listing->getCurrentLocation().totalSize);
    }
}

// The client stands deep below a directory that a reload empties; the reload may fail before the
// end-of-load step moves the client, and what the client stands in must still know its path.
TEST_F(DirectoryListingTaskTest, ReloadsAboveTheCurrentLocationLeaveItInTheTree) {
    // Put below A this gives /A/B/C/ with one file in the innermost directory, so both parents
    // hold nothing but the next level.
    const auto nested = "<Directory Name=\"B\"><Directory Name=\"C\">" + fileElement("c") + "</Directory></Directory>";
    // Well-formed, but its base is not the /A/ that the load asks for, and that mismatch makes the
    // reload fail.
    const std::string brokenReload = partialList("/Elsewhere/", "");
    struct Case {
        const char* name;
        std::function<void(DirectoryListing&)> change;
        std::string expected;
    };
    // The first two changes fail and must leave the client where it was. The diff succeeds: the
    // only file shares its hash with the other list, so C, B and A become empty and go in turn,
    // and the client moves up to the root.
    const Case cases[] = {
        {"partial reload that fails",
         [&](DirectoryListing& l) { l.addPartialListLoadTask(brokenReload, "/A/", true); }, "/A/B/C/"},
        {"full reload that fails",
         [&](DirectoryListing& l) { l.addFullListTask("/"); }, "/A/B/C/"},
        {"diff that empties the parents",
         [&](DirectoryListing& l) {
             // Directory and file names differ from the tree on purpose, because the diff goes by
             // hash.
             dir.write("same.xml", partialList("/", "<Directory Name=\"X\">" + fileElement("x") + "</Directory>"));
             l.addListDiffTask(dir.file("same.xml"), false);
         },
         "/"},
    };
    for (const auto& c : cases) {
        // A new listing for each case, as the changes would otherwise add up. The missing file is
        // what makes the full reload fail.
        auto listing = open(true, dir.file("missing.xml"));
        listing->addPartialListLoadTask(partialList("/", "<Directory Name=\"A\">" + nested + "</Directory>"), "/",
                                        false);
        listing->setCurrentLocation(listing->findDirectory("/A/B/C/"));
        c.change(*listing);
        const auto location = listing->getCurrentLocation();
        // Stops here if the location is gone, since the next line reads through the pointer.
        ASSERT_TRUE(location.directory) << c.name;
        EXPECT_EQ(c.expected, location.directory->getAdcPath()) << c.name;
        // The path alone could be right for a directory already cut off from the tree. Finding the
        // same object from the root shows that it is still attached.
        EXPECT_EQ(location.directory, listing->findDirectory(c.expected)) << c.name;
    }
}

// A load of a directory not loaded before merges into what lies below it; when it breaks off inside
// a directory above the client, that directory is emptied, and the client must not be left in a
// directory whose parents are gone.
TEST_F(DirectoryListingTaskTest, ALoadThatBreaksOffAboveTheCurrentLocationLeavesItInTheTree) {
    auto listing = open(true);
    listing->addPartialListLoadTask(partialList("/", "<Directory Name=\"A\" Incomplete=\"1\" Directories=\"1\"/>"), "/",
                                    false);
    // The user is offline, so nothing is requested, yet B, D and C are made up below /A/ and the
    // client is put into the last one.
    listing->addDirectoryChangeTask("/A/B/D/C/", LOAD_CHANGE);
    ASSERT_EQ("/A/B/D/C/", listing->getCurrentLocation().directory->getAdcPath());

    // The text ends inside B after one child was read. B is emptied, Y included, and D and C go
    // with it.
    listing->addPartialListLoadTask(
        "<FileListing Version=\"1\" Base=\"/A/\"><Directory Name=\"B\"><Directory Name=\"Y\"/><Broken", "/A/", false);
    const auto location = listing->getCurrentLocation();
    ASSERT_TRUE(location.directory);
    // B is the deepest directory on the client's old path that is still in the tree.
    EXPECT_EQ("/A/B/", location.directory->getAdcPath());
    EXPECT_EQ(location.directory, listing->findDirectory("/A/B/"));
}

// A peer's list with a name that is not UTF-8 is refused whole; a client that follows only the
// listing's state must see that rather than a first load that never ends.
TEST_F(DirectoryListingTaskTest, AFirstListThatCannotBeReadLeavesItsFailureInTheState) {
    // The byte E9 opens a three-byte sequence in UTF-8, but the "n" behind it is no continuation
    // byte. Valid entries stand before and after it to show that nothing of the list is kept.
    const auto content = "<Directory Name=\"Good\"/>" + fileElement("bad\xE9name") + fileElement("ok");
    const auto fileName = "nick." + cid + ".xml";
    dir.write(fileName, partialList("/", content));
    auto partial = open(true);
    auto full = open(false, dir.file(fileName));
    // The same expectations hold for a list from a string and one from a file. The raw pointers
    // and the captured references stay valid because both listings live to the end of the test.
    const std::vector<std::pair<DirectoryListing*, std::function<void()>>> loads = {
        {partial.get(), [&] { partial->addPartialListLoadTask(partialList("/", content), "/", false); }},
        {full.get(), [&] { full->addFullListTask("/"); }},
    };
    for (const auto& [listing, load] : loads) {
        recorder.clear();
        load();
        const auto events = recorder.events();
        ASSERT_EQ(2u, events.size());
        ASSERT_EQ(0u, events[1].find("failed ")) << events[1];
        EXPECT_NE(std::string::npos, events[1].find(": Malformed UTF-8 data")) << events[1];
        // No location at all, not even the root: a client looking only at this could not tell a
        // failed first load from one still running. The state checked next makes the difference.
        EXPECT_FALSE(listing->getCurrentLocation().directory);
        const auto status = listing->getStatusInfo();
        EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOAD_FAILED, status.state);
        EXPECT_EQ(events[1].substr(7), status.str);
    }

    // Browsing on is asking again: the failure is cleared.
    partial->addDirectoryChangeTask("/", LOAD_CHANGE);
    // The user is offline, so the request itself goes nowhere, but making it has already taken the
    // listing out of the failed state.
    EXPECT_NE(TrackableDownloadItem::STATE_DOWNLOAD_FAILED, partial->getDownloadState());
}

// Moving the client and asking for the list are separate steps: the first works without the user,
// the second ends in a status message.
TEST_F(DirectoryListingTaskTest, DirectoryChangesOfAnOfflineUser) {
    auto listing = open(true);
    listing->addDirectoryChangeTask("/Music/", LOAD_CHANGE);
    EXPECT_EQ((std::vector<std::string>{"changed /Music/ 0", "status User offline"}), recorder.events());
    const auto music = listing->findDirectory("/Music/");
    ASSERT_TRUE(music);
    // Made up by the change and not loaded, so it is marked incomplete.
    EXPECT_EQ(DirectoryListing::Directory::TYPE_INCOMPLETE_CHILDREN, music->getType());
    // The loading mark has to be taken back when the request is not sent, otherwise the directory
    // would look busy for ever.
    EXPECT_EQ(LOAD_NONE, music->getLoading());

    // Already there: no second change event.
    recorder.clear();
    listing->addDirectoryChangeTask("/Music/", LOAD_CHANGE);
    EXPECT_EQ(std::vector<std::string>{"status User offline"}, recorder.events());

    // In the background the client stays.
    recorder.clear();
    listing->addDirectoryChangeTask("/Video/", LOAD_BACKGROUND);
    EXPECT_EQ(std::vector<std::string>{"status User offline"}, recorder.events());
    EXPECT_EQ(music, listing->getCurrentLocation().directory);

    // A full list has no directories to make up.
    auto full = open(false);
    recorder.clear();
    // What a full list does not contain does not exist, so the change is ignored without an event.
    full->addDirectoryChangeTask("/Missing/", LOAD_CHANGE);
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(full->findDirectory("/Missing/"));
}

// A path the user does not share, asked for by the client, is made up on the way to it. The list of
// a directory above names every directory there, and what it does not name is not there.
TEST_F(DirectoryListingTaskTest, ADirectoryMadeUpOnTheWayGoesWhenTheListOfItsParentDoesNotNameIt) {
    auto listing = open(true);
    // Creates Music and Rock as unloaded parents and Live as a loaded directory, so that both
    // kinds lie below /Music/ when its list arrives.
    listing->addPartialListLoadTask(partialList("/Music/Rock/Live/", fileElement("kept")), "/Music/Rock/Live/", false);
    listing->addDirectoryChangeTask("/Music/Typo/Deeper/", LOAD_CHANGE);
    ASSERT_TRUE(listing->findDirectory("/Music/Typo/Deeper/"));

    // The list writes "rock" in lower case. Names are matched ignoring case, so this is the
    // existing Rock and not a second directory beside it.
    listing->addPartialListLoadTask(
        partialList("/Music/", "<Directory Name=\"rock\" Incomplete=\"1\" Directories=\"2\"/>" + fileElement("a")),
        "/Music/", false);
    const auto music = listing->findDirectory("/Music/");
    ASSERT_TRUE(music);
    EXPECT_FALSE(listing->findDirectory("/Music/Typo/"));
    ASSERT_EQ(1u, music->getDirectories().size());
    // What was loaded below a directory the list names stays.
    const auto live = listing->findDirectory("/Music/Rock/Live/");
    ASSERT_TRUE(live);
    EXPECT_EQ(1u, live->getFiles().size());
    // One for Rock itself plus the 2 that the list states for it. Rock is incomplete, so the
    // stated number counts, not the single Live known below it.
    EXPECT_EQ(3, music->getContentInfoStated().directories);
    // The client stood in /Music/Typo/Deeper/, which is gone, and was moved to the nearest
    // directory that is left.
    EXPECT_EQ(music, listing->getCurrentLocation().directory);
    // The location counts direct children only, hence 1 here against 3 above.
    EXPECT_EQ(1, listing->getCurrentLocation().directories);
}

TEST_F(DirectoryListingTaskTest, ADirectoryWhosePartialListFailedToLoadCanBeAskedForAgain) {
    auto listing = open(true);
    // Rebuilds the target under which the queue files a partial list of /Music/, so the test can
    // look it up. It must follow the naming used by the queue exactly.
    const auto target = QueueManager::buildListTarget({user(), nullptr, "/Music/"}) + ".partial[" +
                        Util::cleanPath("/Music/", true) + "]";
    auto& queue = env.queue();
    // Two ways to fail: a file name that is refused, and a list whose base is not the directory
    // asked for.
    for (const auto& xml : {partialList("/Music/", fileElement("..")), partialList("/Other/", "")}) {
        // The last argument sends the request although the user is offline; without it the change
        // would stop at "User offline" and mark nothing.
        listing->addDirectoryChangeTask("/Music/", LOAD_RELOAD, true);
        const auto music = listing->findDirectory("/Music/");
        ASSERT_TRUE(music);
        ASSERT_EQ(LOAD_RELOAD, music->getLoading());
        // The queue lets go of the list once it has handed it over.
        const auto list = queue.findFile(target);
        ASSERT_TRUE(list) << xml;
        queue.removeFile(list, false);

        recorder.clear();
        listing->addPartialListLoadTask(xml, "/Music/", false);
        ASSERT_EQ(2u, recorder.events().size());
        EXPECT_EQ(0u, recorder.events()[1].find("failed ")) << recorder.events()[1];
        // The mark set by the request must be removed on failure too, or the directory would count
        // as loading and isLoaded would stay false.
        EXPECT_EQ(LOAD_NONE, music->getLoading()) << xml;
        EXPECT_TRUE(listing->isLoaded()) << xml;
    }
    // The point of the test: after two failures another request still reaches the queue.
    listing->addDirectoryChangeTask("/Music/", LOAD_RELOAD, true);
    EXPECT_TRUE(queue.findFile(target));
}

// A list the queue refuses outright (here: no hub is known for the user yet) never comes, so the
// directory must not stay loading: once the user is reachable it can be asked for again.
TEST_F(DirectoryListingTaskTest, ADirectoryWhosePartialListTheQueueRefusedCanBeAskedForAgain) {
    // Built directly instead of through open(), because the user must come without the hub that
    // user() fills in.
    DirectoryListing listing(HintedUser(user().user, ""), true, "", false, false);
    listing.addListener(&recorder);
    listing.addDirectoryChangeTask("/Music/", LOAD_CHANGE, true);
    const auto events = recorder.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("changed /Music/ 0", events[0]);
    EXPECT_EQ(0u, events[1].find("failed ")) << events[1];
    const auto music = listing.findDirectory("/Music/");
    ASSERT_TRUE(music);
    // Marking comes with the request, so a refusal has to undo it in the same way as a failed load
    // does.
    EXPECT_EQ(LOAD_NONE, music->getLoading());

    // Supplies the hub that was lacking; the same forced request as before is now accepted.
    listing.addHubUrlChangeTask("adc://hub.example:1511");
    listing.addDirectoryChangeTask("/Music/", LOAD_CHANGE, true);
    // This time the mark stays, because a list is in the queue and will bring it to an end.
    EXPECT_EQ(LOAD_CHANGE, music->getLoading());
    EXPECT_TRUE(env.queue().findFile(QueueManager::buildListTarget({user(), nullptr, "/Music/"}) + ".partial[" +
                                     Util::cleanPath("/Music/", true) + "]"));
    listing.removeListener(&recorder);
}

TEST_F(DirectoryListingTaskTest, ReadIsSetOnceAndClearedByTheNextLoad) {
    auto listing = open(true);
    // This listing handles the calls one after the other, so the second finds the mark already
    // set.
    listing->setRead();
    listing->setRead();
    EXPECT_EQ(std::vector<std::string>{"read"}, recorder.events());
    listing->addPartialListLoadTask(partialList("/A/", ""), "/A/", false);
    EXPECT_FALSE(listing->isRead());

    // A browsed listing marks it on its own thread: two calls before it gets there still fire once.
    auto browsed = open(true, "", true);
    recorder.clear();
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the listing's thread so that both setRead calls are made before either is carried out.
    // Released any earlier, the first could be finished in time and the case would not be tested.
    browsed->addAsyncTask([released] { released.wait(); });
    browsed->setRead();
    browsed->setRead();
    release.set_value();
    std::promise<void> drained;
    // Tasks run in the order they were added, so once this one has run the work of both setRead
    // calls is done.
    browsed->addAsyncTask([&drained] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_TRUE(browsed->isRead());
    EXPECT_EQ(std::vector<std::string>{"read"}, recorder.events());
    browsed->close();
}

TEST_F(DirectoryListingTaskTest, HubAndProfileChanges) {
    auto listing = open(true);
    // The hub the listing already has: nothing changes, so nobody is told.
    listing->addHubUrlChangeTask("adc://hub.example:1511");
    EXPECT_TRUE(recorder.events().empty());
    listing->addHubUrlChangeTask("adc://other.example:1511");
    EXPECT_EQ(std::vector<std::string>{"user"}, recorder.events());
    EXPECT_EQ("adc://other.example:1511", listing->getHubUrl());

    // For an own list the file name is the number of the share profile, here 0, and no path.
    auto own = open(true, "0", false, true);
    recorder.clear();
    own->addShareProfileChangeTask(0);
    EXPECT_TRUE(recorder.events().empty());
    own->addShareProfileChangeTask(3);
    // The profile change goes into the file name, is read back from it as a number and is stored
    // as the last profile used.
    EXPECT_EQ("3", own->getFileName());
    EXPECT_EQ(std::optional<int>(3), own->getShareProfile());
    EXPECT_EQ(3, env.settings().getInt(SettingsManager::LastListProfile));
    // Only the last event is compared, so whatever the profile change reports before it is left
    // open.
    EXPECT_EQ("profile", recorder.events().back());
}

TEST_F(DirectoryListingTaskTest, TheListedUsersEventsOfTheHubRegistryAreForwarded) {
    test::HubUserFactory hub("adc://hub.example:1511");
    const auto carol = hub.join("carol");
    const auto dave = hub.join("dave");
    DirectoryListing listing(HintedUser(carol->getUser(), "adc://hub.example:1511"), true, "", false, false);
    listing.addListener(&recorder);
    auto* clients = ClientManager::getInstance();
    // Another user of the same hub, to show that the listing filters by user.
    clients->fire(ClientManagerListener::UserUpdated(), *dave);
    EXPECT_TRUE(recorder.events().empty());
    clients->fire(ClientManagerListener::UserUpdated(), *carol);
    clients->fire(ClientManagerListener::UserConnected(), *carol, false);
    clients->fire(ClientManagerListener::UserDisconnected(), carol->getUser(), true);
    // Connecting and disconnecting come out as the same event as an update. Nothing is waiting
    // here, so the three calls give three events.
    EXPECT_EQ((std::vector<std::string>{"user", "user", "user"}), recorder.events());
}

// A hub may send the listed user's INF again and again while the listing's thread is busy with a
// long load: the updates wait as one task, not one task each.
TEST_F(DirectoryListingTaskTest, UserUpdatesWaitingForABusyListingAreAnnouncedOnce) {
    test::HubUserFactory hub("adc://hub.example:1511");
    const auto carol = hub.join("carol");
    // Browsing is on, since updates can only pile up when tasks run on another thread.
    DirectoryListing listing(HintedUser(carol->getUser(), "adc://hub.example:1511"), true, "", true, false);
    listing.addListener(&recorder);
    // Works as a barrier because tasks keep their order: when the marker has run, whatever was
    // added before it has run too.
    const auto runUntilIdle = [&listing] {
        std::promise<void> idle;
        listing.addAsyncTask([&idle] { idle.set_value(); });
        idle.get_future().wait();
    };

    std::promise<void> running;
    std::promise<void> release;
    listing.addAsyncTask([&running, released = release.get_future().share()] {
        running.set_value();
        released.wait();
    });
    // Waits until the blocking task has really started. From here on further tasks can only queue
    // up behind it.
    running.get_future().wait();
    auto* clients = ClientManager::getInstance();
    for (int i = 0; i < 1000; ++i)
        clients->fire(ClientManagerListener::UserUpdated(), *carol);
    // A different callback, but it joins the same waiting task: 1001 calls end in one "user".
    clients->fire(ClientManagerListener::UserDisconnected(), carol->getUser(), true);
    release.set_value();
    runUntilIdle();
    EXPECT_EQ(std::vector<std::string>{"user"}, recorder.events());

    // Once announced, the next update is announced again.
    clients->fire(ClientManagerListener::UserUpdated(), *carol);
    // Shows that the waiting mark is cleared when the task runs. Were it left set, later updates
    // would be swallowed.
    runUntilIdle();
    EXPECT_EQ((std::vector<std::string>{"user", "user"}), recorder.events());
    listing.close();
}

// The other list is reduced to its hashes. Matching files go, and directories left empty by that
// go with them.
TEST_F(DirectoryListingTaskTest, ADiffRemovesWhatTheOtherListHolds) {
    // Name, size and directory all differ from the files below, which leaves the hash as the only
    // thing in common.
    const std::string other = "<File Name=\"x\" Size=\"1\" TTH=\"" + TTHValue(tth).toBase32() + "\"/>";
    dir.write("other.xml", partialList("/", "<Directory Name=\"Elsewhere\">" + other + "</Directory>"));
    // A hash that does not occur in the other list, so files carrying it must stay.
    const std::string kept = "KEPTKEPTKEPTKEPTKEPTKEPTKEPTKEPTKEPTKEP";
    auto listing = open(true);
    // Same holds only matching files, one of them of size 0, and disappears as a whole. Mixed has
    // its match in the middle, between two files that stay, so the removal must close the gap and
    // keep the order b, d.
    listing->addPartialListLoadTask(
        partialList("/", "<Directory Name=\"Same\"><File Name=\"a\" Size=\"10\" TTH=\"" + tth +
                             "\"/><File Name=\"empty\" Size=\"0\" TTH=\"" + tth + "\"/></Directory>" +
                             "<Directory Name=\"Mixed\"><File Name=\"b\" Size=\"5\" TTH=\"" + kept +
                             "\"/><File Name=\"c\" Size=\"5\" TTH=\"" + tth + "\"/><File Name=\"d\" Size=\"5\" TTH=\"" +
                             kept + "\"/></Directory>"),
        "/", false);
    recorder.clear();
    listing->addListDiffTask(dir.file("other.xml"), false);
    // A diff reports its end like a load but has no started event.
    EXPECT_EQ(std::vector<std::string>{"finished / 0"}, recorder.events());
    EXPECT_FALSE(listing->findDirectory("/Same/"));
    const auto mixed = listing->findDirectory("/Mixed/");
    ASSERT_TRUE(mixed);
    ASSERT_EQ(2u, mixed->getFiles().size());
    EXPECT_EQ("b", mixed->getFiles()[0]->getName());
    EXPECT_EQ("d", mixed->getFiles()[1]->getName());

    // Against itself nothing but the root is left.
    dir.write("same.xml", partialList("/", "<Directory Name=\"M\"><File Name=\"b\" Size=\"5\" TTH=\"" + kept +
                                               "\"/></Directory>"));
    // The hash of the files still left is now in the other list, so b and d go and then Mixed. The
    // root stays even when empty.
    listing->addListDiffTask(dir.file("same.xml"), false);
    EXPECT_TRUE(listing->getRoot()->getDirectories().empty());
    EXPECT_TRUE(listing->getRoot()->getFiles().empty());
}

// The client's totals describe what its directory holds once the tree changed under it.
TEST_F(DirectoryListingTaskTest, TheCurrentLocationCountsWhatIsLeftWhenItsDirectoryChanges) {
    auto listing = open(true);
    listing->addPartialListLoadTask(partialList("/", "<Directory Name=\"A\" Incomplete=\"1\" Directories=\"1\"/>"), "/",
                                    false);
    // B is not loaded yet and is made up here to place the client in it; the next load then fills
    // it.
    listing->addDirectoryChangeTask("/A/B/", LOAD_CHANGE);
    const std::string other = "<File Name=\"o\" Size=\"7\" TTH=\"KEPTKEPTKEPTKEPTKEPTKEPTKEPTKEPTKEPTKEP\"/>";
    // 10 for f1 and 7 for o. The sizes differ so that the total also tells which of the two was
    // removed.
    listing->addPartialListLoadTask(partialList("/A/B/", fileElement("f1") + other), "/A/B/", false);
    ASSERT_EQ("/A/B/", listing->getCurrentLocation().directory->getAdcPath());
    ASSERT_EQ(2, listing->getCurrentLocation().files);

    dir.write("other.xml", partialList("/", fileElement("elsewhere")));
    // f1 carries the hash of the other list and goes, leaving one file of 7.
    listing->addListDiffTask(dir.file("other.xml"), false);
    auto location = listing->getCurrentLocation();
    EXPECT_EQ("/A/B/", location.directory->getAdcPath());
    EXPECT_EQ(1, location.files);
    EXPECT_EQ(7, location.totalSize);

    // A list of its parent breaks off inside it: it is left unloaded and empty.
    listing->addPartialListLoadTask(
        "<FileListing Version=\"1\" Base=\"/A/\"><Directory Name=\"B\">" + fileElement("f1") + "<Broken", "/A/", true);
    location = listing->getCurrentLocation();
    // Location and tree must agree on the object before its counts are compared.
    ASSERT_EQ(listing->findDirectory("/A/B/"), location.directory);
    EXPECT_TRUE(location.directory->getFiles().empty());
    EXPECT_EQ(0, location.files);
    EXPECT_EQ(0, location.totalSize);
}

TEST_F(DirectoryListingTaskTest, TheCurrentLocationCountsWhatLoadsBelowItBring) {
    auto listing = open(true);
    listing->addPartialListLoadTask(
        partialList("/", "<Directory Name=\"Music\" Incomplete=\"1\" Size=\"5\"/>" + fileElement("f1")), "/", false);
    // 5 stated for the unloaded Music plus 10 for f1 in the root.
    ASSERT_EQ(15, listing->getCurrentLocation().totalSize);

    // The share grew since the list of its parent.
    listing->addPartialListLoadTask(partialList("/Music/", fileElement("m1")), "/Music/", true);
    auto location = listing->getCurrentLocation();
    EXPECT_EQ(listing->getRoot(), location.directory);
    // Music now holds a file of 10 instead of the stated 5, so the root has 10 + 10. The client
    // did not move, so its totals must be worked out again at a load below it.
    EXPECT_EQ(20, location.totalSize);

    listing->addPartialListLoadTask(partialList("/Video/", fileElement("v1")), "/Video/", true);
    location = listing->getCurrentLocation();
    EXPECT_EQ(listing->getRoot(), location.directory);
    // Video was not known to the root before and adds a directory and another 10. The file count
    // stays 1, as it covers only files directly in the location.
    EXPECT_EQ(30, location.totalSize);
    EXPECT_EQ(2, location.directories);
    EXPECT_EQ(1, location.files);
}

// Each load of a browsed list marks the whole tree again: a directory's mark must follow its
// content, not the number of loads that came before.
TEST_F(DirectoryListingTaskTest, DupeMarksFollowTheContentWhateverLoadsCameBefore) {
    // The marks are only wanted with this setting, so it has to be on before the listing loads
    // anything.
    env.settings().setBool(SettingsManager::DupesInFilelists, true);
    test::ShareTreeEditor tree(*ShareManager::getInstance());
    tree.addFile(tree.addRoot(dir.path() + "share/", "Share", {0}), "a.bin", 10, "shared");
    const auto shared = test::ShareTreeEditor::tthOf("shared");
    const auto queued = test::makeTTH(2);
    BundleFileAddData queuedFile("b.bin", queued, 10);
    env.queue().createFileBundleHooked({dir.path() + "dl/", HintedUser(), nullptr}, queuedFile);
    // Makes sure the queue knows the file in the way assumed below; otherwise a wrong mark would
    // be blamed on the listing.
    ASSERT_EQ(DUPE_QUEUE_FULL, env.queue().getFileDupeType(queued));

    const auto file = [](const std::string& name, const TTHValue& value) {
        return "<File Name=\"" + name + "\" Size=\"10\" TTH=\"" + value.toBase32() + "\"/>";
    };
    auto listing = open(true, "", true);
    // The listing works on its own thread, so the completion callback is what tells that the tree
    // can be read. After ten seconds the result is false and the test fails instead of hanging.
    const auto load = [&listing](const std::string& base, const std::string& content) {
        std::promise<void> loaded;
        listing->addPartialListLoadTask(partialList(base, content), base, false, [&loaded] { loaded.set_value(); });
        return loaded.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    ASSERT_TRUE(load("/", "<Directory Name=\"A\" Incomplete=\"1\"/><Directory Name=\"B\" Incomplete=\"1\"/>"));
    ASSERT_TRUE(load("/A/", file("a.bin", shared) + file("b.bin", queued)));
    const auto a = listing->findDirectory("/A/");
    ASSERT_TRUE(a);
    // One shared file followed by one queued file makes a partly shared directory.
    EXPECT_EQ(DUPE_SHARE_PARTIAL, a->getDupe());
    // Loads something unrelated. /A/ is marked a second time with unchanged content and must come
    // out the same.
    ASSERT_TRUE(load("/B/", file("c.bin", test::makeTTH(3))));
    EXPECT_EQ(DUPE_SHARE_PARTIAL, a->getDupe());

    // Reloaded with only the shared file, it is shared whole.
    ASSERT_TRUE(load("/A/", file("a.bin", shared)));
    EXPECT_EQ(DUPE_SHARE_FULL, a->getDupe());
    listing->close();
}

TEST_F(DirectoryListingTaskTest, ClosingABrowsedListingDropsItsQueuedTasks) {
    auto listing = open(true, "", true);
    std::promise<void> running;
    std::promise<void> release;
    auto released = release.get_future().share();
    listing->addAsyncTask([&running, released] {
        running.set_value();
        released.wait();
    });
    // Makes sure the first task is running and not merely queued, since close() drops what has not
    // started yet.
    running.get_future().wait();
    bool queuedRan = false;
    listing->addAsyncTask([&queuedRan] { queuedRan = true; });
    // Must come before the release: a thread let go earlier could reach the second task before the
    // listing is closing.
    listing->close();
    EXPECT_TRUE(listing->isClosing());
    release.set_value();
    recorder.closedOnce.get_future().wait();
    // The listing is destroyed before the flag is read, so the check covers what it may do up to
    // its end.
    listing.reset();
    EXPECT_FALSE(queuedRan);
    EXPECT_EQ(std::vector<std::string>{"closed"}, recorder.events());
}

} // namespace
} // namespace vesk

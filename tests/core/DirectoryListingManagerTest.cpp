/*
 * Exercises the manager of file listings through the queue it listens to: which listings are open,
 * one for each user, and what becomes of requests to download a directory out of a user's list. A
 * test opens a listing or places a request, then makes a list arrive, fail or vanish, by firing
 * queue events by hand, by passing XML to processListHooked or by finishing a driven download. It
 * then compares the queue's contents, the state of the records, the log and the events a recorder
 * collected. An open listing works on a task thread of its own, so results from there are awaited
 * with eventually or drained before they are read. Alice stands for users whose directories come
 * as partial lists, bob for NMDC users, whose directories are all served by one full list.
 */
#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/Search.h>
#include <torvane/StringTokenizer.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/Eventually.h"
#include "support/HeldDownloadDelivery.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"
#include "support/RunTogether.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using test::eventually;

// The user factory and the hinted users share this address, so a listing's hub can be compared
// with it.
const std::string hubUrl = "adc://hub.example:1511";
// The files made by fileElement all carry this one hash, so two files in a test list differ by
// name and size alone.
const std::string tth = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
// Flags for opening a listing to browse it by partial lists. Tests that pass FLAG_CLIENT_VIEW
// alone get a full list instead, and the listing then reports that it is not partial.
constexpr Flags::MaskType BROWSE_PARTIAL = QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_CLIENT_VIEW;
// Flags of the list that a directory request fetches for a user without the NMDC flag. They serve
// in two ways: as the expected flags of the queued item, which carries FLAG_FILE_LIST as well, and
// as the flags of a list passed to processListHooked.
constexpr Flags::MaskType DIRECTORY_PARTIAL =
    QueueItem::FLAG_BROWSE | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_RECURSIVE_LIST;

// The name goes into the attribute unescaped, so a test can pass a character reference, a raw line
// break or a zero byte and the list's reader gets it just as written. A caller who wants a quote
// or an ampersand in a name has to escape it first.
std::string fileElement(const std::string& name, int size = 10) {
    return "<File Name=\"" + name + "\" Size=\"" + std::to_string(size) + "\" TTH=\"" + tth + "\"/>";
}

// The base has to be the directory the list is loaded for: a listing with base "/" passed in for
// "/Share/" is rejected, which one test below relies on. The content is inserted as it is,
// elements and all.
std::string fileListing(const std::string& base, const std::string& content) {
    return "<FileListing Version=\"1\" Base=\"" + base + "\" BaseDate=\"1\">" + content + "</FileListing>";
}

// Writes each manager event down as a short text in order of arrival, so a test can compare a
// whole sequence at once, such as "created" followed by "open /". Events may come from the test's
// thread, a listing's task thread or a thread finishing a download, hence the lock around the
// vector.
class ManagerRecorder : public DirectoryListingManagerListener {
public:
    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on recording.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(cs);
        return recorded;
    }
    // Counts by prefix, since rfind with position 0 can match at the very start only. "open"
    // therefore counts both "open /" and "open / xml", while "open / xml" counts just the openings
    // that brought content along.
    size_t count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& event : events())
            n += event.rfind(prefix, 0) == 0;
        return n;
    }

    void on(ListingCreated, const ListingPtr&) noexcept override { record("created"); }
    // The suffix tells the two ways of opening apart: "open /" when the event has no XML, as for a
    // full list read from its file or the own list, and "open / xml" when the content of a partial
    // list came with it.
    void on(OpenListing, const ListingPtr&, const std::string& directory, const std::string& xml) noexcept override {
        record("open " + directory + (xml.empty() ? "" : " xml"));
    }
    void on(ListingClosed, const ListingPtr&) noexcept override { record("closed"); }
    void on(DirectoryDownloadAdded, const DownloadPtr& d) noexcept override { record("added " + id(d)); }
    void on(DirectoryDownloadRemoved, const DownloadPtr& d) noexcept override { record("removed " + id(d)); }
    // The outcome is not recorded; tests read it from the download record, which holds the number
    // of queued files and the bundle.
    void on(DirectoryDownloadProcessed, const DownloadPtr& d, const DirectoryAddOutcome&,
            const std::string&) noexcept override {
        record("processed " + id(d));
    }
    // Id and error share one text, for example "failed 4 Filelist directory not found", so a test
    // can count by the id alone or by the id with its reason.
    void on(DirectoryDownloadFailed, const DownloadPtr& d, const std::string& error) noexcept override {
        record("failed " + id(d) + " " + error);
    }

private:
    static std::string id(const DownloadPtr& download) { return std::to_string(download->getId()); }
    void record(const std::string& event) {
        std::lock_guard<std::mutex> l(cs);
        recorded.push_back(event);
    }
    // Guards recorded, for the writers and for the copy that events makes.
    std::mutex cs;
    std::vector<std::string> recorded;
};

class DirectoryListingManagerTest : public ::testing::Test {
protected:
    // The recorder and the users come after the exchange of the manager: a listener added to the
    // old instance would be lost along with it.
    void SetUp() override {
        // The environment makes the list manager before the queue: this one listens to it.
        DirectoryListingManager::deleteInstance();
        DirectoryListingManager::newInstance();
        lists().addListener(&recorder);
        alice = hub.join("alice");
        bob = hub.join("bob");
        // This flag decides the kind of list bob's requests fetch, so it has to be set before a
        // test places one.
        bob->getUser()->setFlag(User::NMDC);
    }
    // The recorder leaves while the manager still exists: the fixture's members, the environment
    // among them, are destroyed only after TearDown has run.
    void TearDown() override { lists().removeListener(&recorder); }

    // Looks the instance up at each call instead of keeping a reference, because SetUp replaces
    // the manager and one test does so again halfway through.
    DirectoryListingManager& lists() { return *DirectoryListingManager::getInstance(); }
    QueueManager& queue() { return env.queue(); }
    HintedUser onHub(const OnlineUserPtr& user) const { return HintedUser(user->getUser(), hubUrl); }
    // The path is passed on unchecked, which lets a test hand the queue a malformed one such as
    // "no/directory" and see it refused.
    FilelistAddData request(const OnlineUserPtr& user, const std::string& path) { return {onHub(user), nullptr, path}; }
    // Ends with a slash, so a bundle's expected path is this plus its name and another slash, as
    // in "dl/Rel/" below the configuration directory.
    std::string downloads() const { return env.config.path() + "dl/"; }

    // The lists the queue holds for the user, of the directories these tests ask for.
    QueueItemList listsOf(const OnlineUserPtr& user) {
        QueueItemList found;
        // A full list is queued under this target itself. A partial one has the same target
        // followed by ".partial[", the cleaned directory path and a closing bracket, so both kinds
        // can be looked up from this one stem.
        const auto target = QueueManager::buildListTarget(request(user, "/"));
        if (auto full = queue().findFile(target))
            found.push_back(full);
        // A partial list of a directory missing here goes unseen, and a test expecting an empty
        // queue would pass wrongly; a test that asks for a new directory has to add it. The result
        // has the full list first and the partial ones in this order, not in the order they were
        // queued.
        for (const auto& path : {"/", "/Music/", "/Other/", "/Share/", "/Share/Rel/"}) {
            if (auto partial = queue().findFile(target + ".partial[" + Util::cleanPath(path, true) + "]"))
                found.push_back(partial);
        }
        return found;
    }

    // TRUNCATE makes a second write under the same name replace the first. The length is given
    // explicitly, so a zero byte inside the XML reaches the file too, and the File object is gone
    // before the path is returned for reading.
    std::string writeList(const std::string& name, const std::string& xml) {
        const auto path = env.config.path() + name;
        File(path, File::WRITE, File::CREATE | File::TRUNCATE).write(xml.data(), xml.size());
        return path;
    }

    // Holds the listing's task thread in a task of its own until the returned promise is set.
    static std::promise<void> holdTasks(const DirectoryListingPtr& listing) {
        // The task refers to this local promise, which is sound because the function does not
        // return before the task has set it. Waiting for it also ensures that the thread is
        // occupied by then, so tasks added later queue up behind the held one.
        std::promise<void> running;
        std::promise<void> release;
        // The future is taken out before the promise goes to the caller. Both share one state, so
        // setting the returned promise wakes the task, and so does destroying it unset when a
        // failed assertion ends the test early.
        listing->addAsyncTask([&running, released = release.get_future().share()] {
            running.set_value();
            released.wait();
        });
        running.get_future().wait();
        return release;
    }

    // Closes alice's list while a task on the listing's own thread holds its last reference, lets
    // that task drop it there, and tells whether the listing then ended whole. The recorder is the
    // fixture's, as a listing set aside may be destroyed only after the call.
    bool closedFromItsOwnThread(DirectoryListingPtr listing) {
        listing->addListener(&closedRecorder);
        std::promise<void> running;
        std::promise<void> release;
        // The closure's holder is the reference meant to be the last one. It goes when the
        // finished task is destroyed, after released.wait() has returned.
        listing->addAsyncTask([holder = listing, &running, released = release.get_future().share()] {
            running.set_value();
            released.wait();
        });
        // The list may be removed only once the task is running; otherwise the closing could
        // overtake it and nothing would be held on the listing's thread.
        running.get_future().wait();
        // Two other references go before the task may end: the manager's here and the parameter's
        // on the next line. Callers have to move their pointer in, as a copy left in the test
        // would outlive the task's.
        EXPECT_TRUE(lists().removeList(alice->getUser()));
        listing.reset();
        release.set_value();
        // The waiting is on the fixture's flag and not on the listing, which no pointer here
        // reaches any longer.
        return eventually([this] { return closedRecorder.closed.load(); });
    }

    // Every task the listing had queued before now has run.
    static bool drained(const DirectoryListingPtr& listing) {
        // The marker goes behind the tasks already queued, so it covers those and nothing added
        // later. That is why tests call this again after each further event that gives the listing
        // work.
        std::atomic<bool> passed{false};
        listing->addAsyncTask([&passed] { passed = true; });
        return eventually([&passed] { return passed.load(); });
    }

    // Lines logged under the "File lists" label, oldest first. Tests check the number of lines as
    // well as their text, so that an error logged twice shows up.
    std::vector<std::string> fileListLog() { return env.log.lines("File lists"); }

    // Alice's partial list, browsed and loaded with its "/Share/" holding one file; null when it
    // did not load.
    DirectoryListingPtr browsedShareOfAlice() {
        // Opening queues a real partial list of the root, but nothing downloads it here. The
        // content comes from the load task below, so the listing has a tree while that first list
        // is still in the queue.
        const auto browsed = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
        if (!browsed)
            return nullptr;
        std::atomic<bool> loaded{false};
        // The list is loaded on the listing's thread and the callback sets the flag when that is
        // done; only then can a request find "/Share/" in the tree.
        browsed->addPartialListLoadTask(
            fileListing("/", "<Directory Name=\"Share\">" + fileElement("a.bin") + "</Directory>"), "/", false,
            [&loaded] { loaded = true; });
        return eventually([&] { return loaded.load(); }) ? browsed : nullptr;
    }

    // Declared first and so destroyed last among these members: the recorders and users below are
    // gone before the environment with its queue is taken down.
    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    ManagerRecorder recorder;
    // Atomic because Closed can arrive on the listing's own thread while the test polls the flag
    // from another.
    struct ClosedRecorder : DirectoryListingListener {
        std::atomic<bool> closed{false};
        void on(Closed) noexcept override { closed = true; }
    } closedRecorder;
    OnlineUserPtr alice, bob;
};

// ---- Listings ----

TEST_F(DirectoryListingManagerTest, ARemoteListIsOpenedOncePerUser) {
    // Nothing delivers the queued list in this test, so the listing stays at one pending download
    // throughout.
    const auto listing = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->getPartial());
    EXPECT_FALSE(listing->getIsOwnList());
    EXPECT_EQ(hubUrl, listing->getHubUrl());
    EXPECT_EQ(1u, listing->getDownloads().size());
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOAD_PENDING, listing->getDownloadState());
    EXPECT_EQ(listing, lists().findList(alice->getUser()));

    // The refusal goes by user, not by directory: another path gives null as well, and neither a
    // second list nor a second "created" appears. The recorded events also lack an "open", since
    // no list has come.
    EXPECT_FALSE(lists().openRemoteFileList(request(alice, "/Other/"), BROWSE_PARTIAL));
    EXPECT_EQ(1u, listsOf(alice).size());
    EXPECT_EQ((std::vector<std::string>{"created"}), recorder.events());
}

// Unlike a second open of a remote list, which gives null, asking for the own list again returns
// the listing that exists and switches it to the profile asked for.
TEST_F(DirectoryListingManagerTest, TheOwnListIsOpenedOnceAndChangesItsProfileAfterwards) {
    const auto first = lists().openOwnList(0, "/");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->getIsOwnList());
    EXPECT_TRUE(first->getPartial());
    // For the own list the file name holds the profile as text, so profile 0 reads "0" and the
    // later change to profile 7 reads "7".
    EXPECT_EQ("0", first->getFileName());
    EXPECT_EQ(first, lists().openOwnList(7, "/"));
    // The switch is made on the listing's thread, so the new name may appear only some time after
    // openOwnList has returned.
    EXPECT_TRUE(eventually([&] { return first->getFileName() == "7"; }));
    // The own list needs no download and opens at once. The second call adds neither a "created"
    // nor an "open".
    EXPECT_EQ((std::vector<std::string>{"created", "open /"}), recorder.events());
}

TEST_F(DirectoryListingManagerTest, RacingOpensOfOneUserGiveOneListing) {
    // Eight threads open the same user's list together and the number of non-null results has to
    // be one. A manager that looked the user up and inserted the listing in two separately locked
    // steps could let two of them through.
    EXPECT_EQ(1, test::runTogether(8, [&] {
                  return lists().openLocalFileList(onHub(alice), "/nowhere.xml", "/", false) != nullptr;
              }));
    EXPECT_EQ(1u, lists().getLists().size());
    EXPECT_EQ(1u, recorder.count("created"));
    EXPECT_EQ(1u, recorder.count("open"));
}

// Checks that closing waits for the queue: the listing ends when the last of its lists has been
// removed, not with the first.
TEST_F(DirectoryListingManagerTest, RemovingAListingRemovesItsQueuedListsAndClosesItWithTheLast) {
    const auto listing = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(listing);
    // A change to a directory not loaded yet asks the queue for its partial list.
    listing->addDirectoryChangeTask("/Music/", LOAD_CHANGE);
    // The change runs as a task, so the second list turns up later. The two are then the root's
    // list from the opening and the one for "/Music/".
    ASSERT_TRUE(eventually([&] { return listing->getDownloads().size() == 2; }));
    EXPECT_EQ(2u, listsOf(alice).size());

    EXPECT_TRUE(lists().removeList(alice->getUser()));
    // Two lists were removed, yet the listing closed a single time.
    EXPECT_EQ(1u, recorder.count("closed"));
    EXPECT_TRUE(listsOf(alice).empty());
    EXPECT_FALSE(lists().findList(alice->getUser()));
    // With the listing gone there is nothing to remove, which the manager reports as false rather
    // than as an error.
    EXPECT_FALSE(lists().removeList(alice->getUser()));
}

// A connection thread may be delivering a download event for one of a listing's lists when the
// listing's last reference goes: the listing must stay whole until that delivery has ended.
TEST_F(DirectoryListingManagerTest, AListingGoingWhileADownloadEventReachesItIsNotTornDownUnderIt) {
    // This listing only gets alice's list queued, so that the driver has a download to take. The
    // listing whose end is tested is the separate one made below.
    ASSERT_TRUE(lists().openRemoteFileList(request(alice, "/"), QueueItem::FLAG_CLIENT_VIEW));
    test::QueueDownloadDriver driver{downloads(), hubUrl};
    auto* download = driver.take(alice, "1");
    ASSERT_TRUE(download);
    auto* transfers = DownloadManager::getInstance();
    test::HeldDownloadDelivery held;
    // Joins the listeners before the listing is made, so that the delivery is stopped here with
    // the listing still among those to be told.
    transfers->addListener(&held);
    // Made directly and unknown to the manager, so this pointer is its only owner and resetting it
    // runs the destructor there and then.
    auto listing = std::make_unique<DirectoryListing>(onHub(alice), false, "", false, false);
    // Tells the listing that the download's path is one of its own lists, which makes the coming
    // Starting event concern it.
    listing->onAddedQueue(download->getPath(), -1);

    // The delivery blocks inside the held listener, so it needs a thread of its own.
    std::thread delivering([&] { transfers->fire(DownloadManagerListener::Starting(), download); });
    held.entered.get_future().wait();
    // The destructor is expected to wait for the delivery, so it cannot run on the test's thread,
    // which has yet to release that delivery. Moving the pointer into the closure makes the new
    // thread the owner; mutable is needed to reset it there.
    std::thread releasing([last = std::move(listing)]() mutable { last.reset(); });
    // Time for a destructor that does not wait for the delivery to get past the listing's members.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.release.set_value();
    delivering.join();
    releasing.join();
    // Both threads are joined by now, so no delivery can still be inside this local listener when
    // it goes.
    transfers->removeListener(&held);
    // Hands the taken download back as not finished; tests that want the list to arrive pass true
    // as the second argument.
    queue().putDownload(download, false, false, false);
}

// A web session's view of a list keeps the listing alive while its task runs on the listing's own
// thread; when the list is closed meanwhile, that task drops the last reference there. The listing
// must still end whole: its thread finishes and tells its listeners that it closed.
TEST_F(DirectoryListingManagerTest, AListingWhoseLastReferenceGoesOnItsOwnThreadEndsWhole) {
    auto listing = lists().openLocalFileList(onHub(alice), "/nowhere.xml", "/", false);
    ASSERT_TRUE(listing);
    // Moved, not copied: a pointer kept here would be the last reference in place of the one the
    // task holds.
    EXPECT_TRUE(closedFromItsOwnThread(std::move(listing)));
}

// A list closed while its direct search waits for answers is still a timer listener when its last
// reference goes on its own thread. The minute pass that destroys it must not call it afterwards.
TEST_F(DirectoryListingManagerTest, AListingEndingDuringADirectSearchIsNotCalledByTheTickThatDestroysIt) {
    // The search needs an open listing only, not a readable file.
    auto listing = lists().openLocalFileList(onHub(alice), "/nowhere.xml", "/", true);
    ASSERT_TRUE(listing);
    auto search = std::make_shared<Search>();
    search->query = "rock";
    search->path = "/";
    search->token = "t1";
    listing->addSearchTask(search);
    // The search task has to have run before the list is closed, or the listing would not yet be
    // waiting for answers when its last reference goes.
    ASSERT_TRUE(drained(listing));
    ASSERT_TRUE(closedFromItsOwnThread(std::move(listing)));

    // The minute event is fired by hand instead of waiting for the clock. No expectation follows:
    // a call into the destroyed listing would show as a crash or in a memory checker.
    TimerManager::getInstance()->fire(TimerManagerListener::Minute(), TimerManager::getTick());
}

// Follows a full list through its events, fired by hand: finished, removed as finished, then
// finished a second time.
TEST_F(DirectoryListingManagerTest, TheFirstFinishedListOpensTheListingAndLaterOnesReloadIt) {
    const auto listing = lists().openRemoteFileList(request(alice, "/"), QueueItem::FLAG_CLIENT_VIEW);
    ASSERT_TRUE(listing);
    EXPECT_FALSE(listing->getPartial());
    // Without FLAG_PARTIAL_LIST the one item queued is the full list, so the front is the list
    // wanted.
    const auto list = listsOf(alice).front();

    // The item never leaves the queue, because only the event is sent. The listing takes over the
    // list's file name from it.
    queue().fire(QueueManagerListener::ItemFinished(), list, std::string("/"), onHub(alice), int64_t(0));
    EXPECT_EQ(list->getListName(), listing->getFileName());
    // The flag true says that the list was removed because it had finished. That settles the
    // listing's download state without closing the listing, whereas a removal with false closes
    // it.
    queue().fire(QueueManagerListener::ItemRemoved(), list, true);
    EXPECT_TRUE(listing->hasCompletedDownloads());
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOADED, listing->getDownloadState());
    // The listing is open already, so this arrival leads to a reload and the count of "open"
    // events stays at one.
    queue().fire(QueueManagerListener::ItemFinished(), list, std::string("/"), onHub(alice), int64_t(0));
    EXPECT_EQ(1u, recorder.count("open"));
    // Removed finished, the listing stays.
    EXPECT_TRUE(lists().findList(alice->getUser()));
}

// Stands for a connection that is open already: the list arrives while it is being queued.
class ListArrivingWhileQueued : public QueueManagerListener {
public:
    explicit ListArrivingWhileQueued(HintedUser user) : user(std::move(user)) {}
    // Runs inside the queue's announcement, thus before the manager's call to add the list has
    // returned the item to it.
    void on(ItemAdded, const QueueItemPtr& file) noexcept override {
        // Finished comes before removed, the order in which a real arrival is told; the removal
        // then finds a listing that has its list.
        QueueManager::getInstance()->fire(ItemFinished(), file, std::string("/"), user, int64_t(0));
        QueueManager::getInstance()->fire(ItemRemoved(), file, true);
    }

private:
    HintedUser user;
};

// The manager learns of the arrival before it learns from its own call which item was queued, and
// has to recognise the list all the same.
TEST_F(DirectoryListingManagerTest, AListArrivingBeforeItsQueueCallReturnsOpensTheListing) {
    ListArrivingWhileQueued arriving(onHub(alice));
    queue().addListener(&arriving);
    const auto listing = lists().openRemoteFileList(request(alice, "/"), QueueItem::FLAG_CLIENT_VIEW);
    queue().removeListener(&arriving);
    ASSERT_TRUE(listing);
    EXPECT_EQ((std::vector<std::string>{"created", "open /"}), recorder.events());
    EXPECT_EQ(TrackableDownloadItem::STATE_DOWNLOADED, listing->getDownloadState());
    // The list was finished and removed before the queue call returned. Recording the returned
    // item afterwards would leave the listing with a download that no further event ever takes
    // away.
    EXPECT_TRUE(listing->getDownloads().empty());
    // The item can still be found because its removal was only announced by the listener, not
    // carried out in the queue.
    EXPECT_EQ(listsOf(alice).front()->getListName(), listing->getFileName());
}

// Another session's removal can come as soon as the listing is announced, before its list is queued:
// the list must not stay queued for a listing that is gone, or the user's list could not be opened again.
class ClosedOnceAnnounced : public DirectoryListingManagerListener {
public:
    // Runs in the middle of openRemoteFileList, on the thread that opens the listing: the listing
    // is registered but has no list in the queue yet.
    void on(ListingCreated, const ListingPtr& listing) noexcept override {
        DirectoryListingManager::getInstance()->removeList(listing->getUser());
    }
};

TEST_F(DirectoryListingManagerTest, AListingClosedBeforeItsListIsQueuedLeavesNothingQueued) {
    ClosedOnceAnnounced closing;
    lists().addListener(&closing);
    const auto listing = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    lists().removeListener(&closing);
    // The opener still receives the listing it created, although the manager has already let go of
    // it.
    ASSERT_TRUE(listing);
    EXPECT_FALSE(lists().findList(alice->getUser()));
    EXPECT_TRUE(listsOf(alice).empty());
    EXPECT_EQ((std::vector<std::string>{"created", "closed"}), recorder.events());

    // Opens only if both places are free again: the manager's entry for the user and the list's
    // target in the queue.
    EXPECT_TRUE(lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL));
}

TEST_F(DirectoryListingManagerTest, AListTheQueueRefusesLeavesNoListing) {
    // The path lacks its leading slash and the queue rejects it with an exception, which the
    // manager passes on to the caller after withdrawing the listing it had set up.
    EXPECT_THROW(lists().openRemoteFileList(request(alice, "no/directory"), BROWSE_PARTIAL), QueueException);
    EXPECT_FALSE(lists().findList(alice->getUser()));
    EXPECT_TRUE(listsOf(alice).empty());
    // A listing left behind by the failed attempt would make this second call return null.
    EXPECT_TRUE(lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL));
}

TEST_F(DirectoryListingManagerTest, PartialListsOpenTheListingFirstAndEmptyOnesChangeNothing) {
    const auto listing = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(listing);
    // Empty content means that the list brought nothing, so the listing is not opened by it and
    // goes on waiting.
    queue().fire(QueueManagerListener::PartialListFinished(), onHub(alice), std::string(), std::string("/"));
    EXPECT_EQ(0u, recorder.count("open"));
    // The first content to arrive opens the listing and travels with the event, hence the "xml" in
    // the recorded text.
    queue().fire(QueueManagerListener::PartialListFinished(), onHub(alice), fileListing("/", fileElement("a.bin")),
                 std::string("/"));
    EXPECT_EQ(1u, recorder.count("open / xml"));
}

TEST_F(DirectoryListingManagerTest, AnEmptyPartialListEndsTheLoadOfItsDirectory) {
    const auto listing = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(listing);
    // Reads the tree under its lock because the listing's thread changes it. A directory that is
    // not in the tree also gives LOAD_NONE, so LOAD_CHANGE proves both that it exists and that it
    // is loading.
    const auto loadingOf = [&listing](const std::string& path) {
        RLock l(listing->getTreeLock());
        const auto directory = listing->findDirectory(path);
        return directory ? directory->getLoading() : LOAD_NONE;
    };
    listing->addDirectoryChangeTask("/Music/", LOAD_CHANGE, true);
    ASSERT_TRUE(drained(listing));
    ASSERT_EQ(LOAD_CHANGE, loadingOf("/Music/"));

    // Stands for a list of "/Music/" that ended without content. If the load state stayed set, the
    // directory would appear to be loading for good.
    queue().fire(QueueManagerListener::PartialListFinished(), onHub(alice), std::string(), std::string("/Music/"));
    ASSERT_TRUE(drained(listing));
    EXPECT_EQ(LOAD_NONE, loadingOf("/Music/"));
    // The LOAD_NONE above would also be true of a missing directory, so the directory itself is
    // checked to be still there.
    const auto music = listing->findDirectory("/Music/");
    ASSERT_TRUE(music);
    // It keeps its incomplete type, so an empty answer is not taken for an empty directory.
    EXPECT_EQ(DirectoryListing::Directory::TYPE_INCOMPLETE_CHILDREN, music->getType());
}

// A session told of the new directory can close the listing before that directory's list is queued.
class ClosedOnDirectoryChange : public DirectoryListingListener {
public:
    explicit ClosedOnDirectoryChange(UserPtr user) : user(std::move(user)) {}
    // Called on the listing's thread from within the directory change, so the list is removed
    // while that task is still under way.
    void on(DirectoryChanged, const std::string&, DirectoryLoadType) noexcept override {
        DirectoryListingManager::getInstance()->removeList(user);
    }

private:
    // Holds the user and not the listing, so the listener adds no reference that would prolong the
    // listing's life.
    UserPtr user;
};

TEST_F(DirectoryListingManagerTest, AListingClosedAsItChangesDirectoryLeavesNoListQueued) {
    const auto listing = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(listing);
    ClosedOnDirectoryChange closing(alice->getUser());
    // Joins the listing itself, as DirectoryChanged is an event of the listing and not of the
    // manager.
    listing->addListener(&closing);
    listing->addDirectoryChangeTask("/Music/", LOAD_CHANGE, true);
    ASSERT_TRUE(eventually([this] { return recorder.count("closed") == 1; }));
    // The listener is a local object and leaves before it is destroyed; the test's own pointer
    // keeps the closed listing valid up to here.
    listing->removeListener(&closing);
    EXPECT_FALSE(lists().findList(alice->getUser()));
    // Awaited rather than checked once: the change task may go on after the closing and queue its
    // list for a moment before that list is taken away.
    EXPECT_TRUE(eventually([this] { return listsOf(alice).empty(); }));
}

TEST_F(DirectoryListingManagerTest, AListingWhoseFirstListIsRemovedUnfinishedIsClosed) {
    ASSERT_TRUE(lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL));
    // A removal with the list unfinished: a listing that never got a list has nothing to show, so
    // it closes instead of staying open empty.
    queue().removeFile(listsOf(alice).front(), false);
    EXPECT_EQ(1u, recorder.count("closed"));
    EXPECT_FALSE(lists().findList(alice->getUser()));
}

// Closed at the moment its last list came: the queue had let go of the list but not yet told the
// manager, so nothing was left to remove. The listing must still close once the queue tells.
TEST_F(DirectoryListingManagerTest, AListingClosedAsItsLastListFinishesClosesWhenTheQueueTells) {
    // Holds the queue's thread after the list left the queue, before the manager hears of it.
    struct HeldRemoval : QueueManagerListener {
        std::promise<void> entered;
        std::promise<void> release;
        void on(ItemRemoved, const QueueItemPtr& file, bool finished) noexcept override {
            // Lets everything pass but a file list removed as finished. The test brings about a
            // single such removal, which matters because a promise can be set only once.
            if (!finished || !file->isSet(QueueItem::FLAG_FILE_LIST))
                return;
            entered.set_value();
            release.get_future().wait();
        }
    } held;
    // The manager is made anew so that it joins the queue's listeners behind held and hears of the
    // removal only after held lets go. The recorder has to leave the old instance and join the new
    // one.
    lists().removeListener(&recorder);
    DirectoryListingManager::deleteInstance();
    queue().addListener(&held);
    DirectoryListingManager::newInstance();
    lists().addListener(&recorder);

    ASSERT_TRUE(lists().openRemoteFileList(request(alice, "/"), QueueItem::FLAG_CLIENT_VIEW));
    const auto queued = listsOf(alice);
    // Not only a check of the count: the lines below use the front of this vector, which must not
    // be empty.
    ASSERT_EQ(1u, queued.size());
    const auto xml = fileListing("/", "<Directory Name=\"Share\">" + fileElement("a.bin") + "</Directory>");
    // No bytes are transferred in the test, so the content is put where the queue expects the
    // finished list.
    File(queued.front()->getListName(), File::WRITE, File::CREATE | File::TRUNCATE).write(xml.data(), xml.size());
    test::QueueDownloadDriver driver{downloads(), hubUrl};
    auto* download = driver.take(alice, "1");
    ASSERT_TRUE(download);

    // Finishing blocks in the held listener, so it runs beside the test's thread, which closes the
    // listing meanwhile.
    std::thread finishing([&] { queue().putDownload(download, true, false, false); });
    held.entered.get_future().wait();
    // The queue has let go of the list already, so this call finds the listing but no item to
    // remove. The closing is left to the removal event still held back.
    EXPECT_TRUE(lists().removeList(alice->getUser()));
    held.release.set_value();
    finishing.join();
    queue().removeListener(&held);

    // Exactly one: closing both here and in the removal event would be recorded twice.
    EXPECT_EQ(1u, recorder.count("closed"));
    EXPECT_FALSE(lists().findList(alice->getUser()));
}

TEST_F(DirectoryListingManagerTest, AListFetchedForMatchingIsLoadedApartAndItsFailureLoggedOnce) {
    // The file does not exist. The error ends up in the log instead of being thrown, and
    // FLAG_MATCH_QUEUE keeps the manager from opening a listing for it.
    lists().processListHooked("/nowhere/alice.xml", std::string(), onHub(alice), "/", QueueItem::FLAG_MATCH_QUEUE);
    const auto log = fileListLog();
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::string::npos, log[0].find("Failed to load the file list /nowhere/alice.xml: ")) << log[0];
    EXPECT_TRUE(lists().getLists().empty());

    // A readable list with a single file, while nothing is queued that it could match, so the
    // outcome is the message that no files were found.
    const auto file = writeList("alice.xml", fileListing("/", "<Directory Name=\"Share\">" + fileElement("a.bin") + "</Directory>"));
    lists().processListHooked(file, std::string(), onHub(alice), "/", QueueItem::FLAG_MATCH_QUEUE);
    const auto matched = fileListLog();
    // The earlier failure plus the result of matching: one line for each of the two calls.
    ASSERT_EQ(2u, matched.size());
    EXPECT_NE(std::string::npos, matched[1].find("alice: No matching files were found!")) << matched[1];
    EXPECT_TRUE(lists().getLists().empty());
}

// A list of the directory fetched for matching has the target of the listing's own list of it, so a
// change to the directory finds it queued; whatever becomes of that list, the directory can be
// asked for again once it is gone.
TEST_F(DirectoryListingManagerTest, ADirectoryWhoseListWasQueuedForMatchingCanBeAskedForAgainOnceItIsGone) {
    const auto browsed = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(browsed);
    // True only if the directory is in the tree and a load of it is under way.
    const auto musicLoading = [&browsed] {
        RLock l(browsed->getTreeLock());
        const auto music = browsed->findDirectory("/Music/");
        return music && music->getLoading() != LOAD_NONE;
    };
    // Queued past the listing, which therefore does not count it among its own downloads although
    // the target is the same.
    const auto matchList = queue().addList(
        request(alice, "/Music/"),
        QueueItem::FLAG_MATCH_QUEUE | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_RECURSIVE_LIST, nullptr);
    // Finds the target taken and queues nothing of its own, yet marks the directory as loading,
    // since a list of it is on its way.
    browsed->addDirectoryChangeTask("/Music/", LOAD_CHANGE, true);
    ASSERT_TRUE(drained(browsed));
    ASSERT_TRUE(musicLoading());

    // The list goes unfinished and no content will come. The listing hears of it through the queue
    // and clears the mark in a task, hence the draining before the check.
    queue().removeFile(matchList, false);
    ASSERT_TRUE(drained(browsed));
    EXPECT_FALSE(musicLoading());
    browsed->addDirectoryChangeTask("/Music/", LOAD_CHANGE, true);
    ASSERT_TRUE(drained(browsed));
    // The target is the same as before, so the flag tells whose list it is: FLAG_CLIENT_VIEW was
    // not among the flags of the one queued for matching.
    const auto own = queue().findFile(matchList->getTarget());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->isSet(QueueItem::FLAG_CLIENT_VIEW));
}

// ---- Directory downloads ----
// ---- Directory downloads ----

TEST_F(DirectoryListingManagerTest, ASecondRequestForAPendingDirectoryGetsTheFirstRecord) {
    const auto first = lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/Rel/"), "Rel", downloads(),
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    // Directory paths are compared without regard to case, so "/share/REL/" is the directory
    // already pending and no second record or event arises.
    const auto again = lists().addDirectoryDownloadHookedThrow(request(alice, "/share/REL/"), "Rel", downloads(),
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    EXPECT_EQ(first, again);
    EXPECT_EQ(1u, recorder.count("added"));
    const auto other = lists().addDirectoryDownloadHookedThrow(request(alice, "/Other/"), "Other", downloads(),
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    // The repeated request used up an id before its record was dropped in favour of the first one.
    // With 1 for the first, the repeat took 2 and this one got 3.
    EXPECT_EQ(first->getId() + 2, other->getId());
    EXPECT_EQ(2u, lists().getDirectoryDownloads().size());

    // Partial lists, one per directory, for users other than NMDC ones.
    const auto queued = listsOf(alice);
    // One list for "/Share/Rel/" and one for "/Other/"; the repeated request added none.
    ASSERT_EQ(2u, queued.size());
    for (const auto& list : queued)
        EXPECT_EQ(DIRECTORY_PARTIAL | QueueItem::FLAG_FILE_LIST, list->getFlags());
    // The record points to the very item in the queue, which is how a later cancellation knows
    // what to remove.
    EXPECT_EQ(first->getQueueItem(), queue().findFile(first->getQueueItem()->getTarget()));
}

TEST_F(DirectoryListingManagerTest, OneFullListServesEveryDirectoryOfAnNmdcUser) {
    // ERROR_LOG makes a failed request leave a line in the "File lists" log; with ERROR_NONE the
    // error is kept in the record alone.
    const auto rel = lists().addDirectoryDownloadHookedThrow(request(bob, "/Share/Rel/"), "Rel", downloads(),
                                                             Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    const auto missing = lists().addDirectoryDownloadHookedThrow(request(bob, "/Missing/"), "Missing", downloads(),
                                                                 Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    const auto queued = listsOf(bob);
    ASSERT_EQ(1u, queued.size());
    // No partial flag: what is queued is the whole list, whichever directory was asked for first.
    EXPECT_EQ(QueueItem::FLAG_BROWSE | QueueItem::FLAG_FILE_LIST, queued.front()->getFlags());

    // Holds "/Share/Rel/" but no "/Missing/", so a single delivery has to complete one request and
    // fail the other.
    const auto file = writeList("bob.xml", fileListing("/", "<Directory Name=\"Share\"><Directory Name=\"Rel\">" +
                                                             fileElement("a.bin") + fileElement("b.bin", 20) +
                                                             "</Directory></Directory>"));
    // Passes the list in directly, as the queue would on its arrival. The queued item is untouched
    // by this and is still there at the end of the test.
    lists().processListHooked(file, std::string(), onHub(bob), "/", QueueItem::FLAG_BROWSE);

    EXPECT_EQ(DirectoryDownload::STATE_QUEUED, rel->getState());
    ASSERT_TRUE(rel->getQueueInfo());
    // The files are a.bin and b.bin. The count comes from the request's own result, and the bundle
    // below has to agree with it.
    EXPECT_EQ(2, rel->getQueueInfo()->filesQueued);
    // The tick is set once a request is settled, whether well or badly. The record's expiry is
    // reckoned from it.
    EXPECT_NE(0u, rel->getProcessedTick());
    const auto bundle = queue().findBundleByPath(downloads() + "Rel/");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(2u, bundle->getQueuedFiles().size());

    EXPECT_EQ(DirectoryDownload::STATE_FAILED, missing->getState());
    EXPECT_EQ("Filelist directory not found", missing->getError());
    EXPECT_EQ(1u, recorder.count("processed " + std::to_string(rel->getId())));
    EXPECT_EQ(1u, recorder.count("failed " + std::to_string(missing->getId()) + " Filelist directory not found"));
    const auto log = fileListLog();
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::string::npos,
              log[0].find("The following error(s) occurred when queueing the bundle " + downloads() +
                          "Missing from a user bob: Filelist directory not found"))
        << log[0];

    // Processed records go when cancelled, and the list that served them is left alone.
    for (const auto& done : {rel, missing}) {
        // A settled record has no list to wait for, so cancelling takes it away at once and
        // announces the removal.
        EXPECT_TRUE(lists().cancelDirectoryDownload(done->getId()));
        EXPECT_FALSE(lists().getDirectoryDownload(done->getId()));
        EXPECT_EQ(1u, recorder.count("removed " + std::to_string(done->getId())));
    }
    EXPECT_EQ(queued, listsOf(bob));
}

// An NMDC user's second request waits for the full list of the first; when the queue refuses that
// list (here a source hook, which may take long to answer), the second must not wait for nothing.
TEST_F(DirectoryListingManagerTest, ARequestWaitingForTheFullListOfAnotherThatTheQueueRefusedAsksForItsOwn) {
    // Refuses each source it is asked about, but lets the first call hang until released. That
    // keeps the first request in the state where its record exists and its list is not queued yet.
    struct SlowRejection {
        std::promise<void> entered;
        std::promise<void> release;
        std::atomic<int> calls{0};
        ActionHookResult<std::nullptr_t> check(const HintedUser&, const QueueManager::SourceHook::Getter& getter) {
            // The post-increment singles out the first call. Later ones must not enter this block,
            // as setting the promise a second time would throw. The counter is atomic because the
            // calls may come from different threads.
            if (calls++ == 0) {
                entered.set_value();
                release.get_future().wait();
            }
            return getter.makeRejection("no_user", "not now");
        }
    } hook;
    queue().sourceValidationHook.addSubscriber({"slow", "Slow checker", nullptr}, &SlowRejection::check, &hook);
    // The first request blocks inside the hook and then throws, so it runs on its own thread with
    // the expectation inside.
    std::thread first([&] {
        EXPECT_THROW(lists().addDirectoryDownloadHookedThrow(request(bob, "/Share/"), "Share", downloads(),
                                                             Priority::DEFAULT, DirectoryDownload::ERROR_NONE),
                     Exception);
    });
    hook.entered.get_future().wait();
    // Returns at once because it relies on the list the first request is about to queue. Had it
    // asked the queue itself, the hook would have refused it here with an exception.
    const auto second = lists().addDirectoryDownloadHookedThrow(request(bob, "/Other/"), "Other", downloads(),
                                                                Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, second->getState());
    hook.release.set_value();
    // Once this thread has ended, the refusal has been dealt with, including the second request's
    // own attempt, so its state can be read without waiting.
    first.join();
    queue().sourceValidationHook.removeSubscriber("slow");

    // Refused too, for the same reason, instead of pending for good.
    EXPECT_EQ(DirectoryDownload::STATE_FAILED, second->getState());
    // The text is composed of the subscriber's name and its message, "Slow checker" and "not now".
    EXPECT_EQ("Slow checker: not now", second->getError());
}

TEST_F(DirectoryListingManagerTest, AnIncompleteDirectoryOfAPartialList) {
    // Sought in a freshly downloaded list: it fails, silently with the quiet error method.
    const auto fresh = lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(),
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    // The base is the requested directory itself, but its child "Rel" is marked incomplete. The
    // list was asked for recursively, so a gap in it means that the content cannot be relied on.
    const auto partialShare = fileListing("/Share/", "<Directory Name=\"Rel\" Incomplete=\"1\" Directories=\"1\"/>");
    // Alice has no open listing at this point, so the list is loaded apart and there is no tree in
    // which the gap could be filled.
    lists().processListHooked("", partialShare, onHub(alice), "/Share/", DIRECTORY_PARTIAL);
    EXPECT_EQ(DirectoryDownload::STATE_FAILED, fresh->getState());
    EXPECT_EQ("Invalid filelist directory content", fresh->getError());
    EXPECT_TRUE(fileListLog().empty());

    // Sought in an open listing: its part of the list is fetched.
    const auto browsed = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(browsed);
    std::atomic<bool> loaded{false};
    const auto incompleteMusic = fileListing("/", "<Directory Name=\"Music\" Incomplete=\"1\" Directories=\"1\"/>");
    // Loads a root in which "/Music/" is known but incomplete. The request below must come after
    // that, or it would not find the directory in the tree.
    browsed->addPartialListLoadTask(incompleteMusic, "/", false, [&loaded] { loaded = true; });
    ASSERT_TRUE(eventually([&] { return loaded.load(); }));
    const auto later = lists().addDirectoryDownloadHookedThrow(request(alice, "/Music/"), "Music", downloads(),
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    // The open listing handles the request on its own thread, so the item appears some time after
    // the call has returned.
    ASSERT_TRUE(eventually([&] { return later->getQueueItem() != nullptr; }));
    EXPECT_EQ(DIRECTORY_PARTIAL | QueueItem::FLAG_FILE_LIST, later->getQueueItem()->getFlags());
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, later->getState());
}

// Nothing else serves a record once its list is in, and a new request would get the old record.
TEST_F(DirectoryListingManagerTest, AListThatCannotBeLoadedFailsTheRequestsItWasFetchedFor) {
    const auto wrongBase = lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(),
                                                                   Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    const auto other = lists().addDirectoryDownloadHookedThrow(request(alice, "/Other/"), "Other", downloads(),
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    // The list claims "/" as its base although it was fetched for "/Share/", so loading fails
    // before any directory is looked up.
    lists().processListHooked("", fileListing("/", ""), onHub(alice), "/Share/", DIRECTORY_PARTIAL);
    EXPECT_EQ(DirectoryDownload::STATE_FAILED, wrongBase->getState());
    EXPECT_NE(std::string::npos, wrongBase->getError().find("doesn't match with the expected base (/Share/)"))
        << wrongBase->getError();
    EXPECT_NE(0u, wrongBase->getProcessedTick());
    EXPECT_EQ(1u, recorder.count("failed " + std::to_string(wrongBase->getId())));
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, other->getState()) << "another directory's list is still to come";
    const auto log = fileListLog();
    // The request made with ERROR_LOG writes a line of its own, which comes first. A failed load
    // whose request uses ERROR_NONE leaves a single line, as the test on running out of memory
    // shows.
    ASSERT_EQ(2u, log.size());
    EXPECT_NE(std::string::npos, log[0].find("queueing the bundle " + downloads() + "Share from a user alice"))
        << log[0];

    // A failed record no longer counts as pending, so the same path gets a new record instead of
    // the old one with its error.
    const auto again = lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(),
                                                               Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    EXPECT_NE(wrongBase, again);
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, again->getState());

    // A full list that ends inside an element fails every pending directory of its NMDC user.
    const auto rel = lists().addDirectoryDownloadHookedThrow(request(bob, "/Share/Rel/"), "Rel", downloads(),
                                                             Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    const auto missing = lists().addDirectoryDownloadHookedThrow(request(bob, "/Missing/"), "Missing", downloads(),
                                                                 Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    // The elements are never closed, so the XML ends in the middle of "Share" and neither request
    // can be judged by what the list contains.
    const auto cut = writeList("bob.xml", "<FileListing Version=\"1\"><Directory Name=\"Share\">");
    lists().processListHooked(cut, std::string(), onHub(bob), "/", QueueItem::FLAG_BROWSE);
    for (const auto& download : {rel, missing}) {
        EXPECT_EQ(DirectoryDownload::STATE_FAILED, download->getState());
        EXPECT_FALSE(download->getError().empty());
    }
}

// Stands for a list that states more than the memory holds.
struct MemoryExhauster {
    // Throws from the bundle check, which runs while the list is being processed. The error thus
    // arises deep inside processListHooked without any memory really being used up.
    ActionHookResult<BundleAddHookResult> exhaust(const std::string&, const BundleAddData&, const HintedUser&, bool,
                                                  const QueueManager::BundleAddHook::Getter&) {
        throw std::bad_alloc();
    }
};

TEST_F(DirectoryListingManagerTest, AListThatRunsOutOfMemoryFailsLikeOneThatCannotBeLoaded) {
    MemoryExhauster exhauster;
    queue().bundleValidationHook.addSubscriber({"memory", "Memory", nullptr}, &MemoryExhauster::exhaust, &exhauster);
    const auto download = lists().addDirectoryDownloadHookedThrow(request(bob, "/Share/"), "Share", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    const auto list = writeList("bob.xml", "<FileListing Version=\"1\"><Directory Name=\"Share\">" +
                                               fileElement("a") + "</Directory></FileListing>");
    // The queue that calls it would leave the list queued as finished for good.
    EXPECT_NO_THROW(lists().processListHooked(list, std::string(), onHub(bob), "/", QueueItem::FLAG_BROWSE));
    // The subscriber is a local object, so it leaves before the expectations.
    queue().bundleValidationHook.removeSubscriber("memory");
    EXPECT_EQ(DirectoryDownload::STATE_FAILED, download->getState());
    // The text is the manager's own wording for this case and the same in the record and in the
    // log.
    EXPECT_EQ("Out of memory", download->getError());
    const auto log = fileListLog();
    // The request uses ERROR_NONE, so the one line is about the list and not about the bundle.
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::string::npos, log[0].find("Failed to load the file list " + list + ": Out of memory")) << log[0];
}

TEST_F(DirectoryListingManagerTest, AListThatCannotBeLoadedIntoTheOpenListingFailsItsRequest) {
    const auto browsed = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(browsed);
    const auto download = lists().addDirectoryDownloadHookedThrow(request(alice, "/Music/"), "Music", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    // The listing has no "/Music/" yet and queues a list for it on its thread. The request has to
    // be waiting for that list before the broken one is passed in.
    ASSERT_TRUE(eventually([&] { return download->getQueueItem() != nullptr; }));
    // The base fits this time; the file name ".." is what makes the listing refuse the list.
    const auto forbidden = fileListing("/Music/", fileElement(".."));
    // With a listing open for the user, the content is loaded by a task of that listing instead of
    // on this thread, so the failure has to be awaited.
    lists().processListHooked("", forbidden, onHub(alice), "/Music/", DIRECTORY_PARTIAL);
    ASSERT_TRUE(eventually([&] { return download->getState() != DirectoryDownload::STATE_PENDING; }));
    EXPECT_EQ(DirectoryDownload::STATE_FAILED, download->getState());
    EXPECT_FALSE(download->getError().empty());
}

// The listing's own list of the directory is the one the request finds queued already.
TEST_F(DirectoryListingManagerTest, ARequestForADirectoryTheOpenListingIsFetchingIsServedByThatList) {
    const auto browsed = lists().openRemoteFileList(request(alice, "/"), BROWSE_PARTIAL);
    ASSERT_TRUE(browsed);
    // Taken before "/Music/" is asked for, while the root's list is the only one queued.
    const auto rootList = listsOf(alice).front();
    // Settles the root's list as finished, which keeps the listing open. The item itself stays in
    // the queue because only the event is sent.
    queue().fire(QueueManagerListener::ItemRemoved(), rootList, true);
    queue().fire(QueueManagerListener::PartialListFinished(), onHub(alice),
                 fileListing("/", "<Directory Name=\"Music\" Incomplete=\"1\" Files=\"1\"/>"), std::string("/"));
    // Makes the listing queue its own list of "/Music/", which takes the target that the request
    // below would need.
    browsed->addDirectoryChangeTask("/Music/", LOAD_CHANGE, true);
    ASSERT_TRUE(drained(browsed));
    const auto musicList = queue().findFile(QueueManager::buildListTarget(request(alice, "/")) + ".partial[" +
                                            Util::cleanPath("/Music/", true) + "]");
    ASSERT_TRUE(musicList);

    const auto download = lists().addDirectoryDownloadHookedThrow(request(alice, "/Music/"), "Music", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    ASSERT_TRUE(drained(browsed));
    ASSERT_EQ(DirectoryDownload::STATE_PENDING, download->getState());
    // The null item shows that the request waits for a list belonging to someone else, here the
    // listing.
    EXPECT_FALSE(download->getQueueItem());

    // The content goes to the listing, which loads it and then finds that a request was waiting
    // for this directory.
    queue().fire(QueueManagerListener::PartialListFinished(), onHub(alice), fileListing("/Music/", fileElement("a.bin")),
                 std::string("/Music/"));
    queue().fire(QueueManagerListener::ItemRemoved(), musicList, true);
    ASSERT_TRUE(drained(browsed));
    EXPECT_EQ(DirectoryDownload::STATE_QUEUED, download->getState()) << download->getError();
    EXPECT_TRUE(queue().findBundleByPath(downloads() + "Music/"));
}

// The open listing serves a request on its own thread, after whatever task runs there.
TEST_F(DirectoryListingManagerTest, ARequestCancelledBeforeTheOpenListingGotToItQueuesNothing) {
    const auto browsed = browsedShareOfAlice();
    ASSERT_TRUE(browsed);

    // With the thread held, the request below is sure to be still waiting in the task queue when
    // it is cancelled.
    auto release = holdTasks(browsed);
    const auto download = lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    EXPECT_TRUE(lists().cancelDirectoryDownload(download->getId()));
    release.set_value();
    // The task for the request has had its turn by now, so the absence of a bundle is not merely a
    // matter of timing.
    ASSERT_TRUE(drained(browsed));

    EXPECT_FALSE(queue().findBundleByPath(downloads() + "Share/"));
    EXPECT_EQ(0u, recorder.count("processed"));
    // Cancelling takes the record out of the manager and leaves its state alone, so the object
    // kept here still says pending.
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, download->getState());
    EXPECT_TRUE(lists().getDirectoryDownloads().empty());
}

// Cancels the one request while its bundle is checked, as an API request may while a hook waits.
struct CancellingBundleCheck {
    bool cancelled = false;
    ActionHookResult<BundleAddHookResult> check(const std::string&, const BundleAddData&, const HintedUser&, bool,
                                                const QueueManager::BundleAddHook::Getter&) {
        auto* lists = DirectoryListingManager::getInstance();
        // The flag is set before the cancellation, so later checks skip it. They would find no
        // request left and front() needs at least one; on the first call the test's single request
        // is there.
        if (!std::exchange(cancelled, true)) {
            EXPECT_TRUE(lists->cancelDirectoryDownload(lists->getDirectoryDownloads().front()->getId()));
        }
        // An empty result raises no objection, so it is the cancellation alone that keeps the
        // bundle out of the queue.
        return {};
    }
};

TEST_F(DirectoryListingManagerTest, ARequestCancelledWhileItsBundleIsCheckedQueuesNothing) {
    const auto browsed = browsedShareOfAlice();
    ASSERT_TRUE(browsed);

    CancellingBundleCheck check;
    queue().bundleValidationHook.addSubscriber({"cancel", "Canceller", nullptr}, &CancellingBundleCheck::check,
                                               &check);
    lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(), Priority::DEFAULT,
                                            DirectoryDownload::ERROR_LOG);
    // The result is stored and asserted only after the hook is removed: an assertion that fails
    // leaves the test at once, and the hook would then still point to the local check.
    const bool drainedTasks = drained(browsed);
    queue().bundleValidationHook.removeSubscriber("cancel");
    ASSERT_TRUE(drainedTasks);
    ASSERT_TRUE(check.cancelled);

    EXPECT_FALSE(queue().findBundleByPath(downloads() + "Share/"));
    EXPECT_EQ(0u, recorder.count("processed"));
    // A cancelled request is neither processed nor failed, and despite ERROR_LOG it leaves nothing
    // in the log.
    EXPECT_EQ(0u, recorder.count("failed"));
    EXPECT_TRUE(fileListLog().empty());
    EXPECT_TRUE(lists().getDirectoryDownloads().empty());
}

// Cancels the one request while its list's source is checked, as an API request may while a hook waits.
struct CancellingSourceCheck {
    bool cancelled = false;
    // Called while the request is being placed: the manager lists the record already, but its list
    // is not in the queue yet, so the cancellation has nothing there to remove.
    ActionHookResult<std::nullptr_t> check(const HintedUser&, const QueueManager::SourceHook::Getter&) {
        auto* lists = DirectoryListingManager::getInstance();
        if (!std::exchange(cancelled, true)) {
            EXPECT_TRUE(lists->cancelDirectoryDownload(lists->getDirectoryDownloads().front()->getId()));
        }
        // The source is accepted and the queue goes on to add the list. The manager has to notice
        // afterwards that the record is gone and take the list out again.
        return {};
    }
};

TEST_F(DirectoryListingManagerTest, ARequestCancelledWhileItsListIsCheckedLeavesNoListQueued) {
    CancellingSourceCheck check;
    queue().sourceValidationHook.addSubscriber({"cancel", "Canceller", nullptr}, &CancellingSourceCheck::check,
                                               &check);
    lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(), Priority::DEFAULT,
                                            DirectoryDownload::ERROR_NONE);
    queue().sourceValidationHook.removeSubscriber("cancel");
    ASSERT_TRUE(check.cancelled);
    EXPECT_TRUE(listsOf(alice).empty());
    EXPECT_TRUE(lists().getDirectoryDownloads().empty());
}

// Asks for the same directory again once the cancelled request's list is queued, as a second API
// request may while the first one's source check still waits: it finds that list queued.
class RequestingAgainWhenQueued : public QueueManagerListener {
public:
    RequestingAgainWhenQueued(FilelistAddData data, std::string target)
        : data(std::move(data)), target(std::move(target)) {}
    void on(ItemAdded, const QueueItemPtr&) noexcept override {
        // The member stays null until the nested request returns. That request finds the list
        // queued and adds none, so it does not lead back into this handler.
        if (!again)
            again = DirectoryListingManager::getInstance()->addDirectoryDownloadHookedThrow(
                data, "Share", target, Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    }
    // Public so the test can read the record the nested request got; null if no list was ever
    // added.
    DirectoryDownloadPtr again;

private:
    FilelistAddData data;
    std::string target;
};

TEST_F(DirectoryListingManagerTest, ARequestThatFoundTheCancelledRequestsListQueuedTakesItsListAway) {
    CancellingSourceCheck check;
    RequestingAgainWhenQueued requesting(request(alice, "/Share/"), downloads());
    queue().sourceValidationHook.addSubscriber({"cancel", "Canceller", nullptr}, &CancellingSourceCheck::check,
                                               &check);
    // The order of events is: the source check cancels the first request, the queue adds its list
    // all the same, and this listener then places the second request, before the first call has
    // returned.
    queue().addListener(&requesting);
    lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(), Priority::DEFAULT,
                                            DirectoryDownload::ERROR_NONE);
    queue().removeListener(&requesting);
    queue().sourceValidationHook.removeSubscriber("cancel");
    ASSERT_TRUE(requesting.again);
    // The first request must not clear the list away on finding itself cancelled, because another
    // request depends on it by now.
    ASSERT_EQ(1u, listsOf(alice).size());
    EXPECT_EQ(listsOf(alice).front(), requesting.again->getQueueItem());

    // Removing the list along with the second record shows that the list has really passed to it.
    EXPECT_TRUE(lists().cancelDirectoryDownload(requesting.again->getId()));
    EXPECT_TRUE(listsOf(alice).empty());
    EXPECT_TRUE(lists().getDirectoryDownloads().empty());
}

TEST_F(DirectoryListingManagerTest, CancellingARequestRemovesItsListAndTheQueueTakesTheRecordAway) {
    const auto download = lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    ASSERT_TRUE(download->getQueueItem());
    // An id that belongs to no record gives false and changes nothing.
    EXPECT_FALSE(lists().cancelDirectoryDownload(download->getId() + 100));
    // The record is not settled yet, so cancelling removes its list, and the queue's removal event
    // then takes the record out. It must be announced once, not by both steps.
    EXPECT_TRUE(lists().cancelDirectoryDownload(download->getId()));
    EXPECT_TRUE(listsOf(alice).empty());
    EXPECT_FALSE(lists().getDirectoryDownload(download->getId()));
    EXPECT_EQ(1u, recorder.count("removed " + std::to_string(download->getId())));
}

TEST_F(DirectoryListingManagerTest, AListThatFailsForGoodFailsItsRequestWhichExpiresAfterTwoMinutes) {
    const auto download = lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/"), "Share", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    const auto list = download->getQueueItem();
    ASSERT_TRUE(list);
    // Takes away the only source, with the reason that the file is not available. That ends the
    // list as failed, whereas the plain removal in the test above makes the record vanish.
    queue().removeFileSource(list->getTarget(), alice->getUser(), QueueItem::Source::FLAG_FILE_NOT_AVAILABLE, false);
    EXPECT_EQ(DirectoryDownload::STATE_FAILED, download->getState());
    EXPECT_FALSE(download->getError().empty());
    EXPECT_EQ(1u, fileListLog().size());

    // The minute events below are given ticks counted from here, so two minutes pass without
    // waiting.
    const auto processed = download->getProcessedTick();
    ASSERT_NE(0u, processed);
    auto* timer = TimerManager::getInstance();
    timer->fire(TimerManagerListener::Minute(), processed + 60'000);
    EXPECT_EQ(download, lists().getDirectoryDownload(download->getId()));
    // The limit is exclusive: at exactly 120,000 milliseconds the record is still kept, and one
    // millisecond more removes it.
    timer->fire(TimerManagerListener::Minute(), processed + 120'000);
    EXPECT_TRUE(lists().getDirectoryDownload(download->getId()));
    timer->fire(TimerManagerListener::Minute(), processed + 120'001);
    EXPECT_FALSE(lists().getDirectoryDownload(download->getId()));
}

// An NMDC user's other pending directories wait for the one full list that the first one queued.
TEST_F(DirectoryListingManagerTest, TheOneFullListOfAnNmdcUserServesEveryDirectoryWaitingForItToTheEnd) {
    // The requests share the bundle name "Dir"; they are told apart by their path in the list.
    const auto add = [this](const std::string& path) {
        return lists().addDirectoryDownloadHookedThrow(request(bob, path), "Dir", downloads(), Priority::DEFAULT,
                                                       DirectoryDownload::ERROR_NONE);
    };

    // Cancelling the first leaves the list to the one still waiting, which takes it along when cancelled.
    const auto first = add("/Share/Rel/");
    const auto waiting = add("/Missing/");
    const auto list = first->getQueueItem();
    ASSERT_TRUE(list);
    EXPECT_TRUE(lists().cancelDirectoryDownload(first->getId()));
    EXPECT_FALSE(lists().getDirectoryDownload(first->getId()));
    // The same item as before, not a new one: cancelling the first request neither removes the
    // list nor queues another.
    EXPECT_EQ(QueueItemList{list}, listsOf(bob));
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, waiting->getState());
    // The list now belongs to the waiting request, so cancelling that one finds it and removes it.
    EXPECT_EQ(list, waiting->getQueueItem());
    EXPECT_TRUE(lists().cancelDirectoryDownload(waiting->getId()));
    EXPECT_TRUE(listsOf(bob).empty());
    EXPECT_TRUE(lists().getDirectoryDownloads().empty());

    // Failing for good, it fails every directory that waited for it.
    const auto failing = {add("/Share/Rel/"), add("/Other/")};
    ASSERT_EQ(1u, listsOf(bob).size());
    // The source fails as unavailable, which settles both records as failed and keeps them, each
    // with its error.
    queue().removeFileSource(listsOf(bob).front()->getTarget(), bob->getUser(),
                             QueueItem::Source::FLAG_FILE_NOT_AVAILABLE, false);
    for (const auto& download : failing) {
        EXPECT_EQ(DirectoryDownload::STATE_FAILED, download->getState()) << download->getListData().listPath;
        EXPECT_FALSE(download->getError().empty());
    }

    // Removed from the queue with the user, it takes them all along.
    const auto removed = {add("/Share/Rel/"), add("/Other/")};
    // Here the user is taken out of the queue on purpose, so the records go altogether instead of
    // turning into failures.
    queue().removeSourceFromQueue(bob->getUser(), QueueItem::Source::FLAG_REMOVED, nullptr);
    EXPECT_TRUE(listsOf(bob).empty());
    for (const auto& download : removed)
        EXPECT_FALSE(lists().getDirectoryDownload(download->getId())) << download->getListData().listPath;
}

// A list queued for matching has the target of the request's own list, which finds it queued and
// waits for it; that list serves no request, so once it is gone the request fetches its own.
TEST_F(DirectoryListingManagerTest, ARequestWaitingForAListQueuedForMatchingFetchesItsOwnOnceThatListIsGone) {
    const auto add = [this](const OnlineUserPtr& user) {
        return lists().addDirectoryDownloadHookedThrow(request(user, "/Share/Rel/"), "Rel", downloads(),
                                                       Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    };

    // Removed before it came.
    const auto matchPartial = queue().addList(
        request(alice, "/Share/Rel/"),
        QueueItem::FLAG_MATCH_QUEUE | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_RECURSIVE_LIST, nullptr);
    // The target is taken by the matching list, so the request is accepted as pending without an
    // item of its own.
    const auto partial = add(alice);
    ASSERT_FALSE(partial->getQueueItem());
    queue().removeFile(matchPartial, false);
    // The request asks for its own list after the removal has been told, not within removeFile, so
    // the item has to be awaited.
    ASSERT_TRUE(eventually([&] { return partial->getQueueItem() != nullptr; }));
    EXPECT_EQ(DIRECTORY_PARTIAL | QueueItem::FLAG_FILE_LIST, partial->getQueueItem()->getFlags());
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, partial->getState());

    // An NMDC user's one full list, which came and was matched.
    test::QueueDownloadDriver driver{downloads(), hubUrl};
    // For bob the full list has the target that a request would use, whatever its directory, so
    // the same clash arises without a partial list.
    const auto matchFull = queue().addList(request(bob, "/"), QueueItem::FLAG_MATCH_QUEUE, nullptr);
    const auto full = add(bob);
    ASSERT_FALSE(full->getQueueItem());
    auto* download = driver.take(bob, "1");
    ASSERT_TRUE(download);
    const auto xml = fileListing("/", "<Directory Name=\"Share\"><Directory Name=\"Rel\">" + fileElement("a.bin") +
                                          "</Directory></Directory>");
    // This list does contain "/Share/Rel/". It was fetched for matching, though, and is used for
    // that alone.
    File(matchFull->getListName(), File::WRITE, File::CREATE | File::TRUNCATE).write(xml.data(), xml.size());
    queue().putDownload(download, true, false, false);
    // Shows that the list was matched when it came, so the request is not left waiting because the
    // delivery went wrong.
    EXPECT_NE(std::string::npos, fileListLog().back().find("bob: No matching files were found!"));
    ASSERT_TRUE(eventually([&] { return full->getQueueItem() != nullptr; }));
    EXPECT_EQ(QueueItem::FLAG_BROWSE | QueueItem::FLAG_FILE_LIST, full->getQueueItem()->getFlags());
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, full->getState());
}

// Asking for its own list runs the source hooks, which an extension may answer late or never. That
// wait is outside the queue's delivery of the removal, so every other queue event goes on meanwhile.
TEST_F(DirectoryListingManagerTest, ARequestSeekingItsListAgainHoldsUpNoOtherQueueEventsWhileItsHooksWait) {
    struct HeldHook {
        // Signals that it has been reached, then holds its caller until released. It may run only
        // once, since entered can be set a single time.
        ActionHookResult<std::nullptr_t> hold(const HintedUser&, const QueueManager::SourceHook::Getter&) {
            entered.set_value();
            release.get_future().wait();
            return {};
        }
        std::promise<void> entered, release;
    } held;
    const auto matchPartial = queue().addList(
        request(alice, "/Share/Rel/"),
        QueueItem::FLAG_MATCH_QUEUE | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_RECURSIVE_LIST, nullptr);
    const auto waiting = lists().addDirectoryDownloadHookedThrow(request(alice, "/Share/Rel/"), "Rel", downloads(),
                                                                 Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    ASSERT_FALSE(waiting->getQueueItem());
    // Subscribed only after both lists were asked for, so that the first call it sees is the
    // request's renewed attempt.
    queue().sourceValidationHook.addSubscriber({"held", "Held", nullptr}, &HeldHook::hold, &held);
    auto removal = std::async(std::launch::async, [&] { queue().removeFile(matchPartial, false); });
    // The time limit turns a hook that is never reached into a failed assertion instead of an
    // endless wait.
    ASSERT_EQ(held.entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Another queue event from another thread: it could not get through if the hook were waiting
    // inside the delivery of the removal.
    auto otherEvent =
        std::async(std::launch::async, [&] { queue().fire(QueueManagerListener::ItemStatus(), matchPartial); });
    // The outcome is stored and the hook released before anything is expected, so that both
    // threads can end even if the event was held up.
    const bool wentOn = otherEvent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    held.release.set_value();
    otherEvent.get();
    removal.get();
    EXPECT_TRUE(wentOn);
    EXPECT_TRUE(eventually([&] { return waiting->getQueueItem() != nullptr; }));
    // The hook refers to the local held, so it is removed only after the request has its list and
    // the check has been passed.
    queue().sourceValidationHook.removeSubscriber("held");
}

// A list that came for an open listing is loaded by the listing's tasks; closing the listing before
// they ran leaves the request with nothing to serve it but a list of its own.
TEST_F(DirectoryListingManagerTest, ARequestWhoseListCameForAListingClosedBeforeItsLoadFetchesItAgain) {
    // Opened without a file, so its tree lacks "/Music/" and the request below has to fetch a
    // list.
    const auto browsed = lists().openLocalFileList(onHub(alice), std::string(), "/", true);
    ASSERT_TRUE(browsed);
    const auto download = lists().addDirectoryDownloadHookedThrow(request(alice, "/Music/"), "Music", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_NONE);
    ASSERT_TRUE(eventually([&] { return download->getQueueItem() != nullptr; }));

    // Keeps the listing's thread busy, so the load of the arriving list is queued behind this task
    // and cannot run before the listing is closed.
    auto release = holdTasks(browsed);
    test::QueueDownloadDriver driver{downloads(), hubUrl};
    auto* list = driver.take(alice, "1");
    ASSERT_TRUE(list);
    queue().putDownload(list, true, false, false);
    // Closes the listing with the load still waiting. The list has left the queue by now, so
    // without a new one nothing could ever settle the request.
    EXPECT_TRUE(lists().removeList(alice->getUser()));
    release.set_value();

    // Compares the record's item with what the queue holds under its target, because the record
    // may still point to the delivered list, which is no longer queued.
    const auto queuedAgain = [&] {
        const auto own = download->getQueueItem();
        return own && own == queue().findFile(own->getTarget());
    };
    EXPECT_TRUE(eventually(queuedAgain));
    EXPECT_EQ(DirectoryDownload::STATE_PENDING, download->getState());
}

TEST_F(DirectoryListingManagerTest, RemoteNamesWriteNothingOutsideTheTargetDirectory) {
    // The default skiplist drops names beginning with a dot; the path rules must hold without it.
    env.settings().setStr(SettingsManager::SkiplistDownload, "never-matched.name");
    // Makes the queue take up the changed skiplist.
    queue().setMatchers();
    // The bundle name is itself "..", which taken literally would lead out of the download
    // directory.
    const auto escape = lists().addDirectoryDownloadHookedThrow(request(bob, "/Share/"), "..", downloads(),
                                                                Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    // Three files with awkward names: one with backslashes and dots inside a directory named
    // likewise, one with a control character and one that begins with two dots and a backslash.
    const auto file = writeList("bob.xml", fileListing("/", "<Directory Name=\"Share\"><Directory Name=\"..\\..\\up\">" +
                                                             fileElement("a\\..\\..\\b.bin") +
                                                             fileElement("c&#1;d.bin") + "</Directory>" +
                                                             fileElement("..\\e.bin") + "</Directory>"));
    lists().processListHooked(file, std::string(), onHub(bob), "/", QueueItem::FLAG_BROWSE);
    ASSERT_EQ(DirectoryDownload::STATE_QUEUED, escape->getState()) << escape->getError();
    const auto bundle = escape->getQueueInfo()->bundleOutcome.bundle;
    ASSERT_TRUE(bundle);
    // Searching backwards from position 0 gives 0 only if the target begins with the download
    // directory.
    EXPECT_EQ(0u, bundle->getTarget().rfind(downloads(), 0)) << bundle->getTarget();
    // All three are queued: such names are made usable, not dropped.
    EXPECT_EQ(3u, bundle->getQueuedFiles().size());
    for (const auto& file : bundle->getQueuedFiles()) {
        const auto& target = file->getTarget();
        EXPECT_EQ(0u, target.rfind(downloads(), 0)) << target;
        EXPECT_EQ(std::string::npos, target.find("/../")) << target;
        // A backslash is a plain character of a name here: it separates nothing.
        const StringTokenizer components(target.substr(downloads().size()), '/');
        for (const auto& component : components.getTokens())
            EXPECT_TRUE(component != ".." && component != ".") << target;
        // The cast matters where char is signed: a byte such as 0xC3 would count as -61 and fail
        // the comparison, while as an unsigned value it is 195.
        for (const char c : target)
            EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << target;
    }
}

// A zero byte ends a path for the system: kept, "a.bin<NUL>x" would be written as "a.bin", and a
// directory "Sub<NUL>" as the file "Sub".
TEST_F(DirectoryListingManagerTest, RemoteNamesWithAZeroByteNameNoOtherFile) {
    using namespace std::string_literals;
    // The s suffix keeps the zero byte, as it passes the literal's full length; a string made from
    // a plain character pointer would end before it.
    const auto download = lists().addDirectoryDownloadHookedThrow(request(bob, "/Share/"), "Rel\0"s + "x", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    // Holds "a.bin" next to a name that begins the same and goes on after a zero byte. Cut off at
    // that byte, the two would be one file.
    const auto file = writeList("bob.xml", fileListing("/", "<Directory Name=\"Share\">" + fileElement("a.bin") +
                                                             fileElement("a.bin\0x"s) + "<Directory Name=\"Sub\0"s +
                                                             "\">" + fileElement("b.bin") + "</Directory></Directory>"));
    lists().processListHooked(file, std::string(), onHub(bob), "/", QueueItem::FLAG_BROWSE);
    ASSERT_EQ(DirectoryDownload::STATE_QUEUED, download->getState()) << download->getError();
    const auto bundle = download->getQueueInfo()->bundleOutcome.bundle;
    ASSERT_TRUE(bundle);
    EXPECT_EQ(std::string::npos, bundle->getTarget().find('\0'));
    // The third is b.bin in the directory whose name ends with a zero byte. A count of two would
    // mean that names had run together.
    ASSERT_EQ(3u, bundle->getQueuedFiles().size());
    for (const auto& file : bundle->getQueuedFiles()) {
        // Each target begins with the bundle's own path, so none has slipped out to a neighbouring
        // name.
        EXPECT_EQ(0u, file->getTarget().rfind(bundle->getTarget(), 0)) << file->getTarget();
        EXPECT_EQ(std::string::npos, file->getTarget().find('\0')) << file->getTarget();
    }
}

// The bundle name may be a peer's directory name from a search result, and the refused files are
// named as the peer's list names them: neither may start a line of its own in the log.
TEST_F(DirectoryListingManagerTest, RemoteNamesInTheLoggedErrorsStayOnOneLine) {
    const auto download = lists().addDirectoryDownloadHookedThrow(request(bob, "/Share/"), "Rel\nFORGED", downloads(),
                                                                  Priority::DEFAULT, DirectoryDownload::ERROR_LOG);
    // The second file has size 0 and is refused, which is what brings its name into the log; a.bin
    // is accepted.
    const auto file = writeList("bob.xml", fileListing("/", "<Directory Name=\"Share\">" + fileElement("a.bin") +
                                                             fileElement("b\nFORGED.bin", 0) + "</Directory>"));
    lists().processListHooked(file, std::string(), onHub(bob), "/", QueueItem::FLAG_BROWSE);
    // One refused file does not fail the request as long as another could be queued, so the state
    // is queued and the error is found in the log alone.
    ASSERT_EQ(DirectoryDownload::STATE_QUEUED, download->getState()) << download->getError();
    const auto lines = fileListLog();
    ASSERT_EQ(1u, lines.size());
    // The line break has become an underscore, in the bundle's path here and in the file's name
    // below.
    EXPECT_NE(std::string::npos, lines[0].find("dl/Rel_FORGED from a user bob")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("(affected file(s): b_FORGED.bin)")) << lines[0];
    // Looks at the whole line, so a control character other than the line break would be noticed
    // too.
    for (const char c : lines[0])
        EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << lines[0];
}

} // namespace
} // namespace vesk

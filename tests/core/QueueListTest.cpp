/*
 * Exercises how the download queue obtains file lists, and how it uses lists and search results to
 * find sources for queued files. The fixture sets up a queue, a test hub with users and a timer
 * clock moved by hand. A typical test queues files through the download driver, fires search
 * results at the search listeners, advances the clock with one tick and then checks the lists,
 * sources, events or log lines that follow. Collected results are matched on another thread, so
 * tests poll for what should appear and pause before checking that nothing more came.
 */
#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/DirectoryListing.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SearchResult.h>
#include <torvane/SettingsManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/Eventually.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using Source = QueueItem::Source;

const std::string hubUrl = "adc://hub.example:1511";
constexpr int64_t BLOCK = test::QueueDownloadDriver::BLOCK;
constexpr Flags::MaskType MATCH_LIST = QueueItem::FLAG_MATCH_QUEUE;
constexpr Flags::MaskType MATCH_PARTIAL =
    QueueItem::FLAG_RECURSIVE_LIST | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_MATCH_QUEUE;

class QueueListTest : public ::testing::Test {
protected:
    void SetUp() override {
        alice = hub.join("alice");
        bob = hub.join("bob");
        env.settings().setBool(S::DLAutoDetect, false);
        env.settings().setBool(S::AutoSearch, false);
    }

    QueueManager& queue() { return env.queue(); }
    HintedUser onHub(const OnlineUserPtr& user) const { return downloads.onHub(user); }
    // The target has no extension: the file on disk adds its own, such as .xml.bz2. The nick is
    // passed separately so that queuedListsOf can try several for one user.
    std::string listTarget(const OnlineUserPtr& user, const std::string& nick) {
        return Util::getPath(Util::FileLists) + nick + "." + user->getUser()->getCID().toBase32();
    }
    // Gives the empty string when the action throws nothing, so comparing with "" checks for
    // success. An exception of another type passes through and fails the test.
    static std::string errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const Exception& e) {
            return e.getError();
        }
        return std::string();
    }
    // Size and TTH are copied from the queued file, so the result fits it by content; a test
    // varies just the user and the remote path.
    SearchResultPtr resultFrom(const OnlineUserPtr& user, const QueueItemPtr& file, const std::string& path) {
        return std::make_shared<SearchResult>(onHub(user), SearchResult::TYPE_FILE, 3, 1, file->getSize(), path,
                                              "127.0.0.1", file->getTTH(), "qa", 0, "", DirectoryContentInfo());
    }
    // Enters at the listener event, so no search has to be sent first.
    void receive(const SearchResultPtr& result) {
        SearchManager::getInstance()->fire(SearchManagerListener::SearchResultReceived(), result);
    }
    // The clock moves before the event is fired, so the tick handed to the listeners is already
    // the new time. One call fires one event however far it moves: 2100 ms is a single late
    // second, not two.
    void tick(std::chrono::milliseconds by) {
        clock.advance(by);
        TimerManager::getInstance()->fire(TimerManagerListener::Second(), TimerManager::getTick());
    }
    // Tries each nick because the target holds both nick and CID; with the user's own CID in it,
    // only the right nick can hit. Looks for the full list and the partial list of /Share/Rel/ and
    // for nothing else, so a list of another directory or under another nick is not counted.
    std::vector<QueueItemPtr> queuedListsOf(const OnlineUserPtr& user) {
        std::vector<QueueItemPtr> lists;
        for (const auto& nick : {"alice", "bob", "carol", "dave", "eve", "frank", "gina"}) {
            for (const auto& suffix : {"", ".partial[_Share_Rel_]"}) {
                if (auto list = queue().findFile(listTarget(user, nick) + suffix))
                    lists.push_back(list);
            }
        }
        return lists;
    }

    // The order of these members matters: the clock is there before the environment starts and
    // outlives it, and the driver's directory is read from the environment's configuration.
    test::TestTimerClock clock;
    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    OnlineUserPtr alice, bob;
};

TEST_F(QueueListTest, ListsAreQueuedUnderTheirOwnersNickAndCid) {
    const auto full = queue().addList({onHub(alice), nullptr, "/"}, QueueItem::FLAG_BROWSE, nullptr);
    EXPECT_EQ(listTarget(alice, "alice"), full->getTarget());
    EXPECT_TRUE(full->isFileList());
    EXPECT_EQ(Priority::HIGHEST, full->getPriority());
    EXPECT_FALSE(full->getBundle());
    EXPECT_TRUE(full->isSource(alice->getUser()));
    EXPECT_TRUE(env.events.has("itemAdded " + full->getTarget()));
    // One full list per user: the second request is refused by an exception and does not return
    // the queued item.
    EXPECT_EQ("The file list is queued already",
              errorOf([&] { queue().addList({onHub(alice), nullptr, "/"}, QueueItem::FLAG_BROWSE, nullptr); }));

    EXPECT_FALSE(env.connectionRequests().back().smallSlot);
    // The slashes of the directory become underscores in the target, so /Share/Rel/ gives
    // .partial[_Share_Rel_]. A partial list has a target of its own and can be queued beside the
    // full list of the same user.
    const auto partial = queue().addList({onHub(alice), nullptr, "/Share/Rel/"},
                                         QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_CLIENT_VIEW, nullptr);
    EXPECT_EQ(listTarget(alice, "alice") + ".partial[_Share_Rel_]", partial->getTarget());
    // Partial lists go through a small slot.
    queue().addList({onHub(bob), nullptr, "/Share/"}, QueueItem::FLAG_PARTIAL_LIST, nullptr);
    auto requests = env.connectionRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(bob->getUser(), requests.back().user.user);
    EXPECT_TRUE(requests.back().smallSlot);
    // So do the TTH lists of a peer's bundle.
    const auto carol = hub.join("carol");
    queue().addList({onHub(carol), nullptr, "12345"},
                    QueueItem::FLAG_PARTIAL_BUNDLE_LIST | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_MATCH_QUEUE,
                    nullptr);
    // Fetched again because the earlier copy ends with bob's request.
    requests = env.connectionRequests();
    EXPECT_EQ(carol->getUser(), requests.back().user.user);
    EXPECT_TRUE(requests.back().smallSlot);

    EXPECT_EQ("Invalid path: Share/Rel",
              errorOf([&] { queue().addList({onHub(bob), nullptr, "Share/Rel"}, QueueItem::FLAG_PARTIAL_LIST, nullptr); }));
    // With the bundle flag the string is not held to the rules of a path: "12345" has no leading
    // slash, which is what the plain partial list above was refused for.
    EXPECT_EQ("", errorOf([&] {
                  queue().addList({onHub(bob), nullptr, "12345"},
                                  QueueItem::FLAG_PARTIAL_BUNDLE_LIST | QueueItem::FLAG_PARTIAL_LIST, nullptr);
              }));
}

// A directory download or a browse of the second directory would otherwise wait for a list of the first.
TEST_F(QueueListTest, PartialListsOfDirectoriesNamedAlikeOnceCleanedAreQueuedApart) {
    constexpr Flags::MaskType PARTIAL = QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_BROWSE;
    const auto first = queue().addList({onHub(alice), nullptr, "/a/b/"}, PARTIAL, nullptr);
    EXPECT_EQ(listTarget(alice, "alice") + ".partial[_a_b_]", first->getTarget());
    std::string error;
    QueueItemPtr second;
    // Cleaned, /a_b/ gives the same _a_b_ as /a/b/, so the second list needs a different target.
    // The temporary target keeps the directory as it was asked for, which is what tells the two
    // apart.
    error = errorOf([&] { second = queue().addList({onHub(alice), nullptr, "/a_b/"}, PARTIAL, nullptr); });
    ASSERT_EQ("", error);
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_EQ("/a_b/", second->getTempTarget());
    EXPECT_EQ(second, queue().findFile(second->getTarget()));

    // The check for a queued list goes by the real directory, not by the cleaned name, and ignores
    // case: /A/B/ counts as /a/b/.
    for (const auto& path : {"/a/b/", "/a_b/", "/A/B/"})
        EXPECT_EQ("The file list is queued already",
                  errorOf([&] { queue().addList({onHub(alice), nullptr, path}, PARTIAL, nullptr); }))
            << path;
    // Once the first is gone, the second keeps its target and the first gets its own again.
    queue().removeFile(first, false);
    EXPECT_EQ("The file list is queued already",
              errorOf([&] { queue().addList({onHub(alice), nullptr, "/a_b/"}, PARTIAL, nullptr); }));
    const auto again = queue().addList({onHub(alice), nullptr, "/a/b/"}, PARTIAL, nullptr);
    EXPECT_EQ("/a/b/", again->getTempTarget());
}

TEST_F(QueueListTest, AnyNickGivesAListFileInsideTheListDirectory) {
    for (const auto& nick : {"../x", "a/b", "..", "/etc/passwd"}) {
        const auto user = hub.join(nick);
        const auto list = queue().addList({onHub(user), nullptr, "/"}, 0, nullptr);
        // The directory part must be exactly the list directory. With the nick ../x put in as it
        // is, it would end in ../ and the list would be written one level up.
        EXPECT_EQ(Util::getPath(Util::FileLists), Util::getFilePath(list->getTarget())) << nick;
        EXPECT_EQ(std::string::npos, Util::getFileName(list->getTarget()).find('/')) << nick;
    }
}

// A nick too long for a file name is cut at a character, so the list can still be saved and opened.
TEST_F(QueueListTest, AListOfALongNickIsSavedUnderTheCutNick) {
    std::string longNick;
    // Each character takes two bytes in UTF-8, so the nick has 300 bytes, more than the 255 that
    // common Linux file systems allow for a name.
    for (int i = 0; i < 150; ++i)
        longNick += "\xc3\xa9";
    const auto user = hub.join(longNick);
    const auto list = queue().addList({onHub(user), nullptr, "/"}, 0, nullptr);

    const auto name = Util::getFileName(list->getTarget());
    const auto cid = "." + user->getUser()->getCID().toBase32();
    ASSERT_GT(name.size(), cid.size());
    // The CID has to survive whole at the end, since it tells whose list this is; only the nick
    // may be shortened.
    EXPECT_EQ(cid, name.substr(name.size() - cid.size()));
    const auto savedNick = DirectoryListing::getNickFromFileName(list->getTarget() + ".xml.bz2");
    EXPECT_EQ(0u, longNick.rfind(savedNick, 0));
    // More than 150 bytes are more than 75 of the characters, so the nick is not cut far shorter
    // than needed. An odd number of bytes would mean a cut in the middle of a character.
    EXPECT_GT(savedNick.size(), 150u);
    EXPECT_EQ(0u, savedNick.size() % 2);
    // Creating the file proves that the name still fits with the extension added.
    File saved(list->getTarget() + ".xml.bz2", File::WRITE, File::CREATE | File::TRUNCATE);
}

TEST_F(QueueListTest, MatchingAListTakesBackUsersDroppedForMissingFilesOnly) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin", "c.bin"}, BLOCK, {bob});
    // alice was a source of a.bin and b.bin and lost them for two reasons.
    for (size_t i = 0; i < 2; ++i)
        queue().attachSourceToFiles(onHub(alice), {files[i]}, 0);
    // The flag given as the reason decides whether a later list may bring the user back, so the
    // two files get different ones.
    queue().removeFileSource(files[0]->getTarget(), alice->getUser(), Source::FLAG_FILE_NOT_AVAILABLE, false);
    queue().removeFileSource(files[1]->getTarget(), alice->getUser(), Source::FLAG_SLOW_SOURCE, false);

    DirectoryListing listing(onHub(alice), false, "", false, false);
    using Directory = DirectoryListing::Directory;
    auto rel = Directory::create(listing.getRoot().get(), "Rel", Directory::TYPE_COMPLETE, 0);
    for (const auto& file : files)
        rel->addFile(Util::getFileName(file->getTarget()), file->getSize(), file->getTTH());
    int matching = 0, added = 0;
    std::vector<BundlePtr> bundles;
    queue().matchListing(listing, matching, added, bundles);
    // All three files of the listing are in the queue, but only two gain a source. A list naming
    // a.bin disproves that it was not available, and c.bin never had alice as a source. The list
    // says nothing about her speed, so b.bin stays without her.
    EXPECT_EQ(3, matching);
    EXPECT_EQ(2, added);
    EXPECT_TRUE(files[0]->isSource(alice->getUser()));
    EXPECT_FALSE(files[1]->isSource(alice->getUser()));
    EXPECT_TRUE(files[2]->isSource(alice->getUser()));
    ASSERT_EQ(1u, bundles.size());
    EXPECT_EQ("Matched 3 file(s) in the bundle Rel, of which 2 were new",
              CoreUtil::formatBundleAddMessage(matching, added, bundles));

    // The own list changes nothing.
    DirectoryListing own(HintedUser(ClientManager::getInstance()->getOwnUser(), hubUrl), false, "", false, true);
    // The counts start at -1 because 0 would look the same whether the call left them alone or
    // found nothing.
    int ownMatching = -1, ownAdded = -1;
    queue().matchListing(own, ownMatching, ownAdded, bundles);
    EXPECT_EQ(-1, ownMatching);
    EXPECT_EQ(-1, ownAdded);
}

// Lists are queued under the empty TTH, which another user's list may give any file: only a list's
// owner may serve it, or one user's list would be taken for another's.
TEST_F(QueueListTest, MatchingAListNeverMakesItsUserASourceOfAnotherUsersList) {
    const auto list = queue().addList({onHub(alice), nullptr, "/"}, QueueItem::FLAG_BROWSE, nullptr);
    // Gives the queued list the size that bob's file will have. Size and TTH then both agree, and
    // nothing but the rule about owners can keep bob out; with different sizes the test would pass
    // without that rule.
    queue().setFileListSize(list->getTarget(), 4321);

    DirectoryListing listing(onHub(bob), false, "", false, false);
    listing.getRoot()->addFile("list.xml.bz2", 4321, TTHValue());
    int matching = 0, added = 0;
    std::vector<BundlePtr> bundles;
    queue().matchListing(listing, matching, added, bundles);
    EXPECT_EQ(0, matching);
    EXPECT_EQ(0, added);
    EXPECT_FALSE(list->isSource(bob->getUser()));
    EXPECT_EQ(1u, list->getSources().size());
}

// A full list comes as a list file, whatever the request said about a TTH list.
TEST_F(QueueListTest, AFullListFetchedForMatchingIsMatchedAgainstTheQueue) {
    const auto files = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {bob});
    const auto list = queue().addList({onHub(alice), nullptr, "/"}, MATCH_LIST, nullptr);
    auto* download = downloads.take(alice, "1");
    ASSERT_TRUE(download);
    ASSERT_EQ(list->getTarget(), download->getPath());
    const std::string xml = "<FileListing Version=\"1\" Base=\"/\"><Directory Name=\"Rel\"><File Name=\"a.bin\" Size=\"" +
                            std::to_string(files[0]->getSize()) + "\" TTH=\"" + files[0]->getTTH().toBase32() +
                            "\"/></Directory></FileListing>";
    // The list has to be on disk before putDownload, which finishes the download and has the list
    // matched. The unnamed File is closed at the end of this statement, so the whole text is
    // written by then.
    File(list->getListName(), File::WRITE, File::CREATE | File::TRUNCATE).write(xml.data(), xml.size());
    queue().putDownload(download, true, false, false);
    // A list fetched just for matching leaves the queue when it is done, and what remains is alice
    // as a source of a.bin.
    EXPECT_FALSE(queue().findFile(list->getTarget()));
    EXPECT_TRUE(files[0]->isSource(alice->getUser()));
}

TEST_F(QueueListTest, TheCountsOfAMatchAreWorded) {
    auto one = std::make_shared<Bundle>("/dl/Rel/", 0, Priority::NORMAL, 0, 1, false, false);
    auto two = std::make_shared<Bundle>("/dl/Other/", 0, Priority::NORMAL, 0, 2, false, false);
    // No match takes precedence over the bundles passed in. Otherwise a single bundle is named,
    // and any other number, 0 included, is given as a count.
    EXPECT_EQ("No matching files were found!", CoreUtil::formatBundleAddMessage(0, 0, {one}));
    EXPECT_EQ("Matched 3 file(s) in 2 bundles, of which 1 were new", CoreUtil::formatBundleAddMessage(3, 1, {one, two}));
    EXPECT_EQ("Matched 3 file(s) in 0 bundles, of which 0 were new", CoreUtil::formatBundleAddMessage(3, 0, {}));
}

TEST_F(QueueListTest, SearchResultsAreCollectedAndMatchedOnceAfterTheLastOfABurst) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {bob});
    const auto file = files[0];
    const auto carol = hub.join("carol");
    receive(resultFrom(alice, file, "/Share/Rel/a.bin"));
    // The same user and path once more: collected once, the matching not postponed.
    tick(std::chrono::milliseconds(1000));
    receive(resultFrom(alice, file, "/Share/Rel/a.bin"));
    tick(std::chrono::milliseconds(900));
    receive(resultFrom(carol, file, "/Share/Rel/a.bin"));
    // 1900 ms after the first, 0 after carol's.
    tick(std::chrono::milliseconds(1500));
    // 3400 ms after alice's first result but only 1500 ms after carol's: a new result starts the
    // wait again, so nothing may be queued yet.
    EXPECT_TRUE(queuedListsOf(alice).empty());
    // Now 2100 ms after carol's result. Together with the check above, the wait must be longer
    // than 1500 ms and no longer than 2100 ms, which is why other tests use a single tick of 2100
    // ms.
    tick(std::chrono::milliseconds(600));
    // ADC users: a recursive partial list of the matching directory each, for the bundle.
    ASSERT_TRUE(test::eventually([&] { return queuedListsOf(alice).size() == 1 && queuedListsOf(carol).size() == 1; }));
    const auto list = queuedListsOf(alice).front();
    EXPECT_TRUE(list->isSet(MATCH_PARTIAL));
    // The list asks for the directory of the result's path: /Share/Rel/a.bin gives /Share/Rel/.
    EXPECT_EQ("/Share/Rel/", list->getTempTarget());
    // Results of users already sources, of another size or of a downloaded bundle are not used.
    receive(resultFrom(bob, file, "/Share/Rel/a.bin"));
    // Built by hand because resultFrom takes the size from the queued file, and here it must
    // differ by one byte.
    auto sized = std::make_shared<SearchResult>(onHub(hub.join("dave")), SearchResult::TYPE_FILE, 3, 1,
                                                file->getSize() + 1, "/x/a.bin", "127.0.0.1", file->getTTH(), "qa", 0,
                                                "", DirectoryContentInfo());
    receive(sized);
    tick(std::chrono::milliseconds(2100));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(queuedListsOf(bob).empty());
}

// The source hook may wait for an API subscriber up to its time-out: never on the thread whose
// ticks every other part of the daemon waits for.
struct ThreadRecordingSourceCheck {
    // Runs on whichever thread validates the source, hence the lock. The empty result raises no
    // objection, so matching goes on as it would without the hook.
    ActionHookResult<std::nullptr_t> check(const HintedUser&, const QueueManager::SourceHook::Getter&) {
        std::lock_guard<std::mutex> l(cs);
        threads.push_back(std::this_thread::get_id());
        return {};
    }
    // Hands out a copy, so the caller can go through the threads without holding the lock.
    std::vector<std::thread::id> seen() {
        std::lock_guard<std::mutex> l(cs);
        return threads;
    }
    std::mutex cs;
    std::vector<std::thread::id> threads;
};

TEST_F(QueueListTest, CollectedResultsAreMatchedOffTheTimerThread) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {bob}).front();
    ThreadRecordingSourceCheck check;
    // The hook keeps a pointer to the local check object, so it must be unsubscribed before the
    // test ends.
    queue().sourceValidationHook.addSubscriber({"threads", "Thread recorder", nullptr},
                                               &ThreadRecordingSourceCheck::check, &check);
    receive(resultFrom(alice, file, "/Share/Rel/a.bin"));
    tick(std::chrono::milliseconds(2100));
    EXPECT_TRUE(test::eventually([&] { return queuedListsOf(alice).size() == 1; }));
    queue().sourceValidationHook.removeSubscriber("threads");
    const auto threads = check.seen();
    // Without this the loop below would pass on an empty vector, having checked nothing.
    ASSERT_FALSE(threads.empty());
    // tick() fires the timer event on the test's own thread, which therefore stands in for the
    // timer thread here.
    for (const auto& thread : threads)
        EXPECT_NE(std::this_thread::get_id(), thread);
}

// Results are gathered by target: a file queued there anew meanwhile, of other content, is no
// file those users have.
TEST_F(QueueListTest, ResultsForAFileReplacedWhileTheyWereGatheredAreNotMatchedToItsSuccessor) {
    const std::string directory = env.config.path() + "dl/";
    BundleFileAddData first("a.bin", test::makeTTH(201), BLOCK);
    const auto old = queue().createFileBundleHooked({directory, onHub(bob), nullptr}, first).bundle;
    ASSERT_TRUE(old);
    const auto oldFile = queue().findFile(directory + "a.bin");
    // Collected for the first content, while the file that will be matched does not exist yet.
    receive(resultFrom(alice, oldFile, "/Share/a.bin"));

    queue().removeBundle(old, false);
    // Same name, directory and size as before; only the TTH differs, so the target alone cannot
    // tell the old file from the new one.
    BundleFileAddData second("a.bin", test::makeTTH(202), BLOCK);
    ASSERT_TRUE(queue().createFileBundleHooked({directory, onHub(bob), nullptr}, second).bundle);
    const auto file = queue().findFile(directory + "a.bin");
    const auto carol = hub.join("carol");
    receive(resultFrom(carol, file, "/Share/a.bin"));

    tick(std::chrono::milliseconds(2100));
    // The matching runs on a task thread: read the sources under the queue's lock.
    const auto isSource = [&](const OnlineUserPtr& user) {
        return queue().readLocked([&] { return file->isSource(user->getUser()); });
    };
    // Waiting for carol first shows that the matching has run. Checked earlier, alice might be
    // missing merely because nothing had been matched yet.
    ASSERT_TRUE(test::eventually([&] { return isSource(carol); }));
    EXPECT_FALSE(isSource(alice));
}

TEST_F(QueueListTest, AUserSendingNewResultsWithoutEndDoesNotHoldBackTheMatching) {
    // Room for every collected result: none is left out by the choice of the best.
    env.settings().setInt(S::MaxAutoMatchSource, 100);
    const auto file = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {bob}).front();
    const auto carol = hub.join("carol");
    receive(resultFrom(carol, file, "/Share/Rel/a.bin"));
    // Alice answers with one more path every second, each collected while it is new.
    for (int second = 0; second < 12; ++second) {
        // Results come 1000 ms apart, less than the quiet time the matching waits for. If each
        // could postpone it without limit, carol's result would never be used, so the total wait
        // has to end within these 12 seconds.
        receive(resultFrom(alice, file, "/Share/Copy" + std::to_string(second) + "/Rel/a.bin"));
        tick(std::chrono::milliseconds(1000));
    }
    EXPECT_TRUE(test::eventually([&] { return queuedListsOf(carol).size() == 1; }));
}

TEST_F(QueueListTest, MatchingStopsAtMaxAutoMatchSourceCountingQueuedLists) {
    env.settings().setInt(S::MaxAutoMatchSource, 5);
    const auto carol = hub.join("carol");
    const auto file = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {alice, bob, carol}).front();
    const auto bundle = file->getBundle();
    // The list is tied to the bundle by the last argument. That makes it count towards the limit
    // of 5: three sources and this list leave room for one.
    queue().addList({onHub(hub.join("dave")), nullptr, "/"}, MATCH_LIST, bundle);
    // 3 online sources per file and one list: room for one more.
    std::vector<OnlineUserPtr> finders = {hub.join("eve"), hub.join("frank")};
    // Both results are collected, as the limit is not reached when they arrive. It has to be
    // applied again when they are matched, or both finders would get a list.
    for (const auto& finder : finders)
        receive(resultFrom(finder, file, "/Share/Rel/a.bin"));
    tick(std::chrono::milliseconds(2100));
    ASSERT_TRUE(test::eventually(
        [&] { return queuedListsOf(finders[0]).size() + queuedListsOf(finders[1]).size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Checked once more after a pause, since a second list could be queued after the first was
    // seen.
    EXPECT_EQ(1u, queuedListsOf(finders[0]).size() + queuedListsOf(finders[1]).size());

    // With the limit reached, a further result is not even collected.
    const auto gina = hub.join("gina");
    // The list queued for one of the finders has brought the count to 3 + 2 = 5.
    receive(resultFrom(gina, file, "/Share/Rel/a.bin"));
    tick(std::chrono::milliseconds(2100));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(queuedListsOf(gina).empty());

    // Removing the bundle takes its lists along.
    queue().removeBundle(bundle, false);
    EXPECT_TRUE(queuedListsOf(finders[0]).empty());
    EXPECT_TRUE(queuedListsOf(finders[1]).empty());
}

TEST_F(QueueListTest, AnNmdcResultAddsItsUserToTheMatchedDirectoryDirectly) {
    env.settings().setBool(S::ReportAddedSources, true);
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {bob});
    const auto nmdc = hub.join("nmdcuser");
    // Has to be set before matching, since this flag selects the direct way: an ADC user would be
    // asked for a partial list instead.
    nmdc->getUser()->setFlag(User::NMDC);
    // Calls the matching itself, without collecting, so no tick or wait is needed before the
    // checks.
    queue().matchSearchResult(files[0], *resultFrom(nmdc, files[0], "\\Share\\Rel\\a.bin"));
    EXPECT_TRUE(files[0]->isSource(nmdc->getUser()));
    // The result names a.bin only. b.bin gets the user because it belongs to the same directory,
    // Rel, found in the result's path.
    EXPECT_TRUE(files[1]->isSource(nmdc->getUser()));
    EXPECT_TRUE(queuedListsOf(nmdc).empty());
    const auto log = env.queueLog();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "nmdcuser: Added as source for 2 items in the bundle Rel"))
        << ::testing::PrintToString(log);
}

// The root stands for no matching directory: every local path lies below it, so taken as a
// directory it would make the user a source of every file of the bundle.
TEST_F(QueueListTest, AnNmdcResultOutsideADirectoryOfTheBundleNameIsMatchedByItsFullList) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {bob});
    const auto nmdc = hub.join("nmdcuser");
    nmdc->getUser()->setFlag(User::NMDC);
    // In neither round may the user become a source directly, as no directory in the path is
    // called Rel. The round with the setting on comes last and leaves the full list that is
    // checked below.
    for (const bool fullList : {false, true}) {
        env.settings().setBool(S::AllowMatchFullList, fullList);
        queue().matchSearchResult(files[0], *resultFrom(nmdc, files[0], "\\Share\\Other\\a.bin"));
        EXPECT_FALSE(files[0]->isSource(nmdc->getUser()));
        EXPECT_FALSE(files[1]->isSource(nmdc->getUser()));
    }
    const auto list = queue().findFile(listTarget(nmdc, "nmdcuser"));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isSet(MATCH_LIST));
    EXPECT_FALSE(list->isSet(QueueItem::FLAG_PARTIAL_LIST));
}

TEST_F(QueueListTest, ListsOfAnOpenListingFollowItsOwnersNewHub) {
    const auto carol = hub.join("carol");
    const auto user = carol->getUser();
    // The user is offline when the lists are queued, so no connection is requested and the lists
    // just wait with the old hub as their hint.
    hub.part(carol);
    const auto viewed = queue().addList({HintedUser(user, hubUrl), nullptr, "/Share/"},
                                        QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_CLIENT_VIEW, nullptr);
    const auto matched = queue().addList({HintedUser(user, hubUrl), nullptr, "/"}, MATCH_LIST, nullptr);
    ASSERT_TRUE(env.connectionRequests().empty());

    const std::string otherHubUrl = "adc://other.example:1511";
    test::HubUserFactory otherHub{otherHubUrl};
    otherHub.join(user, "carol");
    // Drops the events of queueing the lists, so that an itemSources event found below comes from
    // the change of hub.
    env.events.clear();
    queue().setListSourceHub(HintedUser(user, otherHubUrl));
    // Only the list opened for viewing follows its owner to the new hub. The one queued for
    // matching keeps its hint and reports no change.
    EXPECT_EQ(otherHubUrl, viewed->findSource(user)->getUser().hint);
    EXPECT_EQ(hubUrl, matched->findSource(user)->getUser().hint);
    EXPECT_TRUE(env.events.has("itemSources " + viewed->getTarget()));
    EXPECT_FALSE(env.events.has("itemSources " + matched->getTarget()));
}

TEST_F(QueueListTest, ABundleNoHubSearchesForKeepsItsLastSearchAndLogsNothing) {
    const auto file = downloads.addBundle("Rel", {"a.bin"}, BLOCK, {bob}).front();
    // Nothing was searched, so 0 is returned. The second argument is not 0, so a last search taken
    // from it would show in the next check.
    EXPECT_EQ(0, queue().searchBundleAlternates(file->getBundle(), 5000));
    EXPECT_EQ(0u, file->getBundle()->getLastSearch());
    const auto log = env.queueLog();
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("Searching") != std::string::npos;
    })) << ::testing::PrintToString(log);
}

TEST_F(QueueListTest, ABadSourceCanBeAddedAgain) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {alice});
    for (const auto& file : files)
        queue().removeFileSource(file->getTarget(), alice->getUser(), Source::FLAG_SLOW_SOURCE, false);
    EXPECT_TRUE(queue().readdFileSource(files[0]->getTarget(), onHub(alice)));
    // The first call has made alice a normal source again, so there is no bad source left to bring
    // back and the second returns false.
    EXPECT_FALSE(queue().readdFileSource(files[0]->getTarget(), onHub(alice)));
    // Counts the files that changed: only b.bin still had alice as a bad source.
    EXPECT_EQ(1, queue().readdBundleSource(files[0]->getBundle(), onHub(alice)));
    EXPECT_TRUE(files[1]->isSource(alice->getUser()));
}

// Removes the file while the source check runs, as an API request may while a hook waits for its answer.
struct RemovingSourceCheck {
    QueueItemPtr file;
    ActionHookResult<std::nullptr_t> check(const HintedUser&, const QueueManager::SourceHook::Getter&) {
        // The member is cleared before the file is removed, so the removal happens once however
        // often the hook is called.
        if (file)
            QueueManager::getInstance()->removeFile(std::exchange(file, nullptr), false);
        // The hook accepts the source, so a refusal seen by the test comes from the file being
        // gone and not from the check.
        return {};
    }
};

TEST_F(QueueListTest, AFileRemovedWhileItsSourceIsCheckedGetsNoSource) {
    constexpr int64_t SIZE = 20 * 1024 * 1024;
    struct Case {
        const char* name;
        std::function<bool(QueueManager&, const QueueItemPtr&, const HintedUser&)> addSource;
    };
    // Both ways of adding a source ask the hook before they change the queue. Each entry returns
    // whether the source was added.
    const std::vector<Case> cases = {
        {"bad source added again",
         [](QueueManager& queue, const QueueItemPtr& file, const HintedUser& user) {
             return queue.readdFileSource(file->getTarget(), user);
         }},
        {"partial source",
         [](QueueManager& queue, const QueueItemPtr& file, const HintedUser& user) {
             QueueItem::PartialSource partial("", "127.0.0.1:1511", "127.0.0.1", "");
             partial.parts = {0, 1};
             PartsInfo ours;
             return queue.handlePartialResult(user, file->getTTH(), partial, ours);
         }},
    };
    for (const auto& c : cases) {
        auto files = downloads.addBundle(std::string("Rel ") + c.name, {"a.bin", "b.bin"}, SIZE, {bob});
        // Turns bob into a bad source of a.bin, which readdFileSource needs. He stays a source of
        // b.bin, so the checks below can tell one file from the other.
        queue().removeFileSource(files[0]->getTarget(), bob->getUser(), Source::FLAG_SLOW_SOURCE, false);
        RemovingSourceCheck check{files[0]};
        queue().sourceValidationHook.addSubscriber({"remover", "Remover", nullptr}, &RemovingSourceCheck::check,
                                                   &check);

        // The file is still queued when the call starts and gone when the hook returns. The call
        // has to notice that and must not use the item it looked up before.
        EXPECT_FALSE(c.addSource(queue(), files[0], onHub(bob))) << c.name;
        queue().sourceValidationHook.removeSubscriber("remover");
        EXPECT_EQ(nullptr, queue().findFile(files[0]->getTarget())) << c.name;
        EXPECT_FALSE(files[0]->isSource(bob->getUser())) << c.name;
        // Only b.bin may count for bob. Adding him to the removed file would leave its bytes in
        // his total, giving 2 * SIZE.
        EXPECT_EQ(SIZE, bob->getUser()->getQueued()) << c.name;
        QueueItemList bobFiles;
        // The bundle's own record of bob's files must agree as well; a leftover entry for a.bin
        // would point to a file no longer queued.
        files[1]->getBundle()->getUserFiles(bob->getUser(), bobFiles);
        EXPECT_EQ(QueueItemList{files[1]}, bobFiles) << c.name;
        // Clears bob's queued bytes for the next case, which expects exactly SIZE again.
        queue().removeBundle(files[1]->getBundle(), false);
    }
}

} // namespace
} // namespace vesk

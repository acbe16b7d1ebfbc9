#include <torvane/AdcCommand.h>
#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/MemoryStreams.h>
#include <torvane/QueueManager.h>
#include <torvane/Search.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UdpAnswerLimit.h>

#include "support/Eventually.h"
#include "support/HeldCompletionCheck.h"
#include "support/HubUserFactory.h"
#include "support/QueueDownloadDriver.h"
#include "support/QueueTestEnvironment.h"
#include "support/ScopedInstances.h"
#include "support/TestTimerClock.h"
#include "support/UdpReceiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using Source = QueueItem::Source;

const std::string hubUrl = "adc://hub.example:1511";
constexpr int64_t BLOCK = test::QueueDownloadDriver::BLOCK;
constexpr int64_t PARTIAL_MIN = 20971520;

class QueuePartialSharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        bob = hub.join("bob");
        alice = hub.join("alice", {{"I4", "127.0.0.1"}, {"U4", peerUdp.port()}, {"SU", "ADC0,UDP4"}});
        env.settings().setBool(S::DLAutoDetect, false);
        env.settings().setBool(S::AutoSearch, false);
    }

    QueueManager& queue() { return env.queue(); }
    HintedUser onHub(const OnlineUserPtr& user) const { return downloads.onHub(user); }
    QueueItemPtr addFile(const std::string& name, int64_t size) {
        return downloads.addBundle(name, {"f.bin"}, size, {bob}).front();
    }
    // The first block done, with the temporary file that holds it.
    void downloadFirstBlock(const QueueItemPtr& file) {
        const auto temp = file->resolveTempTarget();
        File::ensureDirectory(temp);
        File(temp, File::WRITE, File::CREATE | File::TRUNCATE).write("x", 1);
        queue().addDoneSegment(file, Segment(0, BLOCK));
    }
    // An active NMDC TTH search for the file by the peer, as an NMDC hub passes it on.
    void nmdcSearchFor(const ClientPtr& nmdcClient, const QueueItemPtr& file) {
        nmdcClient->fire(ClientListener::NmdcSearch(), nmdcClient.get(), peerUdp.address(), 0, int64_t(0),
                         int(Search::TYPE_TTH), "TTH:" + file->getTTH().toBase32(), false);
    }
    QueueItem::PartialSource partsOf(PartsInfo parts) {
        QueueItem::PartialSource source("", "127.0.0.1:1511", "127.0.0.1", peerUdp.port());
        source.parts = std::move(parts);
        return source;
    }
    static std::string errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const Exception& e) {
            return e.getError();
        }
        return std::string();
    }
    // The peer is a source of the whole file: not limited to parts, and kept in the queue file.
    static void expectSourceOfTheWholeFile(const QueueItemPtr& file, const OnlineUserPtr& user) {
        const auto* source = file->findSource(user->getUser());
        ASSERT_TRUE(source);
        EXPECT_FALSE(source->isSet(Source::FLAG_PARTIAL));
        EXPECT_FALSE(source->getPartialSource());
        std::string saved;
        file->save(saved);
        EXPECT_NE(std::string::npos, saved.find(user->getUser()->getCID().toBase32()));
    }
    std::string ownCid() { return ClientManager::getInstance()->getOwnCid().toBase32(); }
    // A PSR of the file's parts, as a peer that wants an answer at the port sends it.
    static AdcCommand partialSourcesOf(const QueueItemPtr& file, const std::string& count, const std::string& parts,
                                       const std::string& udpPort = "0") {
        AdcCommand command(AdcCommand::CMD_PSR, AdcCommand::TYPE_UDP);
        command.addParam("HI", "127.0.0.1:1511");
        command.addParam("U4", udpPort);
        command.addParam("TR", file->getTTH().toBase32());
        command.addParam("PC", count);
        command.addParam("PI", parts);
        return command;
    }

    test::TestTimerClock clock;
    test::UdpReceiver peerUdp;
    test::QueueTestEnvironment env;
    test::HubUserFactory hub{hubUrl};
    test::QueueDownloadDriver downloads{env.config.path() + "dl/", hubUrl};
    OnlineUserPtr alice, bob;
};

TEST_F(QueuePartialSharingTest, OnlyFilesOfAtLeastTwentyMebibytesTakePartialSources) {
    const auto big = addFile("Big", PARTIAL_MIN);
    const auto small = addFile("Small", PARTIAL_MIN - 1);
    env.events.clear();
    PartsInfo ours;
    EXPECT_FALSE(queue().handlePartialResult(onHub(alice), small->getTTH(), partsOf({0, 1}), ours));
    EXPECT_FALSE(small->isSource(alice->getUser()));

    EXPECT_TRUE(queue().handlePartialResult(onHub(alice), big->getTTH(), partsOf({0, 1}), ours));
    const auto* source = big->findSource(alice->getUser());
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->isSet(Source::FLAG_PARTIAL));
    ASSERT_TRUE(source->getPartialSource());
    EXPECT_EQ((PartsInfo{0, 1}), source->getPartialSource()->parts);
    EXPECT_EQ(peerUdp.port(), source->getPartialSource()->udp);
    EXPECT_TRUE(env.events.has("itemSources " + big->getTarget()));
    const auto requests = env.connectionRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(alice->getUser(), requests.back().user.user);

    // A known partial source only updates its parts.
    EXPECT_TRUE(queue().handlePartialResult(onHub(alice), big->getTTH(), partsOf({0, 1, 2, 3}), ours));
    EXPECT_EQ((PartsInfo{0, 1, 2, 3}), big->findSource(alice->getUser())->getPartialSource()->parts);
}

TEST_F(QueuePartialSharingTest, AKnownPartialSourceWithNewPartsIsConnectedToAgain) {
    const auto file = addFile("Big", PARTIAL_MIN);
    PartsInfo ours;
    ASSERT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 1}), ours));
    const auto connected = env.connectionRequests().size();

    // Its connection item goes, as it does when the source drops for a while.
    alice->getUser()->unsetFlag(User::ONLINE);
    ConnectionManager::getInstance()->on(TimerManagerListener::Second(), TimerManager::getTick());
    alice->getUser()->setFlag(User::ONLINE);

    env.events.clear();
    EXPECT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 2}), ours));
    EXPECT_TRUE(env.events.has("itemSources " + file->getTarget()));
    const auto requests = env.connectionRequests();
    ASSERT_EQ(connected + 1, requests.size());
    EXPECT_EQ(alice->getUser(), requests.back().user.user);
}

TEST_F(QueuePartialSharingTest, PartialResultsThatCannotHelpAreIgnored) {
    const auto file = addFile("Big", PARTIAL_MIN);
    const auto carol = hub.join("carol");
    PartsInfo ours;
    struct Case {
        const char* name;
        PartsInfo parts;
    };
    // Empty or reversed ranges would become segments of no size; nothing at all is nothing needed.
    // Without a tree the file is one block, so block 1 on lies past its end and holds none of it.
    const std::vector<Case> cases = {{"empty range", {1, 1}}, {"reversed range", {3, 1}},
                                     {"odd count", {0, 1, 2}}, {"no parts", {}},
                                     {"past the end", {1, 65535}}};
    for (const auto& c : cases) {
        EXPECT_FALSE(queue().handlePartialResult(onHub(carol), file->getTTH(), partsOf(c.parts), ours)) << c.name;
        EXPECT_FALSE(file->isSource(carol->getUser())) << c.name;
    }

    // A source that sent a tree not matching the file stays out.
    queue().attachSourceToFiles(onHub(carol), {file}, 0);
    queue().removeFileSource(file->getTarget(), carol->getUser(), Source::FLAG_TTH_INCONSISTENCY, false);
    EXPECT_FALSE(queue().handlePartialResult(onHub(carol), file->getTTH(), partsOf({0, 1}), ours));
    EXPECT_FALSE(file->isSource(carol->getUser()));
    // An unknown TTH is no error.
    EXPECT_FALSE(queue().handlePartialResult(onHub(carol), test::makeTTH(250), partsOf({0, 1}), ours));
}

// Without a tree a file is one block of its own size; a peer's block numbers of a file a list
// announced as huge must still stay within the file.
TEST_F(QueuePartialSharingTest, PartsOfAHugeFileAreReadWithinTheFile) {
    const int64_t size = INT64_C(1) << 62;
    const auto file = addFile("Huge", size);
    ASSERT_EQ(size, file->getBlockSize());
    PartsInfo ours;
    EXPECT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 65535}), ours));
    const auto* source = file->findSource(alice->getUser());
    ASSERT_TRUE(source);
    // With a tree of large blocks, the segment picked from those parts lies within the file.
    const int64_t blockSize = INT64_C(1) << 50;
    const auto segment = file->getNextSegment(blockSize, blockSize, 0, source->getPartialSource(), false);
    EXPECT_EQ(0, segment.getStart() % blockSize);
    EXPECT_EQ(blockSize, segment.getSize());
    EXPECT_LE(segment.getEnd(), size);
}

// Only a pair count that matches the list makes the sender a partial source, whatever number it states.
TEST_F(QueuePartialSharingTest, IncomingPartialSourcesNeedTheirStatedPairCount) {
    env.settings().setBool(S::UsePartialSharing, true);
    const auto file = addFile("Big", PARTIAL_MIN);
    for (const auto& [count, parts] : std::vector<std::pair<std::string, std::string>>{
             {"9223372036854775807", "0,1"}, {"4611686018427387904", "0,1"}, {"-1", "0,1"}, {"1", "0,1,2"},
             {"2", "0,1"}}) {
        SearchManager::getInstance()->onPSR(partialSourcesOf(file, count, parts), alice->getUser(), "127.0.0.1");
        EXPECT_FALSE(file->isSource(alice->getUser())) << count << " " << parts;
    }
    SearchManager::getInstance()->onPSR(partialSourcesOf(file, "1", "0,1"), alice->getUser(), "127.0.0.1");
    EXPECT_TRUE(file->isSource(alice->getUser()));
}

// A PSR relayed by a hub comes from the address in the sender's identity, which the hub names and
// may give as a host: the queue's later queries go to a number only, so its thread never waits for
// a resolver on a name of the hub's choice.
TEST_F(QueuePartialSharingTest, PartialSourcesAreAskedAgainOnlyAtANumericAddress) {
    env.settings().setBool(S::UsePartialSharing, true);
    const auto file = addFile("Big", PARTIAL_MIN);
    const auto carol = hub.join("carol");
    SearchManager::getInstance()->onPSR(partialSourcesOf(file, "1", "0,1", peerUdp.port()), alice->getUser(),
                                        "localhost");
    ASSERT_TRUE(file->isSource(alice->getUser()));
    queue().queryPartialSources(TimerManager::getTick());
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300)));

    SearchManager::getInstance()->onPSR(partialSourcesOf(file, "1", "0,1", peerUdp.port()), carol->getUser(),
                                        "127.0.0.1");
    ASSERT_TRUE(file->isSource(carol->getUser()));
    queue().queryPartialSources(TimerManager::getTick());
    const auto query = peerUdp.receive();
    ASSERT_TRUE(query);
    EXPECT_EQ(0u, query->rfind("UPSR " + ownCid() + " HI127.0.0.1:1511 U4", 0)) << *query;
}

// A hub relays whatever address a user announced: one that is no single host would have the
// queries come back to our own host ("0.0.0.0") or go to every host that joined a group.
TEST_F(QueuePartialSharingTest, PartialSourcesAtNoSingleHostAreNotAskedAgain) {
    env.settings().setBool(S::UsePartialSharing, true);
    const auto file = addFile("Big", PARTIAL_MIN);
    for (const std::string address : {"0.0.0.0", "::ffff:0.0.0.0", "224.0.0.1", "255.255.255.255"}) {
        const auto user = hub.join("at" + address);
        SearchManager::getInstance()->onPSR(partialSourcesOf(file, "1", "0,1", peerUdp.port()), user->getUser(),
                                            address);
        ASSERT_TRUE(file->isSource(user->getUser())) << address;
    }
    queue().queryPartialSources(TimerManager::getTick());
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300))) << "nothing came back to this host";

    SearchManager::getInstance()->onPSR(partialSourcesOf(file, "1", "0,1", peerUdp.port()), alice->getUser(),
                                        "127.0.0.1");
    queue().queryPartialSources(TimerManager::getTick());
    EXPECT_TRUE(peerUdp.receive());
}

TEST_F(QueuePartialSharingTest, DuePartialSourcesAreAskedForTheirPartsEveryFiveMinutes) {
    const auto file = addFile("Big", PARTIAL_MIN);
    PartsInfo ours;
    ASSERT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 1}), ours));

    queue().queryPartialSources(TimerManager::getTick());
    const auto query = peerUdp.receive();
    ASSERT_TRUE(query);
    EXPECT_EQ(0u, query->rfind("UPSR " + ownCid() + " HI127.0.0.1:1511 U4", 0)) << *query;
    EXPECT_NE(std::string::npos, query->find(" TR" + file->getTTH().toBase32() + " PC0 PI")) << *query;
    EXPECT_EQ(1, file->findSource(alice->getUser())->getPartialSource()->pendingQueryCount);

    clock.advance(std::chrono::milliseconds(299999));
    queue().queryPartialSources(TimerManager::getTick());
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300)));
    clock.advance(std::chrono::milliseconds(1));
    queue().queryPartialSources(TimerManager::getTick());
    EXPECT_TRUE(peerUdp.receive());
    EXPECT_EQ(2, file->findSource(alice->getUser())->getPartialSource()->pendingQueryCount);

    // An answer leaves no query unanswered, so that a source that answers is never given up.
    ASSERT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 2}), ours));
    EXPECT_EQ(0, file->findSource(alice->getUser())->getPartialSource()->pendingQueryCount);
}

// Parts whose temporary file is gone (removed by hand, lost with its directory) are offered to no one:
// a peer would come for them and be refused.
TEST_F(QueuePartialSharingTest, PartsOfAFileMissingOnDiskAreNeitherAnsweredNorOffered) {
    const auto file = addFile("Big", PARTIAL_MIN);
    downloadFirstBlock(file);
    PartsInfo ours;
    ASSERT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 320}), ours));
    EXPECT_EQ((PartsInfo{0, 1}), ours);

    ASSERT_TRUE(File::deleteFile(file->getTempTarget()));
    ours.clear();
    EXPECT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 320}), ours));
    EXPECT_TRUE(ours.empty());
    EXPECT_TRUE(file->findSource(alice->getUser())->isSet(Source::FLAG_PARTIAL));

    queue().queryPartialSources(TimerManager::getTick());
    const auto query = peerUdp.receive();
    ASSERT_TRUE(query);
    EXPECT_NE(std::string::npos, query->find(" TR" + file->getTTH().toBase32() + " PC0 PI")) << *query;
}

TEST_F(QueuePartialSharingTest, ASearchForAPartlyDownloadedFileIsAnsweredWithItsPartsAndBundle) {
    const auto file = addFile("Big", PARTIAL_MIN);
    const auto bundle = file->getBundle();
    PartsInfo parts;
    std::string token;
    bool reply = false, add = true;
    // Nothing on disk yet.
    EXPECT_FALSE(queue().handlePartialSearch(alice->getUser(), file->getTTH(), parts, token, reply, add));
    EXPECT_EQ(bundle->getStringToken(), token);
    EXPECT_TRUE(reply);
    EXPECT_FALSE(add);

    downloadFirstBlock(file);
    EXPECT_TRUE(queue().handlePartialSearch(alice->getUser(), file->getTTH(), parts, token, reply, add));
    EXPECT_EQ((PartsInfo{0, 1}), parts);

    // A peer that will be told of the bundle's end is not asked for a reply.
    queue().updatePBD(onHub(alice), file->getTTH(), "77");
    EXPECT_TRUE(bundle->isFinishNotifyUser(alice->getUser()));
    queue().handlePartialSearch(alice->getUser(), file->getTTH(), parts, token, reply, add);
    EXPECT_FALSE(reply);
    queue().removeBundleNotify(alice->getUser(), bundle->getToken());
    EXPECT_FALSE(bundle->isFinishNotifyUser(alice->getUser()));
}

// An NMDC searcher names its own address unchecked, so partial-file answers count against the
// same per-address cap as the answers from the share.
TEST_F(QueuePartialSharingTest, NmdcPartialFileAnswersToOneAddressStopPastSixtyAMinute) {
    env.settings().setInt(S::ExtraPartialSlots, 2);
    const auto file = addFile("Big", PARTIAL_MIN);
    downloadFirstBlock(file);

    test::HubUserFactory nmdcHub("dchub://nmdc.example:411");
    const auto& client = nmdcHub.client();
    const auto search = [&] { nmdcSearchFor(client, file); };
    for (uint32_t i = 0; i < UdpAnswerLimit::MAX_ANSWERS; ++i) {
        search();
        ASSERT_TRUE(peerUdp.receive()) << "answer " << i;
    }
    search();
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300))) << "past the cap within the minute";

    clock.advance(std::chrono::milliseconds(UdpAnswerLimit::WINDOW_MS));
    search();
    EXPECT_TRUE(peerUdp.receive());
}

// A hub that is shown the hidden profile learns nothing of the queue either.
TEST_F(QueuePartialSharingTest, NmdcHubsOfTheHiddenProfileGetNoPartialFileAnswers) {
    env.settings().setInt(S::ExtraPartialSlots, 2);
    const auto file = addFile("Big", PARTIAL_MIN);
    downloadFirstBlock(file);

    test::HubUserFactory nmdcHub("dchub://nmdc.example:411");
    const auto& client = nmdcHub.client();
    env.settings().setInt(S::DefaultShareProfile, ShareManager::PROFILE_HIDDEN);
    {
        // The hub's settings are reloaded from the global ones, which read the connectivity in force.
        test::ScopedInstances<ConnectivityManager> connectivity;
        client->reloadSettings(false);
    }
    ASSERT_EQ(client->getInt(HubSettings::ShareProfile), ShareManager::PROFILE_HIDDEN);
    nmdcSearchFor(client, file);
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300)));
}

// With partial sharing off, an NMDC search is no more told of the queue than an ADC one: the
// parts it would name are refused when asked for.
TEST_F(QueuePartialSharingTest, NmdcSearchesGetNoPartialFileAnswersWithPartialSharingOff) {
    env.settings().setInt(S::ExtraPartialSlots, 2);
    const auto file = addFile("Big", PARTIAL_MIN);
    downloadFirstBlock(file);

    test::HubUserFactory nmdcHub("dchub://nmdc.example:411");
    const auto& client = nmdcHub.client();
    nmdcSearchFor(client, file);
    ASSERT_TRUE(peerUdp.receive()) << "answered while partial sharing is on";

    env.settings().setBool(S::UsePartialSharing, false);
    nmdcSearchFor(client, file);
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300)));
}

TEST_F(QueuePartialSharingTest, PbdRequestsAreAnsweredAndKeepTheirPeers) {
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {bob});
    const auto bundle = files.front()->getBundle();
    std::string token;
    bool notify = false, add = true;
    EXPECT_FALSE(queue().checkPBDReply(onHub(alice), test::makeTTH(251), token, notify, add, "5"));
    EXPECT_TRUE(queue().checkPBDReply(onHub(alice), files[0]->getTTH(), token, notify, add, "5"));
    EXPECT_EQ(bundle->getStringToken(), token);
    EXPECT_TRUE(notify);
    EXPECT_FALSE(add);
    EXPECT_TRUE(bundle->isFinishNotifyUser(alice->getUser()));

    // UP1: the sender has the file now.
    queue().onPBD(onHub(alice), files[0]->getTTH());
    EXPECT_TRUE(files[0]->isSource(alice->getUser()));
    EXPECT_FALSE(files[1]->isSource(alice->getUser()));

    BundlePtr listed;
    EXPECT_EQ("File Not Available", errorOf([&] { queue().generateTTHList(bundle->getToken(), true, listed); }));
    EXPECT_EQ(bundle, listed);

    // Both files finish, then the bundle: its peers are told and forgotten.
    ASSERT_TRUE(downloads.finishNext(bob));
    ASSERT_TRUE(downloads.finishNext(bob));
    ASSERT_TRUE(test::eventually([&] { return bundle->isCompleted(); }));
    EXPECT_FALSE(bundle->isFinishNotifyUser(alice->getUser()));

    const auto list = queue().generateTTHList(bundle->getToken(), true, listed);
    std::string text(100, '\0');
    size_t length = text.size();
    text.resize(list->read(&text[0], length));
    EXPECT_EQ(80u, text.size());
    EXPECT_NE(std::string::npos, text.find(files[0]->getTTH().toBase32() + " "));
    EXPECT_EQ("File Not Available", errorOf([&] { queue().generateTTHList(bundle->getToken(), false, listed); }));
}

// A peer dropped as a source of a bundle would otherwise go on telling us of each file it gets.
TEST_F(QueuePartialSharingTest, APeerDroppedFromABundleIsToldToStopNotifyingUs) {
    // Peers are told by UDP, which a hub offers once both sides announce their addresses.
    auto& me = hub.client()->getMyIdentity();
    me.setField("I4", "127.0.0.1");
    alice->getIdentity().updateConnectModes(me, *hub.client());
    auto files = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {bob});
    const auto bundle = files.front()->getBundle();
    queue().updatePBD(onHub(alice), files[0]->getTTH(), "55");
    queue().onPBD(onHub(alice), files[0]->getTTH());
    ASSERT_TRUE(files[0]->isSource(alice->getUser()));

    EXPECT_EQ(1, queue().removeBundleSource(bundle, alice->getUser(), Source::FLAG_SLOW_SOURCE));
    EXPECT_FALSE(files[0]->isSource(alice->getUser()));
    EXPECT_EQ("UPBD " + ownCid() + " BU55 RM1\n", peerUdp.receive().value_or("(nothing)"));

    // A source that is no such peer is not told.
    const auto carol = hub.join("carol", {{"I4", "127.0.0.1"}, {"U4", peerUdp.port()}, {"SU", "ADC0,UDP4"}});
    carol->getIdentity().updateConnectModes(me, *hub.client());
    queue().attachSourceToFiles(onHub(carol), {files[1]}, 0);
    EXPECT_EQ(1, queue().removeBundleSource(bundle, carol->getUser(), Source::FLAG_SLOW_SOURCE));
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300)));
}

// A PBD offering the sender's TTH list names the sender's bundle token, which it may change at
// every command: each new one would queue one more list for as long as the peer keeps sending.
TEST_F(QueuePartialSharingTest, APeerHasOneTthListQueuedAtATimeForEachOfOurBundles) {
    const auto rel = downloads.addBundle("Rel", {"a.bin", "b.bin"}, BLOCK, {bob});
    const auto other = downloads.addBundle("Other", {"c.bin"}, BLOCK, {bob});
    const auto listOf = [&](const OnlineUserPtr& user, const std::string& token) {
        return queue().findFile(QueueManager::buildListTarget({onHub(user), nullptr, token}) + ".partial[" + token +
                                "]");
    };
    queue().addPartialBundleList(onHub(alice), "1", rel[0]->getTTH());
    ASSERT_TRUE(listOf(alice, "1"));
    for (const std::string token : {"2", "3"}) {
        EXPECT_EQ("The file list is queued already",
                  errorOf([&] { queue().addPartialBundleList(onHub(alice), token, rel[1]->getTTH()); }))
            << token;
        EXPECT_FALSE(listOf(alice, token)) << token;
    }

    // Another of our bundles, and another peer, each get theirs.
    queue().addPartialBundleList(onHub(alice), "4", other[0]->getTTH());
    EXPECT_TRUE(listOf(alice, "4"));
    const auto carol = hub.join("carol");
    queue().addPartialBundleList(onHub(carol), "2", rel[0]->getTTH());
    EXPECT_TRUE(listOf(carol, "2"));
    // Once the list is gone, the peer may offer another.
    queue().removeFile(listOf(alice, "1"), false);
    queue().addPartialBundleList(onHub(alice), "2", rel[0]->getTTH());
    EXPECT_TRUE(listOf(alice, "2"));
}

// Removes the bundle while the peer is checked as a source, as an API request may while a hook waits.
struct BundleRemovingSourceCheck {
    BundlePtr bundle;
    ActionHookResult<std::nullptr_t> check(const HintedUser&, const QueueManager::SourceHook::Getter&) {
        if (bundle)
            QueueManager::getInstance()->removeBundle(std::exchange(bundle, nullptr), false);
        return {};
    }
};

// The bundle's removal took its lists away; one queued for it afterwards would be fetched for nothing.
TEST_F(QueuePartialSharingTest, ABundleRemovedWhileThePeerIsCheckedGetsNoTthListQueued) {
    const auto file = addFile("Rel", BLOCK);
    BundleRemovingSourceCheck check{file->getBundle()};
    queue().sourceValidationHook.addSubscriber({"remover", "Remover", nullptr}, &BundleRemovingSourceCheck::check,
                                               &check);
    EXPECT_EQ("The bundle Rel has been removed from the queue",
              errorOf([&] { queue().addPartialBundleList(onHub(alice), "1", file->getTTH()); }));
    queue().sourceValidationHook.removeSubscriber("remover");
    EXPECT_FALSE(queue().findFile(QueueManager::buildListTarget({onHub(alice), nullptr, "1"}) + ".partial[1]"));
}

// A file list has no TTH of its own, so it is found under the all-zero one a peer may name; a list
// taken from anyone but its owner would be the wrong user's list.
TEST_F(QueuePartialSharingTest, PeersNamingTheEmptyTthBecomeNoSourceOfFileLists) {
    const auto list = queue().addList({onHub(bob), nullptr, "/"}, QueueItem::FLAG_BROWSE, nullptr);
    ASSERT_TRUE(list);
    queue().setFileListSize(list->getTarget(), PARTIAL_MIN);
    const TTHValue none;
    ASSERT_EQ(none, list->getTTH());

    PartsInfo ours;
    EXPECT_FALSE(queue().handlePartialResult(onHub(alice), none, partsOf({0, 1}), ours));
    EXPECT_FALSE(list->isSource(alice->getUser()));
    const auto carol = hub.join("carol");
    queue().onPBD(onHub(carol), none);
    EXPECT_FALSE(list->isSource(carol->getUser()));
    const auto dave = hub.join("dave");
    queue().matchTTHList(none.toBase32() + " ", onHub(dave), QueueItem::FLAG_MATCH_QUEUE);
    EXPECT_FALSE(list->isSource(dave->getUser()));
    EXPECT_TRUE(list->isSource(bob->getUser()));
}

// A bad partial source is asked again, as it may have new parts; one the user removed stays removed.
TEST_F(QueuePartialSharingTest, APartialSourceTheUserRemovedIsNeitherAskedNorTakenBack) {
    const auto file = addFile("Big", PARTIAL_MIN);
    const auto carol = hub.join("carol");
    PartsInfo ours;
    ASSERT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 1}), ours));
    ASSERT_TRUE(queue().handlePartialResult(onHub(carol), file->getTTH(), partsOf({0, 1}), ours));
    queue().removeFileSource(file->getTarget(), alice->getUser(), Source::FLAG_REMOVED, false);
    queue().removeFileSource(file->getTarget(), carol->getUser(), Source::FLAG_NO_NEED_PARTS, false);

    queue().queryPartialSources(TimerManager::getTick());
    EXPECT_TRUE(peerUdp.receive());
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300)));
    EXPECT_EQ(0, file->findBadSource(alice->getUser())->getPartialSource()->pendingQueryCount);
    EXPECT_EQ(1, file->findBadSource(carol->getUser())->getPartialSource()->pendingQueryCount);

    EXPECT_FALSE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 1}), ours));
    EXPECT_FALSE(file->isSource(alice->getUser()));
    EXPECT_TRUE(queue().handlePartialResult(onHub(carol), file->getTTH(), partsOf({0, 1}), ours));
    EXPECT_TRUE(file->isSource(carol->getUser()));
}

// A peer dropped as a partial source may later offer the whole file, as a search result, a list
// or a finished-file notice does: it comes back as a source of the whole file, not limited to the
// parts it had, and is kept in the queue file like every full source.
TEST_F(QueuePartialSharingTest, APartialSourceDroppedEarlierComesBackAsASourceOfTheWholeFile) {
    const auto file = addFile("Big", PARTIAL_MIN);
    PartsInfo ours;
    ASSERT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 1}), ours));
    queue().removeFileSource(file->getTarget(), alice->getUser(), Source::FLAG_NO_NEED_PARTS, false);
    ASSERT_TRUE(file->isBadSource(alice->getUser()));

    ASSERT_EQ(1, queue().attachSourceToFiles(onHub(alice), {file}, 0));
    expectSourceOfTheWholeFile(file, alice);

    queue().queryPartialSources(TimerManager::getTick());
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300)));
}

// A partial source that finished the file offers the whole of it, as a search result, a list or a
// finished-file notice does: it becomes a source of the whole file, no longer limited to the parts
// it had, and kept in the queue file; the parts it reports later do not limit it again.
TEST_F(QueuePartialSharingTest, APartialSourceOfferingTheWholeFileBecomesASourceOfTheWholeFile) {
    const auto file = addFile("Big", PARTIAL_MIN);
    PartsInfo ours;
    ASSERT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 1}), ours));
    ASSERT_TRUE(file->findSource(alice->getUser())->isSet(Source::FLAG_PARTIAL));

    EXPECT_EQ(1, queue().attachSourceToFiles(onHub(alice), {file}, 0));
    expectSourceOfTheWholeFile(file, alice);

    EXPECT_TRUE(queue().handlePartialResult(onHub(alice), file->getTTH(), partsOf({0, 1}), ours));
    expectSourceOfTheWholeFile(file, alice);
    queue().queryPartialSources(TimerManager::getTick());
    EXPECT_FALSE(peerUdp.receive(std::chrono::milliseconds(300)));
}

// The file completion hook may wait long on an API client. A file removed meanwhile, alone or with
// its bundle, is gone when it answers: the bundle's peers must not be told we have it, nor API
// clients of a status of a file they saw leave.
TEST_F(QueuePartialSharingTest, AFileRemovedWhileItsCompletionHookWaitsIsNotAnnounced) {
    // Peers are told by UDP, which a hub offers once both sides announce their addresses.
    auto& me = hub.client()->getMyIdentity();
    me.setField("I4", "127.0.0.1");
    alice->getIdentity().updateConnectModes(me, *hub.client());
    const auto carol = hub.join("carol");
    enum class Removal { NONE, FILE, BUNDLE };
    int round = 0;
    for (const auto removal : {Removal::NONE, Removal::FILE, Removal::BUNDLE}) {
        SCOPED_TRACE(static_cast<int>(removal));
        const auto name = "Rel" + std::to_string(++round);
        const auto files = downloads.addBundle(name, {"a.bin", "b.bin"}, BLOCK, {bob});
        const auto bundle = files.front()->getBundle();
        queue().updatePBD(onHub(alice), files.front()->getTTH(), "55");
        test::HeldCompletionCheck<QueueItemPtr> held;
        held.subscribeTo(queue().fileCompletedHook);

        const auto finished = downloads.finishNext(bob);
        ASSERT_TRUE(finished);
        held.entered.get_future().wait();
        queue().fileCompletedHook.removeSubscriber("held");
        if (removal == Removal::FILE)
            queue().removeFile(finished, false);
        else if (removal == Removal::BUNDLE)
            queue().removeBundle(bundle, false);
        env.events.clear();
        held.release.set_value();

        // Completion tasks run in their order: once the next file is done, the held one's task is over.
        const auto other = downloads.addBundle("Other" + std::to_string(round), {"c.bin"}, BLOCK, {carol}).front();
        ASSERT_EQ(other, downloads.finishNext(carol));
        ASSERT_TRUE(test::eventually([&] { return other->getStatus() == QueueItem::STATUS_COMPLETED; }));
        const auto announced = peerUdp.receive(std::chrono::milliseconds(300));
        if (removal == Removal::NONE) {
            EXPECT_EQ("UPBD " + ownCid() + " UP1 TH" + finished->getTTH().toBase32() + "\n",
                      announced.value_or("(nothing)"));
            EXPECT_TRUE(env.events.has("itemStatus " + finished->getTarget()));
        } else {
            EXPECT_FALSE(announced) << *announced << " for " << finished->getTTH().toBase32();
            EXPECT_FALSE(env.events.has("itemStatus " + finished->getTarget()));
        }
        queue().removeBundle(bundle, false);
    }
}

} // namespace
} // namespace vesk

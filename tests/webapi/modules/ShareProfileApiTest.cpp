/*
 * Changes share profiles through the web API and compares the answers with the share's own list,
 * the events on a socket and the settings file. Every test starts from a new environment holding
 * the default and the hidden profile, so a count of three means that one was added. The tests of
 * simultaneous requests put a callback into the admin session's module, which starts a second
 * request while the first is between its check and its change. They must join that thread before
 * reading its answer, and take the callback out before its captured variables go.
 */
#include "webapi/modules/ShareApiTestEnvironment.h"

#include "modules/ShareProfileApi.h"

#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ShareProfile.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace webserver;
using nlohmann::json;
using webserver::test::ApiSocket;
using webserver::test::ShareApiTestEnvironment;

namespace {

// A new fixture is built for each test, so profiles, default and settings file don't carry over
// from one test to the next.
class ShareProfileApiTest : public ::testing::Test {
protected:
    // A failed request is recorded but doesn't stop the test: an answer object without an id gives
    // 0, which is below the tokens of 100 and up that new profiles get.
    int addProfile(const std::string& name) {
        const auto answer = env.call("POST", "share_profiles", {{"name", name}});
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        return answer.body.value("id", 0);
    }

    // Called after the set-up, so that the events of profiles and roots added before are not mixed
    // with those of the change under test.
    ApiSocket& subscribedSocket() {
        auto& socket = env.openSocket(env.adminToken);
        env.subscribe(socket, "share_profiles",
                      {"share_profile_added", "share_profile_updated", "share_profile_removed"});
        env.subscribe(socket, "share_roots", {"share_root_removed"});
        return socket;
    }

    static std::string path(int token) { return "share_profiles/" + std::to_string(token); }

    // The module is looked up through the session of the token, so a callback set on it concerns
    // requests made with that token. The cast to a reference throws if the module is of another
    // type.
    ShareProfileApi& moduleOf(const std::string& token) {
        const auto session = env.api.users().findSessionByToken(token);
        return dynamic_cast<ShareProfileApi&>(*session->getModule("share_profiles"));
    }

    // Counts in the share itself, ignoring letter case as the rule for names does, so a duplicate
    // shows even if the API's list were to hide it.
    int profilesNamed(const std::string& name) {
        const auto profiles = env.share().getProfiles();
        return static_cast<int>(std::count_if(profiles.begin(), profiles.end(), [&name](const auto& profile) {
            return vesk::Util::compareNoCase(profile->getName(), name) == 0;
        }));
    }

    ShareApiTestEnvironment env;
};

TEST_F(ShareProfileApiTest, ANewProfileAndTheDefault) {
    const auto token = addProfile("Friends");
    EXPECT_GE(token, 100);
    const auto profile = env.call("GET", path(token)).body;
    // The whole object is compared, so a field added to the answer fails here as well as a wrong
    // value.
    EXPECT_EQ(profile, json({{"id", token}, {"name", "Friends"}, {"str", "Friends"}, {"default", false},
                             {"size", 0}, {"files", 0}}));

    auto list = env.call("GET", "share_profiles").body;
    // The default, the hidden and the new profile. The checks below rely on the order, with the
    // default first and the hidden one last, and on the list not being empty.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back()["id"], vesk::ShareManager::PROFILE_HIDDEN);
    EXPECT_EQ(list.back()["default"], false);
    EXPECT_EQ(list.front()["default"], true);
    // Kept now because the second update event further down has to name the profile that lost the
    // default.
    const auto oldDefault = list.front()["id"].get<int>();
    EXPECT_EQ(list.front()["str"], list.front()["name"].get<std::string>() + " (Default)");

    auto& socket = subscribedSocket();
    EXPECT_EQ(env.call("POST", path(token) + "/default").status, 204);
    list = env.call("GET", "share_profiles").body;
    EXPECT_EQ(list.front()["id"], token);
    EXPECT_EQ(env.call("GET", "share_profiles/default").body["id"], token);
    // Moving the default changes two profiles and sends an update for each: first the new default,
    // then the old one.
    const auto first = socket.waitForEvent("share_profile_updated");
    const auto second = socket.waitForEvent("share_profile_updated");
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["data"]["id"], token);
    EXPECT_EQ((*first)["data"]["default"], true);
    EXPECT_EQ((*second)["data"]["id"], oldDefault);
}

TEST_F(ShareProfileApiTest, NamesAreUniqueWithoutLetterCase) {
    const auto token = addProfile("Friends");
    const auto taken = env.call("POST", "share_profiles", {{"name", "FRIENDS"}});
    EXPECT_EQ(taken.status, 422);
    EXPECT_EQ(taken.body, json({{"message", "Profile with the same name exists"}, {"field", "name"},
                                {"code", "already_exists"}}));
    // A profile may take its own name in other letter case, so the search for duplicates has to
    // leave out the profile being renamed.
    const auto own = env.call("PATCH", path(token), {{"name", "friends"}});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body["name"], "friends");
    EXPECT_EQ(env.share().getShareProfile(token)->getName(), "friends");

    // No body at all, a body without the name, an empty name and a null name each get their own
    // message, but all four name the same field.
    const struct {
        json body;
        std::string message;
    } refusals[] = {
        {nullptr, "JSON null"},
        {json::object(), "Field missing"},
        {{{"name", ""}}, "Field can't be empty"},
        {{{"name", nullptr}}, "Field can't be null"},
    };
    for (const auto& refusal : refusals) {
        const auto answer = env.call("POST", "share_profiles", refusal.body);
        EXPECT_EQ(answer.status, 422) << refusal.body.dump();
        EXPECT_EQ(answer.body["field"], "name") << refusal.body.dump();
        EXPECT_EQ(answer.body["message"], refusal.message) << refusal.body.dump();
    }
    // Still three: neither the taken name nor one of the refused bodies left a profile behind.
    EXPECT_EQ(env.share().getProfiles().size(), 3u);
}

// Two requests at once (two sessions, or a client that retries) giving one name: the second is
// checked against the first, so no two profiles share a name.
TEST_F(ShareProfileApiTest, TwoRequestsAtOnceGivingOneNameLeaveOneProfileWithIt) {
    // Target of the PATCH round. It has a name of its own, so a rename that gets through can be
    // seen at the end.
    const auto renamed = addProfile("Friends");
    const struct {
        std::string method;
        std::string target;
    } seconds[] = {{"POST", "share_profiles"}, {"PATCH", path(renamed)}};
    for (const auto& secondRequest : seconds) {
        SCOPED_TRACE(secondRequest.method);
        // Each round uses its own name, "Family POST" and then "Family PATCH", or the first
        // request of the second round would be refused as a duplicate of the first round's
        // profile.
        const auto name = "Family " + secondRequest.method;
        std::atomic<bool> firstChange{true};
        std::promise<void> secondPassedItsCheck;
        auto secondChecked = secondPassedItsCheck.get_future();
        std::thread second;
        test::ApiTestEnvironment::Answer secondAnswer;
        moduleOf(env.adminToken).setBeforeProfileChange([&] {
            // The callback runs for both requests if the second gets that far. The exchange
            // returns true just once, so the first run starts the thread and a later one reports
            // that the second request has passed its check.
            if (!firstChange.exchange(false)) {
                secondPassedItsCheck.set_value();
                return;
            }
            // Started inside the first request, before its change is made. The wait that follows
            // has a limit because a second request held back until the first is done can't report
            // anything: waiting without end would block both. A correct run therefore spends the
            // full 300 ms in each round.
            second = std::thread(
                [&] { secondAnswer = env.call(secondRequest.method, secondRequest.target, {{"name", name}}); });
            // Without one step from check to change, the second request gets past its check meanwhile.
            secondChecked.wait_for(std::chrono::milliseconds(300));
        });

        const auto first = env.call("POST", "share_profiles", {{"name", name}});
        // The other thread writes secondAnswer, so it may be read only after the join. The join
        // also needs the callback to have run, since joining a thread that was never started
        // throws.
        second.join();
        // The callback refers to variables of this round and must be gone before they are.
        moduleOf(env.adminToken).setBeforeProfileChange(nullptr);
        EXPECT_EQ(first.status, 200) << first.body.dump();
        EXPECT_EQ(secondAnswer.status, 422) << secondAnswer.body.dump();
        EXPECT_EQ(secondAnswer.body.value("code", ""), "already_exists");
        // Checked besides the statuses: the first request's profile is the single holder of the
        // name.
        EXPECT_EQ(profilesNamed(name), 1);
    }
    // The refused PATCH left the old name in place.
    EXPECT_EQ(env.share().getShareProfile(renamed)->getName(), "Friends");
}

// A profile made the default by one request while another removes it: whichever comes second is
// checked against the first, so the default always names a profile that exists.
TEST_F(ShareProfileApiTest, AProfileRemovedWhileItIsMadeTheDefaultLeavesADefaultThatExists) {
    // Both orders are tried, since each has its own check: a removed profile can't become the
    // default, and the default can't be removed.
    const struct {
        std::string firstMethod;
        std::string secondMethod;
        std::string secondSuffix;
    } orders[] = {{"DELETE", "POST", "/default"}, {"POST", "DELETE", ""}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.firstMethod + " first");
        const auto token = addProfile("Friends " + order.firstMethod);
        // The suffix follows from the method: POST goes to the profile's "/default", DELETE to the
        // profile itself.
        const auto firstSuffix = order.firstMethod == "POST" ? std::string("/default") : std::string();
        std::atomic<bool> firstChange{true};
        std::promise<void> secondAnswered;
        auto secondDone = secondAnswered.get_future();
        std::thread second;
        test::ApiTestEnvironment::Answer secondAnswer;
        moduleOf(env.adminToken).setBeforeProfileChange([&] {
            // Only the first request starts a thread; the second passes straight through if it
            // gets here.
            if (!firstChange.exchange(false)) {
                return;
            }
            // The promise is fulfilled after the answer has arrived, not at the second request's
            // own check. The wait thus ends early only if the second request ran to its end while
            // the first was still unfinished.
            second = std::thread([&] {
                secondAnswer = env.call(order.secondMethod, path(token) + order.secondSuffix);
                secondAnswered.set_value();
            });
            // Without one step from check to change, the second request is done meanwhile.
            secondDone.wait_for(std::chrono::milliseconds(300));
        });

        const auto first = env.call(order.firstMethod, path(token) + firstSuffix);
        second.join();
        moduleOf(env.adminToken).setBeforeProfileChange(nullptr);
        EXPECT_EQ(first.status, 204) << first.body.dump();
        // The refusal depends on the order, for instance 400 for removing what has just become the
        // default, so the test asks only that the second request did not succeed.
        EXPECT_NE(secondAnswer.status, 204) << secondAnswer.body.dump();
        // The token is read from the settings and looked up in the share, so a default pointing to
        // a removed profile would show here even if the API answered with something else.
        const auto defaultToken =
            vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile);
        EXPECT_NE(env.share().getShareProfile(defaultToken), nullptr) << defaultToken;
        EXPECT_EQ(env.call("GET", "share_profiles/default").status, 200);
    }
}

// The settings file keeps a profile's name as an attribute; a name it could not read back would
// fail every later save of the settings.
TEST_F(ShareProfileApiTest, ANameTooLongForTheSettingsFileIsRefused) {
    // Both sides of the limit are tested: limit + 1 bytes must be refused and exactly limit bytes
    // accepted.
    constexpr auto limit = vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE;
    const auto token = addProfile("Friends");
    const json tooLong = {{"name", std::string(limit + 1, 'n')}};
    const json expected = {{"code", "invalid"}, {"field", "name"},
                           {"message", "Field can't be longer than " + std::to_string(limit) + " bytes"}};
    // Adding and renaming both take a name, and both must give the same refusal.
    const struct {
        std::string method;
        std::string target;
    } requests[] = {{"POST", "share_profiles"}, {"PATCH", path(token)}};
    for (const auto& request : requests) {
        const auto answer = env.call(request.method, request.target, tooLong);
        EXPECT_EQ(answer.status, 422) << request.method;
        EXPECT_EQ(answer.body, expected) << request.method;
    }
    EXPECT_EQ(env.share().getShareProfile(token)->getName(), "Friends");
    EXPECT_EQ(env.share().getProfiles().size(), 3u);
    // A save after the refusals shows that the long name didn't get into the settings by either
    // way.
    EXPECT_TRUE(vesk::SettingsManager::getInstance()->save());

    // The longest accepted name has to be one that the settings can still be saved with, hence the
    // second save.
    EXPECT_EQ(env.call("PATCH", path(token), {{"name", std::string(limit, 'n')}}).status, 200);
    EXPECT_TRUE(vesk::SettingsManager::getInstance()->save());
}

TEST_F(ShareProfileApiTest, TheHiddenAndTheDefaultProfileAreKept) {
    const auto hidden = path(vesk::ShareManager::PROFILE_HIDDEN);
    for (const auto* method : {"PATCH", "DELETE"}) {
        // The name makes the PATCH body valid, so the refusal comes from the profile and not from
        // a missing field.
        const auto answer = env.call(method, hidden, {{"name", "x"}});
        EXPECT_EQ(answer.status, 400) << method;
        EXPECT_EQ(answer.body["message"], "Hidden share profile isn't valid for this API method") << method;
    }
    EXPECT_EQ(env.call("GET", hidden).status, 200);
    const auto unknown = env.call("GET", path(12345));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body["message"], "Share profile 12345 was not found");
    // Beyond 32 bits: refused before any lookup.
    EXPECT_EQ(env.call("DELETE", "share_profiles/99999999999").status, 400);

    // The default can't be removed while it is the default; the same request succeeds below once
    // another profile has taken its place.
    const auto defaultToken = ShareApiTestEnvironment::defaultProfile();
    const auto refused = env.call("DELETE", path(defaultToken));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["message"], "The default profile can't be deleted (set another profile as default first)");
    EXPECT_TRUE(env.share().getShareProfile(defaultToken));

    // The hidden profile can't be renamed or removed, but it can be made the default, and that
    // frees the old default for removal.
    EXPECT_EQ(env.call("POST", hidden + "/default").status, 204);
    EXPECT_EQ(env.call("DELETE", path(defaultToken)).status, 204);
    EXPECT_FALSE(env.share().getShareProfile(defaultToken));
}

TEST_F(ShareProfileApiTest, RemovingAProfileRemovesTheRootsItAloneHeld) {
    // One root is held by the new profile alone and one is shared with the default, so the removal
    // has to drop the first and keep the second.
    const auto token = addProfile("Friends");
    env.files.write("Alone/a.bin", "a");
    env.files.write("Both/b.bin", "b");
    const auto alone = env.addRoot("Alone/", {{"profiles", {token}}})["id"];
    env.addRoot("Both/", {{"profiles", {token, ShareApiTestEnvironment::defaultProfile()}}});
    auto& socket = subscribedSocket();
    env.subscribe(socket, "share_roots", {"share_root_updated"});

    EXPECT_EQ(env.call("DELETE", path(token)).status, 204);
    // On its way out the root shows no profile, not one it never had.
    const auto lastUpdate = socket.waitFor([&alone](const json& event) {
        return event.value("event", "") == "share_root_updated" && event["data"]["id"] == alone;
    });
    ASSERT_TRUE(lastUpdate);
    EXPECT_EQ((*lastUpdate)["data"]["profiles"], json::array()) << lastUpdate->dump();
    const auto profileRemoved = socket.waitForEvent("share_profile_removed");
    ASSERT_TRUE(profileRemoved);
    // A removed profile is announced by its id alone, without the name or sizes that the answer to
    // a GET holds.
    EXPECT_EQ((*profileRemoved)["data"], json({{"id", token}}));
    const auto rootRemoved = socket.waitForEvent("share_root_removed");
    ASSERT_TRUE(rootRemoved);
    EXPECT_EQ((*rootRemoved)["data"]["id"], alone);
    // The round trip gives events already sent time to arrive, so that a second removal, such as
    // one of the shared root, would be among those taken below.
    socket.request("GET", "share_profiles");
    for (const auto& event : socket.takeEvents()) {
        EXPECT_NE(event["event"], "share_root_removed") << event.dump();
    }
    // The root held by both profiles is the one left.
    EXPECT_EQ(env.share().getRootInfos().size(), 1u);
}

// The change is in force all the same; only the settings file does not hold it yet.
TEST_F(ShareProfileApiTest, AProfileChangeWhoseSaveFailsIsAnsweredWithAnError) {
    // Added before saves are blocked, since addProfile() expects a status of 200.
    const auto kept = addProfile("Friends");
    const auto blocker = ShareApiTestEnvironment::blockSettingsSave();
    const auto added = env.call("POST", "share_profiles", {{"name", "Family"}});
    EXPECT_EQ(added.status, 500);
    EXPECT_EQ(added.body, (json{{"message", "The settings could not be saved"}}));
    EXPECT_EQ(env.call("PATCH", path(kept), {{"name", "Others"}}).status, 500);
    // This profile is the default already, yet the request saves the settings and so reports the
    // failure too.
    EXPECT_EQ(env.call("POST", path(ShareApiTestEnvironment::defaultProfile()) + "/default").status, 500);
    EXPECT_EQ(env.call("DELETE", path(kept)).status, 500);
    // The removal was answered with 500 but has taken place: the profile is no longer found.
    EXPECT_EQ(env.call("GET", path(kept)).status, 404);
    // Takes the obstacle away so that later saves can write their temporary file again.
    vesk::File::removeDirectory(blocker);
}

// The settings file holds the profiles; one that a change leaves for the shut-down is lost when the
// daemon is killed before.
TEST_F(ShareProfileApiTest, ProfileChangesReachTheSettingsFileAtOnce) {
    // The line expected once the default has moved: the file keeps the default profile as "Share"
    // and others as "ShareProfile", so the old default changes its element.
    const auto oldDefault = "ShareProfile " + std::to_string(ShareApiTestEnvironment::defaultProfile()) + " Default";
    const auto token = addProfile("Friends");
    const auto added = "ShareProfile " + std::to_string(token);
    auto saved = env.savedShare();
    // Looks for the one line, since the lines of the other profiles don't matter at this point.
    EXPECT_NE(std::find(saved.begin(), saved.end(), added + " Friends"), saved.end()) << ::testing::PrintToString(saved);

    ASSERT_EQ(env.call("PATCH", path(token), {{"name", "Family"}}).status, 200);
    saved = env.savedShare();
    EXPECT_NE(std::find(saved.begin(), saved.end(), added + " Family"), saved.end()) << ::testing::PrintToString(saved);

    ASSERT_EQ(env.call("POST", path(token) + "/default").status, 204);
    // The full list is compared here: the new default comes first under "Share", the old one
    // follows, and the hidden profile has no line. Without roots there are no directory lines
    // either.
    EXPECT_EQ(env.savedShare(), (std::vector<std::string>{"Share " + std::to_string(token) + " Family", oldDefault}));

    // A profile added and removed again must leave the file's list as it was before.
    const auto other = addProfile("Others");
    ASSERT_EQ(env.call("DELETE", path(other)).status, 204);
    EXPECT_EQ(env.savedShare(), (std::vector<std::string>{"Share " + std::to_string(token) + " Family", oldDefault}));
}

TEST_F(ShareProfileApiTest, ATokenIsDrawnAgainWhileTaken) {
    const auto taken = addProfile("Friends");
    // The first two draws are tokens in use and the third is free. A fourth draw would throw from
    // at(), and the count of three shows that no draw was skipped.
    std::vector<int> draws = {taken, ShareApiTestEnvironment::defaultProfile(), 4242};
    size_t next = 0;
    EXPECT_EQ(ShareProfileApi::drawProfileToken([&] { return draws.at(next++); }), 4242);
    EXPECT_EQ(next, 3u);
    // The real source of tokens is random, so only its range can be checked.
    const auto random = ShareProfileApi::randomProfileToken();
    EXPECT_GE(random, 100);
    EXPECT_LE(random, std::numeric_limits<int>::max());
}

TEST_F(ShareProfileApiTest, AProfileGoneBeforeItsEventSendsNone) {
    auto& socket = subscribedSocket();
    // Announced for a profile that the share no longer holds.
    env.share().updateProfile(std::make_shared<vesk::ShareProfile>("Gone", 555));
    // Fired directly on the share, so listeners hear of a profile that was never added to it.
    env.share().fire(vesk::ShareManagerListener::ProfileAdded(), 556);
    // A real profile added afterwards marks the end of the wait: had 556 been announced to the
    // socket, its event would have come first and the id below would differ.
    const auto token = addProfile("Friends");
    const auto added = socket.waitForEvent("share_profile_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["data"]["id"], token);
    // What is left over must not hold the update of the unknown profile 555.
    for (const auto& event : socket.takeEvents()) {
        EXPECT_NE(event["event"], "share_profile_updated") << event.dump();
    }
}

} // namespace

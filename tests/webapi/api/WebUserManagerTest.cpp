/*
 * Exercises WebUserManager on real files, password derivation and sessions: loading and saving
 * users and refresh tokens, importing the older XML settings, and ending sessions when a user
 * changes. Tests write a JSON document and fire the load event, or add users through the
 * environment, then look at the manager's state and at the saved file. The tests with a second
 * thread hold a login halfway, by a slow derivation or a blocking clock, change the user in
 * between and check that no session is left.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "api/PasswordHash.h"

#include "support/TestTimerClock.h"

#include <torvane/SimpleXML.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace webserver;
using nlohmann::json;

namespace {

std::string usersFilePath() {
    return vesk::Util::getPath(vesk::Util::UserConfig) + WebUserManager::fileName;
}

// The stream is a temporary, so the text is flushed and the file closed when the statement ends; a
// load right after it reads the whole document.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing or malformed file makes parse throw, which fails the test instead of comparing against
// an empty document.
json readUsersFile() {
    std::ifstream in(usersFilePath());
    return json::parse(in);
}

// The stored form of the password with so many iterations that checking it takes a good while.
std::string deriveSlowly(const std::string& password) {
    // The count is written into the stored text as well, so a login that checks the password has
    // to repeat the same million rounds. That is the time in which a test changes the user.
    constexpr int iterations = 1000000;
    const std::string salt = "0123456789abcdef";
    unsigned char hash[32];
    // OpenSSL returns 1 on success. EXPECT is used because the ASSERT macros cannot stand in a
    // function that returns a value.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                iterations, EVP_sha256(), sizeof(hash), hash),
              1);
    static const char digits[] = "0123456789abcdef";
    std::string stored = "pbkdf2-sha256$" + std::to_string(iterations) + "$";
    // Each byte becomes two hex digits, the high half first: the salt's first character '0' is
    // 0x30 and gives "30". The unsigned type keeps both indexes within 0 to 15.
    for (unsigned char c : salt) {
        stored += digits[c >> 4];
        stored += digits[c & 0x0F];
    }
    stored += '$';
    for (unsigned char c : hash) {
        stored += digits[c >> 4];
        stored += digits[c & 0x0F];
    }
    return stored;
}

// Derives each password once per run of the program and reuses the text. The map has no lock, so
// the tests call this on their own thread before they start a login on another one.
std::string slowStoredPassword(const std::string& password) {
    static std::map<std::string, std::string> derived;
    // A new password gets an empty entry here; the reference writes the derived text straight into
    // the map.
    auto& stored = derived[password];
    if (stored.empty()) {
        stored = deriveSlowly(password);
    }
    return stored;
}

// Given to saves that have to succeed: a reported message fails the running test and shows its
// text.
const ErrorFunction noErrors = [](const std::string& message) { ADD_FAILURE() << message; };

class WebUserManagerTest : public ::testing::Test {
protected:
    test::ApiTestEnvironment env;
    WebUserManager& users() { return env.users(); }

    // Replaces the users file, fires the event that makes the manager load it and returns the
    // messages reported meanwhile. The manager is not reset first, so a second call in one test
    // works on the state the first one left.
    std::vector<std::string> loadFile(const json& document) {
        writeText(usersFilePath(), document.dump());
        std::vector<std::string> errors;
        // The callback refers to a local vector, so it may be called only while this event is
        // handled.
        users().on(WebServerManagerListener::LoadSettings(),
                   [&errors](const std::string& message) { errors.push_back(message); });
        return errors;
    }
};

TEST_F(WebUserManagerTest, TheFileHoldsUsersAndTokenDigestsInOrder) {
    users().saveUsers(noErrors);
    // zed is added before admin, and its permissions are given as queue_view, search. The file has
    // to show admin first and the permissions as search, queue_view, so neither follows the order
    // of insertion.
    env.addUser("zed", "one", {"queue_view", "search"});
    auto admin = env.addUser("admin", "two");
    const auto token = users().createRefreshToken(admin);
    users().saveUsers(noErrors);

    const auto document = readUsersFile();
    EXPECT_EQ(document["version"], 1);
    const auto& settings = document["settings"];
    ASSERT_EQ(settings["users"].size(), 2u);
    EXPECT_EQ(settings["users"][0]["username"], "admin");
    EXPECT_EQ(settings["users"][0]["permissions"], json{"admin"});
    EXPECT_EQ(settings["users"][1]["permissions"], (json{"search", "queue_view"}));
    EXPECT_EQ(settings["users"][1]["last_login"], 0);
    const std::string password = settings["users"][1]["password"];
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(password.rfind("pbkdf2-sha256$", 0), 0u) << "the derived form, never the text";
    // The four keys are the name, the password, the permissions and the last login; an extra one
    // written by mistake would show here.
    EXPECT_EQ(settings["users"][1].size(), 4u);

    ASSERT_EQ(settings["refresh_tokens"].size(), 1u);
    // The file holds the token's digest, not the text that createRefreshToken returned.
    EXPECT_EQ(settings["refresh_tokens"][0]["token"], PasswordHash::tigerDigest(token));
    EXPECT_EQ(settings["refresh_tokens"][0]["username"], "admin");
    // 2591000 seconds is 1000 less than 30 days (2592000), so the new token must have nearly 30
    // days left.
    EXPECT_GT(settings["refresh_tokens"][0]["expires_on"].get<int64_t>(), std::time(nullptr) + 2591000);

    struct stat info {};
    ASSERT_EQ(stat(usersFilePath().c_str(), &info), 0);
    // The mask drops the file type bits. 0600 lets the owner read and write and gives group and
    // others nothing, as the file holds password forms and token digests.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Most entries carry one oddity: a fractional time, an unknown permission, a clear password, a
// repeated name, an empty password, an expired token and a token of an unknown user. None of them
// may stop the load or be reported as an error.
TEST_F(WebUserManagerTest, LoadingKeepsStoredFormsDerivesPlainOnesAndSkipsWhatIsStale) {
    const auto legacy = PasswordHash::tigerDigest("legacy pass");
    const auto errors = loadFile({{"version", 1},
                                  {"settings",
                                   {{"users",
                                     {{{"username", "old"}, {"password", legacy}, {"last_login", 5.7},
                                       {"permissions", {"queue_view", "bogus"}}},
                                      {{"username", "plain"}, {"password", "in the clear"}, {"last_login", 0},
                                       {"permissions", json::array()}},
                                      {{"username", "old"}, {"password", "second"}, {"last_login", 0},
                                       {"permissions", json::array()}},
                                      {{"username", "empty"}, {"password", ""}, {"last_login", 0},
                                       {"permissions", json::array()}}}},
                                    {"refresh_tokens",
                                     {{{"token", "11111111-2222-4333-8444-555555555555"}, {"username", "old"},
                                       {"expires_on", std::time(nullptr) + 100}},
                                      {{"token", "stale"}, {"username", "old"}, {"expires_on", 5}},
                                      {{"token", "orphan"}, {"username", "nobody"},
                                       {"expires_on", std::time(nullptr) + 100}}}}}}});
    EXPECT_TRUE(errors.empty());
    // The first old wins over the second one, and the user with the empty password is left out.
    EXPECT_EQ(users().listUserNames(), (std::vector<std::string>{"old", "plain"}));

    const auto old = users().findUser("old");
    EXPECT_EQ(old->getStoredPassword(), legacy);
    // 5.7 is cut to 5, not rounded to 6.
    EXPECT_EQ(old->getLastLogin(), 5);
    EXPECT_EQ(WebUser::accessListToNames(old->getPermissionList()), std::vector<std::string>{"queue_view"});
    EXPECT_TRUE(PasswordHash::isDerived(users().findUser("plain")->getStoredPassword()));
    EXPECT_TRUE(users().isDirty()) << "the clear text leaves the disk at the next save";

    // A legacy hash logs in and is replaced by the derived form at once.
    EXPECT_TRUE(users().authenticate("old", "legacy pass", Session::TYPE_PLAIN, 0, "127.0.0.1"));
    EXPECT_TRUE(PasswordHash::isDerived(old->getStoredPassword()));

    users().saveUsers(noErrors);
    const auto saved = readUsersFile()["settings"];
    // Of the three tokens one is left: stale ran out at second 5 of the epoch, and orphan names a
    // user who does not exist.
    ASSERT_EQ(saved["refresh_tokens"].size(), 1u);
    // This token stood in the file as clear text. The save writes its digest, and the clear text
    // still logs in.
    EXPECT_EQ(saved["refresh_tokens"][0]["token"], PasswordHash::tigerDigest("11111111-2222-4333-8444-555555555555"));
    EXPECT_TRUE(users().authenticateRefreshToken("11111111-2222-4333-8444-555555555555", Session::TYPE_PLAIN, 0,
                                                 "127.0.0.1"));
}

TEST_F(WebUserManagerTest, ADamagedStoredPasswordIsReportedAndKeptUnusable) {
    // The text starts like a derived form but does not hold a usable one. Taking it for a clear
    // password and deriving it would make this very text a working password, which the login below
    // rules out.
    const std::string damaged = "pbkdf2-sha256$999999999$0011$0011";
    EXPECT_TRUE(loadFile({{"version", 1},
                          {"settings",
                           {{"users",
                             {{{"username", "bad"}, {"password", damaged}, {"last_login", 0},
                               {"permissions", {"admin"}}}}}}}})
                    .empty());
    EXPECT_TRUE(env.logged("The stored password of the web user bad is damaged"));
    EXPECT_THROW(users().authenticate("bad", damaged, Session::TYPE_PLAIN, 0, "127.0.0.1"), std::runtime_error)
        << "the file's text is no password";
    // The load changed nothing that needs saving, so the damaged text is not a reason to rewrite
    // the file.
    EXPECT_FALSE(users().isDirty());
}

TEST_F(WebUserManagerTest, BadFilesAreReportedAndKeepWhatWasRead) {
    auto errors = loadFile({{"version", 2}, {"settings", nullptr}});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Config version 2 is not supported"), std::string::npos) << errors[0];

    errors = loadFile({{"version", 1},
                       {"settings",
                        {{"users",
                          {{{"username", "first"}, {"password", "x"}, {"last_login", 0}, {"permissions", json::array()}},
                           {{"username", "second"}, {"last_login", 0}, {"permissions", json::array()}}}}}}});
    // The second user has no password, which ends the load with one message; the first was read
    // before it and stays.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(users().findUser("first"));
    EXPECT_FALSE(users().findUser("second"));

    // Times no 64-bit count holds are refused, not converted.
    for (const auto& [user, token] : {std::pair{json(1e300), json(0)}, std::pair{json(0), json(-1e19)}}) {
        // The first pass puts 1e300 in last_login, the second -1e19 in expires_on, which is below
        // the 64-bit minimum of about -9.22e18. The other field is 0 each time, so the message can
        // come only from the bad one.
        errors = loadFile({{"version", 1},
                           {"settings",
                            {{"users",
                              {{{"username", "third"}, {"password", "x"}, {"last_login", user},
                                {"permissions", json::array()}}}},
                             {"refresh_tokens", {{{"token", "t"}, {"username", "third"}, {"expires_on", token}}}}}}});
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("is not in range"), std::string::npos) << errors[0];
    }

    // The refused loads must not keep a later save from succeeding.
    users().saveUsers(noErrors);
    EXPECT_TRUE(loadFile({{"version", 1}, {"settings", nullptr}}).empty());
}

// With every user and token gone the file still holds an object, which loads again as it is; the
// null that earlier versions wrote for it loads as no users too.
TEST_F(WebUserManagerTest, AFileWithoutUsersLoadsAgain) {
    ASSERT_TRUE(loadFile({{"version", 1}, {"settings", json::object()}}).empty());
    users().saveUsers(noErrors);
    EXPECT_TRUE(readUsersFile()["settings"].is_object()) << readUsersFile();
    EXPECT_TRUE(loadFile(readUsersFile()).empty()) << "a restart finds it readable, not damaged";
    EXPECT_TRUE(loadFile({{"version", 1}, {"settings", nullptr}}).empty());
}

TEST_F(WebUserManagerTest, SettingsThatAreNoObjectAreRecoveredFromTheBackup) {
    const json good = {{"version", 1},
                       {"settings",
                        {{"users",
                          {{{"username", "kept"}, {"password", "x"}, {"last_login", 0},
                            {"permissions", json::array()}}}}}}};
    // An array, a string and a number are all valid JSON under a supported version, so only the
    // check of the settings' type can refuse them.
    for (const auto& broken : {json::array(), json("users"), json(5)}) {
        // No save runs in this test, so the backup comes from loading the good file. That load has
        // to precede the broken one on each pass.
        ASSERT_TRUE(loadFile(good).empty());
        const auto errors = loadFile({{"version", 1}, {"settings", broken}});
        // The first message tells what was wrong with the file, the second names the backup.
        ASSERT_EQ(errors.size(), 2u) << broken;
        EXPECT_NE(errors[0].find("The settings are not an object"), std::string::npos) << errors[0];
        EXPECT_NE(errors[1].find(usersFilePath() + ".bak"), std::string::npos) << errors[1];
        EXPECT_FALSE(users().isUsersFileUnreadable());
        EXPECT_EQ(readUsersFile()["settings"]["users"][0]["username"], "kept") << "the backup took the file's place";
    }
}

TEST_F(WebUserManagerTest, LegacyUsersAreImportedOnce) {
    vesk::SimpleXML xml;
    xml.fromXML(R"(<WebServer><WebUsers>)"
                R"(<WebUser Username="boss" Password="secret" LastLogin="12abc"/>)"
                R"(<WebUser Username="helper" Password="pw" Permissions="search,,download" LastLogin="7"/>)"
                R"(<WebUser Username="" Password="pw"/>)"
                R"(</WebUsers><RefreshTokens><TokenInfo Token="abc" Username="boss" ExpiresOn="99999999999"/>)"
                R"(</RefreshTokens></WebServer>)");
    ASSERT_TRUE(xml.findChild("WebServer"));
    // The import reads from inside the WebServer element, so the parser has to be moved into it
    // first.
    xml.stepIn();
    users().on(WebServerManagerListener::LoadLegacySettings(), xml);

    const auto boss = users().findUser("boss");
    ASSERT_TRUE(boss);
    EXPECT_TRUE(boss->isAdmin()) << "no permissions meant an administrator";
    // Reading "12abc" keeps the leading digits and drops the rest.
    EXPECT_EQ(boss->getLastLogin(), 12);
    EXPECT_TRUE(env.logged("The web user boss was imported as an administrator"));
    EXPECT_FALSE(users().findUser("helper")->isAdmin());
    // The empty entry between the two commas of "search,,download" does not count, which leaves
    // two.
    EXPECT_EQ(users().findUser("helper")->countPermissions(), 2);
    // The imported users are due to be written at the next save.
    EXPECT_TRUE(users().isDirty());
    EXPECT_TRUE(users().authenticateRefreshToken("abc", Session::TYPE_PLAIN, 0, "127.0.0.1"));
}

TEST_F(WebUserManagerTest, UsersAreAddedOnceAndRemovedWithTheirSessions) {
    auto user = env.addUser("admin", "secret");
    // The name is the key: a second object with the same name is refused, even with another
    // password.
    EXPECT_FALSE(users().insertUser(std::make_shared<WebUser>("admin", "other")));
    EXPECT_FALSE(users().deleteUser("nobody"));

    const auto session = users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    users().createRefreshToken(user);
    EXPECT_EQ(user->getActiveSessions(), 1);
    EXPECT_TRUE(users().deleteUser("admin"));
    EXPECT_FALSE(users().getSessionById(session->getId()));
    // The test still holds the user object, so its counter can be read after the manager has let
    // go of the user.
    EXPECT_EQ(user->getActiveSessions(), 0);

    users().saveUsers(noErrors);
    // Without entries both keys are left out, not written as empty arrays.
    EXPECT_EQ(readUsersFile()["settings"], json::object()) << "no user and no token left";
}

// The user object outlives the restart and carries its own counter. Were it not brought back to 0
// by the stop, the login afterwards would make it 3 instead of 1.
TEST_F(WebUserManagerTest, ARestartedServerCountsOnlyTheSessionsMadeSince) {
    auto user = env.addUser("admin", "secret");
    users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    ASSERT_EQ(user->getActiveSessions(), 2);

    env.stop();
    EXPECT_EQ(user->getActiveSessions(), 0) << "the stop dropped every session";
    ASSERT_TRUE(env.start());
    users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    EXPECT_EQ(user->getActiveSessions(), 1);
}

TEST_F(WebUserManagerTest, NoRefreshTokenIsMadeForADeletedUserOrAnEndedSession) {
    auto user = env.addUser("admin", "secret");
    const auto session = users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    users().logoutSession(session);
    // An empty string is the refusal; no exception is thrown. The session id ties the request to a
    // session that has to be still alive.
    EXPECT_EQ(users().createRefreshToken(user, session->getId()), "") << "the session logged out before";

    // A login answer takes its refresh token after the session is made; the user may go in between.
    const auto lastSession = users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    ASSERT_TRUE(users().deleteUser("admin"));
    // Once the user is deleted, both forms of the call are refused, with a session id and without
    // one.
    for (const auto& token : {users().createRefreshToken(user, lastSession->getId()), users().createRefreshToken(user)}) {
        EXPECT_EQ(token, "");
        // A caller may pass on the empty string it was given, so that must not log anyone in.
        EXPECT_THROW(users().authenticateRefreshToken(token, Session::TYPE_PLAIN, 0, "127.0.0.1"), std::runtime_error);
    }
    EXPECT_TRUE(users().listSessions().empty());
}

// A login of "admin" with "secret" runs while the change is made; no session of it may be left.
void expectNoSessionAfterChangeDuringLogin(WebUserManager& users, const std::function<void(WebUser&)>& change) {
    auto user = std::make_shared<WebUser>("admin", std::string());
    // The slow form is loaded as it is, over the empty password of the constructor, so the login
    // below has a long check to do.
    user->loadStoredPassword(slowStoredPassword("secret"));
    user->setPermissions({"admin"});
    ASSERT_TRUE(users.insertUser(user));

    // Read before the login starts. Read later, the count could already include the login's
    // derivation, and the loop below would wait for a rise that never comes.
    const auto derivations = PasswordHash::getDerivationCount();
    auto login = std::async(std::launch::async, [&users] {
        return users.authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    });
    // Spins until the login thread has begun a derivation; the count is the only sign of it that
    // the test can see.
    while (PasswordHash::getDerivationCount() == derivations) {
        std::this_thread::yield();
    }
    // The login is checking the password now.
    change(*user);

    // Two endings are right: the login notices the change and throws, which get() passes on here,
    // or it returns a session that the manager no longer knows.
    try {
        const auto session = login.get();
        EXPECT_FALSE(users.getSessionById(session->getId())) << "a session that the change should have ended";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid username or password");
    }
    EXPECT_TRUE(users.listSessions().empty());
    // The counter has to agree with the empty list: a session dropped without being counted down
    // would leave 1 here.
    EXPECT_EQ(user->getActiveSessions(), 0);
}

TEST_F(WebUserManagerTest, ALoginUnderWayWhenItsUserIsDeletedMakesNoSession) {
    expectNoSessionAfterChangeDuringLogin(users(), [this](WebUser& user) {
        ASSERT_TRUE(users().deleteUser(user.getUserName()));
    });
}

TEST_F(WebUserManagerTest, ALoginWithTheOldPasswordUnderWayWhenItChangesMakesNoSession) {
    expectNoSessionAfterChangeDuringLogin(users(), [this](WebUser& user) {
        // changeUser is given the manager's own pointer, while the callback gets just a reference,
        // so the user is looked up by name.
        const auto shared = users().findUser(user.getUserName());
        shared->assignPassword("changed");
        users().changeUser(shared, true);
    });
}

TEST_F(WebUserManagerTest, APasswordChangedWhileALoginUpgradesTheOldFormStaysChanged) {
    auto user = std::make_shared<WebUser>("admin", std::string());
    // Checking this older digest takes no derivation, so the first rise of the count marks the
    // login's upgrade to the new form.
    user->loadStoredPassword(PasswordHash::tigerDigest("secret"));
    user->setPermissions({"admin"});
    ASSERT_TRUE(users().insertUser(user));
    // Derived ahead of the login, since a million rounds during it could outlast the upgrade and
    // miss the moment the test is after.
    const auto changed = slowStoredPassword("changed");

    const auto derivations = PasswordHash::getDerivationCount();
    auto login = std::async(std::launch::async, [this] {
        return users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    });
    while (PasswordHash::getDerivationCount() == derivations) {
        std::this_thread::yield();
    }
    // The login proved the old form and is deriving the new form of the same password.
    user->loadStoredPassword(changed);
    users().changeUser(user, true);
    // The checks below need the login to be finished, as its last step is what could overwrite the
    // changed password.
    login.get();

    EXPECT_EQ(user->getStoredPassword(), changed) << "the login put the old password back";
    EXPECT_TRUE(users().listSessions().empty());
}

// Holds one thread at its next reading of the tick, which a login does when it builds the session,
// after it has consumed its refresh token.
class PausingClock : public vesk::test::TestTimerClock {
public:
    // Threads other than the marked one go straight to the base clock, so the rest of the server
    // keeps running while one login is held.
    TimePoint now() const override {
        std::unique_lock<std::mutex> l(pauseMutex);
        if (pausedThread == std::this_thread::get_id()) {
            // The mark is cleared before the wait, so the thread is held once and its later
            // readings pass.
            pausedThread = std::thread::id();
            paused = true;
            pauseChanged.notify_all();
            // Waiting gives up the mutex, which lets waitUntilPaused and release take it. The
            // condition also covers a wakeup without cause and a release that came first.
            pauseChanged.wait(l, [this] { return released; });
        }
        // The base clock is read outside this lock, so the two classes' locking stays apart.
        l.unlock();
        return TestTimerClock::now();
    }

    // Marks the calling thread, so it has to be called on the thread that is to be held, before
    // that thread's reading of the clock.
    void pauseThisThread() {
        std::lock_guard<std::mutex> l(pauseMutex);
        pausedThread = std::this_thread::get_id();
    }
    // Returns once the marked thread stands inside now(). There is no time limit, so that thread
    // has to reach the clock.
    void waitUntilPaused() {
        std::unique_lock<std::mutex> l(pauseMutex);
        pauseChanged.wait(l, [this] { return paused; });
    }
    // The flag is not set back, so one clock object serves for one pause.
    void release() {
        std::lock_guard<std::mutex> l(pauseMutex);
        released = true;
        pauseChanged.notify_all();
    }

private:
    // now() is const but has to lock, signal and update the pause, so what it touches is mutable;
    // released is written only by release().
    mutable std::mutex pauseMutex;
    mutable std::condition_variable pauseChanged;
    mutable std::thread::id pausedThread;
    mutable bool paused = false;
    bool released = false;
};

TEST_F(WebUserManagerTest, ARefreshTokenLoginUnderWayWhenThePasswordChangesMakesNoSession) {
    // Declared before the future, so it is destroyed after it. The future of std::async waits for
    // its thread when destroyed, so the login cannot outlive the clock it reads.
    PausingClock clock;
    auto user = env.addUser("admin", "secret");
    const auto token = users().createRefreshToken(user);

    auto login = std::async(std::launch::async, [this, &clock, &token] {
        clock.pauseThisThread();
        return users().authenticateRefreshToken(token, Session::TYPE_PLAIN, 0, "127.0.0.1");
    });
    // Without this wait the password could change before the token is consumed, and the test would
    // check a plain refusal instead of the gap between the two steps.
    clock.waitUntilPaused();
    // The token is used up and the session not yet made.
    user->assignPassword("changed");
    users().changeUser(user, true);
    // The login goes on only after the change is complete, so a session it makes now comes from a
    // token older than the new password.
    clock.release();

    // As with the password logins, either a refusal or a session that is already gone is accepted.
    try {
        const auto session = login.get();
        EXPECT_FALSE(users().getSessionById(session->getId())) << "a session that the change should have ended";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid refresh token");
    }
    EXPECT_TRUE(users().listSessions().empty());
    EXPECT_EQ(user->getActiveSessions(), 0);
}

TEST_F(WebUserManagerTest, ARemovalRunsItsEffectsOnce) {
    auto user = env.addUser("admin", "secret");
    const auto session = users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    const auto other = users().authenticate("admin", "secret", Session::TYPE_PLAIN, 0, "127.0.0.1");
    users().logoutSession(session);
    // Logging out the same session again must change nothing. The first call takes the count from
    // 2 to 1; counting down twice would give 0 while the other session is still alive.
    users().logoutSession(session);
    EXPECT_EQ(user->getActiveSessions(), 1);
    EXPECT_TRUE(users().getSessionById(other->getId()));
}

} // namespace

/*
 * Checks how NpmRepository parses and orders versions, and which update it picks from a registry
 * document. The fixture runs a scripted HTTP server and points the registry URL, which is shared
 * by all repositories, at it. A test stores a document under the package's path, runs one check
 * and compares the updates and messages collected by the two callbacks. The results are complete
 * only once the repository is destroyed, as its destructor waits for the pending check. One mutex
 * guards the fixture's state shared with the server's handler and the callbacks.
 */
#include "extensions/NpmRepository.h"

#include "support/ScopedInstances.h"
#include "support/SocketThreadsWait.h"
#include "support/ScriptedHttpServer.h"
#include "support/TestTimerClock.h"

#include <torvane/ConnectivityManager.h>
#include <torvane/SettingsManager.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webserver {
namespace {

using nlohmann::json;
using vesk::test::ScriptedHttpServer;

using Version = NpmRepository::Version;
using PreRelease = NpmRepository::PreRelease;

// Leading zeros are accepted, each number goes up to 255, the pre-release kind is read without
// regard to case, and a missing pre-release number counts as 0.
TEST(NpmVersionTest, ValidTextsAndTheirFields) {
    const struct {
        const char* text;
        Version version;
    } cases[] = {
        {"1.2.3", {1, 2, 3, PreRelease::None, 0}},
        {"01.2.3", {1, 2, 3, PreRelease::None, 0}},
        {"255.255.255", {255, 255, 255, PreRelease::None, 0}},
        {"1.0.0-alpha", {1, 0, 0, PreRelease::Alpha, 0}},
        {"1.0.0-Beta.2", {1, 0, 0, PreRelease::Beta, 2}},
        {"1.0.0-RC.255", {1, 0, 0, PreRelease::Rc, 255}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NpmRepository::parseVersion(c.text), c.version) << c.text;
}

TEST(NpmVersionTest, InvalidTextsAreRefusedWithTheParsersText) {
    // Each text breaks one rule: "1.2.3-rc1" lacks the dot before its number, "256.0.0" and
    // "1.2.3-rc.256" go one past the largest value, and "1.2.3 " has a trailing blank. Build
    // metadata after a plus sign is refused as well.
    for (const char* text : {"", "1.2", "1.2.3.4", "v1.2.3", "1.2.3+build", "1.2.3-next.1", "1.2.3-rc1", "1.2.3-",
                             "1.2.3-al", "256.0.0", "1.2.3-rc.256", "1.2.3-rc.", "1..3", "1.2.3 ", "-1.2.3"}) {
        try {
            NpmRepository::parseVersion(text);
            // Records the failure without throwing, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted: \"" << text << "\"";
        } catch (const std::invalid_argument& e) {
            // The same text reaches the user as the reason of a failed update check, which
            // BadDocumentsEndInOneFailureMessage compares in full.
            EXPECT_STREQ(e.what(), "semver::version::from_string invalid version.") << text;
        }
    }
}

TEST(NpmVersionTest, OrderGoesByNumbersThenPreReleaseKindThenNumber) {
    // "1.9.0" before "1.10.0" would fail if the numbers were compared as text, and "1.0.0" after
    // "1.0.0-rc.1" if a release ranked below its own pre-releases.
    const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta", "1.0.0-rc.1",
                                                "1.0.0",       "1.0.1",         "1.9.0",      "1.10.0", "2.0.0"};
    // Compares neighbours only, so the nine versions give eight strict comparisons.
    for (size_t i = 1; i < ascending.size(); ++i)
        EXPECT_TRUE(NpmRepository::parseVersion(ascending[i - 1]) < NpmRepository::parseVersion(ascending[i]))
            << ascending[i - 1] << " < " << ascending[i];
}

// Updates of installed packages come from the public registry unless a test points elsewhere.
TEST(NpmRegistryTest, ChecksAskThePublicRegistry) {
    // Holds in any order of tests because the fixture below puts the default back in its
    // destructor.
    EXPECT_EQ(NpmRepository::getRegistryUrl(), "https://registry.npmjs.org/");
}

// A registry answering one document per package, and what the client reported.
class NpmRepositoryTest : public ::testing::Test {
protected:
    // The handler uses the fixture's other members, which exist by then because the server is
    // declared last. The URL can only be set once the server can tell its own.
    NpmRepositoryTest()
        : server([this](const ScriptedHttpServer::Request& request) { return serve(request); }) {
        NpmRepository::setRegistryUrl(server.url("/"));
    }
    ~NpmRepositoryTest() override { NpmRepository::setRegistryUrl(NpmRepository::defaultRegistryUrl); }

    // Each entry is one flat string, an update as "package url shasum" and a message as "severity
    // text", so one comparison covers all the arguments of a callback.
    struct Outcome {
        std::vector<std::string> updates;
        std::vector<std::string> messages;
    };

    // Checks the package and waits until the client has let the check go.
    Outcome check(const std::string& installed, const json& versions, const std::string& name = "torvane-x") {
        setDocument(name, ScriptedHttpServer::answer(json{{"name", name}, {"versions", versions}}.dump()));
        return checkAgainstServer(name, installed);
    }

    // Asks for whatever document is stored at the moment. Tests with a hand-made body call this
    // directly, since check() would replace their document.
    Outcome checkAgainstServer(const std::string& name, const std::string& installed) {
        Outcome outcome;
        {
            // The repository lives in an inner scope because its callbacks write to outcome by
            // reference. Returning before its destructor has waited could hand back an outcome
            // still being filled.
            NpmRepository repository(
                [&](const std::string& package, const std::string& url, const std::string& shasum) {
                    std::lock_guard<std::mutex> l(mutex);
                    outcome.updates.push_back(package + " " + url + " " + shasum);
                },
                [&](const std::string& message, vesk::LogMessage::Severity severity) {
                    std::lock_guard<std::mutex> l(mutex);
                    outcome.messages.push_back(std::to_string(severity) + " " + message);
                });
            repository.checkUpdates(name, installed);
            // The destructor waits for the pending check.
        }
        return outcome;
    }

    void setDocument(const std::string& name, const std::string& answer) {
        std::lock_guard<std::mutex> l(mutex);
        // The key is the request target, so "torvane-x" is stored as "/torvane-x" to be found by
        // serve().
        documents["/" + name] = answer;
    }

    static json release(const std::string& version) {
        return {{"version", version}, {"dist", {{"tarball", "https://r/" + version + ".tgz"}, {"shasum", "s" + version}}}};
    }
    static json releases(const std::vector<std::string>& versions) {
        // Starts as an object so that an empty list gives {} and not null.
        json all = json::object();
        for (const auto& version : versions)
            all[version] = release(version);
        return all;
    }

    // Notes the Accept header first, then blocks for as long as holdAnswers is set. The wait gives
    // up the mutex, which lets a test clear the flag meanwhile. A target without a document gets a
    // 404.
    std::string serve(const ScriptedHttpServer::Request& request) {
        std::unique_lock<std::mutex> l(mutex);
        accepts.push_back(request.header("Accept"));
        released.wait(l, [this] { return !holdAnswers; });
        const auto found = documents.find(request.target);
        return found != documents.end() ? found->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }

    // Members are destroyed in reverse order, so the server goes first, before the mutex and the
    // documents its handler uses, and these instances go last.
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::ConnectivityManager> instances;
    vesk::test::SocketThreadsWait socketThreads;
    const int info = vesk::LogMessage::SEV_INFO;
    const int error = vesk::LogMessage::SEV_ERROR;
    std::mutex mutex;
    std::condition_variable released;
    bool holdAnswers = false;
    std::map<std::string, std::string> documents;
    std::vector<std::string> accepts;
    ScriptedHttpServer server;
};

TEST_F(NpmRepositoryTest, TheNewestStableReleaseOfTheInstalledMajorIsTheUpdate) {
    const std::string u = "torvane-x https://r/";
    const struct {
        const char* name;
        // An empty string stands for no installed version. The major is then not limited: of
        // 0.9.0, 1.1.0 and 2.0.0-rc.1 the newest stable one, 1.1.0, is the update.
        std::string installed;
        std::vector<std::string> published;
        std::vector<std::string> updates;
        // Newer majors in the order announced, highest first. With 1.2.0 installed, 2.1.0 and
        // 2.0.0 give one message each and no update, and 1.3.0-beta.1 is passed over as a
        // pre-release.
        std::vector<std::string> majorMessages;
    } cases[] = {
        {"numbers compare as numbers", "1.9.0", {"1.9.0", "1.10.0"}, {u + "1.10.0.tgz s1.10.0"}, {}},
        {"newer majors only announced", "1.2.0", {"1.2.0", "1.3.0-beta.1", "2.0.0", "2.1.0"}, {}, {"2.1.0", "2.0.0"}},
        {"the highest of the major", "1.2.0", {"1.2.0", "1.2.1", "1.3.0"}, {u + "1.3.0.tgz s1.3.0"}, {}},
        {"a pre-release updated by its release", "1.0.0-beta.2", {"1.0.0-beta.3", "1.0.0"}, {u + "1.0.0.tgz s1.0.0"}, {}},
        {"never to a pre-release", "1.0.0-beta.2", {"1.0.0-beta.3"}, {}, {}},
        {"an older major and the same pre-release", "2.0.0-beta.1", {"1.5.0", "2.0.0-beta.1"}, {}, {}},
        {"nothing installed", "", {"0.9.0", "1.1.0", "2.0.0-rc.1"}, {u + "1.1.0.tgz s1.1.0"}, {}},
        {"the installed one is the newest", "1.3.0", {"1.2.0", "1.3.0"}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto outcome = check(c.installed, releases(c.published));
        EXPECT_EQ(outcome.updates, c.updates) << c.name;
        std::vector<std::string> expectedMessages;
        for (const auto& version : c.majorMessages)
            expectedMessages.push_back(std::to_string(info) + " A new major version " + version +
                                       " is available for an extension torvane-x. It needs to be installed manually.");
        EXPECT_EQ(outcome.messages, expectedMessages) << c.name;
    }
    // The media type asks the registry for its abbreviated package document.
    EXPECT_EQ(accepts.front(), "application/vnd.npm.install-v1+json");
}

TEST_F(NpmRepositoryTest, OnlyTheChosenReleasesDistIsRead) {
    auto versions = releases({"1.2.0", "1.3.0"});
    // 1.2.1 is newer than the installed 1.2.0, but 1.3.0 beats it. Its dist is a string, so
    // reading it would end the check with a type error instead of an update.
    versions["1.2.1"] = {{"dist", "not an object"}};
    EXPECT_EQ(check("1.2.0", versions).updates, std::vector<std::string>{"torvane-x https://r/1.3.0.tgz s1.3.0"});
}

// A registry answer is read where it lies: nesting deep enough to exhaust a thread's stack when
// copied must not end the daemon.
TEST_F(NpmRepositoryTest, DeeplyNestedMembersOfReleasesAreReadInPlace) {
    // Put together as text, since dumping a json value nested 100000 levels deep would itself
    // recurse once per level.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string dist = "{\"tarball\": \"https://r/1.3.0.tgz\", \"shasum\": \"s\"";
    // The nested member stands once beside dist and once inside it. The checksum is a plain "s" in
    // both, which is why the expected update ends in it.
    for (const auto& release : {"{\"dist\": " + dist + "}, \"extra\": " + deep + "}",
                                "{\"dist\": " + dist + ", \"extra\": " + deep + "}}"}) {
        setDocument("torvane-x", ScriptedHttpServer::answer("{\"versions\": {\"1.3.0\": " + release + "}}"));
        const auto outcome = checkAgainstServer("torvane-x", "1.2.0");
        EXPECT_EQ(outcome.updates, std::vector<std::string>{"torvane-x https://r/1.3.0.tgz s"});
        EXPECT_TRUE(outcome.messages.empty());
    }
}

TEST_F(NpmRepositoryTest, BadDocumentsEndInOneFailureMessage) {
    const std::string failed = std::to_string(error) + " Could not check updates for an extension torvane-x: ";
    // Three faults in the checksum of the release that would be chosen: missing, a number, and
    // empty. None may lead to an update, as a download could not be verified without it.
    const auto withoutShasum = [] {
        auto versions = releases({"1.3.0"});
        versions["1.3.0"]["dist"].erase("shasum");
        return versions;
    }();
    auto numericShasum = releases({"1.3.0"});
    numericShasum["1.3.0"]["dist"]["shasum"] = 12;
    auto emptyShasum = releases({"1.3.0"});
    emptyShasum["1.3.0"]["dist"]["shasum"] = "";

    // The reason is the text of the exception, compared in full, so it includes the wording of the
    // JSON library. In the second case one key that cannot be parsed ends the whole check,
    // although 1.0.0 beside it is valid.
    const struct {
        const char* name;
        std::string body;
        std::string reason;
    } cases[] = {
        {"versions missing", json{{"name", "torvane-x"}}.dump(), "[json.exception.out_of_range.403] key 'versions' not found"},
        {"a key the parser refuses", json{{"versions", releases({"1.0.0", "1.0.0-next.1"})}}.dump(),
         "semver::version::from_string invalid version."},
        {"no shasum", json{{"versions", withoutShasum}}.dump(), "[json.exception.out_of_range.403] key 'shasum' not found"},
        {"a numeric shasum", json{{"versions", numericShasum}}.dump(),
         "[json.exception.type_error.302] type must be string, but is number"},
        {"an empty shasum", json{{"versions", emptyShasum}}.dump(), "the release 1.3.0 has no checksum"},
        {"versions of another type", json{{"versions", "1.0.0"}}.dump(),
         "[json.exception.type_error.302] type must be object, but is string"},
    };
    for (const auto& c : cases) {
        setDocument("torvane-x", ScriptedHttpServer::answer(c.body));
        const auto outcome = checkAgainstServer("torvane-x", "1.2.0");
        EXPECT_TRUE(outcome.updates.empty()) << c.name;
        EXPECT_EQ(outcome.messages, std::vector<std::string>{failed + c.reason}) << c.name;
    }

    setDocument("torvane-x", ScriptedHttpServer::answer("{not json"));
    const auto notJson = checkAgainstServer("torvane-x", "1.2.0");
    ASSERT_EQ(notJson.messages.size(), 1u);
    // Only the beginning is compared, because the parser goes on with the position and details of
    // the error.
    EXPECT_EQ(notJson.messages[0].rfind(failed + "[json.exception.parse_error.101]", 0), 0u) << notJson.messages[0];

    // The document is valid here; the installed version lacks its third number and fails in the
    // same parser.
    const auto invalidInstalled = check("1.2", releases({"1.3.0"}));
    EXPECT_EQ(invalidInstalled.messages, std::vector<std::string>{failed + "semver::version::from_string invalid version."});

    // No document is stored under this name, so serve() answers 404, and the reason is the status
    // line followed by the requested address.
    const auto unknown = checkAgainstServer("torvane-unknown", "1.0.0");
    EXPECT_EQ(unknown.messages, std::vector<std::string>{std::to_string(error) +
                                                         " Could not check updates for an extension torvane-unknown: "
                                                         "HTTP/1.1 404 Not Found (" + server.url("/torvane-unknown") + ")"});
}

TEST_F(NpmRepositoryTest, NullOrEmptyVersionsGiveNothing) {
    // All three count as a package without releases and stay silent, unlike a string under
    // "versions", which is reported as an error.
    for (const json& versions : {json(nullptr), json::array(), json::object()}) {
        const auto outcome = check("1.0.0", versions);
        EXPECT_TRUE(outcome.updates.empty()) << versions.dump();
        EXPECT_TRUE(outcome.messages.empty()) << versions.dump();
    }
}

TEST_F(NpmRepositoryTest, TwoChecksOfOnePackageWhileTheFirstRunsGiveOneOutcome) {
    setDocument("torvane-x", ScriptedHttpServer::answer(json{{"versions", releases({"1.3.0"})}}.dump()));
    {
        // Set before the repository exists, so that the first request is held by the server and
        // the second call is certain to find it still running.
        std::lock_guard<std::mutex> l(mutex);
        holdAnswers = true;
    }
    std::vector<std::string> updates;
    std::mutex updateMutex;
    {
        NpmRepository repository(
            [&](const std::string& package, const std::string&, const std::string&) {
                std::lock_guard<std::mutex> l(updateMutex);
                updates.push_back(package);
            },
            [](const std::string&, vesk::LogMessage::Severity) {});
        repository.checkUpdates("torvane-x", "1.2.0");
        repository.checkUpdates("torvane-x", "1.2.0");
        {
            // The flag changes under the mutex that serve() waits with, so the wake-up cannot fall
            // between its test of the flag and its sleep. This has to happen before the scope
            // ends, as the destructor waits for the held answer.
            std::lock_guard<std::mutex> l(mutex);
            holdAnswers = false;
        }
        released.notify_all();
        // The destructor returns only after the pending check's completion has run.
    }
    EXPECT_EQ(updates, std::vector<std::string>{"torvane-x"});
}

TEST_F(NpmRepositoryTest, ARegistryThatNeverFinishesIsGivenUpSoTheDestructorReturns) {
    vesk::test::TestTimerClock clock;
    // Read on the server's side while the test sets it, hence atomic. It is declared before the
    // server that refers to it, so it outlives that server.
    std::atomic<bool> stopped{false};
    // Never silent for long and never done: one header line after another.
    ScriptedHttpServer trickling([&](const ScriptedHttpServer::Request&, const ScriptedHttpServer::Writer& write) {
        for (bool open = write("HTTP/1.1 200 OK\r\n"); open && !stopped; open = write("X-Filler: 1\r\n"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    NpmRepository::setRegistryUrl(trickling.url("/"));
    std::vector<std::string> messages;
    bool givenUp = false;
    {
        NpmRepository repository([](const std::string&, const std::string&, const std::string&) {},
                                 [&](const std::string& message, vesk::LogMessage::Severity) {
                                     std::lock_guard<std::mutex> l(mutex);
                                     messages.push_back(message);
                                 });
        repository.checkUpdates("torvane-x", "1.2.0");
        // Time moves in steps shorter than the silence allowed, while the lines keep coming.
        for (int i = 0; i < 400 && repository.hasPendingRequests(); ++i) {
            clock.advance(std::chrono::milliseconds(NpmRepository::noDataTimeoutMillis / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Must be read before the scope ends, because the destructor waits until nothing is
        // pending in either case.
        givenUp = !repository.hasPendingRequests();
        // Lets a check that was not given up end, so that the destructor returns either way.
        stopped = true;
    }
    EXPECT_TRUE(givenUp);
    std::lock_guard<std::mutex> l(mutex);
    ASSERT_EQ(messages.size(), 1u);
    // The reason after the prefix is left open; what counts is that there is exactly one message.
    EXPECT_EQ(messages[0].rfind("Could not check updates for an extension torvane-x: ", 0), 0u) << messages[0];
}

} // namespace
} // namespace webserver

/*
 * Checks the extension routes against a real server and real processes: small shell scripts are
 * installed as extensions, then started, stopped, restarted and removed through HTTP calls, a web
 * socket or the manager itself. A script written to disk becomes known when the server starts or
 * when the manager is told to load it, so most tests install, restart the server and log in again.
 * The tests about restarts steer the timing between a client's stop, the end of a process and the
 * delayed restart, using marker files, a blocking listener, posted tasks and log lines. Remote
 * extensions have no process and belong to the session that registered them.
 */
#include "extensions/ExtensionManager.h"

#include "webapi/api/ApiTestEnvironment.h"

#include "api/Serializer.h"

#include "support/Eventually.h"
#include "support/OneTimeGate.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDirectory.h"

#include <torvane/ConnectivityManager.h>
#include <torvane/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace webserver {
namespace {

using nlohmann::json;
using test::ApiTestEnvironment;

// The one engine named here is the sh that SetUp() configures, and main is the file that install()
// writes, so the same package serves for remote and for local extensions.
json packageOf(const std::string& name) {
    return {{"name", name},  {"description", "d"}, {"main", "index.sh"}, {"version", "1.0.0"},
            {"author", "a"}, {"engines", {{"sh", "*"}}}, {"torvane", {{"apiVersion", 1}}}};
}

// The default values, 3 and "a", are what the settings route must return until a value is changed.
const json definitions = json::array({{{"key", "count"}, {"title", "Count"}, {"type", "number"}, {"default_value", 3}},
                                      {{"key", "label"}, {"title", "Label"}, {"type", "string"}, {"default_value", "a"}}});

class ExtensionApiTest : public ::testing::Test {
protected:
    ApiTestEnvironment env;
    std::string admin;
    std::string viewer;

    void SetUp() override {
        // The second engine's command is one that is not expected to be found, so that the engine
        // status has a null to show beside the working sh.
        env.setSetting(WebServerSettings::EXTENSION_ENGINES,
                       json::array({{{"name", "sh"}, {"command", "sh"}, {"arguments", json::array()}},
                                    {{"name", "torvane-none"}, {"command", "x"}, {"arguments", json::array()}}}));
        env.addUser("admin", "secret");
        // This user may edit settings but is no administrator: the tests use it to show that
        // changing an extension's settings is allowed while adding, stopping or removing
        // extensions is not.
        env.addUser("viewer", "secret", {"settings_view", "settings_edit"});
        admin = env.login("admin", "secret").at("auth_token").get<std::string>();
        viewer = env.login("viewer", "secret").at("auth_token").get<std::string>();
    }
    void TearDown() override { env.stop(); }

    ApiTestEnvironment::Answer call(const std::string& token, const std::string& method, const std::string& path,
                                    const json& body = nullptr) {
        return env.http(method, "extensions" + path, body, ApiTestEnvironment::bearer(token));
    }

    // Only writes the files; the server learns of them at its next start or through
    // loadLocalExtension(). A failed ASSERT leaves just this helper, and the calling test goes on.
    void install(const std::string& name, const std::string& script) {
        const auto root = Extension::getRootPath(name) + "package/";
        vesk::File::ensureDirectory(root);
        ASSERT_TRUE(vesk::File::writeFile(root + "package.json", packageOf(name).dump()));
        ASSERT_TRUE(vesk::File::writeFile(root + "index.sh", script));
    }
};

TEST_F(ExtensionApiTest, RemoteRegistrationListingAndRemoval) {
    const auto registered = call(admin, "POST", "", packageOf("torvane-remote"));
    ASSERT_EQ(registered.status, 200) << registered.body.dump();
    // The whole body is compared, so a field that is added to or dropped from the answer fails
    // here. The engines are reduced to their names, without the version range.
    EXPECT_EQ(registered.body, (json{{"id", "torvane-remote"}, {"name", "torvane-remote"}, {"description", "d"},
                                     {"version", "1.0.0"}, {"homepage", ""}, {"author", "a"}, {"running", false},
                                     {"private", false}, {"logs", json::array()}, {"engines", {"sh"}},
                                     {"managed", false}, {"has_settings", false}}));
    EXPECT_EQ(call(viewer, "POST", "", packageOf("torvane-other")).status, 403);
    ASSERT_EQ(call(admin, "POST", "", packageOf("plain-name")).status, 200);

    const auto list = call(viewer, "GET", "");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body.size(), 2u);
    // Registered second but listed first, so the list does not follow the order of registration.
    EXPECT_EQ(list.body[0]["name"], "plain-name");
    EXPECT_EQ(call(viewer, "GET", "/torvane-remote").body, registered.body);
    EXPECT_EQ(call(viewer, "GET", "/torvane-absent").status, 404);
    // An extension without the usual name prefix appears in the list, yet its own route does not
    // answer with it.
    EXPECT_NE(call(viewer, "GET", "/plain-name").status, 200);

    EXPECT_EQ(call(admin, "GET", "/engines/status").body, (json{{"sh", "sh"}, {"torvane-none", nullptr}}));

    EXPECT_EQ(call(admin, "DELETE", "/torvane-remote").status, 204);
    EXPECT_EQ(call(viewer, "GET", "/torvane-remote").status, 404);
}

TEST_F(ExtensionApiTest, SettingDefinitionsAndValues) {
    // The socket and the HTTP calls with the admin's token share one session, and that session
    // becomes the owner of what is registered here.
    auto socket = env.openSocket(admin);
    ASSERT_EQ(ApiTestEnvironment::ask(*socket, "POST", "extensions", packageOf("torvane-x"))["code"], 200);

    const auto other = call(viewer, "POST", "/torvane-x/settings/definitions", definitions);
    // The viewer has the right to edit settings, so it is ownership that refuses the post, with a
    // 409 and not a 403. The two empty answers below show that nothing was stored.
    EXPECT_EQ(other.status, 409);
    EXPECT_EQ(other.body["message"], "Setting definitions may only be posted by the owning session");
    EXPECT_EQ(call(admin, "GET", "/torvane-x/settings/definitions").body, json::array());
    EXPECT_EQ(call(admin, "GET", "/torvane-x/settings").body, json::object());

    EXPECT_EQ(ApiTestEnvironment::ask(*socket, "POST", "extensions/torvane-x/settings/definitions", definitions)["code"], 204);
    const auto again = call(admin, "POST", "/torvane-x/settings/definitions", definitions);
    // Sent over HTTP by the owner's session, so the ownership check passes and the refusal comes
    // from the definitions that are already there.
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body["message"], "Setting definitions exist for this extensions already");
    EXPECT_EQ(call(admin, "GET", "/torvane-x/settings/definitions").body.size(), 2u);

    // One unknown key fails the whole request and changes nothing.
    const auto unknown = call(viewer, "PATCH", "/torvane-x/settings", {{"count", 7}, {"zzz", 1}});
    EXPECT_EQ(unknown.status, 422);
    EXPECT_EQ(unknown.body, (json{{"message", "Setting not found"}, {"field", "zzz"}, {"code", "invalid"}}));
    EXPECT_EQ(call(viewer, "PATCH", "/torvane-x/settings", {{"count", "text"}}).status, 422);
    // A body that is no object has no key to blame, so the field in the error is empty.
    EXPECT_EQ(call(viewer, "PATCH", "/torvane-x/settings", "single").body["field"], "");
    // Still the defaults after three refused requests, the first of which carried a valid count of
    // 7.
    EXPECT_EQ(call(viewer, "GET", "/torvane-x/settings").body, (json{{"count", 3}, {"label", "a"}}));

    EXPECT_EQ(call(viewer, "PATCH", "/torvane-x/settings", {{"count", 7}}).status, 204);
    // A patch changes only the keys it names: the label keeps its default.
    EXPECT_EQ(call(viewer, "GET", "/torvane-x/settings").body, (json{{"count", 7}, {"label", "a"}}));
    EXPECT_EQ(call(viewer, "GET", "/torvane-x").body["has_settings"], true);
}

TEST_F(ExtensionApiTest, StartStopEventsAndUninstall) {
    install("torvane-run", "sleep 60\n");
    // The restart makes the server find and start the new extension. The tokens are fetched anew
    // afterwards.
    env.stop();
    ASSERT_TRUE(env.start());
    admin = env.login("admin", "secret").at("auth_token").get<std::string>();
    viewer = env.login("viewer", "secret").at("auth_token").get<std::string>();
    auto& manager = env.server().getExtensionManager();
    ASSERT_TRUE(manager.getExtension("torvane-run"));
    EXPECT_TRUE(manager.getExtension("torvane-run")->isRunning());

    auto socket = env.openSocket(admin);
    for (const std::string name : {"extension_updated", "extension_stopped"})
        ASSERT_EQ(ApiTestEnvironment::ask(*socket, "POST", "extensions/listeners/" + name)["code"], 204);
    EXPECT_EQ(call(viewer, "POST", "/torvane-run/stop").status, 403);
    ASSERT_EQ(call(admin, "POST", "/torvane-run/stop").status, 204);
    // Three events are read in the order they must come: the update of the running state, the stop
    // itself, then an update that the settings are gone. The updates carry only the changed
    // fields, with the extension's id beside the data.
    const auto first = ApiTestEnvironment::readJson(*socket);
    const auto second = ApiTestEnvironment::readJson(*socket);
    const auto third = ApiTestEnvironment::readJson(*socket);
    EXPECT_EQ(first, (json{{"event", "extension_updated"}, {"data", {{"running", false}}}, {"id", "torvane-run"}}));
    EXPECT_EQ(second["event"], "extension_stopped");
    EXPECT_EQ(second["data"]["running"], false);
    EXPECT_EQ(third, (json{{"event", "extension_updated"}, {"data", {{"has_settings", false}}}, {"id", "torvane-run"}}));
    // Stopping an extension that is already stopped succeeds too.
    EXPECT_EQ(call(admin, "POST", "/torvane-run/stop").status, 204);

    ASSERT_EQ(call(admin, "POST", "/torvane-run/start").status, 204);
    EXPECT_TRUE(manager.getExtension("torvane-run")->isRunning());
    EXPECT_EQ(call(admin, "POST", "/torvane-run/ready").status, 204);
    EXPECT_TRUE(manager.getExtension("torvane-run")->isReady());

    // Uninstalling removes code: a session that may only view settings cannot do it.
    EXPECT_EQ(call(viewer, "DELETE", "/torvane-run").status, 403);
    // The refused request must not have touched the files; the accepted one below removes them
    // together with the manager's entry.
    EXPECT_TRUE(vesk::File::isDirectory(Extension::getRootPath("torvane-run")));
    EXPECT_EQ(call(admin, "DELETE", "/torvane-run").status, 204);
    EXPECT_FALSE(vesk::File::isDirectory(Extension::getRootPath("torvane-run")));
    EXPECT_FALSE(manager.getExtension("torvane-run"));
    EXPECT_TRUE(env.logged("Extension torvane-run was uninstalled"));
}

// An extension that asked to be restarted is stopped while it waits out the delay: the 204 means
// it stays stopped.
TEST_F(ExtensionApiTest, AStopDuringTheRestartDelayCallsTheRestartOff) {
    // The first run finds no marker, creates it and exits with 75, the status that asks for a
    // restart. A second run would find the marker and stay alive for 60 seconds, so a restart that
    // wrongly came would leave the extension visibly running.
    const auto onceThenStay = [](const std::string& name) {
        const auto marker = Extension::getRootPath(name) + "ran";
        return "if [ -e '" + marker + "' ]; then sleep 60; fi\ntouch '" + marker + "'\nexit 75\n";
    };
    install("torvane-restarts", onceThenStay("torvane-restarts"));
    env.stop();
    // One task thread: a task posted after the end was seen runs after its handling, which asks
    // for the restart.
    env.setSetting(WebServerSettings::SERVER_THREADS, 1);
    ASSERT_TRUE(env.start());
    admin = env.login("admin", "secret").at("auth_token").get<std::string>();
    auto& manager = env.server().getExtensionManager();
    const auto restarts = manager.getExtension("torvane-restarts");
    ASSERT_TRUE(restarts);
    ASSERT_TRUE(vesk::test::eventually([&] { return !restarts->isRunning(); }));
    std::promise<void> handled;
    // The lambda refers to a local promise, which is fine because the next line waits until the
    // task has run.
    env.server().postTask([&] { handled.set_value(); });
    handled.get_future().get();

    ASSERT_EQ(call(admin, "POST", "/torvane-restarts/stop").status, 204);
    // Started now, this one's restart is due after the one called off would have come.
    install("torvane-clock", onceThenStay("torvane-clock"));
    // Loaded and started directly, because a restart of the server would also throw away the
    // pending restart that this test is about.
    const auto clock = manager.loadLocalExtension(Extension::getRootPath("torvane-clock"));
    ASSERT_TRUE(clock && manager.startExtension(clock, manager.getEngines()));
    // Its exit poll and its delay take more than five seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!env.logged("Extension torvane-clock timed out and was restarted") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This line in the log proves that enough time has passed. Without it, the missing line of the
    // other extension would prove nothing, as its restart might simply not be due yet.
    ASSERT_TRUE(env.logged("Extension torvane-clock timed out and was restarted"));
    EXPECT_FALSE(env.logged("Extension torvane-restarts timed out and was restarted"));
    EXPECT_FALSE(restarts->isRunning());
}

// A restart that has taken its turn waits here behind the uninstallation of another extension, slow
// to end, while a client stops the extension: the 204 still means it stays stopped.
TEST_F(ExtensionApiTest, AStopWhileTheRestartIsUnderWayLeavesTheExtensionStopped) {
    // Same script as in the test before: the first run asks for a restart, the second one stays.
    const auto marker = Extension::getRootPath("torvane-restarts") + "ran";
    install("torvane-restarts", "if [ -e '" + marker + "' ]; then sleep 60; fi\ntouch '" + marker + "'\nexit 75\n");
    const vesk::test::TempDirectory markers;
    const auto asked = markers.file("asked");
    const auto release = markers.file("release");
    // On TERM the script creates the file asked, then waits for the file release before it exits.
    // Its main loop sleeps in short steps because a shell runs a trap only after the current
    // command has ended; one long sleep would hold the signal up.
    install("torvane-slow", "trap \"touch '" + asked + "'; while [ ! -e '" + release +
                                "' ]; do sleep 0.05; done; exit 0\" TERM\nwhile :; do sleep 0.05; done\n");
    env.stop();
    ASSERT_TRUE(env.start());
    admin = env.login("admin", "secret").at("auth_token").get<std::string>();
    auto& manager = env.server().getExtensionManager();
    const auto restarts = manager.getExtension("torvane-restarts");
    ASSERT_TRUE(restarts && manager.getExtension("torvane-slow"));
    ASSERT_TRUE(vesk::test::eventually([&] { return !restarts->isRunning(); }));

    // The restart is due three seconds after the end was seen, well within the slow one's grace.
    auto uninstalled = std::async(std::launch::async, [&] { return call(admin, "DELETE", "/torvane-slow").status; });
    // The file is created empty, so a size of 0 already counts as there. From here on the
    // uninstallation is known to be waiting for the slow script.
    ASSERT_TRUE(vesk::test::eventually([&] { return vesk::File::getSize(asked) >= 0; }));
    // Half a second more than the delay, counted from after the end was seen, so the restart
    // should have taken its turn before the stop is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(ExtensionManager::RestartDelayMillis + 500));
    auto stopped = std::async(std::launch::async, [&] { return call(admin, "POST", "/torvane-restarts/stop").status; });
    // A stop that waits for the restart to finish is let through by the release.
    stopped.wait_for(std::chrono::seconds(1));
    // The script tests only whether the file exists, so empty content will do.
    vesk::File::writeFile(release, "");
    EXPECT_EQ(uninstalled.get(), 204);
    EXPECT_EQ(stopped.get(), 204);

    if (!vesk::test::eventually([&] { return env.logged("Extension torvane-restarts timed out and was restarted"); }))
        return; // the restart came only after the stop, which called it off: nothing to look at
    // The restart did happen here, so the stop has to have ended the new process, which would
    // otherwise sleep for 60 seconds.
    EXPECT_FALSE(restarts->isRunning());
}

// Holds the exit poll inside the stopped event of an end by itself until it is let go.
class EndHolder : public ExtensionListener {
public:
    // Runs on the thread that handles the end and blocks it there. Only an end marked as failed is
    // held; the event of an ordinary stop passes straight through.
    void on(ExtensionStopped, const Extension*, bool failed) noexcept override {
        if (failed)
            gate.pass();
    }
    bool waitForEnd() { return gate.waitUntilReached(); }
    void release() { gate.release(); }

private:
    vesk::test::OneTimeGate gate;
};

// A client's stop that comes while the end of the process is being handled waits for it, and the
// restart that the end asked for must not outlast the stop's 204.
TEST_F(ExtensionApiTest, AStopDuringTheHandlingOfAnEndCallsItsRestartOff) {
    const auto marker = Extension::getRootPath("torvane-restarts") + "ran";
    install("torvane-restarts", "if [ -e '" + marker + "' ]; then sleep 60; fi\ntouch '" + marker + "'\nexit 75\n");
    env.stop();
    ASSERT_TRUE(env.start());
    admin = env.login("admin", "secret").at("auth_token").get<std::string>();
    const auto restarts = env.server().getExtensionManager().getExtension("torvane-restarts");
    ASSERT_TRUE(restarts);
    EndHolder holder;
    // Has to be attached before the exit poll sees the end of the script: an end handled earlier
    // would never reach the holder, and the wait below would fail.
    restarts->addListener(&holder);
    ASSERT_TRUE(holder.waitForEnd());

    auto stopped = std::async(std::launch::async, [&] { return call(admin, "POST", "/torvane-restarts/stop").status; });
    // The stop waits behind the end's handling, which then asks for the restart.
    stopped.wait_for(std::chrono::milliseconds(500));
    holder.release();
    EXPECT_EQ(stopped.get(), 204);
    // The holder is a local object, so it must be taken off the extension before the test returns.
    restarts->removeListener(&holder);

    // A restart that doesn't come gives no signal to wait for, so the test sleeps well past the
    // moment when it would have been due.
    std::this_thread::sleep_for(std::chrono::milliseconds(ExtensionManager::RestartDelayMillis + 1500));
    EXPECT_FALSE(env.logged("Extension torvane-restarts timed out and was restarted"));
    EXPECT_FALSE(restarts->isRunning());
}

// The logs are listed in the API's one form of a file, as the file system routes list files.
TEST_F(ExtensionApiTest, LogFilesAreListedAsFileSystemItems) {
    install("torvane-logs", "echo hello\necho oops >&2\nsleep 60\n");
    env.stop();
    ASSERT_TRUE(env.start());
    admin = env.login("admin", "secret").at("auth_token").get<std::string>();
    const auto extension = env.server().getExtensionManager().getExtension("torvane-logs");
    ASSERT_TRUE(extension && extension->isRunning());
    const auto logs = Extension::getRootPath("torvane-logs") + "logs/";
    ASSERT_TRUE(vesk::test::eventually([&] {
        // "hello" and "oops" with their line ends are 6 and 5 bytes. Waiting for the exact sizes
        // makes sure that both lines are written before the process is stopped.
        return vesk::File::getSize(logs + "output.log") == 6 && vesk::File::getSize(logs + "error.log") == 5;
    }));
    ASSERT_EQ(call(admin, "POST", "/torvane-logs/stop").status, 204);

    auto listed = call(admin, "GET", "/torvane-logs").body.at("logs");
    // Sorted by name because the test does not depend on the order in which the files are listed.
    std::sort(listed.begin(), listed.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    EXPECT_EQ(listed, json::array({Serializer::fileSystemItemToJson({"error.log", 5, false}),
                                   Serializer::fileSystemItemToJson({"output.log", 6, false})}));
}

// An update may spell the package name in another case; a session that listed the extension before
// must address it by its new name and must not list it after its removal.
TEST_F(ExtensionApiTest, AnUpdateThatChangesTheNamesCaseRenamesItsSubModule) {
    const vesk::test::TempDirectory packages;
    // Builds an archive with the one top-level directory package, as tar changes into the parent
    // directory first.
    const auto packageFile = [&packages](const std::string& name) {
        packages.write(name + "/package/package.json", packageOf(name).dump());
        packages.write(name + "/package/index.sh", "sleep 60\n");
        const auto archive = packages.file(name + ".tgz");
        EXPECT_EQ(std::system(("tar -czf '" + archive + "' -C '" + packages.file(name) + "' package").c_str()), 0);
        return archive;
    };
    auto& manager = env.server().getExtensionManager();
    manager.installDownloadedExtension("one", packageFile("torvane-case"));
    ASSERT_TRUE(manager.getExtension("torvane-case"));
    // This listing makes the session's module hold an entry under the old name, which the update
    // then has to replace.
    ASSERT_EQ(call(admin, "GET", "").body.size(), 1u);

    manager.installDownloadedExtension("two", packageFile("torvane-Case"));
    // The manager finds the extension by its old spelling and returns the new name, so its lookup
    // ignores case. The route does not: the old spelling gives a 404 below.
    ASSERT_EQ(manager.getExtension("torvane-case")->getName(), "torvane-Case");
    EXPECT_EQ(call(admin, "GET", "/torvane-Case").body["name"], "torvane-Case");
    EXPECT_EQ(call(admin, "GET", "/torvane-case").status, 404);

    manager.uninstallExtension(manager.getExtension("torvane-Case"), false);
    EXPECT_EQ(call(admin, "GET", "").body, json::array());
    EXPECT_EQ(call(admin, "GET", "/torvane-Case").status, 404);
}

TEST_F(ExtensionApiTest, TheDownloadRouteChecksItsFieldsAndRefusesAPendingUrl) {
    const vesk::test::ScopedInstances<vesk::ConnectivityManager> connectivity;
    std::mutex mutex;
    std::condition_variable released;
    bool holding = true;
    // The handler uses the mutex, the condition and the flag by reference; they are declared
    // before the server and so outlive it. Until the flag is cleared no answer is sent, which
    // keeps the download pending.
    vesk::test::ScriptedHttpServer registry([&](const vesk::test::ScriptedHttpServer::Request&) {
        std::unique_lock<std::mutex> l(mutex);
        released.wait(l, [&] { return !holding; });
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    const auto url = registry.url("/x.tgz");

    const struct {
        json body;
        std::string field;
        std::string code;
        std::string message;
    } refusals[] = {
        {nullptr, "install_id", "missing_field", "JSON null"},
        {{{"url", url}}, "install_id", "missing_field", "Field missing"},
        {{{"install_id", "a"}}, "url", "missing_field", "Field missing"},
        {{{"install_id", ""}, {"url", url}}, "install_id", "", ""},
        {{{"install_id", "a"}, {"url", "ftp://host/x.tgz"}}, "url", "invalid", "Invalid URL"},
        {{{"install_id", "a"}, {"url", "ftp://host/x.tgz"}, {"shasum", 5}}, "shasum", "", ""},
    };
    for (const auto& r : refusals) {
        const auto answer = call(admin, "POST", "/download", r.body);
        EXPECT_EQ(answer.status, 422) << r.body.dump();
        EXPECT_EQ(answer.body["field"], r.field) << r.body.dump();
        if (!r.code.empty()) {
            EXPECT_EQ(answer.body["code"], r.code) << r.body.dump();
            EXPECT_EQ(answer.body["message"], r.message) << r.body.dump();
        }
    }

    const json request = {{"install_id", "a"}, {"url", "HTTP" + url.substr(4)}, {"shasum", nullptr}};
    EXPECT_EQ(call(viewer, "POST", "/download", request).status, 403);
    EXPECT_EQ(call(admin, "POST", "/download", request).status, 204);
    // The registry still holds back its answer, so the first download cannot have ended and the
    // same request must be refused.
    const auto again = call(admin, "POST", "/download", request);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, (json{{"message", "Extension is being download already"}}));

    {
        // The flag changes under the mutex so that the handler cannot miss the notification
        // between testing the flag and going to sleep.
        std::lock_guard<std::mutex> l(mutex);
        holding = false;
    }
    released.notify_all();
    auto& manager = env.server().getExtensionManager();
    EXPECT_TRUE(vesk::test::eventually([&] { return !manager.hasPendingDownloads(); }));
    // The 204 was sent before the download ended, so its failure can only be seen in the log.
    EXPECT_TRUE(env.logged("Failed to install the extension a: Download failed (HTTP/1.1 404 Not Found ("));
}

// An extension removed between the module's listing of the extensions at its start and the storing
// of that extension's entry was announced before the module held the entry: the module must not keep it.
TEST_F(ExtensionApiTest, ExtensionsRemovedWhileAModuleStartsAreNotKept) {
    auto& manager = env.server().getExtensionManager();
    const auto owner = env.users().findSessionByToken(admin);
    ASSERT_TRUE(owner);
    ExtensionManager::ExtensionList registered;
    // A large number stretches both the module's start and the removals, which makes it likely
    // that some removals fall into the narrow gap between the two steps.
    for (int i = 0; i < 300; ++i) {
        registered.push_back(manager.registerRemoteExtension(owner, packageOf("torvane-r" + std::to_string(i))));
    }
    // A session of its own, whose extension module starts now.
    const auto session = env.users().findSessionByToken(env.login("admin", "secret").at("auth_token"));
    ASSERT_TRUE(session);
    // Removed one by one during the start, in the order of the module's listing, so that some go
    // after it was taken and before their entry is stored.
    auto* module = test::ApiTestEnvironment::moduleStartedDuring(session, "extensions", [&] {
        for (const auto& extension : registered) {
            manager.unregisterRemoteExtension(extension);
        }
    });
    // The manager has to be empty first, so that whatever the module still listed could only be an
    // entry it wrongly kept.
    ASSERT_TRUE(manager.getExtensions().empty());
    EXPECT_EQ(ApiTestEnvironment::route(*module, session, "GET", "").body, json::array());
}

} // namespace
} // namespace webserver

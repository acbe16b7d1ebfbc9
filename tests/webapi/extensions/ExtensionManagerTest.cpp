#include "extensions/ExtensionManager.h"

#include "webapi/api/ApiTestEnvironment.h"

#include "support/EventNames.h"
#include "support/Eventually.h"
#include "support/TempDirectory.h"

#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace webserver {
namespace {

using nlohmann::json;

class ManagerEvents : public vesk::test::EventNames, public ExtensionManagerListener {
public:
    void on(ExtensionAdded, const ExtensionPtr& extension) noexcept override { add("added " + extension->getName()); }
    void on(ExtensionRemoved, const ExtensionPtr& extension) noexcept override { add("removed " + extension->getName()); }
    void on(ExtensionsStarted) noexcept override { add("started"); }
    void on(ExtensionsStopped) noexcept override { add("stopped"); }
};

// Joins each added extension inside the manager's event, as the API's extension module does, and
// records the state updates that the manager re-announces.
class JoiningListener : public vesk::test::EventNames, public ExtensionManagerListener, public ExtensionListener {
public:
    void on(ExtensionAdded, const ExtensionPtr& extension) noexcept override {
        extension->addListener(this);
        joined.push_back(extension);
    }
    void on(ExtensionStateUpdated, const Extension* extension) noexcept override { add("updated " + extension->getName()); }

    void leave() {
        for (const auto& extension : joined)
            extension->removeListener(this);
    }

    std::vector<ExtensionPtr> joined;
};

json packageOf(const std::string& name, bool signalReady = false) {
    return {{"name", name},       {"description", "d"}, {"main", "index.sh"},          {"version", "1.0.0"},
            {"author", "a"},      {"engines", {{"sh", "*"}}},
            {"torvane", {{"apiVersion", 1}, {"signalReady", signalReady}}}};
}

class ExtensionManagerTest : public ::testing::Test {
protected:
    test::ApiTestEnvironment env;
    ManagerEvents events;

    ExtensionManager& manager() { return env.server().getExtensionManager(); }

    void SetUp() override {
        env.setSetting(WebServerSettings::EXTENSION_ENGINES,
                       json::array({{{"name", "sh"}, {"command", "torvane-missing;sh"}, {"arguments", json::array()}}}));
        manager().addListener(&events);
    }
    void TearDown() override {
        env.stop();
        manager().removeListener(&events);
    }

    // A logged-in client's open socket; its session is given back through the argument.
    std::unique_ptr<vesk::test::WebSocketTestClient> openClientSocket(SessionPtr& session) {
        env.addUser("client", "secret");
        const auto token = env.login("client", "secret").at("auth_token").get<std::string>();
        auto socket = env.openSocket(token);
        session = env.users().findSessionByToken(token);
        return socket;
    }

    // An installed package in the directory, running the shell script.
    void install(const std::string& directory, const json& package, const std::string& script) {
        const auto root = Extension::getRootPath(directory) + "package/";
        vesk::File::ensureDirectory(root);
        ASSERT_TRUE(vesk::File::writeFile(root + "package.json", package.dump()));
        ASSERT_TRUE(vesk::File::writeFile(root + "index.sh", script));
    }

    // The exit poll and the restart delay take seconds.
    bool waitLogged(const std::string& prefix, int seconds = 12) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!env.logged(prefix)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void restartServer() {
        env.stop();
        ASSERT_TRUE(env.start());
    }
};

TEST(ExtensionEngineTest, ResolvingCommands) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"torvane-missing;sh", "sh"}, {";;sh;", "sh"},        {";;", ""},           {"", ""},
        {"/bin/sh", "/bin/sh"},       {"/torvane-none", ""}, {"torvane-missing", ""},
        {"sh -c", ""},                {"torvane-missing/sh", ""}, {"torvane-missing/sh;sh", "sh"},
    };
    for (const auto& [list, result] : table)
        EXPECT_EQ(ExtensionManager::resolveCommand(list), result) << list;
}

// PATH is the process's own; each test runs in a process of its own, and this one puts it back.
class ScopedSearchPath {
public:
    explicit ScopedSearchPath(const std::string& path) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~ScopedSearchPath() { ::setenv("PATH", saved.c_str(), 1); }

private:
    std::string saved;
};

TEST(ExtensionEngineTest, ASearchPathFileWithoutExecutePermissionIsPassedOver) {
    vesk::test::TempDirectory directory;
    for (const auto* name : {"plain/torvane-tool", "plain/torvane-plain-only", "runnable/torvane-tool"})
        directory.write(name, "#!/bin/sh\n");
    ::chmod(directory.file("runnable/torvane-tool").c_str(), 0755);
    ::chmod(directory.file("plain/torvane-tool").c_str(), 0644);
    ::chmod(directory.file("plain/torvane-plain-only").c_str(), 0644);
    ScopedSearchPath path(directory.file("plain") + ":" + directory.file("runnable"));

    EXPECT_EQ(Extension::findExecutable("torvane-tool"), directory.file("runnable/torvane-tool"));
    EXPECT_EQ(Extension::findExecutable("torvane-plain-only"), "");
    EXPECT_EQ(ExtensionManager::resolveCommand("torvane-plain-only;torvane-tool"), "torvane-tool");
    EXPECT_EQ(ExtensionManager::resolveCommand("torvane-plain-only"), "");
}

TEST(ExtensionEngineTest, StartCommandNamesTheLastEngineTried) {
    const ExtensionManager::EngineList engines = {{"node", "sh", {"--x"}}, {"ghost", "torvane-missing;/torvane-none", {}}};
    const auto command = ExtensionManager::getStartCommand({"python3", "node"}, engines);
    EXPECT_EQ(command.command, "sh");
    EXPECT_EQ(command.arguments, std::vector<std::string>{"--x"});

    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{"node", "python3"}, "Scripting engine python3 is not configured in application settings"},
        {{"ghost"}, "Scripting engine ghost is not installed on the system (tested commands: torvane-missing;/torvane-none)"},
        {{"Node"}, "Scripting engine Node is not configured in application settings"},
    };
    const ExtensionManager::EngineList onlyGhost = {engines[1]};
    for (const auto& [names, error] : table) {
        try {
            ExtensionManager::getStartCommand(names, onlyGhost);
            ADD_FAILURE() << error;
        } catch (const vesk::Exception& e) {
            EXPECT_EQ(e.getError(), error);
        }
    }
    EXPECT_THROW(ExtensionManager::parseEngines(json::object()), json::type_error);
    EXPECT_THROW(ExtensionManager::parseEngines(json::array({{{"name", "x"}}})), json::out_of_range);
}

TEST_F(ExtensionManagerTest, LoadsStartsAndStopsWithTheServer) {
    restartServer();
    EXPECT_FALSE(env.logged("1 extensions were loaded"));
    EXPECT_EQ(events.events(), (std::vector<std::string>{"stopped", "started"}));

    // Names are compared without regard to case.
    install("one", packageOf("one"), "sleep 60\n");
    install("ONE", packageOf("ONE"), "sleep 60\n");
    install("two", packageOf("one"), "sleep 60\n");
    install("bad", json::object(), "");
    restartServer();
    EXPECT_TRUE(env.logged("1 extensions were loaded"));
    // Of two directories carrying one name, the one listed second is refused.
    const auto duplicate = [this](const std::string& directory) {
        return env.logged("Failed to load the extension " + Extension::getRootPath(directory) +
                          ": Extension with the same name exists already");
    };
    EXPECT_NE(duplicate("one"), duplicate("ONE"));
    EXPECT_TRUE(env.logged("Failed to load the extension " + Extension::getRootPath("two") +
                           ": Extension path doesn't match with the extension name one"));
    EXPECT_TRUE(env.logged("Failed to load the extension " + Extension::getRootPath("bad") + ": Could not parse package.json ("));
    const auto one = manager().getExtension("ONE");
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->isRunning());
    const auto pid = one->getPid();

    env.stop();
    EXPECT_FALSE(one->isRunning());
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_TRUE(manager().getExtensions().empty());
}

TEST_F(ExtensionManagerTest, ExitCodesThatAskForARestartAndOthers) {
    // The first run asks for a restart; the second stays up.
    const auto marker = Extension::getRootPath("restarts") + "ran";
    install("restarts", packageOf("restarts"), "if [ -e '" + marker + "' ]; then sleep 60; fi\ntouch '" + marker + "'\nexit 75\n");
    install("fails", packageOf("fails"), "exit 1\n");
    env.setSetting(WebServerSettings::EXTENSIONS_DEBUG_MODE, true);
    restartServer();
    EXPECT_TRUE(env.logged("2 extensions were loaded (debug mode)"));
    EXPECT_TRUE(waitLogged("Extension restarts timed out and was restarted"));
    EXPECT_TRUE(manager().getExtension("restarts")->isRunning());
    EXPECT_TRUE(waitLogged("Extension fails exited with code 1"));
    EXPECT_TRUE(waitLogged("Extension fails has exited (see the extension log " + Extension::getRootPath("fails") +
                           "logs/error.log for error details)"));
    EXPECT_FALSE(manager().getExtension("fails")->isRunning());
    EXPECT_FALSE(env.logged("Extension restarts has exited"));
}

// The server may have a single task thread; an extension that keeps asking for restarts must not
// take it from every other task and timer for the restart's delay.
TEST_F(ExtensionManagerTest, ARestartWaitingForItsDelayHoldsNoTaskThread) {
    env.stop();
    env.setSetting(WebServerSettings::SERVER_THREADS, 1);
    const auto marker = Extension::getRootPath("restarts") + "ran";
    install("restarts", packageOf("restarts"), "if [ -e '" + marker + "' ]; then sleep 60; fi\ntouch '" + marker + "'\nexit 75\n");
    ASSERT_TRUE(env.start());
    const auto extension = manager().getExtension("restarts");
    ASSERT_TRUE(extension);
    ASSERT_TRUE(vesk::test::eventually([&] { return !extension->isRunning(); }));

    // The exit is handled on the task thread, the restart asked for before that thread takes the
    // first task; the task it posts then comes after the request.
    std::promise<bool> runningThen;
    env.server().postTask([&] { env.server().postTask([&] { runningThen.set_value(extension->isRunning()); }); });
    EXPECT_FALSE(runningThen.get_future().get());
    EXPECT_TRUE(waitLogged("Extension restarts timed out and was restarted"));
    EXPECT_TRUE(extension->isRunning());
}

TEST_F(ExtensionManagerTest, ARestartStillWaitingWhenTheServerStopsIsCalledOff) {
    const auto marker = Extension::getRootPath("restarts") + "ran";
    install("restarts", packageOf("restarts"), "if [ -e '" + marker + "' ]; then sleep 60; fi\ntouch '" + marker + "'\nexit 75\n");
    restartServer();
    {
        const auto first = manager().getExtension("restarts");
        ASSERT_TRUE(first);
        ASSERT_TRUE(vesk::test::eventually([&] { return !first->isRunning(); }));
    }
    env.stop();
    // Its restart comes later than the one called off would have.
    const auto clockMarker = Extension::getRootPath("clock") + "ran";
    install("clock", packageOf("clock"), "if [ -e '" + clockMarker + "' ]; then sleep 60; fi\ntouch '" + clockMarker + "'\nexit 75\n");
    ASSERT_TRUE(env.start());
    EXPECT_TRUE(waitLogged("Extension clock timed out and was restarted"));
    EXPECT_FALSE(env.logged("Extension restarts timed out and was restarted"));
}

// An extension that asked for a restart may come back while the server's stop is still busy with
// another one; the stop must not leave it running without an owner, nor start it twice later.
TEST_F(ExtensionManagerTest, AnExtensionRestartedDuringTheStopIsStoppedToo) {
    const auto root = Extension::getRootPath("comeback");
    const auto second = root + "second";
    install("comeback", packageOf("comeback"),
            "if [ -e '" + root + "first' ]; then echo $$ > '" + second + ".tmp'; mv '" + second + ".tmp' '" + second +
                "'; while :; do sleep 0.05; done; fi\n"
                "touch '" + root + "first'\nexit 75\n");
    restartServer();
    {
        const auto comeback = manager().getExtension("comeback");
        ASSERT_TRUE(comeback);
        ASSERT_TRUE(vesk::test::eventually([&] { return !comeback->isRunning(); }));
    }
    // Listed after the first, its stop holds the server's stop until the first has come back.
    const auto trapping = Extension::getRootPath("slow") + "trapping";
    install("slow", packageOf("slow"),
            "trap 'while [ ! -e \"" + second + "\" ]; do sleep 0.05; done; exit 0' TERM\n"
            "touch '" + trapping + "'\nwhile :; do sleep 0.05; done\n");
    {
        const auto slow = manager().loadLocalExtension(Extension::getRootPath("slow"));
        ASSERT_TRUE(slow && manager().startExtension(slow, manager().getEngines()));
    }
    ASSERT_TRUE(vesk::test::eventually([&] { return vesk::File::getSize(trapping) >= 0; }));

    env.stop();
    if (vesk::File::getSize(second) <= 0)
        return; // came back only after the stop, which then refused it: nothing to look at
    const auto pid = static_cast<pid_t>(std::stol(vesk::File(second, vesk::File::READ, 0).read()));
    const bool running = ::kill(pid, 0) == 0;
    EXPECT_FALSE(running);
    if (running)
        ::kill(pid, SIGKILL);
}

// Each of these ends only once all of them were asked to: stopped one after another, each would
// wait out its grace period and be killed, and the stop would take that period times their number.
TEST_F(ExtensionManagerTest, TheServersStopAsksEveryExtensionToEndAtOnce) {
    vesk::test::TempDirectory markers;
    const std::vector<std::string> names = {"first", "second", "third"};
    std::string allAsked = "true";
    for (const auto& name : names)
        allAsked += " && [ -e '" + markers.file("asked-" + name) + "' ]";
    for (const auto& name : names) {
        install(name, packageOf(name),
                "trap \"touch '" + markers.file("asked-" + name) + "'\" TERM\n"
                "touch '" + markers.file("armed-" + name) + "'\n"
                "until " + allAsked + "; do sleep 0.05; done\n"
                "touch '" + markers.file("ended-" + name) + "'\n");
    }
    restartServer();
    for (const auto& name : names)
        ASSERT_TRUE(vesk::test::eventually([&] { return vesk::File::getSize(markers.file("armed-" + name)) >= 0; }))
            << name;

    env.stop();
    for (const auto& name : names)
        EXPECT_GE(vesk::File::getSize(markers.file("ended-" + name)), 0) << name << " was killed";
}

TEST_F(ExtensionManagerTest, TheReadyWaitEndsWithTheSignalOrTheTimeout) {
    install("late", packageOf("late", true), "sleep 60\n");
    install("plain", packageOf("plain"), "sleep 60\n");
    env.setSetting(WebServerSettings::EXTENSIONS_INIT_TIMEOUT, 1);
    restartServer();
    const auto begin = vesk::TimerManager::getTick();
    manager().waitLoaded();
    EXPECT_GE(vesk::TimerManager::getTick() - begin, 1000u);
    EXPECT_TRUE(env.logged("Initialization timed out for an extension late"));
    EXPECT_FALSE(env.logged("Initialization timed out for an extension plain"));

    manager().getExtension("late")->setReady();
    const auto again = vesk::TimerManager::getTick();
    manager().waitLoaded();
    EXPECT_LT(vesk::TimerManager::getTick() - again, 1000u);
}

TEST_F(ExtensionManagerTest, RemoteExtensionsAreReplacedAndRefusedByName) {
    install("local", packageOf("local"), "sleep 60\n");
    restartServer();
    const auto first = manager().registerRemoteExtension(nullptr, packageOf("remote"));
    const auto second = manager().registerRemoteExtension(nullptr, packageOf("Remote"));
    EXPECT_EQ(manager().getExtension("remote"), second);
    try {
        manager().registerRemoteExtension(nullptr, packageOf("LOCAL"));
        FAIL();
    } catch (const vesk::Exception& e) {
        EXPECT_EQ(e.getError(), "Extension with the same name exists already");
    }
    manager().unregisterRemoteExtension(second);
    EXPECT_FALSE(manager().removeExtension(second));
    EXPECT_EQ(events.events(), (std::vector<std::string>{"stopped", "started", "added remote", "removed remote",
                                                         "added Remote", "removed Remote"}));
}

// Registers a remote extension of the name once, inside the first removal the manager announces:
// a registration made at that moment, between the replaced one's removal and the new one's addition.
class RegistrationDuringRemoval : public ExtensionManagerListener {
public:
    RegistrationDuringRemoval(ExtensionManager& manager, std::string name) : manager(manager), name(std::move(name)) {}

    void on(ExtensionRemoved, const ExtensionPtr&) noexcept override {
        if (!std::exchange(registered, true))
            manager.registerRemoteExtension(nullptr, packageOf(name));
    }

private:
    ExtensionManager& manager;
    const std::string name;
    bool registered = false;
};

TEST_F(ExtensionManagerTest, TwoRegistrationsOfOneNameAtOnceLeaveOneExtensionOfIt) {
    manager().registerRemoteExtension(nullptr, packageOf("remote"));
    RegistrationDuringRemoval meanwhile(manager(), "Remote");
    manager().addListener(&meanwhile);
    manager().registerRemoteExtension(nullptr, packageOf("remote"));
    manager().removeListener(&meanwhile);

    const auto extensions = manager().getExtensions();
    EXPECT_EQ(std::count_if(extensions.begin(), extensions.end(),
                            [](const ExtensionPtr& e) { return vesk::Util::stricmp(e->getName(), "remote") == 0; }),
              1);
}

TEST_F(ExtensionManagerTest, AnExtensionsChangesAreReannouncedInOrder) {
    JoiningListener listener;
    manager().addListener(&listener);
    const auto extension = manager().registerRemoteExtension(nullptr, packageOf("remote"));
    ASSERT_EQ(listener.joined.size(), 1u);
    extension->resetSettings();
    ExtensionSettingItem::List none;
    extension->swapSettingDefinitions(none);
    EXPECT_TRUE(vesk::test::eventually([&] { return listener.events().size() == 2; }));
    EXPECT_EQ(listener.events(), (std::vector<std::string>{"updated remote", "updated remote"}));
    manager().removeListener(&listener);
    listener.leave();
}

TEST_F(ExtensionManagerTest, ClosingTheSocketOfARemoteExtensionRemovesIt) {
    SessionPtr session;
    auto socket = openClientSocket(session);
    ASSERT_TRUE(session);
    manager().registerRemoteExtension(session, packageOf("remote"));
    socket.reset();
    EXPECT_TRUE(vesk::test::eventually([&] { return manager().getExtension("remote") == nullptr; }));
    // The extension leaves the list before its removal is announced, on the thread that removes it.
    EXPECT_TRUE(vesk::test::eventually([&] { return events.events().back() == "removed remote"; }))
        << events.events().back();
}

TEST_F(ExtensionManagerTest, ClosingTheSocketRemovesEveryRemoteExtensionOfItsSession) {
    SessionPtr session;
    auto socket = openClientSocket(session);
    ASSERT_TRUE(session);
    manager().registerRemoteExtension(session, packageOf("first"));
    manager().registerRemoteExtension(session, packageOf("second"));
    socket.reset();
    EXPECT_TRUE(vesk::test::eventually([&] { return manager().getExtensions().empty(); }))
        << manager().getExtensions().size();
}

// A client that logs its session out before it closes its socket, and one that uses HTTP alone,
// can never use their registrations again.
TEST_F(ExtensionManagerTest, TheEndOfItsSessionRemovesARemoteExtension) {
    SessionPtr session;
    auto socket = openClientSocket(session);
    ASSERT_TRUE(session);
    manager().registerRemoteExtension(session, packageOf("remote"));
    env.users().logoutSession(session);
    socket.reset();
    EXPECT_TRUE(vesk::test::eventually([&] { return manager().getExtension("remote") == nullptr; }));

    const auto token = env.login("client", "secret").at("auth_token").get<std::string>();
    manager().registerRemoteExtension(env.users().findSessionByToken(token), packageOf("http"));
    ASSERT_EQ(env.http("DELETE", "sessions/self", nullptr, test::ApiTestEnvironment::bearer(token)).status, 204);
    EXPECT_TRUE(vesk::test::eventually([&] { return manager().getExtension("http") == nullptr; }));
    EXPECT_EQ(events.countPrefix("removed "), 2u);
}

// Registers a remote extension over the session once the manager has handled the server's stop
// signal, as a client's registration that waited behind the stopping extensions does.
class RegistrationAtTheStop : public WebServerManagerListener {
public:
    RegistrationAtTheStop(ExtensionManager& manager, const SessionPtr& session) : manager(manager), session(session) {}

    void on(Stopping) noexcept override {
        if (const auto owner = session.lock())
            registered = manager.registerRemoteExtension(owner, packageOf("late"));
    }

    std::weak_ptr<Extension> registered;

private:
    ExtensionManager& manager;
    const std::weak_ptr<Session> session;
};

TEST_F(ExtensionManagerTest, ARemoteExtensionRegisteredDuringTheStopLetsItsSessionGo) {
    env.addUser("client", "secret");
    const auto token = env.login("client", "secret").at("auth_token").get<std::string>();
    // The session's extensions module holds a sub-module of every extension it hears of.
    ASSERT_EQ(env.http("GET", "extensions", nullptr, test::ApiTestEnvironment::bearer(token)).status, 200);
    RegistrationAtTheStop registration(manager(), env.users().findSessionByToken(token));
    env.server().addListener(&registration);

    auto stopped = std::async(std::launch::async, [&] { env.stop(); });
    const bool done = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!done) {
        // Lets the stop end, so that the failure is reported.
        if (const auto late = registration.registered.lock())
            late->resetSession();
    }
    stopped.wait();
    env.server().removeListener(&registration);
    EXPECT_TRUE(done);
    EXPECT_TRUE(registration.registered.expired());
}

TEST_F(ExtensionManagerTest, AStopBeforeAClosedSocketIsLookedAtDoesNotWaitForItsSession) {
    // One task thread, kept busy, so the manager's look at the closed socket waits behind it.
    env.stop();
    env.setSetting(WebServerSettings::SERVER_THREADS, 1);
    ASSERT_TRUE(env.start());
    env.addUser("client", "secret");
    auto socket = env.openSocket(env.login("client", "secret").at("auth_token").get<std::string>());

    std::promise<void> busy;
    std::promise<void> release;
    auto released = release.get_future().share();
    env.server().postTask([&busy, released] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    socket.reset();
    ASSERT_TRUE(vesk::test::eventually([&] { return env.disconnectedSockets() == 1; }));

    // The busy task ends only once the pool is stopped, so the queued look never runs.
    auto stopped = std::async(std::launch::async, [&] { env.stop(); });
    EXPECT_TRUE(vesk::test::eventually([&] { return !env.server().isServing(); }));
    release.set_value();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
} // namespace webserver

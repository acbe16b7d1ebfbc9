/*
 * Drives the extension manager through downloads, installations, updates and removals, with
 * packages packed by the real tar and served by a scripted HTTP server in the same process. A test
 * publishes a package under a path, lets the manager fetch it, and waits until the outcome has
 * been recorded as a line of text. It then compares those lines, the log, the manager's list and
 * the directories on disk. The published files and the hold flag are shared with the server's
 * handler and guarded by one mutex. Calling hold before a request and release after it lets a test
 * act while a download is pending.
 */
#include "extensions/ExtensionManager.h"

#include "webapi/api/ApiTestEnvironment.h"

#include "support/EventNames.h"
#include "support/Eventually.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempDirectory.h"
#include "support/TestTimerClock.h"

#include <torvane/ConnectivityManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/File.h>
#include <torvane/SimpleXML.h>
#include <torvane/Util.h>

#include <boost/algorithm/hex.hpp>
#include <boost/algorithm/string/case_conv.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace webserver {
namespace {

using nlohmann::json;
using vesk::File;
using vesk::test::ScriptedHttpServer;
using vesk::test::eventually;

// Turns the manager's callbacks into lines such as "succeeded two Torvane-Demo updated". The
// fixture's finished and eventsOf search these lines by their wording, so a change of format here
// has to be made there too.
class InstallationEvents : public vesk::test::EventNames, public ExtensionManagerListener {
public:
    void on(ExtensionAdded, const ExtensionPtr& extension) noexcept override { add("added " + extension->getName()); }
    void on(ExtensionRemoved, const ExtensionPtr& extension) noexcept override { add("removed " + extension->getName()); }
    void on(InstallationStarted, const std::string& id) noexcept override { add("started " + id); }
    void on(InstallationSucceeded, const std::string& id, const ExtensionPtr& extension, bool updated) noexcept override {
        add("succeeded " + id + " " + extension->getName() + (updated ? " updated" : " new"));
    }
    void on(InstallationFailed, const std::string& id, const std::string& error) noexcept override {
        add("failed " + id + ": " + error);
    }
};

// The least a package needs to be installed and run here. The engine "sh" has to agree with the
// one SetUp configures, since a package whose engine is not configured is refused.
json packageOf(const std::string& name, const std::string& version = "1.0.0") {
    return {{"name", name},  {"description", "d"}, {"main", "index.sh"}, {"version", version},
            {"author", "a"}, {"engines", {{"sh", "*"}}}, {"torvane", {{"apiVersion", 1}}}};
}

// The digits are lower case because the manager compares the digest exactly: the same digest in
// upper case counts as a mismatch, as the failure table further down checks.
std::string sha1Of(const std::string& data) {
    const auto digest = vesk::CryptoManager::sha1Digest(data);
    std::string text;
    boost::algorithm::hex_lower(digest->begin(), digest->end(), std::back_inserter(text));
    return text;
}

// Packages made with the real tar and gzip, in the npm layout unless a test asks otherwise.
class PackageMaker {
public:
    // Each entry is a path below the archive's top and its content; a path ending in "/" is a directory.
    std::string make(const std::map<std::string, std::string>& entries) {
        // The counter gives every call a fresh source directory, so files of an earlier package
        // can't slip into the next archive.
        const std::string source = directory.file("source-" + std::to_string(++count) + "/");
        File::ensureDirectory(source);
        for (const auto& [path, content] : entries) {
            // Creates the part up to the last slash: "package/index.sh" needs "package/". A path
            // without a slash gives npos + 1, which is 0, so the source directory itself is asked
            // for.
            File::ensureDirectory(source + path.substr(0, path.rfind('/') + 1));
            if (path.back() != '/') {
                EXPECT_TRUE(File::writeFile(source + path, content));
            }
        }
        // Cutting the trailing slash puts the archive beside the source directory, "source-1.tgz"
        // next to "source-1/". Inside it, tar would find its own output among the files to pack.
        const std::string archive = source.substr(0, source.size() - 1) + ".tgz";
        const std::string command = "tar -czf '" + archive + "' -C '" + source + "' .";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return File(archive, File::READ, 0).read();
    }

    // The default script sleeps so that the extension's process is still there when a test asks
    // isRunning. A script that ended at once would make those checks depend on timing.
    std::string npmPackage(const json& package, const std::string& script = "sleep 60\n") {
        return make({{"package/package.json", package.dump()}, {"package/index.sh", script}});
    }

private:
    vesk::test::TempDirectory directory;
    int count = 0;
};

// The order of the members matters. They are destroyed from last to first, so the server goes
// before the mutex, the condition variable and the files its handler uses, and the environment
// that owns the manager goes last.
class ExtensionInstallationTest : public ::testing::Test {
protected:
    // The handler captures this and uses members that the server's threads reach later. They are
    // already constructed at this point because the server is declared after them.
    ExtensionInstallationTest()
        : server([this](const ScriptedHttpServer::Request& request) { return serve(request); }) {}

    void SetUp() override {
        env.setSetting(WebServerSettings::EXTENSION_ENGINES,
                       json::array({{{"name", "sh"}, {"command", "sh"}, {"arguments", json::array()}}}));
        // Added before any installation, so that the "started" line of the first one is recorded
        // as well.
        manager().addListener(&events);
        // A version document schedules an update check; none of them may leave the machine.
        NpmRepository::setRegistryUrl(server.url("/registry/"));
    }
    void TearDown() override {
        // Comes first because a request still waiting in serve would otherwise stay blocked while
        // the environment stops. Without an earlier hold it changes nothing.
        release();
        env.stop();
        // After the stop, so that events raised during it still reach the listener, and before the
        // fixture's members, events among them, are destroyed.
        manager().removeListener(&events);
        // The registry address is set on the class and not on one object, so a later test would
        // inherit this server's address after the server is gone.
        NpmRepository::setRegistryUrl(NpmRepository::defaultRegistryUrl);
    }

    ExtensionManager& manager() { return env.server().getExtensionManager(); }

    // Publishing a path again replaces its content. Some tests use that to let one URL deliver a
    // different package later.
    void publish(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> l(mutex);
        files[path] = body;
    }
    // Blocks the answers that have not yet passed the wait in serve; one already being sent goes
    // on.
    void hold() {
        std::lock_guard<std::mutex> l(mutex);
        holding = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(mutex);
            holding = false;
        }
        // Notifies after the lock is dropped, so that a woken handler can take the mutex at once.
        // Several requests may be waiting, hence all of them are woken.
        released.notify_all();
    }

    // Installs from the URL and waits for the outcome's event.
    void install(const std::string& id, const std::string& path, const std::string& sha1 = "") {
        // A failed ASSERT leaves this helper but not the test that called it, so the tests still
        // look at the events or the extension afterwards.
        ASSERT_TRUE(manager().downloadExtension(id, server.url(path), sha1));
        // The event alone is not enough. As long as the URL counts as pending, another request for
        // it is refused, so a test that installs from the same path again would fail now and then.
        ASSERT_TRUE(eventually([&] { return finished(id) && !manager().hasPendingDownloads(); })) << id;
    }

    // Installs the extension of the name from the path and uninstalls it again; returns the removed one.
    ExtensionPtr installedAndRemoved(const std::string& name, const std::string& path) {
        publish(path, packages.npmPackage(packageOf(name)));
        install("first", path);
        auto removed = manager().getExtension(name);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. The caller gets a null pointer instead and has to check it.
        EXPECT_TRUE(removed) << name;
        if (removed) {
            manager().uninstallExtension(removed, false);
        }
        // The pointer keeps the removed object alive, which is what a caller holds that looked the
        // extension up just before its removal.
        return removed;
    }

    // The space or colon after the id ends the match, so "one" is not taken for finished by an
    // event of "one-more". Events pile up over a test: an id used a second time counts as finished
    // at once unless events.take() has emptied the list.
    bool finished(const std::string& id) const {
        for (const auto& event : events.events()) {
            if (event.rfind("succeeded " + id + " ", 0) == 0 || event.rfind("failed " + id + ":", 0) == 0)
                return true;
        }
        return false;
    }

    // Looks for the id after a space anywhere in the line and not just in the id's place. With
    // "torvane-demo" as the id, "added torvane-demo" and "succeeded one torvane-demo new" are
    // found too, so tests with such an id look at the last line and not at the count.
    std::vector<std::string> eventsOf(const std::string& id) const {
        std::vector<std::string> found;
        for (const auto& event : events.events()) {
            if (event.find(" " + id) != std::string::npos)
                found.push_back(event);
        }
        return found;
    }

    // Rebuilds the name the manager gives a download: the cleaned URL with ".tmp" behind it. It
    // does not hold for very long URLs, whose file is named after a digest.
    std::string packageFileOf(const std::string& path) const {
        return vesk::Util::getPath(vesk::Util::Temporary) + vesk::Util::cleanPath(server.url(path), true) + ".tmp";
    }
    // The directory takes the whole file name of the download, ".tmp" included, so it changes
    // whenever packageFileOf does.
    std::string unpackDirectoryOf(const std::string& path) const {
        return vesk::Util::getPath(vesk::Util::Temporary) + "extension_" +
               vesk::Util::getFileName(packageFileOf(path)) + "/";
    }

    // Nothing of the URL's installation is left in the temporary directory.
    bool leftNothing(const std::string& path) const {
        // A size of -1 stands for a missing file. The second name is that of the unzipped archive,
        // which lies beside the download while the package is being unpacked.
        const std::string packageFile = packageFileOf(path);
        return File::getSize(packageFile) == -1 && File::getSize(packageFile + "_DECOMPRESSED") == -1 &&
               !File::isDirectory(unpackDirectoryOf(path));
    }

    // Hands the document straight to the manager's listener method, so that no version file has to
    // be fetched. The step into the root element comes first, as the handler looks for the block
    // list among its children.
    void versionDocument(const std::string& xml) {
        vesk::SimpleXML document;
        document.fromXML(xml);
        document.stepIn();
        manager().on(vesk::UpdateManagerListener::VersionData(), document);
    }

    test::ApiTestEnvironment env;
    vesk::test::ScopedInstances<vesk::ConnectivityManager> connectivity;
    InstallationEvents events;
    PackageMaker packages;

private:
    // Runs on the server's side while the test goes on. The lock is kept until the answer has been
    // built, so publish can't replace the text that the iterator points to.
    std::string serve(const ScriptedHttpServer::Request& request) {
        std::unique_lock<std::mutex> l(mutex);
        released.wait(l, [this] { return !holding; });
        // The lookup comes after the wait, so a held request gets what is published at its release
        // and not at its arrival. The target includes the query, which therefore belongs to the
        // published path as well.
        const auto found = files.find(request.target);
        return found == files.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                    : ScriptedHttpServer::answer(found->second);
    }

    std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    std::map<std::string, std::string> files;

protected:
    // Declared last so that it is the first to go: its handler must not run once the members above
    // have been destroyed.
    ScriptedHttpServer server;
};

TEST_F(ExtensionInstallationTest, InstallsUpdatesInAnyCaseAndUninstalls) {
    const auto first = packages.npmPackage(packageOf("torvane-demo"));
    publish("/demo-1.tgz", first);
    install("one", "/demo-1.tgz", sha1Of(first));
    EXPECT_EQ(eventsOf("one"), (std::vector<std::string>{"started one", "succeeded one torvane-demo new"}));
    // The extension is added between "started" and "succeeded". eventsOf("one") leaves this line
    // out because it does not contain the id.
    EXPECT_EQ(events.events()[1], "added torvane-demo");
    EXPECT_TRUE(env.logged("Extension torvane-demo was installed successfully"));
    const auto installed = manager().getExtension("torvane-demo");
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->isRunning());
    EXPECT_TRUE(leftNothing("/demo-1.tgz"));

    // An empty digest skips the check. The name's case does not count: the extension takes the
    // new one, and its directory moves along so that it loads at the next start.
    publish("/demo-2.tgz", packages.npmPackage(packageOf("Torvane-Demo", "1.1.0")));
    install("two", "/demo-2.tgz");
    EXPECT_EQ(eventsOf("two"), (std::vector<std::string>{"started two", "succeeded two Torvane-Demo updated"}));
    EXPECT_TRUE(env.logged("Extension Torvane-Demo was updated successfully"));
    EXPECT_FALSE(File::isDirectory(Extension::getRootPath("torvane-demo")));
    EXPECT_TRUE(File::isDirectory(Extension::getRootPath("Torvane-Demo") + "package/"));
    // The update changes the existing object and does not put a new one in its place, so pointers
    // held elsewhere stay valid and see the new name and version.
    EXPECT_EQ(manager().getExtension("torvane-demo"), installed);
    EXPECT_EQ(installed->getVersion(), "1.1.0");
    EXPECT_TRUE(installed->isRunning());
    EXPECT_EQ(manager().getExtensions().size(), 1u);
    EXPECT_TRUE(leftNothing("/demo-2.tgz"));

    const auto root = installed->getRootPath();
    manager().uninstallExtension(installed, false);
    EXPECT_FALSE(File::isDirectory(root));
    EXPECT_EQ(events.events().back(), "removed Torvane-Demo");
    EXPECT_TRUE(env.logged("Extension Torvane-Demo was uninstalled"));
}

// A file the extension made under a name outside UTF-8 is skipped by the directory walk: the
// uninstallation must not then say that all went well.
TEST_F(ExtensionInstallationTest, AnUninstallationThatLeavesFilesSaysSo) {
    publish("/left.tgz", packages.npmPackage(packageOf("torvane-left")));
    install("one", "/left.tgz");
    const auto extension = manager().getExtension("torvane-left");
    ASSERT_TRUE(extension);
    const auto root = extension->getRootPath();
    // These two bytes can't occur in UTF-8, so the name is one that the walk passes over and the
    // file keeps its directory from being deleted.
    ASSERT_TRUE(File::writeFile(root + "\xff\xfe.dat", "x"));

    try {
        // The exception comes after the removal and not instead of it: the extension is off the
        // list and its package is deleted, but the line that reports success is not logged.
        manager().uninstallExtension(extension, false);
        FAIL() << "no failure";
    } catch (const vesk::Exception& e) {
        EXPECT_EQ(e.getError(), "Extension torvane-left was removed, but its directory " + root +
                                    " could not be deleted completely");
    }
    EXPECT_FALSE(manager().getExtension("torvane-left"));
    EXPECT_FALSE(env.logged("Extension torvane-left was uninstalled"));
    EXPECT_FALSE(File::isDirectory(root + "package/"));
}

// A file the extension made in its package under a name outside UTF-8 outlives the removal of the
// old package; the update must still take its place.
TEST_F(ExtensionInstallationTest, AnUpdateOverAPackageHoldingANameOutsideUtf8Installs) {
    publish("/odd-1.tgz", packages.npmPackage(packageOf("torvane-odd")));
    install("one", "/odd-1.tgz");
    const auto installed = manager().getExtension("torvane-odd");
    ASSERT_TRUE(installed);
    ASSERT_TRUE(File::writeFile(installed->getRootPath() + "package/\xff\xfe.cache", "x"));

    publish("/odd-2.tgz", packages.npmPackage(packageOf("torvane-odd", "2.0.0")));
    install("two", "/odd-2.tgz");
    EXPECT_EQ(eventsOf("two").back(), "succeeded two torvane-odd updated");
    // Loads the package from the disk again, since the version held by the installed object would
    // not show whether the new files really arrived.
    EXPECT_EQ(Extension(installed->getRootPath() + "package/", nullptr, false).getVersion(), "2.0.0");
    EXPECT_TRUE(installed->isRunning());
}

// Dot files and dot directories are part of a package like any other file.
TEST_F(ExtensionInstallationTest, HiddenFilesOfThePackageAreInstalled) {
    publish("/dots.tgz", packages.make({{"package/package.json", packageOf("torvane-dots").dump()},
                                        {"package/index.sh", "sleep 60\n"},
                                        {"package/.env", "MODE=1"},
                                        {"package/.config/settings.json", "{}"},
                                        {"package/lib/.keep", "k"}}));
    install("dots", "/dots.tgz");
    ASSERT_EQ(eventsOf("dots").back(), "succeeded dots torvane-dots new");
    const auto installed = Extension::getRootPath("torvane-dots") + "package/";
    // The marker text tells a missing file from an empty one, and a failure then shows which of
    // the two it was.
    const auto contentOf = [&installed](const std::string& path) {
        return File::getSize(installed + path) >= 0 ? File(installed + path, File::READ, 0).read() : "(missing)";
    };
    EXPECT_EQ(contentOf(".env"), "MODE=1");
    EXPECT_EQ(contentOf(".config/settings.json"), "{}");
    EXPECT_EQ(contentOf("lib/.keep"), "k");
    EXPECT_TRUE(leftNothing("/dots.tgz"));
}

// Names that are not UTF-8 can be neither moved into place nor removed again, so they are not unpacked.
TEST_F(ExtensionInstallationTest, FilesNamedOutsideUtf8AreNotUnpackedAndLeaveNothingBehind) {
    // The skipped file has content on purpose: 4096 bytes fill eight tar blocks of 512, and
    // unpacking has to step over them too, or it would read them as the next entry's header.
    publish("/latin1.tgz", packages.make({{"package/package.json", packageOf("torvane-latin1").dump()},
                                          {"package/index.sh", "sleep 60\n"},
                                          {"package/caf\xe9.txt", "e"},
                                          {"package/\xff/data.bin", std::string(4096, 'd')}}));
    install("latin1", "/latin1.tgz");
    EXPECT_EQ(eventsOf("latin1").back(), "succeeded latin1 torvane-latin1 new");
    EXPECT_TRUE(leftNothing("/latin1.tgz"));
}

// As a crash in the middle of an installation from the URL leaves them.
TEST_F(ExtensionInstallationTest, FilesLeftUnpackedByAnEarlierAttemptAreNotInstalled) {
    // The leftover has to lie exactly where the coming installation unpacks, so its path comes
    // from the same helper. Anywhere else the test would pass without proving anything.
    const auto stale = unpackDirectoryOf("/fresh.tgz") + "package/stale.js";
    File::ensureDirectory(stale);
    ASSERT_TRUE(File::writeFile(stale, "from an older version"));
    publish("/fresh.tgz", packages.npmPackage(packageOf("torvane-fresh")));
    install("fresh", "/fresh.tgz");
    EXPECT_EQ(eventsOf("fresh").back(), "succeeded fresh torvane-fresh new");
    EXPECT_EQ(File::getSize(Extension::getRootPath("torvane-fresh") + "package/stale.js"), -1);
    EXPECT_TRUE(leftNothing("/fresh.tgz"));
}

TEST_F(ExtensionInstallationTest, EachFailureIsReportedOnceAndLeavesNothingBehind) {
    const auto good = packages.npmPackage(packageOf("torvane-good"));
    publish("/good.tgz", good);
    publish("/two-directories.tgz", packages.make({{"package/package.json", packageOf("torvane-a").dump()},
                                                   {"other/package.json", packageOf("torvane-b").dump()}}));
    publish("/only-files.tgz", packages.make({{"package.json", packageOf("torvane-a").dump()}}));
    publish("/not-a-package.tgz", packages.make({{"package/readme", "no package.json"}}));
    publish("/not-gzip.tgz", "plain bytes");
    std::string damaged = good;
    // Flips bits in the middle of the compressed data and leaves the gzip header alone, so the
    // file is still taken for gzip and fails later than "/not-gzip.tgz" does.
    damaged[damaged.size() / 2] ^= 0x55;
    publish("/damaged.tgz", damaged);

    const std::string malformed = "Malformed package content (There should be a single directory directly inside the "
                                  "extension package)";
    // Each message is the beginning of the expected text. Those that end in an open bracket leave
    // out a reason that depends on a path or on the place where the damage is noticed.
    const struct {
        const char* id;
        std::string path;
        std::string sha1;
        std::string message;
    } cases[] = {
        {"upper", "/good.tgz", boost::algorithm::to_upper_copy(sha1Of(good)), "Download failed (Checksum validation mismatch)"},
        {"wrong", "/good.tgz", std::string(40, '0'), "Download failed (Checksum validation mismatch)"},
        {"missing", "/missing.tgz", "",
         "Download failed (HTTP/1.1 404 Not Found (" + server.url("/missing.tgz") + "))"},
        {"two", "/two-directories.tgz", "", malformed},
        {"files", "/only-files.tgz", "", malformed},
        {"unreadable", "/not-a-package.tgz", "", "Failed to load the extension (Could not open "},
        {"plain", "/not-gzip.tgz", "", "Failed to extract the package (Error during decompression)"},
        {"damaged", "/damaged.tgz", "", "Failed to extract the package ("},
    };
    for (const auto& c : cases) {
        install(c.id, c.path, c.sha1);
        const auto seen = eventsOf(c.id);
        // Exactly two lines, the start and one failure; a failure reported on two ways out of the
        // installation would make three.
        ASSERT_EQ(seen.size(), 2u) << c.id;
        EXPECT_EQ(seen[0], std::string("started ") + c.id);
        EXPECT_EQ(seen[1].rfind(std::string("failed ") + c.id + ": " + c.message, 0), 0u) << seen[1];
        EXPECT_TRUE(env.logged(std::string("Failed to install the extension ") + c.id + ": " + c.message)) << c.id;
        EXPECT_TRUE(leftNothing(c.path)) << c.id;
    }
    // The intact package was offered twice with a digest that does not match, so it must not have
    // been installed either.
    EXPECT_TRUE(manager().getExtensions().empty());
}

TEST_F(ExtensionInstallationTest, ASecondRequestForAPendingUrlIsRefused) {
    publish("/slow.tgz", packages.npmPackage(packageOf("torvane-slow")));
    // Has to come before the first request. Otherwise that download could be over by the time of
    // the second one, which would then be accepted.
    hold();
    EXPECT_TRUE(manager().downloadExtension("first", server.url("/slow.tgz"), ""));
    EXPECT_FALSE(manager().downloadExtension("second", server.url("/slow.tgz"), ""));
    release();
    ASSERT_TRUE(eventually([&] { return finished("first") && !manager().hasPendingDownloads(); }));
    // A refused request is announced as started but gets no outcome, so waiting for
    // finished("second") would run into the time limit.
    EXPECT_EQ(eventsOf("second"), std::vector<std::string>{"started second"});
    // Once handled, the URL may be asked for again.
    install("third", "/slow.tgz");
    // The package has the same version as the installed one and still counts as an update: an
    // installation asked for by URL does not require a newer version.
    EXPECT_EQ(eventsOf("third").back(), "succeeded third torvane-slow updated");
}

TEST_F(ExtensionInstallationTest, AServerThatNeverFinishesIsGivenUpAndTheUrlCanBeFetchedAgain) {
    vesk::test::TestTimerClock clock;
    // Declared before the server whose handler refers to it, so that it is destroyed after that
    // server.
    std::atomic<bool> stopped{false};
    // Never silent for long and never done: one header line after another.
    ScriptedHttpServer trickling([&](const ScriptedHttpServer::Request&, const ScriptedHttpServer::Writer& write) {
        // The loop ends when a write fails, as it does once the client has given up, or when the
        // test sets the flag.
        for (bool open = write("HTTP/1.1 200 OK\r\n"); open && !stopped; open = write("X-Filler: 1\r\n"))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const std::string url = trickling.url("/slow.tgz");
    ASSERT_TRUE(manager().downloadExtension("slow", url, ""));
    // Time moves in steps shorter than the silence allowed, while the lines keep coming.
    for (int i = 0; i < 400 && manager().hasPendingDownloads(); ++i) {
        // Half the limit per step, with a pause in which about ten more lines arrive, so a limit
        // on silence alone would not end this download. The 400 steps add up to 200 times that
        // limit, and to some 20 seconds of real time.
        clock.advance(std::chrono::milliseconds(ExtensionManager::DownloadNoDataTimeoutMillis / 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read before the flag is set, because the server's end would finish the download as well and
    // hide that the manager had not given it up. The flag is set before the assertion so that the
    // handler also ends when the test fails here.
    const bool givenUp = !manager().hasPendingDownloads();
    stopped = true;
    ASSERT_TRUE(givenUp);
    EXPECT_TRUE(eventually([&] { return finished("slow"); }));
    EXPECT_EQ(eventsOf("slow").back().rfind("failed slow: Download failed (", 0), 0u) << eventsOf("slow").back();
    EXPECT_TRUE(manager().downloadExtension("again", url, ""));
    // The flag is still set, so the server breaks off soon after its first line and this download
    // fails as well. All that matters is that the URL was accepted and then dealt with.
    EXPECT_TRUE(eventually([&] { return finished("again") && !manager().hasPendingDownloads(); }));
}

TEST_F(ExtensionInstallationTest, BlockedPackagesAreUninstalledAndRefused) {
    publish("/blocked.tgz", packages.npmPackage(packageOf("torvane-blocked")));
    install("before", "/blocked.tgz");
    ASSERT_TRUE(manager().getExtension("torvane-blocked"));

    // The name is the element's text and the reason an optional attribute. The second entry has
    // none, and its message further down therefore ends without brackets.
    versionDocument("<Version><BlockedExtensions>"
                    "<BlockedExtension Reason=\"steals passwords\">torvane-blocked</BlockedExtension>"
                    "<BlockedExtension>torvane-quiet</BlockedExtension>"
                    "</BlockedExtensions></Version>");
    EXPECT_TRUE(env.logged("Uninstalling a blocked extension torvane-blocked (steals passwords)..."));
    EXPECT_FALSE(manager().getExtension("torvane-blocked"));
    EXPECT_FALSE(File::isDirectory(Extension::getRootPath("torvane-blocked")));

    install("after", "/blocked.tgz");
    EXPECT_EQ(eventsOf("after").back(), "failed after: Extension has been blocked (steals passwords)");
    publish("/quiet.tgz", packages.npmPackage(packageOf("torvane-quiet")));
    install("quiet", "/quiet.tgz");
    EXPECT_EQ(eventsOf("quiet").back(), "failed quiet: Extension has been blocked");

    // The list lasts across a restart of the web server.
    env.stop();
    // The listener is not added again: the events after the restart reach it all the same, so its
    // registration outlasts the stop.
    ASSERT_TRUE(env.start());
    install("restarted", "/blocked.tgz");
    EXPECT_EQ(eventsOf("restarted").back(), "failed restarted: Extension has been blocked (steals passwords)");
}

// An uninstallation asked for while an update stops the installed version waits for the update, so
// nothing is put back into place or started after the extension has been removed.
TEST_F(ExtensionInstallationTest, AnUninstallationDuringAnUpdateLeavesNothingRunning) {
    const vesk::test::TempDirectory markers;
    const auto trapping = markers.file("trapping");
    const auto stopping = markers.file("stopping");
    // The first version takes its time to end, so that the uninstallation comes while it stops.
    publish("/race-1.tgz", packages.npmPackage(packageOf("torvane-race"),
                                               "trap 'echo > \"" + stopping + "\"; sleep 0.5; exit 0' TERM\n"
                                               "echo > \"" + trapping + "\"\n"
                                               "while :; do sleep 0.05; done\n"));
    install("one", "/race-1.tgz");
    const auto extension = manager().getExtension("torvane-race");
    ASSERT_TRUE(extension && extension->isRunning());
    // The marker is written after the trap has been set. A TERM that came earlier would end the
    // script at once, and the "stopping" marker would not appear.
    ASSERT_TRUE(eventually([&] { return File::getSize(trapping) >= 0; }));

    publish("/race-2.tgz", packages.npmPackage(packageOf("torvane-race", "2.0.0")));
    ASSERT_TRUE(manager().downloadExtension("two", server.url("/race-2.tgz"), ""));
    // From here on the update is known to be inside the stop of the old version, which is the
    // moment the uninstallation has to hit.
    ASSERT_TRUE(eventually([&] { return File::getSize(stopping) >= 0; }));
    manager().uninstallExtension(extension, false);
    // Either outcome of the update will do. What counts is the state afterwards: not in the list,
    // no process and no directory.
    ASSERT_TRUE(eventually([&] { return finished("two") && !manager().hasPendingDownloads(); }));

    EXPECT_FALSE(manager().getExtension("torvane-race"));
    EXPECT_FALSE(extension->isRunning());
    EXPECT_FALSE(File::isDirectory(Extension::getRootPath("torvane-race")));
}

// "/pkg/a.tgz" and "/pkg_a.tgz" make one temporary file name; the second download must not write
// over, or lose, the file of the installation that is still busy with it.
TEST_F(ExtensionInstallationTest, DownloadsWhoseUrlsMakeOneFileNameDoNotMix) {
    const vesk::test::TempDirectory markers;
    const auto stopping = markers.file("stopping");
    const auto proceed = markers.file("proceed");
    const auto trapping = markers.file("trapping");
    // Here the old version ends when the test creates the "proceed" file and not after a fixed
    // time, so the first update stays busy for as long as the second download needs.
    publish("/busy-1.tgz", packages.npmPackage(packageOf("torvane-busy"),
                                               "trap 'echo > \"" + stopping + "\"; while [ ! -e \"" + proceed +
                                                   "\" ]; do sleep 0.05; done; exit 0' TERM\n"
                                                   "echo > \"" + trapping + "\"\nwhile :; do sleep 0.05; done\n"));
    install("one", "/busy-1.tgz");
    ASSERT_EQ(eventsOf("one").back(), "succeeded one torvane-busy new");
    ASSERT_TRUE(eventually([&] { return File::getSize(trapping) >= 0; }));

    // The update waits in the old version's stop while the other package arrives.
    publish("/pkg/a.tgz", packages.npmPackage(packageOf("torvane-busy", "2.0.0")));
    const auto other = packages.npmPackage(packageOf("torvane-other"));
    publish("/pkg_a.tgz", other);
    // The test depends on this collision. Should the cleaning of names change, it fails here and
    // does not go on to pass without testing anything.
    ASSERT_EQ(vesk::Util::cleanPath(server.url("/pkg/a.tgz"), true), vesk::Util::cleanPath(server.url("/pkg_a.tgz"), true));
    ASSERT_TRUE(manager().downloadExtension("update", server.url("/pkg/a.tgz"), ""));
    ASSERT_TRUE(eventually([&] { return File::getSize(stopping) >= 0; }));
    // The digest is given so that a file mixed from both downloads is also caught as a mismatch.
    ASSERT_TRUE(manager().downloadExtension("other", server.url("/pkg_a.tgz"), sha1Of(other)));
    const std::string packageFile = vesk::Util::getPath(vesk::Util::Temporary) +
                                    vesk::Util::cleanPath(server.url("/pkg_a.tgz"), true) + ".tmp";
    // Seen only where the second download writes at once; otherwise it waits its turn, and this
    // gives up.
    eventually([&] { return File::getSize(packageFile) >= 0 && File(packageFile, File::READ, 0).read() == other; });
    // Needed whichever way the wait above ended, since the old version and the update behind it
    // wait for this file.
    File::writeFile(proceed, "");

    ASSERT_TRUE(eventually([&] { return finished("update") && finished("other") && !manager().hasPendingDownloads(); }));
    EXPECT_EQ(eventsOf("update").back(), "succeeded update torvane-busy updated");
    EXPECT_EQ(eventsOf("other").back(), "succeeded other torvane-other new");
    EXPECT_EQ(manager().getExtension("torvane-busy")->getVersion(), "2.0.0");
    // One check covers both downloads, as their temporary names are the same.
    EXPECT_TRUE(leftNothing("/pkg_a.tgz"));
}

// A signed download link can run far past the system's limit of a file name.
TEST_F(ExtensionInstallationTest, APackageFromAVeryLongUrlInstalls) {
    // With 300 characters in the query alone, the cleaned URL exceeds the 255 bytes that common
    // Linux file systems allow for one name.
    const std::string path = "/long.tgz?signature=" + std::string(300, 's');
    publish(path, packages.npmPackage(packageOf("torvane-long")));
    install("long", path);
    EXPECT_EQ(eventsOf("long").back(), "succeeded long torvane-long new");
    // The name is now the SHA-1 of the whole URL, 40 digits however long the URL is. leftNothing
    // would look for the cleaned URL, so the three paths are checked one by one.
    const auto packageFile = vesk::Util::getPath(vesk::Util::Temporary) + sha1Of(server.url(path)) + ".tmp";
    EXPECT_EQ(File::getSize(packageFile), -1);
    EXPECT_EQ(File::getSize(packageFile + "_DECOMPRESSED"), -1);
    EXPECT_FALSE(File::isDirectory(vesk::Util::getPath(vesk::Util::Temporary) + "extension_" +
                                   vesk::Util::getFileName(packageFile) + "/"));
}

// A removal request that found the extension before another one removed it, as two at once do.
TEST_F(ExtensionInstallationTest, UninstallingAnExtensionRemovedAlreadyLeavesItsReinstallationAlone) {
    const auto removed = installedAndRemoved("torvane-again", "/again.tgz");
    ASSERT_TRUE(removed);
    install("second", "/again.tgz");
    const auto reinstalled = manager().getExtension("torvane-again");
    ASSERT_TRUE(reinstalled);

    try {
        // The removed object and the new one share their name and directory. Going by either would
        // delete the files of the reinstallation, so the manager has to compare the object itself.
        manager().uninstallExtension(removed, false);
        FAIL();
    } catch (const vesk::Exception& e) {
        EXPECT_EQ(e.getError(), "Extension was not found");
    }
    EXPECT_TRUE(File::getSize(reinstalled->getRootPath() + "package/package.json") > 0);
    EXPECT_EQ(manager().getExtension("torvane-again"), reinstalled);
}

// A restart after a time-out exit, or a start request, that found the extension just before its
// uninstallation: started afterwards, its process would run outside the list, where no stop reaches it.
TEST_F(ExtensionInstallationTest, AnUninstalledExtensionIsNotStartedAgain) {
    const auto removed = installedAndRemoved("torvane-gone", "/gone.tgz");
    ASSERT_TRUE(removed);

    // Passes the old pointer straight to the start, as a caller would that had looked it up in
    // time. The refusal is a result of false and a line in the log, not an exception.
    EXPECT_FALSE(manager().startExtension(removed, manager().getEngines()));
    EXPECT_FALSE(removed->isRunning());
    EXPECT_FALSE(File::isDirectory(removed->getRootPath()));
    EXPECT_TRUE(env.logged("Failed to start the extension torvane-gone: Extension was not found"));

    // Nor does it run beside a reinstallation, in the same directory.
    install("second", "/gone.tgz");
    const auto reinstalled = manager().getExtension("torvane-gone");
    ASSERT_TRUE(reinstalled && reinstalled->isRunning());
    // The name is in the list again by now, so a check by name alone would let the old object
    // start a second process.
    EXPECT_FALSE(manager().startExtension(removed, manager().getEngines()));
    EXPECT_FALSE(removed->isRunning());
}

// The directory of a package that failed to load at the start, so that no extension holds it.
TEST_F(ExtensionInstallationTest, ANewInstallationReplacesAPackageLeftInItsDirectory) {
    const auto package = Extension::getRootPath("torvane-left") + "package/";
    File::ensureDirectory(package);
    ASSERT_TRUE(File::writeFile(package + "package.json", "{ broken"));
    // This file is not in the new package, so it shows whether the old directory was replaced or
    // the new files were merely copied over it.
    ASSERT_TRUE(File::writeFile(package + "old.js", "from the package that did not load"));
    publish("/left.tgz", packages.npmPackage(packageOf("torvane-left")));
    install("left", "/left.tgz");
    EXPECT_EQ(eventsOf("left").back(), "succeeded left torvane-left new");
    EXPECT_EQ(File::getSize(package + "old.js"), -1);
    EXPECT_GE(File::getSize(package + "index.sh"), 0);
}

TEST_F(ExtensionInstallationTest, AnUnmanagedExtensionOfTheNameIsNotReplaced) {
    manager().registerRemoteExtension(nullptr, packageOf("torvane-remote"));
    publish("/remote.tgz", packages.npmPackage(packageOf("torvane-remote")));
    install("remote", "/remote.tgz");
    EXPECT_EQ(eventsOf("remote").back(),
              "failed remote: Extension with the same name exists already (Unmanaged extensions can't be upgraded)");
    // The refusal must leave the registered extension as it was, and not swap it for a managed one
    // of the same name.
    EXPECT_FALSE(manager().getExtension("torvane-remote")->isManaged());
}

// An update that no configured engine can run would leave the user without the working version.
TEST_F(ExtensionInstallationTest, AnUpdateNoEngineCanRunLeavesTheWorkingVersionRunning) {
    publish("/demo-1.tgz", packages.npmPackage(packageOf("torvane-demo")));
    install("one", "/demo-1.tgz");
    const auto installed = manager().getExtension("torvane-demo");
    ASSERT_TRUE(installed && installed->isRunning());

    auto ghostly = packageOf("torvane-demo", "2.0.0");
    // SetUp configures "sh" alone, so no engine fits. The package has to be judged before the old
    // version is stopped or its files are moved.
    ghostly["engines"] = {{"ghost", "*"}};
    publish("/demo-2.tgz", packages.npmPackage(ghostly));
    install("two", "/demo-2.tgz");

    EXPECT_EQ(eventsOf("two").back(), "failed two: Failed to load the extension (Scripting engine ghost is not "
                                      "configured in application settings)");
    EXPECT_TRUE(installed->isRunning());
    EXPECT_EQ(installed->getVersion(), "1.0.0");
    // Read from the disk as well, since the object could still say 1.0.0 after its files had been
    // replaced.
    EXPECT_EQ(Extension(installed->getRootPath() + "package/", nullptr, false).getVersion(), "1.0.0");
    EXPECT_TRUE(leftNothing("/demo-2.tgz"));
}

// A move cut short (a full disk, when the temporary directory lies on another file system) is
// brought about here by a path that is too long at the destination only.
TEST_F(ExtensionInstallationTest, FilesThatCannotBeMovedIntoPlaceLeaveTheWorkingVersion) {
    // The name has 248 characters, which still fits one directory name and makes the final path
    // that much longer than the one used for unpacking.
    const std::string name = "torvane-" + std::string(240, 'n');
    publish("/deep-1.tgz", packages.npmPackage(packageOf(name)));
    install("one", "/deep-1.tgz");
    const auto installed = manager().getExtension(name);
    ASSERT_TRUE(installed && installed->isRunning());
    const auto package = installed->getRootPath() + "package/";

    // Just within the limit where it is unpacked, past it where it is moved to.
    const auto unpacked = unpackDirectoryOf("/deep-2.tgz") + "package/";
    std::string deep;
    // Each step adds 51 characters, so the loop stops between 3900 and 3950; "file.js" brings the
    // path to 3957 at most, under the 4000 asserted below. The assertions guard both ends, as the
    // lengths depend on where the temporary and the settings directories lie.
    while (unpacked.size() + deep.size() < 3900)
        deep += std::string(50, 'd') + "/";
    deep += "file.js";
    ASSERT_LT(unpacked.size() + deep.size(), 4000u);
    ASSERT_GT(package.size() + deep.size(), 4096u);
    publish("/deep-2.tgz", packages.make({{"package/package.json", packageOf(name, "2.0.0").dump()},
                                          {"package/index.sh", "sleep 60\n"},
                                          {"package/" + deep, "x"}}));
    install("two", "/deep-2.tgz");

    ASSERT_EQ(eventsOf("two").back().rfind("failed two: Failed to move extension files to the final destination "
                                           "directory (", 0), 0u) << eventsOf("two").back();
    EXPECT_TRUE(installed->isRunning());
    EXPECT_EQ(installed->getVersion(), "1.0.0");
    EXPECT_EQ(Extension(package, nullptr, false).getVersion(), "1.0.0");
    // Lists what is left beside the package: a directory set aside for the old version, or a
    // half-moved new one, would appear as a fourth entry. Sorted, so that the comparison does not
    // depend on the order of the listing.
    auto directories = File::findFiles(installed->getRootPath(), "*", File::TYPE_DIRECTORY);
    std::sort(directories.begin(), directories.end());
    EXPECT_EQ(directories, (std::vector<std::string>{installed->getRootPath() + "logs/", package,
                                                     installed->getRootPath() + "settings/"}));
    EXPECT_TRUE(leftNothing("/deep-2.tgz"));

    // A new installation cut short leaves nothing that the next start would load.
    manager().uninstallExtension(installed, false);
    // The same package as before, but with no installed version to go back to, so the directory
    // itself has to disappear.
    install("three", "/deep-2.tgz");
    EXPECT_EQ(eventsOf("three").back().rfind("failed three: Failed to move", 0), 0u) << eventsOf("three").back();
    EXPECT_FALSE(File::isDirectory(installed->getRootPath()));
}

TEST_F(ExtensionInstallationTest, TheUpdateCheckInstallsTheRegistrysNewerRelease) {
    publish("/demo-1.tgz", packages.npmPackage(packageOf("torvane-demo")));
    install("one", "/demo-1.tgz");
    const auto update = packages.npmPackage(packageOf("torvane-demo", "1.2.0"));
    publish("/demo-1.2.tgz", update);
    // The part of an npm registry document that is needed here: the versions, each with its
    // tarball and digest. The installed 1.0.0 is listed too, so the check has to choose the newer
    // one.
    publish("/registry/torvane-demo",
            json{{"versions",
                  {{"1.0.0", {{"dist", {{"tarball", server.url("/demo-1.tgz")}, {"shasum", ""}}}}},
                   {"1.2.0", {{"dist", {{"tarball", server.url("/demo-1.2.tgz")}, {"shasum", sha1Of(update)}}}}}}}}
                .dump());
    manager().checkExtensionUpdates();
    // An update check uses the extension's name as the installation's id, which is why the name
    // appears twice in the event below.
    ASSERT_TRUE(eventually([&] { return finished("torvane-demo"); }));
    EXPECT_EQ(eventsOf("torvane-demo").back(), "succeeded torvane-demo torvane-demo updated");
    EXPECT_EQ(manager().getExtension("torvane-demo")->getVersion(), "1.2.0");
}

// What the registry offers for an installed extension only ever replaces that extension: not one
// uninstalled while its update was being fetched, nor another one that the offered package names.
TEST_F(ExtensionInstallationTest, AnUpdateReplacesOnlyTheExtensionItWasFoundFor) {
    publish("/demo-1.tgz", packages.npmPackage(packageOf("torvane-demo")));
    install("one", "/demo-1.tgz");
    const auto update = packages.npmPackage(packageOf("torvane-demo", "1.2.0"));
    publish("/demo-1.2.tgz", update);
    publish("/registry/torvane-demo",
            json{{"versions", {{"1.2.0", {{"dist", {{"tarball", server.url("/demo-1.2.tgz")}, {"shasum", sha1Of(update)}}}}}}}}
                .dump());
    const std::string notAnUpdate = "failed torvane-demo: Failed to load the extension (The package is not an "
                                    "update of the installed extension torvane-demo)";

    // Keeps the registry's answer back, so the extension is gone before the check learns of the
    // new version.
    hold();
    manager().checkExtensionUpdates();
    manager().uninstallExtension(manager().getExtension("torvane-demo"), false);
    release();
    ASSERT_TRUE(eventually([&] { return finished("torvane-demo") && !manager().hasPendingDownloads(); }));
    EXPECT_EQ(eventsOf("torvane-demo").back(), notAnUpdate);
    EXPECT_FALSE(manager().getExtension("torvane-demo"));
    EXPECT_FALSE(File::isDirectory(Extension::getRootPath("torvane-demo")));

    install("again", "/demo-1.tgz");
    // The digest will match this package, so the name inside it is the one thing that can give it
    // away.
    const auto other = packages.npmPackage(packageOf("torvane-other", "1.2.0"));
    publish("/demo-1.2.tgz", other);
    publish("/registry/torvane-demo",
            json{{"versions", {{"1.2.0", {{"dist", {{"tarball", server.url("/demo-1.2.tgz")}, {"shasum", sha1Of(other)}}}}}}}}
                .dump());
    // The last failure has the same id, and with it still in the list the wait below would end
    // before the new check had done anything.
    events.take();
    manager().checkExtensionUpdates();
    ASSERT_TRUE(eventually([&] { return finished("torvane-demo") && !manager().hasPendingDownloads(); }));
    EXPECT_EQ(eventsOf("torvane-demo").back(), notAnUpdate);
    EXPECT_FALSE(manager().getExtension("torvane-other"));
    EXPECT_EQ(manager().getExtension("torvane-demo")->getVersion(), "1.0.0");

    // Nor does it take the place of a newer version installed while it was being fetched.
    publish("/demo-1.2.tgz", update);
    publish("/registry/torvane-demo",
            json{{"versions", {{"1.2.0", {{"dist", {{"tarball", server.url("/demo-1.2.tgz")}, {"shasum", sha1Of(update)}}}}}}}}
                .dump());
    const vesk::test::TempDirectory manual;
    const auto newer = manual.file("newer.tgz");
    ASSERT_TRUE(File::writeFile(newer, packages.npmPackage(packageOf("torvane-demo", "1.5.0"))));
    events.take();
    hold();
    manager().checkExtensionUpdates();
    // Installs from a local file, which needs no answer from the held server, so 1.5.0 can take
    // its place while the registry's 1.2.0 is still to come.
    manager().installDownloadedExtension("manual", newer);
    release();
    ASSERT_TRUE(eventually([&] { return finished("torvane-demo") && !manager().hasPendingDownloads(); }));
    EXPECT_EQ(eventsOf("torvane-demo").back(), notAnUpdate);
    // The offer was newer than the 1.0.0 it was found for but is older than what is installed now,
    // so the version has to be compared again at the installation.
    EXPECT_EQ(manager().getExtension("torvane-demo")->getVersion(), "1.5.0");
}

} // namespace
} // namespace webserver

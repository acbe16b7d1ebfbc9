/*
 * Drives UpdateManager through real HTTP downloads from scripted servers on the loopback address
 * and reads the outcome from listener events, log entries, settings and files. A test fills the
 * path map with serve(), starts a check and waits on the Observer, since results arrive on other
 * threads; the map and the event list each have a mutex for that reason. manager() creates the
 * singleton at its first call, while tests with a server of their own create it themselves
 * beforehand. The event "language:finished" serves the version tests as the mark that the check
 * and its follow-ups are over.
 */
#include <torvane/BufferedSocket.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/File.h>
#include <torvane/GeoManager.h>
#include <torvane/HttpConnection.h>
#include <torvane/LanguageList.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/TimerManager.h>
#include <torvane/UpdateManager.h>

#include "support/FileSizeLimit.h"
#include "support/ScopedInstances.h"
#include "support/ScriptedHttpServer.h"
#include "support/TempConfigDirectory.h"
#include "support/TestCountryDatabase.h"
#include "support/TestTimerClock.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <signal.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;

// An RSA key of the test's own update service.
class SigningKey {
public:
    // A new key is generated for each fixture, so no private key has to be kept with the tests.
    // Signatures of one SigningKey do not verify with the public key of another.
    SigningKey() : key(EVP_RSA_gen(2048), &EVP_PKEY_free) {}

    // With a null pointer passed in, i2d_PublicKey allocates the buffer itself and the caller has
    // to free it with OPENSSL_free. For an RSA key the result is the bare modulus and exponent in
    // DER, without an algorithm header. A negative length reports an error and gives an empty
    // vector here.
    std::vector<uint8_t> publicKey() const {
        unsigned char* der = nullptr;
        const int length = i2d_PublicKey(key.get(), &der);
        std::vector<uint8_t> bytes(der, der + std::max(0, length));
        OPENSSL_free(der);
        return bytes;
    }

    // Signs with RSA over SHA-1, the form in which the manager expects the contents of the .sign
    // file. The signature is raw bytes and may contain zeros, so it must travel as a std::string
    // with its length and never as a C string.
    std::string sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        size_t length = 0;
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha1(), nullptr, key.get());
        // The call with a null buffer only asks for the largest possible size, 256 bytes for a
        // 2048-bit key. The second call does the signing and sets length to what it wrote, to
        // which the string is then cut.
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        std::string signature(length, '\0');
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        signature.resize(length);
        return signature;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
};

// Everything the manager tells: its events and the log entries of the updater.
class Observer : public UpdateManagerListener, public LogManagerListener {
public:
    // The handler is noexcept, so an exception leaving it would end the whole test program. When
    // findChild throws or finds nothing, the event is still recorded, as a bare "version:", and a
    // count of "version:Extensions" then misses it.
    void on(UpdateManagerListener::VersionData, SimpleXML& xml) noexcept override {
        std::string first;
        try {
            first = xml.findChild("Extensions") ? "Extensions" : "";
        } catch (const Exception&) {
        }
        record("version:" + first);
    }
    void on(UpdateManagerListener::UpdateFailed, const std::string& text) noexcept override { record("failed:" + text); }
    void on(UpdateManagerListener::AddressChecked, int key, const std::string& ip) noexcept override {
        // A check that found no address leaves the bare prefix. Waiting for "ip4:" therefore ends
        // with either outcome, and a longer prefix such as "ip6:2" tells whether an address
        // followed.
        record(std::string(key == SettingsManager::ExternalIp6 ? "ip6:" : "ip4:") + ip);
    }
    void on(UpdateManagerListener::LanguageDownloading) noexcept override { record("language:downloading"); }
    void on(UpdateManagerListener::LanguageFinished) noexcept override { record("language:finished"); }
    void on(UpdateManagerListener::LanguageFailed, const std::string& text) noexcept override {
        record("language:failed:" + text);
    }
    void on(LogManagerListener::Message, const LogMessagePtr& message) noexcept override {
        // Other parts of the program write to the same LogManager, so entries with another label
        // are dropped. The severity goes in as its number, which lets a test tell a warning from
        // an error with the same text.
        if (message->getLabel() == "Torvane updater")
            record("log:" + std::to_string(message->getSeverity()) + ":" + message->getText());
    }

    // Returns at once when a matching event is already held, even one from an earlier round; a
    // test that repeats a check calls clear() first or waits for a prefix not seen before. The 20
    // seconds are real time, also in tests that move the timer clock by hand.
    bool waitFor(const std::string& prefix) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return countLocked(prefix) > 0; });
    }
    int count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(prefix);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }

private:
    // The caller must hold the mutex. It is not recursive, so using count() inside the wait of
    // waitFor() would lock it twice. rfind with position 0 can match only at the very start, which
    // makes it a prefix test.
    int countLocked(const std::string& prefix) const {
        int found = 0;
        for (const std::string& event : events)
            found += event.rfind(prefix, 0) == 0 ? 1 : 0;
        return found;
    }
    // Called from whichever thread fires the event, the socket threads included. The event is
    // stored under the lock before the waiters are woken, so waitFor() cannot miss it.
    void record(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

// Severities written as the Observer writes them, so that "log:" + warning + ":" + text is the
// prefix of a recorded entry.
const std::string warning = std::to_string(LogMessage::SEV_WARNING);
const std::string info = std::to_string(LogMessage::SEV_INFO);

// The manager against a scripted update service on 127.0.0.1 that serves the files of a map.
class UpdateManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // The language list is static and outlives a fixture, so it is emptied before being
        // filled, and emptied again in TearDown.
        LanguageList::languages.clear();
        LanguageList::init();
        // No address checks unless a test asks for them.
        settings().setBool(SettingsManager::IPUpdate, false);
        settings().setBool(SettingsManager::GetUserCountry, false);
    }

    // The manager goes first, so that it can start nothing more while the rest is taken down.
    // LogManager outlives this function but the observer is destroyed before it, so the observer
    // has to be removed from its listeners here.
    void TearDown() override {
        UpdateManager::deleteInstance();
        LogManager::getInstance()->removeListener(&observer);
        LanguageList::languages.clear();
        // Socket threads may still be ending after the manager has gone, and they use singletons
        // that the fixture is about to destroy. Waits for them for at most 500 times 10 ms, 5
        // seconds.
        for (int i = 0; i < 500 && BufferedSocket::liveCount != liveBefore; ++i)
            std::this_thread::sleep_for(10ms);
    }

    static SettingsManager& settings() { return *SettingsManager::getInstance(); }

    // Creates the manager only if there is none. A test that has already made one with its own
    // endpoints gets that one back, and after deleteInstance() the next call builds a fresh one
    // with the original addresses, free of any links taken over from version information.
    UpdateManager& manager() {
        if (!UpdateManager::getInstance()) {
            UpdateEndpoints endpoints;
            endpoints.versionUrls = { server.url("/version.xml"), server.url("/beta.xml"), server.url("/nightly.xml") };
            endpoints.geoUrl = server.url("/geo.gz");
            endpoints.languageBaseUrl = server.url("/tx/");
            endpoints.ipCheckUrl = server.url("/ip4");
            endpoints.ipCheckUrl6 = server.url("/ip6");
            // The manager checks signatures with this key, so what serveVersion() signs is
            // accepted and anything signed by another key or over other text is refused.
            endpoints.publicKey = key.publicKey();
            observedManager(endpoints);
        }
        return *UpdateManager::getInstance();
    }

    // The observer is attached before any check is started, so no event can be lost. Tests that
    // call this several times add the observer to the same LogManager again; their expected log
    // counts of 1 hold only as long as that does not register it twice.
    UpdateManager& observedManager(const UpdateEndpoints& endpoints) {
        UpdateManager::newInstance(endpoints);
        UpdateManager::getInstance()->addListener(&observer);
        LogManager::getInstance()->addListener(&observer);
        return *UpdateManager::getInstance();
    }

    // May be called while the server is running: the next request for the path gets the new body.
    // That is how a test lets the service change its answer between two checks.
    void serve(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> lock(filesLock);
        files[path] = body;
    }

    // Version information signed with the service's key.
    void serveVersion(const std::string& xml) {
        serve("/version.xml", xml);
        serve("/version.xml.sign", key.sign(xml));
    }

    // Compares the whole target, query string included, so "/version.xml" does not also count the
    // requests for "/version.xml.sign".
    int requestsFor(const std::string& target) const {
        int count = 0;
        for (const auto& request : server.requests())
            count += request.target == target ? 1 : 0;
        return count;
    }

    // Runs on the server's side, at the same time as the test, hence the lock. A path with an
    // empty body is still found and does not get the 404, which lets a test tell an empty answer
    // from a missing file.
    std::string answer(const ScriptedHttpServer::Request& request) {
        std::lock_guard<std::mutex> lock(filesLock);
        const auto found = files.find(request.target);
        return found == files.end() ? ScriptedHttpServer::answer("", "404 Not Found")
                                    : ScriptedHttpServer::answer(found->second);
    }

    // Members are destroyed in reverse order, and the order here depends on it: the observer and
    // the server go before the map, the mutex and the key that the server's handler reads, and the
    // singletons go before the configuration directory.
    test::TempConfigDirectory config;
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, ConnectivityManager, GeoManager> instances;
    SigningKey key;
    std::mutex filesLock;
    std::map<std::string, std::string> files;
    ScriptedHttpServer server{ [this](const ScriptedHttpServer::Request& request) { return answer(request); } };
    Observer observer;
    // Taken before the test opens any connection. The waits compare with this number and not with
    // zero, so that sockets already alive beforehand do not hold them up.
    int liveBefore = BufferedSocket::liveCount;

    // Time moved by hand. Kept past TearDown: a download's socket thread reads it until the socket ends.
    test::TestTimerClock& clockByHand() { return handClock.emplace(); }

private:
    std::optional<test::TestTimerClock> handClock;
};

// The File is a temporary that ends with the statement, so the content is in place and the file
// closed when the function returns.
void writeWholeFile(const std::string& path, const std::string& content) {
    File(path, File::WRITE, File::CREATE | File::TRUNCATE).write(content.data(), content.size());
}

// The links are put in as they are, so an empty string gives an empty Links element that replaces
// no address.
std::string versionXml(const std::string& links) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DCUpdate><Extensions><Blocked>bad-one</Blocked></Extensions>"
           "<Links>" + links + "</Links></DCUpdate>";
}

TEST_F(UpdateManagerTest, VerifiedVersionInformationReplacesTheLinksAndReachesTheListeners) {
    // Names under .invalid are reserved and never resolve, so the addresses taken over from the
    // file cannot lead a test to a real host.
    serveVersion(versionXml("<Languages>http://lang.test.invalid/tx/</Languages><GeoIP>http://geo.test.invalid/</GeoIP>"
                            "<IPCheck>http://ip4.test.invalid/</IPCheck>"));
    manager().checkVersion(false);
    ASSERT_TRUE(observer.waitFor("language:finished"));
    EXPECT_EQ(observer.count("version:Extensions"), 1);
    EXPECT_EQ(manager().getLanguageBaseUrl(), "http://lang.test.invalid/tx/");
    EXPECT_EQ(manager().getGeoUrl(), "http://geo.test.invalid/");
    EXPECT_EQ(manager().getIpCheckUrl(false), "http://ip4.test.invalid/");
    // Without IPCheck6 the IPv6 endpoint stays.
    EXPECT_EQ(manager().getIpCheckUrl(true), server.url("/ip6"));
    EXPECT_EQ(requestsFor("/version.xml.sign"), 1);
    EXPECT_EQ(requestsFor("/version.xml"), 1);
}

TEST_F(UpdateManagerTest, VersionInformationWithoutLinksStillReachesTheListeners) {
    // The root element has another name and there are no Links. The listeners must be told all the
    // same, and the manager keeps the addresses it was created with.
    serveVersion("<Other><Extensions/></Other>");
    manager().checkVersion(false);
    ASSERT_TRUE(observer.waitFor("language:finished"));
    EXPECT_EQ(observer.count("version:Extensions"), 1);
    EXPECT_EQ(manager().getGeoUrl(), server.url("/geo.gz"));
}

TEST_F(UpdateManagerTest, VersionFailuresAreLoggedAndTheFollowUpsRunOnce) {
    const std::string prefix = "log:" + warning + ":Failed to check for new version: ";
    // Each case lists every reason that must be logged. A missing signature does not end the
    // check: the version file is still fetched, so "unsigned" and "missing" give two entries each,
    // while a signature that is present but wrong gives one.
    const struct {
        const char* name;
        std::string version;
        std::string signature;
        std::vector<std::string> reasons;
    } cases[] = {
        { "unsigned", versionXml(""), "", { "Could not download the digital signature (HTTP/1.1 404 Not Found (",
                                            "Could not verify the version data" } },
        { "wrong signature", versionXml(""), key.sign("something else"), { "Could not verify the version data" } },
        { "not xml", "<DCUpdate><Links>", key.sign("<DCUpdate><Links>"), { "Could not parse the version data (" } },
        { "missing", "", "", { "Could not download the digital signature (", "Could not download the version file (" } },
    };
    for (const auto& c : cases) {
        {
            // Files left from the case before would turn "missing" into a case with a version
            // file, so the map is emptied first.
            std::lock_guard<std::mutex> lock(filesLock);
            files.clear();
        }
        if (!c.version.empty())
            serve("/version.xml", c.version);
        if (!c.signature.empty())
            serve("/version.xml.sign", c.signature);
        manager().checkVersion(false);
        ASSERT_TRUE(observer.waitFor("language:finished")) << c.name;
        // Whatever was logged arrives before the follow-ups run.
        for (const std::string& reason : c.reasons)
            EXPECT_EQ(observer.count(prefix + reason), 1) << c.name << ": " << reason;
        // Together with the single counts above, the total shows that nothing else was logged
        // under this prefix.
        EXPECT_EQ(observer.count(prefix), static_cast<int>(c.reasons.size())) << c.name;
        EXPECT_EQ(observer.count("language:finished"), 1) << c.name;
        EXPECT_EQ(observer.count("version:"), 0) << c.name;
        EXPECT_EQ(manager().getGeoUrl(), server.url("/geo.gz")) << c.name;
        // The manager is deleted before the events are cleared, so that nothing it still reports
        // can slip into the next case.
        UpdateManager::deleteInstance();
        observer.clear();
    }
}

// Nothing is served, so both downloads end with a 404. A refusal is reported within the call
// itself, which is why its count can be read without waiting.
TEST_F(UpdateManagerTest, ManualCheckReportsItsFailuresAndARefusal) {
    manager().checkVersion(true);
    // The signature download runs: a second manual check is refused.
    manager().checkVersion(true);
    EXPECT_EQ(observer.count("failed:An update is already being downloaded!"), 1);
    ASSERT_TRUE(observer.waitFor("language:finished"));
    EXPECT_EQ(observer.count("failed:Failed to check for new version: Could not download the version file ("), 1);
    // A manual check logs its failures as errors, where an automatic one logs warnings. The two
    // are the signature and the version file; the listeners' failure event is expected once for
    // the version file.
    EXPECT_EQ(observer.count("log:" + std::to_string(LogMessage::SEV_ERROR) + ":Failed to check for new version: "), 2);
}

TEST_F(UpdateManagerTest, AddressesAreFoundInTheCheckAnswer) {
    using namespace std::string_literals;
    // For IPv4 the first valid dotted address anywhere in the text counts. For IPv6 the body must
    // be the address alone, with at most one line ending, and spelt exactly as the system would
    // print it: lower case, no leading zeros, the longest run of zero groups shortened. So
    // "2001:db8::1\n" is taken, but a second "\n" or "DB8" gives an empty result.
    const struct {
        std::string body;
        bool ipv6;
        const char* address;
    } cases[] = {
        { "203.0.113.7\n", false, "203.0.113.7" },
        { "<html><body>Current IP Address: 203.0.113.7</body></html>", false, "203.0.113.7" },
        { "198.51.100.1 and 203.0.113.7", false, "198.51.100.1" },
        { "999.1.1.1", false, "" },
        { "2001:db8::1", true, "2001:db8::1" },
        { "2001:db8::1\n", true, "2001:db8::1" },
        { "2001:db8::1\r\n", true, "2001:db8::1" },
        { "2001:db8::1\n\n", true, "" },
        { "::ffff:192.0.2.1", true, "::ffff:192.0.2.1" },
        { "2001:DB8::1", true, "" },
        { "2001:db8:0:0:0:0:0:1", true, "" },
        // Addresses without a run of zero groups are written in full.
        { "2a02:8108:1234:5678:9abc:def0:1234:5678\n", true, "2a02:8108:1234:5678:9abc:def0:1234:5678" },
        { "2001:db8:0:1:1:1:1:1", true, "2001:db8:0:1:1:1:1:1" },
        { "2001:0db8:1:1:1:1:1:1", true, "" },
        { "address 2001:db8::1", true, "" },
        // Only the part before a NUL byte would be read as the address.
        { "2001:db8::1\0 hub text"s, true, "" },
        { "203.0.113.7\0"s, false, "203.0.113.7" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateManager::findAddress(c.body, c.ipv6), c.address) << c.body;
}

TEST_F(UpdateManagerTest, AddressCheckStoresWhatItFinds) {
    serve("/ip4", "Current IP Address: 203.0.113.7\n");
    // The upper-case spelling is not accepted, so this check ends without an address and the
    // stored one, ending in 99, must survive.
    serve("/ip6", "2001:DB8::7");
    settings().setStr(SettingsManager::ExternalIp6, "2001:db8::99");
    manager().checkIP(false, false);
    manager().checkIP(false, true);
    ASSERT_TRUE(observer.waitFor("ip4:"));
    ASSERT_TRUE(observer.waitFor("ip6:"));
    EXPECT_EQ(observer.count("ip4:203.0.113.7"), 1);
    EXPECT_EQ(settings().getStr(SettingsManager::ExternalIp), "203.0.113.7");
    EXPECT_EQ(observer.count("ip6:"), 1);
    EXPECT_EQ(observer.count("ip6:2"), 0);
    EXPECT_EQ(settings().getStr(SettingsManager::ExternalIp6), "2001:db8::99");

    // Without clearing, the wait below would be met by the event of the first round. The empty
    // answer must be reported but must not wipe the address stored before.
    observer.clear();
    serve("/ip4", "");
    manager().checkIP(false, false);
    ASSERT_TRUE(observer.waitFor("ip4:"));
    EXPECT_EQ(observer.count("ip4:"), 1);
    EXPECT_EQ(settings().getStr(SettingsManager::ExternalIp), "203.0.113.7");
}

TEST_F(UpdateManagerTest, AddressChecksFollowTheVersionCheckOnlyWithoutDetection) {
    serveVersion(versionXml(""));
    serve("/ip4", "203.0.113.9");
    // SetUp switched this off. With it on in both halves, the detection setting is the only
    // difference between them.
    settings().setBool(SettingsManager::IPUpdate, true);
    settings().setBool(SettingsManager::AutoDetectIncomingConnection, true);
    manager().checkVersion(false);
    ASSERT_TRUE(observer.waitFor("language:finished"));
    EXPECT_FALSE(manager().isDownloading(UpdateManager::Ipv4Check));
    EXPECT_EQ(requestsFor("/ip4"), 0);

    settings().setBool(SettingsManager::AutoDetectIncomingConnection, false);
    manager().checkVersion(false);
    // "language:finished" is still held from the first half and would be met at once, whereas no
    // "ip4:" event has been recorded yet.
    ASSERT_TRUE(observer.waitFor("ip4:"));
    EXPECT_EQ(settings().getStr(SettingsManager::ExternalIp), "203.0.113.9");
}

TEST_F(UpdateManagerTest, HourlyCheckComesAfterAnHour) {
    serve("/ip4", "203.0.113.5");
    settings().setBool(SettingsManager::UpdateIPHourly, true);
    // Read before the manager exists, so the manager cannot have counted from an earlier tick. The
    // Minute event is called directly with made-up ticks: one minute and exactly one interval
    // after start are too early, one interval and a minute is due.
    const uint64_t start = TimerManager::getTick();
    manager().on(TimerManagerListener::Minute(), start + 60 * 1000);
    manager().on(TimerManagerListener::Minute(), start + UpdateManager::ipCheckInterval);
    EXPECT_FALSE(manager().isDownloading(UpdateManager::Ipv4Check));
    manager().on(TimerManagerListener::Minute(), start + UpdateManager::ipCheckInterval + 60 * 1000);
    ASSERT_TRUE(observer.waitFor("ip4:203.0.113.5"));
}

// A parse that stopped at the comma would read "12,5" as 12 and so take a newer file for an older
// one.
TEST(UpdateManagerRevisionTest, EitherSeparatorGivesTheSameRevision) {
    EXPECT_DOUBLE_EQ(UpdateManager::parseRevision("12.5"), 12.5);
    EXPECT_DOUBLE_EQ(UpdateManager::parseRevision("12,5"), 12.5);
    EXPECT_DOUBLE_EQ(UpdateManager::parseRevision("7"), 7);
}

TEST_F(UpdateManagerTest, NewerLanguageFileReplacesTheCurrentOneOnlyWhenItReads) {
    settings().setStr(SettingsManager::LanguageFile, "fi-FI.xml");
    config.write("Language/fi-FI.xml", "<Language Revision=\"3\"><Strings/></Language>");
    const std::string newer = "<Language Revision=\"5\"><Strings/></Language>";

    // "3,0" equals the revision 3 of the file on disk, so the check finishes without a download.
    serve("/tx/checkLangVersion.php?lc=fi-FI", "3,0");
    manager().checkLanguage();
    ASSERT_TRUE(observer.waitFor("language:finished"));
    EXPECT_EQ(observer.count("language:downloading"), 0);

    observer.clear();
    serve("/tx/checkLangVersion.php?lc=fi-FI", "5.0");
    // The service offers revision 5 but delivers a page that does not parse, its last tag being
    // cut off. The file must be read successfully before it may replace the old one.
    serve("/tx/fi-FI.xml", "<html>maintenance</html");
    manager().checkLanguage();
    ASSERT_TRUE(observer.waitFor("language:failed:"));
    EXPECT_EQ(config.read("Language/fi-FI.xml"), "<Language Revision=\"3\"><Strings/></Language>");
    EXPECT_EQ(observer.count("log:" + warning + ":Failed to update the language \"Finnish (Finland)\" ("), 1);

    observer.clear();
    serve("/tx/fi-FI.xml", newer);
    manager().checkLanguage();
    ASSERT_TRUE(observer.waitFor("language:finished"));
    EXPECT_EQ(observer.count("language:downloading"), 1);
    EXPECT_EQ(config.read("Language/fi-FI.xml"), newer);
    EXPECT_EQ(observer.count("log:" + info + ":The language \"Finnish (Finland)\" has been successfully updated."), 1);
}

TEST_F(UpdateManagerTest, ALanguageUpdateKeepsToTheLanguageItWasCheckedFor) {
    const std::string own = "<Language Revision=\"1\"><Strings>mine</Strings></Language>";
    const std::string newer = "<Language Revision=\"5\"><Strings/></Language>";
    // The user's own file name is served too, with the newer content. An update that followed the
    // changed setting would thus succeed, overwrite mine.xml and be caught by the comparison
    // below.
    const std::map<std::string, std::string> served = {
        { "/tx/checkLangVersion.php?lc=fi-FI", "5.0" }, { "/tx/fi-FI.xml", newer }, { "/tx/mine.xml", newer } };
    // The user picks a file of their own while the check, or the download it led to, runs.
    for (const char* switchedAt : { "/tx/checkLangVersion.php?lc=fi-FI", "/tx/fi-FI.xml" }) {
        // The round before changed the setting and replaced the Finnish file, so both are put
        // back.
        settings().setStr(SettingsManager::LanguageFile, "fi-FI.xml");
        config.write("Language/fi-FI.xml", "<Language Revision=\"3\"><Strings/></Language>");
        config.write("mine.xml", own);
        ScriptedHttpServer languages([&](const ScriptedHttpServer::Request& request) {
            // The setting is changed while the request is being handled, before its answer goes
            // out. The change therefore surely falls between the start of this download and its
            // completion.
            if (request.target == switchedAt)
                settings().setStr(SettingsManager::LanguageFile, config.file("mine.xml"));
            const auto found = served.find(request.target);
            return found == served.end() ? ScriptedHttpServer::answer("", "404 Not Found")
                                         : ScriptedHttpServer::answer(found->second);
        });
        UpdateEndpoints endpoints;
        endpoints.languageBaseUrl = languages.url("/tx/");
        observedManager(endpoints).checkLanguage();
        ASSERT_TRUE(observer.waitFor("language:finished")) << switchedAt;
        EXPECT_EQ(config.read("mine.xml"), own) << switchedAt;
        EXPECT_EQ(config.read("Language/fi-FI.xml"), newer) << switchedAt;
        EXPECT_EQ(observer.count("log:" + info + ":The language \"Finnish (Finland)\" has been successfully updated."), 1)
            << switchedAt;
        // The manager must go before the server of this round, which ends with the loop body, and
        // before the next round creates another manager.
        UpdateManager::deleteInstance();
        observer.clear();
    }
}

TEST_F(UpdateManagerTest, ADownloadThatCannotBeWrittenWholeLeavesTheOldFile) {
    settings().setStr(SettingsManager::LanguageFile, "fi-FI.xml");
    const std::string oldLanguage = "<Language Revision=\"3\"><Strings/></Language>";
    const std::string languageFile = config.file("Language/fi-FI.xml");
    const std::string packedDatabase = GeoManager::databasePath() + ".gz";
    config.write("Language/fi-FI.xml", oldLanguage);
    writeWholeFile(packedDatabase, "old database");
    // Larger than the disk has room for.
    const std::string padding(64 * 1024, ' ');
    serve("/tx/checkLangVersion.php?lc=fi-FI", "5");
    serve("/tx/fi-FI.xml", "<Language Revision=\"5\"><Strings/>" + padding + "</Language>");
    serve("/geo.gz", "new database" + padding);
    // Both updates go through the same steps by way of a member function pointer. The 64 KiB of
    // spaces leave the language file valid XML, so it is its size and not its content that makes
    // it fail.
    const struct {
        std::string file;
        std::string content;
        void (UpdateManager::*start)();
        std::string failure;
    } cases[] = {
        { languageFile, oldLanguage, &UpdateManager::checkLanguage, "Failed to update the language \"Finnish (Finland)\" (" },
        { packedDatabase, "old database", &UpdateManager::updateGeo, "Country IP database could not be updated (" },
    };
    for (const auto& c : cases) {
        {
            // Files may not grow past 4,096 bytes while this object lives. The block ends it
            // before the files are compared, and the wait inside keeps it in force until the
            // download has failed.
            test::FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.active);
            (manager().*c.start)();
            ASSERT_TRUE(observer.waitFor("log:" + warning + ":" + c.failure)) << c.file;
        }
        EXPECT_EQ(File(c.file, File::READ, 0).read(), c.content) << c.file;
        // getSize gives -1 for a file that does not exist: the partly written copy must be gone as
        // well.
        EXPECT_EQ(File::getSize(c.file + ".tmp"), -1) << c.file;
    }
}

TEST_F(UpdateManagerTest, CountryDatabaseIsFetchedWhenMissingEmptyOrOld) {
    if (!test::TestCountryDatabase::available())
        GTEST_SKIP() << "the MaxMind DB writer or mmdblookup is not installed";
    const std::string packed = GeoManager::databasePath() + ".gz";
    ASSERT_TRUE(test::TestCountryDatabase::writeCompressed(config.file("served.gz"), "DK"));
    serve("/geo.gz", config.read("served.gz"));
    GeoManager::getInstance()->openDatabase();

    manager().checkGeoDatabaseAge();
    ASSERT_TRUE(observer.waitFor("log:" + info + ":Country IP database has been successfully updated"));
    EXPECT_EQ(observer.count("log:" + info + ":Updating country IP database..."), 1);
    EXPECT_EQ(GeoManager::getInstance()->lookupCountry("10.1.2.3"), "DK");

    // Sets the file's modification time back, so that its age can be tested without waiting. The
    // limit lies between the two values tried: 89 days leave the file alone, 91 days fetch it
    // again.
    const auto age = [&packed](int64_t seconds) {
        const utimbuf times{ std::time(nullptr) - seconds, std::time(nullptr) - seconds };
        ::utime(packed.c_str(), &times);
    };
    age(89 * 24 * 3600);
    manager().checkGeoDatabaseAge();
    EXPECT_FALSE(manager().isDownloading(UpdateManager::Geo));
    EXPECT_EQ(requestsFor("/geo.gz"), 1);

    age(91 * 24 * 3600);
    manager().checkGeoDatabaseAge();
    ASSERT_TRUE(observer.waitFor("log:" + info + ":Updating country IP database..."));
    // The log entries of the first fetch are still held, so it is the second request at the server
    // that shows the new fetch.
    for (int i = 0; i < 500 && requestsFor("/geo.gz") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(requestsFor("/geo.gz"), 2);
}

TEST_F(UpdateManagerTest, DamagedCountryDownloadIsNotTaken) {
    if (!test::TestCountryDatabase::available())
        GTEST_SKIP() << "the MaxMind DB writer or mmdblookup is not installed";
    // A readable database is in use before the damaged download arrives; the lookup further down
    // must still give its "FI".
    ASSERT_TRUE(test::TestCountryDatabase::write(GeoManager::databasePath(), "FI"));
    GeoManager::getInstance()->openDatabase();
    serve("/geo.gz", "<html>not here</html>");
    manager().updateGeo();
    ASSERT_TRUE(observer.waitFor("log:" + warning + ":Country IP database could not be updated ("));
    EXPECT_EQ(observer.count("log:" + info + ":Country IP database has been successfully updated"), 0);
    EXPECT_EQ(GeoManager::getInstance()->lookupCountry("10.1.2.3"), "FI");
    // A download that was refused is fetched again at the next check.
    EXPECT_EQ(File::getSize(GeoManager::databasePath() + ".gz"), -1);
}

TEST_F(UpdateManagerTest, AnOversizedDownloadFailsAtTheLimitAndNothingIsStored) {
    serve("/geo.gz", std::string(UpdateManager::maxDownloadBytes + 1, 'x'));
    manager().updateGeo();
    ASSERT_TRUE(observer.waitFor("log:" + warning + ":Country IP database could not be updated ("));
    // A body of x's could not be unpacked either and would fail with the same opening words. The
    // reason in brackets shows that the download was stopped for its size, one byte past the
    // limit.
    EXPECT_EQ(observer.count("log:" + warning + ":Country IP database could not be updated (Too much data in response body ("), 1);
    EXPECT_EQ(File::getSize(GeoManager::databasePath() + ".gz"), -1);
}

TEST_F(UpdateManagerTest, ASilentServerTimesOutAndTheChecksGoOn) {
    auto& clock = clockByHand();
    std::mutex gate;
    std::condition_variable released;
    bool done = false;
    // Accepts the request and then blocks without sending anything until done is set. The mutex,
    // the condition and the flag are declared before the server, so they outlive its handler.
    ScriptedHttpServer silent([&](const ScriptedHttpServer::Request&) {
        std::unique_lock<std::mutex> lock(gate);
        released.wait(lock, [&] { return done; });
        return std::string();
    });
    UpdateEndpoints endpoints;
    endpoints.versionUrls = { silent.url("/version.xml"), silent.url("/version.xml"), silent.url("/version.xml") };
    UpdateManager::newInstance(endpoints);
    UpdateManager::getInstance()->addListener(&observer);
    LogManager::getInstance()->addListener(&observer);
    UpdateManager::getInstance()->checkVersion(false);

    // Each download's silence is only counted from its own start, so time moves on until both have ended.
    for (int i = 0; i < 400 && observer.count("language:finished") == 0; ++i) {
        // Each step is 1 ms longer than the allowed silence, so one step after a download's start
        // is enough to end it. The real 50 ms give the socket thread time to notice, and 400 steps
        // bound the loop to about 20 seconds.
        clock.advance(std::chrono::milliseconds(UpdateManager::downloadNoDataTimeout + 1));
        std::this_thread::sleep_for(50ms);
    }
    {
        // Lets the handlers return, for the server could not be taken down while they wait.
        std::lock_guard<std::mutex> lock(gate);
        done = true;
    }
    released.notify_all();
    const std::string failed = "log:" + warning + ":Failed to check for new version: ";
    EXPECT_EQ(observer.count(failed + "Could not download the digital signature (Connection timeout ("), 1);
    EXPECT_EQ(observer.count(failed + "Could not download the version file (Connection timeout ("), 1);
    EXPECT_EQ(observer.count("language:finished"), 1);
    EXPECT_FALSE(UpdateManager::getInstance()->isDownloading(UpdateManager::Version));
}

TEST_F(UpdateManagerTest, ATricklingServerIsCutOffAndTheNextCheckStarts) {
    auto& clock = clockByHand();
    std::atomic<bool> stopped{ false };
    // Never silent for long and never done: one header line after another.
    ScriptedHttpServer trickling([&](const ScriptedHttpServer::Request&, const ScriptedHttpServer::Writer& write) {
        // Ends when a write fails, as it does once the client has closed the connection, or when
        // the test sets stopped.
        for (bool open = write("HTTP/1.1 200 OK\r\n"); open && !stopped; open = write("X-Filler: 1\r\n"))
            std::this_thread::sleep_for(5ms);
    });
    UpdateEndpoints endpoints;
    endpoints.geoUrl = trickling.url("/geo.gz");
    observedManager(endpoints).updateGeo();

    const std::string failed = "log:" + warning + ":Country IP database could not be updated (";
    // Time moves in steps shorter than the silence allowed, while the lines keep coming.
    for (int i = 0; i < 400 && observer.count(failed) == 0; ++i) {
        // Half the allowed silence per step, while about ten header lines arrive in the 50 ms
        // between steps. The timeout for silence is thus not reached, and only a limit on the
        // whole download can end it.
        clock.advance(std::chrono::milliseconds(UpdateManager::downloadNoDataTimeout / 2));
        std::this_thread::sleep_for(50ms);
    }
    // Kept in a variable and asserted only after stopped is set, so that a failure does not leave
    // the handler sending.
    const bool cutOff = observer.count(failed) == 1;
    if (cutOff)
        UpdateManager::getInstance()->checkGeoDatabaseAge();
    for (int i = 0; cutOff && i < 500 && trickling.requests().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    stopped = true;
    ASSERT_TRUE(cutOff);
    EXPECT_EQ(trickling.requests().size(), 2u);
    EXPECT_EQ(File::getSize(GeoManager::databasePath() + ".gz"), -1);
}

TEST_F(UpdateManagerTest, AStopDuringTheVersionCheckStartsNoFurtherDownloads) {
    std::mutex gate;
    // While the test holds this mutex the handler cannot answer, so the signature download is
    // still open when abortAll() is called.
    std::unique_lock<std::mutex> held(gate);
    ScriptedHttpServer slow([&gate](const ScriptedHttpServer::Request&) {
        std::lock_guard<std::mutex> open(gate);
        return ScriptedHttpServer::answer("late");
    });
    UpdateEndpoints endpoints;
    endpoints.versionUrls = { slow.url("/version.xml"), slow.url("/version.xml"), slow.url("/version.xml") };
    observedManager(endpoints).checkVersion(false);
    for (int i = 0; i < 500 && slow.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(slow.requests().size(), 1u);

    HttpConnection::abortAll();
    // Released before any assertion can end the test, which would leave the server held.
    const bool checked = observer.waitFor("language:finished");
    held.unlock();
    ASSERT_TRUE(checked);
    const std::string failed = "log:" + warning + ":Failed to check for new version: ";
    EXPECT_EQ(observer.count(failed + "Could not download the digital signature (Disconnected ("), 1);
    EXPECT_EQ(observer.count(failed + "Could not download the version file (Disconnected ("), 1);
    // Waits for the sockets to end before counting again: a download started after the stop would
    // have shown up as a second request by then. The version file is reported as disconnected
    // although it was never asked for.
    for (int i = 0; i < 500 && BufferedSocket::liveCount != liveBefore; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slow.requests().size(), 1u);
}

TEST_F(UpdateManagerTest, DestroyingTheManagerStopsItsDownloads) {
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    ScriptedHttpServer slow([&gate](const ScriptedHttpServer::Request&) {
        std::lock_guard<std::mutex> open(gate);
        return ScriptedHttpServer::answer("203.0.113.1");
    });
    UpdateEndpoints endpoints;
    endpoints.ipCheckUrl = slow.url("/ip4");
    UpdateManager::newInstance(endpoints);
    UpdateManager::getInstance()->addListener(&observer);
    UpdateManager::getInstance()->checkIP(false, false);
    for (int i = 0; i < 500 && slow.requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // Deleted while the request is still unanswered. The answer released afterwards holds a valid
    // address, so a download that outlived the manager would show up as an "ip4:" event; the wait
    // for the sockets gives it time to do so.
    UpdateManager::deleteInstance();
    held.unlock();
    for (int i = 0; i < 500 && BufferedSocket::liveCount != liveBefore; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(observer.count("ip4:"), 0);
}

} // namespace
} // namespace vesk

#include "settings/WebServerSettings.h"

#include <torvane/SimpleXML.h>

#include "support/JsonLibraryError.h"
#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webserver {
namespace {

using json = nlohmann::json;
using S = WebServerSettings;

class WebServerSettingsTest : public testing::Test {
protected:
    ServerSettingItem& item(S::Setting setting) { return settings.getSettingItems()[setting]; }

    void writeFile(const std::string& text) { config.write(S::fileName, text); }
    std::string fileText() { return config.read(S::fileName); }
    bool fileExists() { return std::filesystem::exists(config.file(S::fileName)); }

    ErrorFunction collectErrors() {
        return [this](const std::string& message) {
            std::lock_guard<std::mutex> l(errorsCS);
            errors.push_back(message);
        };
    }
    void load() { settings.loadSettings(collectErrors()); }
    void save() { settings.saveSettings(collectErrors()); }

    std::string loadFailure(const std::string& reason) {
        return "Failed to load the file " + config.file(S::fileName) + ": " + reason;
    }

    void expectDefaults() {
        for (const auto& i : settings.getSettingItems())
            EXPECT_TRUE(i.isDefault()) << i.name;
    }

    vesk::test::TempConfigDirectory config;
    vesk::Speaker<WebServerManagerListener> server;
    S settings{server};
    std::mutex errorsCS;
    std::vector<std::string> errors;
};

TEST_F(WebServerSettingsTest, ItemsComeInTheirFixedOrderWithTheirDefaults) {
    const auto& items = settings.getSettingItems();
    ASSERT_EQ(items.size(), 26u);
    EXPECT_EQ(items[S::PLAIN_PORT].name, "web_plain_port");
    EXPECT_EQ(items[S::PLAIN_PORT].getNumber(), 5600);
    EXPECT_EQ(items[S::TLS_PORT].getNumber(), 5601);
    EXPECT_EQ(items[S::TLS_CERT_KEY_PATH].type, ApiSettingItem::TYPE_EXISTING_FILE_PATH);
    EXPECT_EQ(items[S::SERVER_THREADS].getMinMax().min, 1);
    EXPECT_EQ(items[S::DEFAULT_SESSION_IDLE_TIMEOUT].getTitle(), "Default session inactivity timeout (minutes)");
    EXPECT_EQ(items[S::DEFAULT_SESSION_IDLE_TIMEOUT].getMinMax().max, 2147483647);
    EXPECT_EQ(items[S::PING_TIMEOUT].getTitle(), "Socket ping timeout (seconds)");
    EXPECT_TRUE(items[S::EXTENSIONS_AUTO_UPDATE].getBool());
    EXPECT_EQ(items[S::LIST_MENUITEMS_HOOK_TIMEOUT].name, "list_menuitems_hook_timeout");
    EXPECT_EQ(items[S::LIST_MENUITEMS_HOOK_TIMEOUT].getNumber(), 1);

    const auto& engines = items[S::EXTENSION_ENGINES];
    EXPECT_EQ(engines.itemType, ApiSettingItem::TYPE_STRUCT);
    EXPECT_EQ(engines.getValue(),
              json::parse(R"([{"arguments":[],"command":"nodejs;node","name":"node"},
                              {"arguments":[],"command":"python3;python","name":"python3"}])"));
    const auto fields = engines.getObjectFields();
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1]->name, "command");
    EXPECT_EQ(fields[1]->getHelpText().rfind("Multiple commands can specified", 0), 0u);
    EXPECT_TRUE(fields[2]->isOptional());
    EXPECT_EQ(fields[2]->itemType, ApiSettingItem::TYPE_STRING);
    EXPECT_TRUE(items[S::PING_INTERVAL].getObjectFields().empty());
}

TEST_F(WebServerSettingsTest, WithoutFilesEverythingKeepsItsDefaultAndNothingIsWritten) {
    load();
    expectDefaults();
    save();
    EXPECT_FALSE(fileExists());
    EXPECT_TRUE(errors.empty());
}

TEST_F(WebServerSettingsTest, TheFileHoldsOnlyChangedValuesSortedAndIndented) {
    settings.setItemValue(item(S::PLAIN_PORT), 6000);
    settings.setItemValue(item(S::PING_TIMEOUT), 5);
    settings.setItemValue(item(S::SERVER_THREADS), 4);
    save();
    EXPECT_EQ(fileText(), "{\n  \"settings\": {\n    \"ping_timeout\": 5,\n    \"web_plain_port\": 6000\n  },\n"
                          "  \"version\": 1\n}");
    struct stat status {};
    ASSERT_EQ(::stat(config.file(S::fileName).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    settings.setItemValue(item(S::PLAIN_PORT), 5600);
    settings.resetItemValue(item(S::PING_TIMEOUT));
    save();
    EXPECT_EQ(json::parse(fileText()), json::parse(R"({"settings":{},"version":1})"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(WebServerSettingsTest, DefaultsAreNeverWritten) {
    settings.setDefaultItemValue(item(S::PING_INTERVAL), 45);
    save();
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(item(S::PING_INTERVAL).getNumber(), 45);
}

TEST_F(WebServerSettingsTest, SavedValuesComeBackAtTheNextStart) {
    const json engines = json::parse(R"([{"name":"deno","command":"deno","arguments":["run","-A"]}])");
    settings.setItemValue(item(S::EXTENSION_ENGINES), engines);
    settings.setItemValue(item(S::PLAIN_BIND_ADDRESS), "127.0.0.1");
    settings.setItemValue(item(S::EXTENSIONS_DEBUG_MODE), true);
    save();

    vesk::Speaker<WebServerManagerListener> otherServer;
    S restarted(otherServer);
    otherServer.fire(WebServerManagerListener::LoadSettings(), collectErrors());
    EXPECT_EQ(restarted.getSettingItem(S::EXTENSION_ENGINES).getValue(), engines);
    EXPECT_EQ(restarted.getSettingItem(S::PLAIN_BIND_ADDRESS).getString(), "127.0.0.1");
    EXPECT_TRUE(restarted.getSettingItem(S::EXTENSIONS_DEBUG_MODE).getBool());
    EXPECT_TRUE(errors.empty());
}

TEST_F(WebServerSettingsTest, BadMembersAreSkippedAndTheRestLoads) {
    writeFile(R"({"settings":{"web_plain_port":70000,"ping_timeout":5,"no_such_setting":1,
                  "Ping_Interval":3,"web_tls_port":"5700","extension_engines":[{"name":"x"}],
                  "web_server_threads":4},"version":1})");
    load();
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(item(S::PLAIN_PORT).getNumber(), 5600);
    EXPECT_EQ(item(S::PING_TIMEOUT).getNumber(), 5);
    EXPECT_TRUE(item(S::PING_INTERVAL).isDefault()) << "keys are case-sensitive";
    EXPECT_TRUE(item(S::TLS_PORT).isDefault());
    EXPECT_TRUE(item(S::EXTENSION_ENGINES).isDefault()) << "an engine without a command";
    EXPECT_TRUE(item(S::SERVER_THREADS).isDefault());

    // Loading changes nothing that needs saving.
    std::filesystem::remove(config.file(S::fileName));
    save();
    EXPECT_FALSE(fileExists());
}

TEST_F(WebServerSettingsTest, AMemberRemovedFromTheFileRestoresItsDefault) {
    settings.setItemValue(item(S::PING_TIMEOUT), 5);
    settings.setItemValue(item(S::PING_INTERVAL), 7);
    save();
    writeFile(R"({"settings":{"ping_interval":7},"version":1})");

    vesk::Speaker<WebServerManagerListener> otherServer;
    S restarted(otherServer);
    restarted.loadSettings(collectErrors());
    EXPECT_TRUE(restarted.getSettingItem(S::PING_TIMEOUT).isDefault());
    EXPECT_EQ(restarted.getSettingItem(S::PING_INTERVAL).getNumber(), 7);
}

TEST_F(WebServerSettingsTest, UnusableFilesAreReportedAndKeepTheDefaults) {
    const auto versionMissing = vesk::test::jsonLibraryError([] { (void)json::object().at("version"); });
    const auto versionText = vesk::test::jsonTypeError<double>(json("1"));
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {R"({"settings":{"ping_timeout":5},"version":2})", "Config version 2 is not supported"},
        {R"({"settings":{"ping_timeout":5},"version":7.9})", "Config version 7 is not supported"},
        {R"({"settings":{"ping_timeout":5}})", versionMissing},
        {R"({"settings":{"ping_timeout":5},"version":"1"})", versionText},
        {R"({"version":1})", ""},
        {R"({"settings":{"ping_timeout":5},"version":1)", ""},
        {R"({"settings":{"ping_timeout":5},"version":1} // comment)", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        errors.clear();
        writeFile(c.text);
        load();
        ASSERT_EQ(errors.size(), 1u) << c.text;
        EXPECT_EQ(errors[0].rfind(loadFailure(c.reason), 0), 0u) << errors[0];
        if (!c.reason.empty()) {
            EXPECT_EQ(errors[0], loadFailure(c.reason));
        }
        expectDefaults();
    }
}

TEST_F(WebServerSettingsTest, ABrokenFileIsRecoveredFromItsBackup) {
    // Settings that are no object are no settings file either: taken as read, they would replace the backup.
    for (const auto* broken : {"{broken", R"({"settings":[],"version":1})", R"({"settings":null,"version":1})"}) {
        errors.clear();
        writeFile(R"({"settings":{"ping_timeout":5},"version":1})");
        load();
        writeFile(broken);

        vesk::Speaker<WebServerManagerListener> otherServer;
        S restarted(otherServer);
        restarted.loadSettings(collectErrors());
        EXPECT_EQ(restarted.getSettingItem(S::PING_TIMEOUT).getNumber(), 5) << broken;
        ASSERT_EQ(errors.size(), 2u) << broken;
        EXPECT_EQ(errors[0].rfind(loadFailure(""), 0), 0u);
        EXPECT_EQ(errors[1].rfind("Settings were recovered from the file " + config.file(S::fileName) + ".bak", 0),
                  0u);
    }
}

// Walking a document copies it level by level on the stack: a damaged file nested deeply enough
// would end the daemon at every start, before its backup is tried.
TEST_F(WebServerSettingsTest, ADeeplyNestedFileIsRefusedAndRecoveredFromItsBackup) {
    writeFile(R"({"settings":{"ping_timeout":5},"version":1})");
    load();
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    writeFile(R"({"settings":{"extension_engines":)" + deep + R"(,"ping_timeout":6},"version":1})");

    vesk::Speaker<WebServerManagerListener> otherServer;
    S restarted(otherServer);
    restarted.loadSettings(collectErrors());
    EXPECT_EQ(restarted.getSettingItem(S::PING_TIMEOUT).getNumber(), 5);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], loadFailure("JSON nested too deeply (more than 64 levels)"));
    EXPECT_EQ(errors[1].rfind("Settings were recovered from the file " + config.file(S::fileName) + ".bak", 0), 0u);
}

TEST_F(WebServerSettingsTest, TheLegacyFileIsImportedOnceAndWrittenAtTheNextSave) {
    vesk::SimpleXML xml;
    xml.fromXML(R"(<?xml version="1.0" encoding="utf-8"?>
<WebServer>
  <Config>
    <Server Port="" BindAddress="127.0.0.1"/>
    <TLSServer Port="5900x" BindAddress="" Certificate="/etc/web.crt"/>
    <Threads>0</Threads>
    <ExtensionsDebugMode>1</ExtensionsDebugMode>
  </Config>
  <WebUsers/>
</WebServer>)");
    ASSERT_TRUE(xml.findChild("WebServer"));
    xml.stepIn();
    server.fire(WebServerManagerListener::LoadLegacySettings(), xml);
    xml.stepUp();

    EXPECT_TRUE(item(S::PLAIN_PORT).isDefault());
    EXPECT_EQ(item(S::PLAIN_BIND_ADDRESS).getString(), "127.0.0.1");
    EXPECT_EQ(item(S::TLS_PORT).getNumber(), 5900);
    EXPECT_TRUE(item(S::TLS_BIND_ADDRESS).isDefault());
    EXPECT_EQ(item(S::TLS_CERT_PATH).getString(), "/etc/web.crt");
    EXPECT_TRUE(item(S::TLS_CERT_KEY_PATH).isDefault());
    EXPECT_EQ(item(S::SERVER_THREADS).getNumber(), 1);
    EXPECT_TRUE(item(S::EXTENSIONS_DEBUG_MODE).getBool());

    server.fire(WebServerManagerListener::SaveSettings(), collectErrors());
    EXPECT_EQ(json::parse(fileText())["settings"],
              json::parse(R"({"extensions_debug_mode":true,"web_plain_bind_address":"127.0.0.1",
                              "web_server_threads":1,"web_tls_certificate_path":"/etc/web.crt",
                              "web_tls_port":5900})"));
}

// The values web-server.json would refuse: a port above 65535 would listen on another port.
TEST_F(WebServerSettingsTest, LegacyNumbersOutOfRangeKeepTheirDefaults) {
    vesk::SimpleXML xml;
    xml.fromXML(R"(<WebServer><Config><Server Port="70000"/><TLSServer Port="-5"/>
                   <Threads>100000</Threads></Config></WebServer>)");
    ASSERT_TRUE(xml.findChild("WebServer"));
    xml.stepIn();
    settings.loadLegacySettings(xml);

    EXPECT_EQ(item(S::PLAIN_PORT).getNumber(), 5600);
    EXPECT_EQ(item(S::TLS_PORT).getNumber(), 5601);
    EXPECT_EQ(item(S::SERVER_THREADS).getNumber(), 4);
}

TEST_F(WebServerSettingsTest, ALegacyFileWithoutConfigChangesNothing) {
    vesk::SimpleXML xml;
    xml.fromXML("<WebServer><Threads>8</Threads></WebServer>");
    ASSERT_TRUE(xml.findChild("WebServer"));
    xml.stepIn();
    settings.loadLegacySettings(xml);
    expectDefaults();
    save();
    EXPECT_FALSE(fileExists());
}

TEST_F(WebServerSettingsTest, AFailingSaveIsRetriedAndReportedOncePerRunOfFailures) {
    settings.setItemValue(item(S::PING_TIMEOUT), 5);
    save();
    std::filesystem::create_directory(config.file(S::fileName + ".tmp"));

    settings.setItemValue(item(S::PING_TIMEOUT), 6);
    save();
    save();
    save();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to save the file " + config.file(S::fileName), 0), 0u) << errors[0];
    EXPECT_EQ(json::parse(fileText())["settings"]["ping_timeout"], 5);

    std::filesystem::remove(config.file(S::fileName + ".tmp"));
    save();
    EXPECT_EQ(json::parse(fileText())["settings"]["ping_timeout"], 6) << "the failed change was kept";
    EXPECT_EQ(errors.size(), 1u);

    std::filesystem::create_directory(config.file(S::fileName + ".tmp"));
    settings.setItemValue(item(S::PING_TIMEOUT), 7);
    save();
    EXPECT_EQ(errors.size(), 2u) << "a new run of failures is reported again";
}

TEST_F(WebServerSettingsTest, ChangesFromOtherThreadsDuringSavesAreNotLost) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([this, w] {
            const auto setting = w == 0 ? S::PING_TIMEOUT : w == 1 ? S::PING_INTERVAL : S::EXTENSIONS_INIT_TIMEOUT;
            for (int i = 1; i <= 60; ++i) {
                settings.setItemValue(item(setting), i);
                (void)item(setting).getNumber();
            }
        });
    }
    std::thread saver([this] {
        for (int i = 0; i < 40; ++i)
            save();
    });
    for (auto& writer : writers)
        writer.join();
    saver.join();
    save();

    const auto saved = json::parse(fileText())["settings"];
    EXPECT_EQ(saved["ping_timeout"], 60);
    EXPECT_EQ(saved["ping_interval"], 60);
    EXPECT_EQ(saved["extensions_init_timeout"], 60);
    EXPECT_TRUE(errors.empty());
}

TEST_F(WebServerSettingsTest, AKillDuringSavesLeavesAWholeFile) {
    // Long enough values that a save takes a while, so the kills land inside writes.
    json engines = json::array();
    for (int i = 0; i < 3000; ++i)
        engines.push_back({{"name", "engine" + std::to_string(i)}, {"command", std::string(200, 'c')},
                           {"arguments", json::array()}});
    settings.setItemValue(item(S::EXTENSION_ENGINES), engines);
    save();

    for (int round = 0; round < 6; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int timeout = 1;; timeout = timeout % 10000 + 1) {
                settings.setItemValue(item(S::PING_TIMEOUT), timeout);
                settings.saveSettings([](const std::string&) {});
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 37 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        vesk::Speaker<WebServerManagerListener> otherServer;
        S restarted(otherServer);
        restarted.loadSettings(collectErrors());
        EXPECT_TRUE(errors.empty()) << "round " << round << ": " << errors.front();
        EXPECT_EQ(restarted.getSettingItem(S::EXTENSION_ENGINES).getValue().size(), 3000u) << "round " << round;
    }
}

TEST_F(WebServerSettingsTest, TheSettingsFileLivesInTheConfigurationDirectory) {
    EXPECT_EQ(S::settingsFilePath(), config.file("web-server.json"));
}

TEST_F(WebServerSettingsTest, OtherJsonSettingsFilesShareTheFormat) {
    ASSERT_TRUE(S::saveSettingFile(json::array({"a"}), vesk::Util::UserConfig, "web-users.json", collectErrors(), 3));
    json received;
    int receivedVersion = 0;
    EXPECT_TRUE(S::loadSettingFile(
        vesk::Util::UserConfig, "web-users.json",
        [&](const json& value, int version) {
            received = value;
            receivedVersion = version;
        },
        collectErrors(), 3));
    EXPECT_EQ(received, json::array({"a"}));
    EXPECT_EQ(receivedVersion, 3);
    EXPECT_FALSE(S::loadSettingFile(vesk::Util::UserConfig, "missing.json", nullptr, collectErrors(), 3));
    EXPECT_TRUE(errors.empty());
}

} // namespace
} // namespace webserver

/*
 * Exercises the settings routes over HTTP: reading values, defaults and definitions, and writing
 * or resetting them. The fixture logs in an administrator and a user who may only view, and tests
 * add further users where a permission in between matters. Many tests pair a valid nick with one
 * refused member and then read the nick back, which shows that a request is taken whole or not at
 * all. Where the answer alone proves too little, they look into the settings manager or the saved
 * file.
 */
#include "webapi/api/ApiTestEnvironment.h"

#include "modules/SettingApi.h"

#include <torvane/File.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

using namespace webserver;
using nlohmann::json;

namespace {

class SettingApiRoutesTest : public ::testing::Test {
protected:
    SettingApiRoutesTest() {
        env.addUser("admin", "secret");
        // The list names all the permissions this user gets. The administrator above is added
        // without a list and passes the checks for settings_edit and admin alike.
        env.addUser("viewer", "secret", {"settings_view"});
        admin = test::ApiTestEnvironment::bearer(env.login("admin", "secret")["auth_token"]);
        viewer = test::ApiTestEnvironment::bearer(env.login("viewer", "secret")["auth_token"]);
    }

    test::ApiTestEnvironment::Answer post(const std::string& route, const json& body,
                                          const test::ApiTestEnvironment::Headers& who) {
        return env.http("POST", "settings/" + route, body, who);
    }

    test::ApiTestEnvironment env;
    test::ApiTestEnvironment::Headers admin;
    test::ApiTestEnvironment::Headers viewer;
};

TEST_F(SettingApiRoutesTest, ValuesDefinitionsAndDefaults) {
    // An empty list is a valid request and gives an empty object, while a body without `keys` is
    // refused with 422.
    EXPECT_EQ(post("get", {{"keys", json::array()}}, viewer).body, json::object());
    const auto missing = post("get", json::object(), viewer);
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.body["code"], "missing_field");

    const auto values = post("get", {{"keys", {"nick", "web_plain_port"}}}, viewer);
    EXPECT_EQ(values.status, 200);
    // The environment runs on a port of its own, so the current value here and the default of 5600
    // below come from different sources.
    EXPECT_EQ(values.body["web_plain_port"], env.plainPort);
    EXPECT_TRUE(values.body["nick"].is_string());

    const auto defaults = post("get_defaults", {{"keys", {"web_plain_port"}}}, viewer);
    EXPECT_EQ(defaults.body, (json{{"web_plain_port", 5600}}));

    const auto definitions = post("definitions", {{"keys", {"web_plain_port"}}}, viewer);
    ASSERT_EQ(definitions.status, 200);
    // Definitions come back as an array, not as an object by key like the values.
    EXPECT_EQ(definitions.body[0]["key"], "web_plain_port");
    EXPECT_EQ(definitions.body[0]["max"], 65535);

    const auto unknown = post("get", {{"keys", {"no_such_key"}}}, viewer);
    EXPECT_EQ(unknown.status, 422);
    EXPECT_EQ(unknown.body, (json{{"code", "invalid"}, {"field", "no_such_key"}, {"message", "Setting not found"}}));
}

// As many keys as there are settings can be asked for at once; a longer list only repeats keys,
// and the definitions of a few megabytes of repeats would fill gigabytes.
TEST_F(SettingApiRoutesTest, AKeyListLongerThanTheSettingsIsRefused) {
    // The limit counts both groups of settings a key can name: the core ones and the web server's
    // own.
    const auto settingCount =
        SettingApi::coreSettingItems.size() + env.server().getSettings().getSettingItems().size();
    json keys = json::array();
    // Even positions get extension_engines and odd ones nick. With four settings the list would be
    // extension_engines, nick, extension_engines, nick: as long as allowed, though it names only
    // two settings.
    while (keys.size() < settingCount)
        keys.push_back(keys.size() % 2 ? "nick" : "extension_engines");

    const auto longest = post("definitions", {{"keys", keys}}, viewer);
    ASSERT_EQ(longest.status, 200);
    EXPECT_EQ(longest.body.size(), settingCount) << "repeats within the limit are answered";
    EXPECT_EQ(longest.body.back()["key"], "nick");

    // One key over the limit. The administrator asks this time, because reset needs more than the
    // viewer has and would be answered with 403 before the length of the list could show.
    keys.push_back("nick");
    for (const auto* route : {"definitions", "get", "get_defaults", "reset"}) {
        const auto refused = post(route, {{"keys", keys}}, admin);
        EXPECT_EQ(refused.status, 422) << route;
        EXPECT_EQ(refused.body, (json{{"code", "invalid"},
                                      {"field", "keys"},
                                      {"message", "The list holds more keys than there are settings"}}))
            << route;
    }
}

TEST_F(SettingApiRoutesTest, ValueModes) {
    const auto badMode = post("get", {{"keys", {"nick"}}, {"value_mode", "auto"}}, viewer);
    EXPECT_EQ(badMode.status, 422);
    EXPECT_EQ(badMode.body["field"], "value_mode");
    EXPECT_EQ(badMode.body["message"],
              "Value \"auto\" isn't valid (allowed values: \"current\", \"force_auto\", \"force_manual\")");

    // This port gives the same value in each mode, so a valid mode must not disturb a setting that
    // has no separate automatic value.
    for (const auto* mode : {"current", "force_auto", "force_manual"}) {
        const auto answer = post("get", {{"keys", {"web_plain_port"}}, {"value_mode", mode}}, viewer);
        EXPECT_EQ(answer.body["web_plain_port"], env.plainPort) << mode;
    }
    // Both ways of asking are sent together, and they contradict each other; the request is still
    // accepted.
    const auto forced = post("get", {{"keys", {"nick"}}, {"value_mode", "force_manual"}, {"force_auto_values", true}},
                             viewer);
    EXPECT_EQ(forced.status, 200);
}

TEST_F(SettingApiRoutesTest, ChangesNeedSettingsEditAndAreValidatedWhole) {
    const auto denied = post("set", {{"nick", "someone"}}, viewer);
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body["message"], "The permission settings_edit is required for accessing this method");

    // Read from the settings manager itself, so the later comparison doesn't rest on the route
    // under test.
    const auto nickBefore = vesk::SettingsManager::getInstance()->getStr(vesk::SettingsManager::Nick);
    // A JSON object keeps its keys sorted, so nick comes before web_plain_port. Storing members
    // one by one while checking them would leave changed_nick behind when 70000 fails the range 0
    // - 65535.
    const auto refused = post("set", {{"nick", "changed_nick"}, {"web_plain_port", 70000}}, admin);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["field"], "web_plain_port");
    EXPECT_EQ(refused.body["message"], "Value 70000 is not in range 0 - 65535");
    EXPECT_EQ(vesk::SettingsManager::getInstance()->getStr(vesk::SettingsManager::Nick), nickBefore)
        << "nothing is stored when a member is refused";

    EXPECT_EQ(post("set", {{"nick", "changed_nick"}}, admin).status, 204);
    EXPECT_EQ(post("get", {{"keys", {"nick"}}}, admin).body["nick"], "changed_nick");
    // Reset drops the value set above, and the nick from the start of the test shows again.
    EXPECT_EQ(post("reset", {{"keys", {"nick"}}}, admin).status, 204);
    EXPECT_EQ(post("get", {{"keys", {"nick"}}}, admin).body["nick"], nickBefore);

    EXPECT_EQ(post("set_defaults", {{"web_plain_port", 5700}}, admin).status, 204);
    EXPECT_EQ(post("get_defaults", {{"keys", {"web_plain_port"}}}, admin).body["web_plain_port"], 5700);
    // A body that is an array has no setting names; it gets the same message as an unknown key.
    EXPECT_EQ(post("set", json::array({1}), admin).body["message"], "Setting not found");
}

// A default given through the API lives in memory only: a value set equal to it must be stored, or
// the next start brings back the old default in its place.
TEST_F(SettingApiRoutesTest, AValueEqualToADefaultGivenThroughTheApiIsStored) {
    using S = vesk::SettingsManager;
    auto& core = *S::getInstance();
    // Read at run time, so the test holds whatever the start-up default is.
    const int builtIn = core.getDefault(S::AwayIdleTime);
    ASSERT_FALSE(core.isSet(S::AwayIdleTime));

    EXPECT_EQ(post("set", {{"away_idle_time", builtIn}}, admin).status, 204);
    EXPECT_FALSE(core.isSet(S::AwayIdleTime)) << "the start-up default still leaves the setting unset";

    // ping_timeout belongs to the web server's own settings and away_idle_time to the core ones.
    // Each is kept in its own store, so the rule is tested on both.
    ASSERT_TRUE(env.server().getSettings().getSettingItem(WebServerSettings::PING_TIMEOUT).isDefault());
    // Any number other than the start-up default would do; the offset guarantees a difference.
    const int moved = builtIn + 7;
    // The default moves first, then the same number is set as a value. Compared with the moved
    // default alone, the value would look like no change and be dropped.
    ASSERT_EQ(post("set_defaults", {{"away_idle_time", moved}, {"ping_timeout", 17}}, admin).status, 204);
    ASSERT_EQ(post("set", {{"away_idle_time", moved}, {"ping_timeout", 17}}, admin).status, 204);
    EXPECT_TRUE(core.isSet(S::AwayIdleTime));
    std::ifstream file(vesk::Util::getPath(vesk::Util::UserConfig) + S::settingsFileName);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The bracket before the number and the closing tag after it pin the whole value: with 17
    // expected, 117 in the file would not match.
    EXPECT_NE(saved.find(">" + std::to_string(moved) + "</AwayIdleTime>"), std::string::npos) << saved;
    // Not a default although 17 is now the default given through the API: what counts is the
    // start-up default, 10.
    EXPECT_FALSE(env.server().getSettings().getSettingItem(WebServerSettings::PING_TIMEOUT).isDefault());

    // Moved back, the default is the start-up one again.
    ASSERT_EQ(post("reset", {{"keys", {"away_idle_time", "ping_timeout"}}}, admin).status, 204);
    // The values were reset just before, so setting the start-up numbers again must leave both
    // settings unset, as at the beginning.
    ASSERT_EQ(post("set_defaults", {{"away_idle_time", builtIn}, {"ping_timeout", 10}}, admin).status, 204);
    ASSERT_EQ(post("set", {{"away_idle_time", builtIn}, {"ping_timeout", 10}}, admin).status, 204);
    EXPECT_FALSE(core.isSet(S::AwayIdleTime));
    EXPECT_TRUE(env.server().getSettings().getSettingItem(WebServerSettings::PING_TIMEOUT).isDefault());
}

TEST_F(SettingApiRoutesTest, AWriteWhoseSaveFailsIsAnsweredWithAnError) {
    using S = vesk::SettingsManager;
    const std::string path = vesk::Util::getPath(vesk::Util::UserConfig) + S::settingsFileName;
    // The save writes its temporary file first; a directory in its place cannot be written.
    ASSERT_TRUE(vesk::File::createDirectory(path + ".tmp/"));
    // The value is changed in memory before the save is tried, so the failure is reported with 500
    // but does not undo the change.
    const auto failed = post("set", {{"nick", "unsaved_nick"}}, admin);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, (json{{"message", "The settings could not be saved"}}));
    EXPECT_EQ(S::getInstance()->getStr(S::Nick), "unsaved_nick") << "the value stays in use, unsaved";

    // With the directory gone the temporary file can be written again, and the next write saves
    // normally.
    vesk::File::removeDirectory(path + ".tmp");
    EXPECT_EQ(post("set", {{"nick", "saved_nick"}}, admin).status, 204);
    std::ifstream file(path);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find(">saved_nick</Nick>"), std::string::npos) << saved;
}

TEST_F(SettingApiRoutesTest, PasswordValuesNeedSettingsEdit) {
    ASSERT_EQ(post("set", {{"socks_password", "s3cret"}}, admin).status, 204);
    // An explicit empty list gives a user who can log in but holds no permission.
    env.addUser("nobody", "secret", {});
    const auto nobody = test::ApiTestEnvironment::bearer(env.login("nobody", "secret")["auth_token"]);

    // Neither the right to view nor a plain session is enough for a password. Asking for nick
    // along with it gets the whole request refused, rather than an answer with the password left
    // out.
    for (const auto& who : {viewer, nobody}) {
        for (const auto* route : {"get", "get_defaults"}) {
            const auto denied = post(route, {{"keys", {"nick", "socks_password"}}}, who);
            EXPECT_EQ(denied.status, 403) << route;
            EXPECT_EQ(denied.body, (json{{"message", "The permission settings_edit is required for accessing this method"}}))
                << route;
        }
        // Succeeds for both users, so reading an ordinary setting takes no more than a session.
        EXPECT_EQ(post("get", {{"keys", {"socks_user"}}}, who).status, 200) << "other settings stay readable";
    }
    EXPECT_EQ(post("get", {{"keys", {"socks_password"}}}, admin).body["socks_password"], "s3cret");
    EXPECT_EQ(post("get_defaults", {{"keys", {"socks_password"}}}, admin).status, 200);
}

// The engines name the programs that start extensions and get an administrator's token: an editor
// of settings who is no administrator may not change them, nor anything else in the same request.
TEST_F(SettingApiRoutesTest, ExtensionEnginesNeedAdmin) {
    env.addUser("editor", "secret", {"settings_view", "settings_edit"});
    const auto editor = test::ApiTestEnvironment::bearer(env.login("editor", "secret")["auth_token"]);
    // In a braced list, nlohmann makes an object only if every item is a pair starting with a
    // string. The items of the engine are such pairs; "-c" and "true" are plain strings, so the
    // arguments become an array.
    const json engines = json::array({{{"name", "node"}, {"command", "/bin/sh"}, {"arguments", {"-c", "true"}}}});
    const auto before = post("get", {{"keys", {"extension_engines", "nick"}}}, admin).body;

    for (const auto* route : {"set", "set_defaults"}) {
        const auto denied = post(route, {{"nick", "changed_nick"}, {"extension_engines", engines}}, editor);
        EXPECT_EQ(denied.status, 403) << route;
        EXPECT_EQ(denied.body, (json{{"message", "The permission admin is required for accessing this method"}}))
            << route;
    }
    // Comparing both keys at once shows that the refused requests changed neither the engines nor
    // the nick sent with them.
    EXPECT_EQ(post("get", {{"keys", {"extension_engines", "nick"}}}, admin).body, before);
    // The engines have no value of their own yet, so the current value read earlier equals the
    // default and can stand for it here.
    EXPECT_EQ(post("get_defaults", {{"keys", {"extension_engines"}}}, admin).body["extension_engines"],
              before["extension_engines"]);
    EXPECT_EQ(post("set", {{"nick", "changed_nick"}}, editor).status, 204) << "other settings stay the editor's";

    ASSERT_EQ(post("set", {{"extension_engines", engines}}, admin).status, 204);
    // Reading the engines needs no administrator: the editor sees what the administrator has set.
    EXPECT_EQ(post("get", {{"keys", {"extension_engines"}}}, editor).body["extension_engines"], engines);

    // The editor's write above left changed_nick in place. As nick comes first in the reset list,
    // a reset that worked key by key would have cleared it before the engines were refused.
    const auto nickBefore = post("get", {{"keys", {"nick"}}}, admin).body["nick"];
    const auto resetDenied = post("reset", {{"keys", {"nick", "extension_engines"}}}, editor);
    EXPECT_EQ(resetDenied.status, 403);
    EXPECT_EQ(resetDenied.body, (json{{"message", "The permission admin is required for accessing this method"}}));
    EXPECT_EQ(post("get", {{"keys", {"extension_engines", "nick"}}}, admin).body,
              (json{{"extension_engines", engines}, {"nick", nickBefore}}))
        << "a refused reset changes nothing";
    EXPECT_EQ(post("reset", {{"keys", {"extension_engines"}}}, admin).status, 204);
    EXPECT_EQ(post("get", {{"keys", {"extension_engines"}}}, admin).body["extension_engines"],
              before["extension_engines"]);
}

TEST_F(SettingApiRoutesTest, ACharsetTheConverterCannotOpenIsRefusedBeforeAnythingIsStored) {
    auto& settings = *vesk::SettingsManager::getInstance();
    const auto nickBefore = settings.getStr(vesk::SettingsManager::Nick);
    const auto encodingBefore = settings.getStr(vesk::SettingsManager::NmdcEncoding);
    // The valid nick is sent along to show that the charset is tried before either member is
    // stored.
    const auto refused = post("set", {{"nick", "changed_nick"}, {"nmdc_encoding", "NOT-A-CHARSET"}}, admin);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body,
              (json{{"code", "invalid"}, {"field", "nmdc_encoding"}, {"message", "Character set not supported"}}));
    EXPECT_EQ(settings.getStr(vesk::SettingsManager::Nick), nickBefore);
    EXPECT_EQ(settings.getStr(vesk::SettingsManager::NmdcEncoding), encodingBefore);
    // A default is checked like a value, since an unset setting would use it just the same.
    EXPECT_EQ(post("set_defaults", {{"nmdc_encoding", "NOT-A-CHARSET"}}, admin).status, 422);

    EXPECT_EQ(post("set", {{"nmdc_encoding", "ISO-8859-15"}}, admin).status, 204);
    EXPECT_EQ(post("get", {{"keys", {"nmdc_encoding"}}}, admin).body["nmdc_encoding"], "ISO-8859-15");
    EXPECT_EQ(post("reset", {{"keys", {"nmdc_encoding"}}}, admin).status, 204);
}

// The store would keep its slowest speed in place of a text that is no plain decimal number, and the
// automatic slots and limits would follow that speed.
TEST_F(SettingApiRoutesTest, ASpeedTheStoreWouldReplaceIsRefusedBeforeAnythingIsStored) {
    using S = vesk::SettingsManager;
    auto& settings = *S::getInstance();
    const auto nickBefore = settings.getStr(S::Nick);
    const auto speedBefore = settings.getStr(S::UploadSpeed);
    // In turn: a comma for the point, a unit after the number, no digit before the point, none
    // after it, and no number at all.
    for (const auto* speed : {"2,5", "100 Mbit", ".5", "5.", "fast"}) {
        const auto refused = post("set", {{"nick", "changed_nick"}, {"upload_speed", speed}}, admin);
        EXPECT_EQ(refused.status, 422) << speed;
        EXPECT_EQ(refused.body, (json{{"code", "invalid"},
                                      {"field", "upload_speed"},
                                      {"message", "Speed must be a decimal number of Mbit/s, such as 2.5"}}))
            << speed;
        // The other speed setting goes through the defaults route, so both settings and both ways
        // of writing are covered by the same list.
        EXPECT_EQ(post("set_defaults", {{"download_speed", speed}}, admin).status, 422) << speed;
    }
    EXPECT_EQ(settings.getStr(S::Nick), nickBefore);
    EXPECT_EQ(settings.getStr(S::UploadSpeed), speedBefore);
    // Still the start-up default after five refused attempts to replace it.
    EXPECT_EQ(settings.getDefault(S::DownloadSpeed), "0.1");

    // A fraction with digits on both sides of the point and a whole number without one are both
    // accepted, and each is kept as the text that was sent.
    EXPECT_EQ(post("set", {{"upload_speed", "2.5"}, {"download_speed", "1000"}}, admin).status, 204);
    EXPECT_EQ(settings.getStr(S::UploadSpeed), "2.5");
    EXPECT_EQ(settings.getStr(S::DownloadSpeed), "1000");
    EXPECT_EQ(post("reset", {{"keys", {"upload_speed", "download_speed"}}}, admin).status, 204);
}

} // namespace

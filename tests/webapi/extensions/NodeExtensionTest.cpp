// A real node extension, talking to the API over its own WebSocket as an installed extension does:
// it reads the command line the daemon gives it, authorises with its token, posts its setting
// definitions and its ready signal.
#include "extensions/ExtensionManager.h"

#include "webapi/api/ApiTestEnvironment.h"

#include "support/Eventually.h"

#include <torvane/File.h>

#include <gtest/gtest.h>

#include <string>

namespace webserver {
namespace {

using nlohmann::json;

// The client lies beside the fixtures directory, and its absolute path is spliced into the
// script's require call.
const std::string apiClient = std::string(TORVANE_TEST_FIXTURES) + "/../support/extension_api_client.js";

// Both requests are awaited in turn, so the "answers" line is printed only once the definitions
// and the ready signal have been answered. The idle interval keeps the process alive after that. A
// failure goes to standard error and ends the process with 1.
const std::string script = R"(const { connect } = require(')" + apiClient + R"(');
const name = 'torvane-node';
connect(process.argv).then(async (api) => {
  const definitions = await api.request('POST', `extensions/${name}/settings/definitions`,
    [{ key: 'count', title: 'Count', type: 'number', default_value: 3 }]);
  const ready = await api.request('POST', `extensions/${name}/ready`);
  console.log('answers', definitions.code, ready.code);
}).catch((error) => { console.error(error.message); process.exit(1); });
setInterval(() => {}, 1000);
)";

class NodeExtensionTest : public ::testing::Test {
protected:
    // A skip here leaves out the test body, but TearDown still runs.
    void SetUp() override {
        if (ExtensionManager::resolveCommand("nodejs;node").empty())
            GTEST_SKIP() << "node is not installed";
        env.setSetting(WebServerSettings::EXTENSION_ENGINES,
                       json::array({{{"name", "node"}, {"command", "nodejs;node"}, {"arguments", json::array()}}}));
        const auto package = Extension::getRootPath("torvane-node") + "package/";
        vesk::File::ensureDirectory(package);
        // The "node" key under engines has to match the engine name set above, and signalReady
        // goes with the ready request that the script sends.
        ASSERT_TRUE(vesk::File::writeFile(
            package + "package.json",
            json{{"name", "torvane-node"}, {"description", "d"}, {"main", "index.js"}, {"version", "1.0.0"},
                 {"author", "a"}, {"engines", {{"node", "*"}}}, {"torvane", {{"apiVersion", 1}, {"signalReady", true}}}}
                .dump()));
        ASSERT_TRUE(vesk::File::writeFile(package + "index.js", script));
    }
    void TearDown() override { env.stop(); }

    test::ApiTestEnvironment env;
};

TEST_F(NodeExtensionTest, AnInstalledExtensionAuthorisesPostsItsSettingsAndSignalsReady) {
    // SetUp wrote the package and the engine setting after the environment was constructed, so the
    // server is restarted with both in place.
    env.stop();
    ASSERT_TRUE(env.start());
    const auto extension = env.server().getExtensionManager().getExtension("torvane-node");
    ASSERT_TRUE(extension);
    // On a timeout the message shows the error log, where the script's catch handler prints its
    // reason.
    ASSERT_TRUE(vesk::test::eventually([&] { return extension->isReady(); }))
        << vesk::File(extension->getErrorLogPath(), vesk::File::READ, 0).read();
    // Waited for separately, since the server can count the extension as ready before the script
    // has received the second answer and printed its line.
    ASSERT_TRUE(vesk::test::eventually([&] {
        return vesk::File(extension->getOutputLogPath(), vesk::File::READ, 0).read().find("answers 204 204") !=
               std::string::npos;
    }));
    const auto values = extension->getSettingValues();
    // Stops the test when the key is missing, because at() below would throw. The value 3 is the
    // default that the script posted.
    ASSERT_EQ(values.count("count"), 1u);
    EXPECT_EQ(values.at("count"), 3);

    // The token the extension was given is in none of its logs.
    const auto token = extension->getSession()->getToken();
    for (const auto& log : {extension->getOutputLogPath(), extension->getErrorLogPath()})
        EXPECT_EQ(vesk::File(log, vesk::File::READ, 0).read().find(token), std::string::npos) << log;
}

} // namespace
} // namespace webserver

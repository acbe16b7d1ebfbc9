/*
 * Puts up the managers, settings, hasher and web API that a share test needs, and gives it helpers
 * working through HTTP, sockets or the disk. The managers exist from the start of the
 * constructor's body to the end of the destructor's, and the other helpers rely on both. addRoot()
 * passes through call() and then waitForRefreshes(), so the caller goes on with an empty refresh
 * queue. savedShare() reads the disk instead of the managers, which lets a test tell a saved
 * change from one that is merely in force.
 */
#include "webapi/modules/ShareApiTestEnvironment.h"

#include "support/Eventually.h"

#include <torvane/File.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

namespace webserver::test {

using vesk::SettingsManager;

ShareApiTestEnvironment::ShareApiTestEnvironment() {
    core.emplace();
    auto& settings = *SettingsManager::getInstance();
    // Loading gives the share its default and hidden profiles, as at start-up.
    settings.setBool(SettingsManager::LogSystem, false);
    settings.load(message);
    // Set again so that logging stays off whatever value the load put there.
    settings.setBool(SettingsManager::LogSystem, false);
    vesk::HashManager::getInstance()->startHashing(loader);
    api.addUser("admin", "secret");
    adminToken = api.login("admin", "secret")["auth_token"];
}

ShareApiTestEnvironment::~ShareApiTestEnvironment() {
    // The sockets go before the sessions end, and the hasher is shut down while core still holds
    // its manager.
    sockets.clear();
    EXPECT_TRUE(api.endAllSessions());
    share().abortRefresh();
    vesk::HashManager::getInstance()->shutdownHashing();
    core.reset();
}

int ShareApiTestEnvironment::defaultProfile() {
    return SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile);
}

ApiTestEnvironment::Answer ShareApiTestEnvironment::call(const std::string& method, const std::string& path,
                                                         const json& body, const std::string& token) {
    // An empty token stands for the admin, so a request without a session has to go through
    // api.http() directly.
    return api.http(method, path, body, ApiTestEnvironment::bearer(token.empty() ? adminToken : token));
}

std::string ShareApiTestEnvironment::loginAs(const std::string& name, const std::vector<std::string>& permissions) {
    api.addUser(name, "secret", permissions);
    return api.login(name, "secret")["auth_token"];
}

ApiSocket& ShareApiTestEnvironment::openSocket(const std::string& token) {
    // Each socket has its own allocation, so references returned earlier stay valid when the
    // vector grows.
    sockets.push_back(std::make_unique<ApiSocket>(api.openSocket(token)));
    return *sockets.back();
}

void ShareApiTestEnvironment::subscribe(ApiSocket& socket, const std::string& section,
                                        const std::vector<std::string>& events) {
    for (const auto& event : events) {
        EXPECT_EQ(socket.request("POST", section + "/listeners/" + event)["code"], 204) << event;
    }
}

void ShareApiTestEnvironment::writeFile(const std::string& relative, size_t size) const {
    std::string content(size, '\0');
    // The path is repeated up to the size: "ab" with size 5 gives "ababa". The path must not be
    // empty unless the size is 0.
    for (size_t i = 0; i < size; ++i) {
        content[i] = relative[i % relative.size()];
    }
    files.write(relative, content);
}

ShareApiTestEnvironment::json ShareApiTestEnvironment::addRoot(const std::string& relative, const json& extra) {
    json body = {{"path", path(relative)}};
    // Keys in extra are added to the body, and one named "path" would replace the path above.
    body.update(extra);
    const auto answer = call("POST", "share_roots", body);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_TRUE(waitForRefreshes());
    return answer.body;
}

bool ShareApiTestEnvironment::waitForRefreshes() const {
    return vesk::test::eventually([] { return share().getRefreshTasks().empty(); });
}

std::string ShareApiTestEnvironment::blockSettingsSave() {
    const auto blocker = vesk::Util::getPath(vesk::Util::UserConfig) + "Veskline.xml.tmp/";
    EXPECT_TRUE(vesk::File::createDirectory(blocker));
    return blocker;
}

std::vector<std::string> ShareApiTestEnvironment::savedShare() {
    const auto path = vesk::Util::getPath(vesk::Util::UserConfig) + "Veskline.xml";
    // Before the first save there is no file, which counts as nothing saved.
    if (!vesk::Util::fileExists(path))
        return {};
    vesk::SimpleXML xml;
    xml.fromXML(vesk::File(path, vesk::File::READ, 0).read());
    xml.findChild("Veskline");
    xml.stepIn();
    std::vector<std::string> lines;
    // "Share" is looked up before "ShareProfile", so its lines come first in the result whatever
    // the order in the file.
    for (const auto* element : {"Share", "ShareProfile"}) {
        xml.resetCurrentChild();
        while (xml.findChild(element)) {
            lines.push_back(std::string(element) + " " + xml.getChildAttrib("Token") + " " + xml.getChildAttrib("Name"));
            xml.stepIn();
            while (xml.findChild("Directory"))
                lines.push_back(xml.getChildData() + " as " + xml.getChildAttrib("Virtual"));
            // The search for directories has run to the last child, so NoShare is looked for from
            // the start again.
            xml.resetCurrentChild();
            if (xml.findChild("NoShare")) {
                xml.stepIn();
                while (xml.findChild("Directory"))
                    lines.push_back("excluded " + xml.getChildData());
                xml.stepUp();
            }
            xml.stepUp();
        }
    }
    return lines;
}

} // namespace webserver::test

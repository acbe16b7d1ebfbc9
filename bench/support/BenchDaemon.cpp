#include "BenchDaemon.h"

#include "support/HttpTestClient.h"
#include "support/LoopbackPort.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::bench {

using json = nlohmann::json;

BenchDaemon::BenchDaemon(const std::string& nick, const std::string& hubUrl, const Directories& shared,
                         const std::string& settingLines)
    : port(test::LoopbackPort::pickFree()) {
    configure();
    writeCoreSettings(nick, shared, settingLines);
    config.write("Favorites.xml", "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
                                  "<Favorites><Hubs><Hub Name=\"Bench\" Connect=\"1\" Server=\"" +
                                      hubUrl + "\" Nick=\"" + nick + "\"/></Hubs></Favorites>");
    process = std::make_unique<test::ChildProcess>(TORVANED_BINARY, std::vector<std::string>{option()});
    waitForApi();
}

std::pair<int, json> BenchDaemon::call(const std::string& method, const std::string& path, const json& body,
                                       bool anonymous) const {
    std::map<std::string, std::string> headers;
    if (!anonymous)
        headers["Authorization"] = "Basic YWRtaW46c2VjcmV0";
    if (!body.is_null())
        headers["Content-Type"] = "application/json";
    const auto answer = test::HttpTestClient::request(port, method, "/api/v1/" + path, headers,
                                                      body.is_null() ? std::string() : body.dump());
    return {answer.status, answer.body.empty() ? json() : json::parse(answer.body, nullptr, false)};
}

// The wizard, answered as a user would: plain and TLS port, then the admin and its password.
void BenchDaemon::configure() {
    test::ChildProcess wizard(TORVANED_BINARY, {option(), "--configure"}, true);
    wizard.writeInput(std::to_string(port) + "\n0\nadmin\nsecret\nsecret\n");
    wizard.closeInput();
    if (!wizard.waitForOutput("Configuration was written to", 30000) || wizard.waitForExit() != 0)
        throw std::runtime_error("torvaned --configure failed: " + wizard.output());
    auto web = json::parse(config.read("web-server.json"));
    web["settings"]["web_plain_bind_address"] = "127.0.0.1";
    web["settings"]["web_tls_bind_address"] = "127.0.0.1";
    config.write("web-server.json", web.dump());
}

void BenchDaemon::writeCoreSettings(const std::string& nick, const Directories& shared,
                                    const std::string& settingLines) {
    std::string share;
    for (const auto& [name, path] : shared)
        share += "\t\t<Directory Virtual=\"" + name + "\">" + path + "</Directory>\r\n";
    if (!share.empty())
        share = "\t<Share Token=\"0\" Name=\"Default\">\r\n" + share + "\t</Share>\r\n";
    config.write("Veskline.xml", "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Veskline>\r\n"
                                 "\t<Settings>\r\n\t\t<Nick type=\"string\">" +
                                     nick +
                                     "</Nick>\r\n\t\t<IncomingConnections type=\"int\">2</IncomingConnections>\r\n" +
                                     settingLines + "\t</Settings>\r\n" + share + "</Veskline>\r\n");
}

void BenchDaemon::waitForApi() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (call("GET", "hubs").first == 200)
                return;
        } catch (const std::exception&) {
            // Not listening yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("torvaned did not answer its API");
}

} // namespace vesk::bench

#ifndef TORVANE_TESTS_SHAREAPITESTENVIRONMENT_H
#define TORVANE_TESTS_SHAREAPITESTENVIRONMENT_H

#include "webapi/api/ApiSocket.h"
#include "webapi/api/ApiTestEnvironment.h"

#include "support/ScopedInstances.h"
#include "support/TempDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/HashManager.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webserver::test {

// The share sections over the real web server, a real share with its profiles loaded as at start-up
// and a running hasher, in a fresh configuration directory; an admin session and a directory of
// files to share.
class ShareApiTestEnvironment {
public:
    using json = nlohmann::json;
    using Managers = vesk::test::ScopedInstances<vesk::TimerManager, vesk::HashManager, vesk::ShareManager,
                                                 vesk::ClientManager, vesk::ConnectionManager, vesk::UploadManager,
                                                 vesk::QueueManager>;

    ShareApiTestEnvironment();
    ~ShareApiTestEnvironment();
    ShareApiTestEnvironment(const ShareApiTestEnvironment&) = delete;
    ShareApiTestEnvironment& operator=(const ShareApiTestEnvironment&) = delete;

    static vesk::ShareManager& share() { return *vesk::ShareManager::getInstance(); }
    static int defaultProfile();

    // An API call below /api/v1/ as the admin unless another session's token is given.
    ApiTestEnvironment::Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
                                    const std::string& token = {});
    std::string loginAs(const std::string& name, const std::vector<std::string>& permissions);
    ApiSocket& openSocket(const std::string& token);
    // Subscribes the socket to the events of the section.
    void subscribe(ApiSocket& socket, const std::string& section, const std::vector<std::string>& events);

    // A file below the files' directory; its content depends on the path.
    void writeFile(const std::string& relative, size_t size = 2048) const;
    std::string path(const std::string& relative) const { return files.file(relative); }
    // Adds a root through the API and waits until its refresh has run; the answer.
    json addRoot(const std::string& relative, const json& extra = json::object());
    // Waits until the share's refresh queue is empty.
    bool waitForRefreshes() const;
    // The share's part of the settings file as it stands on disk, as a crash would leave it: a line
    // "<element> <token> <name>" per profile, then "<path> as <virtual name>" per root and
    // "excluded <path>" per excluded path.
    static std::vector<std::string> savedShare();
    // Makes every save of the settings file fail until the returned directory is removed: the save
    // writes its temporary file first, and a directory stands in its place.
    static std::string blockSettingsSave();

    ApiTestEnvironment api;
    std::optional<Managers> core;
    vesk::test::TempDirectory files;
    std::string adminToken;
    std::vector<std::unique_ptr<ApiSocket>> sockets;

private:
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader{nullptr, progress, message};
};

} // namespace webserver::test

#endif

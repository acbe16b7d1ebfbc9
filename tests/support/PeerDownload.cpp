#include "support/PeerDownload.h"

#include <torvane/ConnectionManager.h>
#include <torvane/QueueManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vesk::test {

PeerDownload::PeerDownload(HubClientEnvironment& environment) : environment(environment) {
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    HashManager::getInstance()->startHashing(loader);
    QueueManager::getInstance()->loadQueue(loader);
}

PeerDownload::~PeerDownload() {
    ConnectionManager::getInstance()->shutdown();
    HashManager::getInstance()->shutdownHashing();
}

std::string PeerDownload::fetchPayload(const OnlineUserPtr& peer, const std::string& hubUrl, const std::string& tth,
                                       int64_t size) {
    const std::string directory = environment.config.path() + "Downloads/";
    BundleAddData data("Payload", Priority::DEFAULT, 0);
    BundleFileAddDataList queued = {{"payload.bin", TTHValue(tth), size}};
    std::string error;
    const bool added = !!QueueManager::getInstance()->createDirectoryBundleHooked(
        {directory, HintedUser(peer->getUser(), hubUrl), nullptr}, data, queued, error);
    EXPECT_TRUE(added) << error;
    const std::string target = directory + "Payload/payload.bin";
    for (int second = 0; added && second < 120 && !Util::fileExists(target); ++second) {
        environment.passTime(std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return target;
}

} // namespace vesk::test

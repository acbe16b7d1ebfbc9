/*
 * Starts hashing and loads the queue on construction, then queues directory bundles from a peer
 * and polls the disk for the finished file. Data arrives on the core's own threads while the
 * caller's thread drives the test clock through the shared environment.
 */
#include "support/PeerDownload.h"

#include <torvane/ConnectionManager.h>
#include <torvane/QueueManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/Util.h>

#include <chrono>
#include <stdexcept>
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
    // Runs before the transfers member is destroyed, so the hash manager still exists when its
    // hashing is stopped.
    ConnectionManager::getInstance()->shutdown();
    HashManager::getInstance()->shutdownHashing();
}

BundlePtr PeerDownload::queueBundle(const OnlineUserPtr& peer, const std::string& hubUrl, const std::string& name,
                                     BundleFileAddDataList files) {
    BundleAddData data(name, Priority::DEFAULT, 0);
    std::string error;
    const auto added = QueueManager::getInstance()->createDirectoryBundleHooked(
        {downloadDirectory(), HintedUser(peer->getUser(), hubUrl), nullptr}, data, files, error);
    // The result can be absent, or present without a bundle; both count as a refusal.
    if (!added || !added->bundleOutcome.bundle)
        throw std::runtime_error("the queue refused the bundle " + name + ": " + error);
    return added->bundleOutcome.bundle;
}

std::string PeerDownload::fetchPayload(const OnlineUserPtr& peer, const std::string& hubUrl, const std::string& tth,
                                       int64_t size) {
    queueBundle(peer, hubUrl, "Payload", {{"payload.bin", TTHValue(tth), size}});
    const std::string target = downloadDirectory() + "Payload/payload.bin";
    // Each round passes one second of test time but sleeps only 250 ms, so 120 rounds give 120
    // test seconds in about 30 real seconds of sleeping.
    for (int second = 0; second < 120 && !Util::fileExists(target); ++second) {
        environment.passTime(std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return target;
}

} // namespace vesk::test

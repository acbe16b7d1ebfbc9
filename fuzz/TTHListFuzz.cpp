// Matching a TTH list from hostile text against the queue: no crash, and every whole TTH at its
// place in the text adds the list's user to the queued file it names.
#include "support/FuzzEnvironment.h"

#include <torvane/Bundle.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include "support/ScopedInstances.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using vesk::fuzz::FuzzEnvironment;
using QueueManagers =
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::ShareManager, vesk::ClientManager, vesk::ConnectionManager,
                                vesk::DownloadManager, vesk::QueueManager>;

// The TTHs of the queued files, as the seed corpus' lists name them.
const char* const queuedRoots[] = {
    "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ",
    "UDRJ6EGCH3CGWIGU3V4DTMYEE6YAXDNF7QFVN7A",
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZY",
};
// Has to match the number of entries in queuedRoots, since the loops that queue and check the
// files index the array up to it.
constexpr int queuedCount = 4;

vesk::TTHValue queuedRoot(int index) { return vesk::TTHValue(std::string(queuedRoots[index])); }

// Asks the client manager for the user, so the managers must exist first. The same user pointer is
// later looked for among the sources of the queued files.
vesk::HintedUser listUser() {
    const vesk::CID cid(std::string("KR5ZXHEJF3U2N3T4YSEWTW7B3V7PEJMBQDB2EDQ"));
    return vesk::HintedUser(vesk::ClientManager::getInstance()->getUser(cid), "adc://hub.example:1511");
}

// Queues one bundle of four files, f0.bin to f3.bin, each of 100000 bytes and with its own TTH
// from queuedRoots. A failure aborts, because the checks after the match rely on every file being
// queued.
void queueFiles() {
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader(nullptr, progress, message);
    auto* queue = vesk::QueueManager::getInstance();
    queue->loadQueue(loader);
    vesk::BundleFileAddDataList files;
    for (int i = 0; i < queuedCount; ++i)
        files.emplace_back("f" + std::to_string(i) + ".bin", queuedRoot(i), 100000);
    vesk::BundleAddData data("Rel", vesk::Priority::DEFAULT, 0);
    std::string error;
    if (!queue->createDirectoryBundleHooked({vesk::Util::getPath(vesk::Util::UserConfig) + "dl/", {}, nullptr}, data,
                                            files, error))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    // A local and not a static, so the managers belong to this one input. It has to come before
    // queueFiles() and listUser(), which both use the instances.
    QueueManagers managers;
    queueFiles();
    const std::string list(reinterpret_cast<const char*>(data), size);
    const auto user = listUser();
    auto* queue = vesk::QueueManager::getInstance();
    queue->matchTTHList(list, user, vesk::QueueItem::FLAG_MATCH_QUEUE);

    for (int i = 0; i < queuedCount; ++i) {
        const std::string text = queuedRoots[i];
        bool named = false;
        // Works out independently of the queue whether the list names this TTH. A TTH has 39
        // characters and one separator follows it, so only offsets 0, 40, 80 and so on count; one
        // starting at offset 1 does not. The separator's value is not looked at, and a last TTH
        // needs none after it.
        for (size_t offset = 0; offset + text.size() <= list.size(); offset += text.size() + 1)
            named = named || list.compare(offset, text.size(), text) == 0;
        const auto targets = queue->getTargets(queuedRoot(i));
        // Each TTH was queued for one file, so exactly one target is expected; this also ensures
        // that front() below has an element.
        if (targets.size() != 1)
            std::abort();
        // The check goes one way: a named file must have the user as a source, but a source on a
        // file not named here is not reported.
        if (named && !queue->findFile(targets.front())->isSource(user.user))
            std::abort();
    }
    // Runs while the managers still exist, as they go out of scope when the function returns.
    queue->shutdown();
    return 0;
}

// A peer's answer to a file request and the data after it, through the download manager and the
// download's output chain (inflater, byte limit, tree check, file): no fault, and a file that is
// completed holds exactly the bytes it was queued for. The first line is the answer, the rest
// the data, handed over in reads of a size taken from the answer's length.
#include "support/FuzzEnvironment.h"

#include <torvane/AdcCommand.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/Download.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/HashManager.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/UserConnection.h>
#include <torvane/Util.h>

#include "support/ScopedInstances.h"
#include "support/TestUserConnection.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using vesk::fuzz::FuzzEnvironment;
using DownloadManagers =
    vesk::test::ScopedInstances<vesk::TimerManager, vesk::HashManager, vesk::ShareManager, vesk::ClientManager,
                                vesk::ThrottleManager, vesk::ConnectionManager, vesk::DownloadManager,
                                vesk::UploadManager, vesk::DirectoryListingManager, vesk::QueueManager>;

// What the queued file holds: 1,000 bytes of "0123456789" repeated.
std::string queuedContent() {
    std::string content(1000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('0' + i % 10);
    return content;
}

vesk::HintedUser peer() {
    const vesk::CID cid(std::string("KR5ZXHEJF3U2N3T4YSEWTW7B3V7PEJMBQDB2EDQ"));
    return vesk::HintedUser(vesk::ClientManager::getInstance()->getUser(cid), "adc://hub.example:1511");
}

std::string queueFile() {
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader(nullptr, progress, message);
    auto* queue = vesk::QueueManager::getInstance();
    queue->loadQueue(loader);
    const auto content = queuedContent();
    vesk::TigerTree tree(static_cast<int64_t>(content.size()));
    tree.update(content.data(), content.size());
    tree.finalize();
    const std::string directory = vesk::Util::getPath(vesk::Util::UserConfig) + "dl/";
    vesk::BundleFileAddDataList files = {{"f.bin", tree.getRoot(), static_cast<int64_t>(content.size())}};
    vesk::BundleAddData data("Rel", vesk::Priority::DEFAULT, 0);
    std::string error;
    if (!queue->createDirectoryBundleHooked({directory, peer(), nullptr}, data, files, error))
        std::abort();
    return directory + "Rel/f.bin";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    DownloadManagers managers;
    const std::string target = queueFile();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = std::min(input.find('\n'), input.size());
    const std::string answer = input.substr(0, lineEnd);
    const std::string payload = lineEnd < input.size() ? input.substr(lineEnd + 1) : std::string();

    auto* downloads = vesk::DownloadManager::getInstance();
    auto connection = vesk::test::makeUserConnection(
        peer(), "1", vesk::UserConnection::FLAG_SUPPORTS_ADCGET | vesk::UserConnection::FLAG_SUPPORTS_TTHF);
    downloads->addConnection(connection.get());
    try {
        downloads->on(vesk::UserConnectionListener::AdcSnd(), connection.get(), vesk::AdcCommand(answer, false));
    } catch (const vesk::ParseException&) {
        // Not a command at all: nothing was answered.
    }
    const size_t readSize = 1 + answer.size() % 61;
    for (size_t offset = 0; offset < payload.size(); offset += readSize) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data()) + offset;
        downloads->on(vesk::UserConnectionListener::Data(), connection.get(), bytes,
                      std::min(readSize, payload.size() - offset));
    }

    if (vesk::Util::fileExists(target) && vesk::File(target, vesk::File::READ, 0).read() != queuedContent())
        std::abort();
    downloads->on(vesk::UserConnectionListener::Failed(), connection.get(), "closed");
    vesk::QueueManager::getInstance()->shutdown();
    vesk::File::deleteFile(target);
    return 0;
}

// Loading a bundle's queue file from hostile text: whatever a load keeps is saved, and once saved
// twice the files load back and save to the same bytes.
#include "support/FuzzEnvironment.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/File.h>
#include <torvane/QueueManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>

#include "support/ScopedInstances.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using vesk::fuzz::FuzzEnvironment;

using QueueManagers = vesk::test::ScopedInstances<vesk::TimerManager, vesk::ShareManager, vesk::ClientManager,
                                                  vesk::ConnectionManager, vesk::QueueManager>;

std::string queueDirectory() { return vesk::QueueManager::getQueueDirectory(); }

void clearQueueDirectory() {
    for (const auto& path : vesk::File::findFiles(queueDirectory(), "*", vesk::File::TYPE_FILE))
        vesk::File::deleteFile(path);
}

// Every file of the queue directory, by name, with its bytes.
std::string queueDirectoryContents() {
    auto paths = vesk::File::findFiles(queueDirectory(), "*", vesk::File::TYPE_FILE);
    std::sort(paths.begin(), paths.end());
    std::string contents;
    for (const auto& path : paths) {
        vesk::File file(path, vesk::File::READ, 0);
        contents += path + "\n" + file.read() + "\n";
    }
    return contents;
}

// Not a token, so no saved bundle takes its name.
const char* const inputName = "BundleInput.xml";

std::string loadAndSave() {
    QueueManagers managers;
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader(nullptr, progress, message);
    vesk::QueueManager::getInstance()->loadQueue(loader);
    vesk::QueueManager::getInstance()->saveQueue(true);
    vesk::QueueManager::getInstance()->shutdown();
    return queueDirectoryContents();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    clearQueueDirectory();
    vesk::File::ensureDirectory(queueDirectory());
    {
        vesk::File file(queueDirectory() + inputName, vesk::File::WRITE, vesk::File::CREATE | vesk::File::TRUNCATE);
        file.write(data, size);
    }
    loadAndSave();
    vesk::File::deleteFile(queueDirectory() + inputName);
    // A file whose segments cover it is saved as finished, and a finished file whose target is not on
    // disk (none is here) is dropped by the next load: the second save is the one that must stay.
    const std::string settled = loadAndSave();
    FuzzEnvironment::require(loadAndSave() == settled, "a saved queue loads and saves unchanged");
    return 0;
}

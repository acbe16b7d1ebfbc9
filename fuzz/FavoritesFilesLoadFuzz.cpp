// Loading Favorites.xml, IgnoredUsers.xml and Recents.xml from hostile text: what a load keeps is saved, and the
// saved file loads back to the same data. Records of hash maps have no order, so lines are compared
// as sets.
#include "support/FuzzEnvironment.h"

#include <torvane/ClientManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/IgnoreManager.h>
#include <torvane/RecentManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vesk::FavoriteManager;
using vesk::IgnoreManager;
using vesk::RecentManager;
using vesk::fuzz::FuzzEnvironment;

// Sorting keeps duplicates, so a record that is lost or doubled by a load still shows: "b\na\na"
// becomes a, a, b and differs from a, b.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Made once, on the first input, and kept for the whole process, while the managers under test are
// made anew for each load.
struct Managers {
    Managers() {
        vesk::TimerManager::newInstance();
        vesk::ShareManager::newInstance();
        vesk::ClientManager::newInstance();
    }
};

// A new instance for each call, so that what is saved can come only from the file on disk and not
// from an earlier load.
std::string loadAndSaveFavorites(const vesk::test::TempDirectory& config) {
    FavoriteManager::newInstance();
    auto& favorites = *FavoriteManager::getInstance();
    favorites.load();
    // Something to write, so that the save writes.
    favorites.setFavoriteDirs(favorites.getFavoriteDirectories());
    favorites.save();
    // If the save were skipped, the input would stay on disk, and the round trip would compare it
    // with itself and pass.
    FuzzEnvironment::require(!favorites.isDirty(), "the loaded favourites are saved");
    FavoriteManager::deleteInstance();
    return config.read(FavoriteManager::fileName);
}

std::string loadAndSaveIgnored(const vesk::test::TempDirectory& config) {
    IgnoreManager::newInstance();
    IgnoreManager::getInstance()->load();
    IgnoreManager::getInstance()->save();
    IgnoreManager::deleteInstance();
    return config.read(IgnoreManager::fileName);
}

std::string loadAndSaveRecents(const vesk::test::TempDirectory& config) {
    RecentManager::newInstance();
    RecentManager::getInstance()->load();
    RecentManager::getInstance()->save();
    RecentManager::deleteInstance();
    return config.read(RecentManager::fileName);
}

// The input is never compared with the first save, since a load may drop parts of it. Only the
// first save and the second must agree.
void checkRoundTrip(const vesk::test::TempDirectory& config, const std::string& fileName,
                    std::string (*loadAndSave)(const vesk::test::TempDirectory&), const std::string& input) {
    // Files left from the previous input whose names begin with this one go too, so that the load
    // starts from this input alone.
    config.removeFilesStartingWith(fileName);
    config.write(fileName, input);
    const auto saved = loadAndSave(config);
    // Nothing is written between the two calls, so this one loads the file that the first call
    // saved.
    FuzzEnvironment::require(sortedLines(loadAndSave(config)) == sortedLines(saved), fileName + " loads back unchanged");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& config = FuzzEnvironment::get().directory();
    // Built after the environment above, which the managers' construction follows on the first
    // input.
    static Managers managers;
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkRoundTrip(config, FavoriteManager::fileName, loadAndSaveFavorites, input);
    checkRoundTrip(config, IgnoreManager::fileName, loadAndSaveIgnored, input);
    checkRoundTrip(config, RecentManager::fileName, loadAndSaveRecents, input);
    return 0;
}

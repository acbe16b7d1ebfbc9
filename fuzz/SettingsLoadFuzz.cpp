// Loading the core settings file from hostile text: whatever a load leaves in force is saved so
// that the next start loads it back unchanged.
#include "support/FuzzEnvironment.h"

#include <torvane/SettingsManager.h>
#include <torvane/SettingsManagerListener.h>

#include <cstdint>
#include <string>

namespace {

using vesk::SettingsManager;
using vesk::fuzz::FuzzEnvironment;

// A loaded setting of this name makes the load create that directory anywhere on the machine.
const std::string createdDirectoryKey = "TLSTrustedCertificatesPath";

class LoadResult : public vesk::SettingsManagerListener {
public:
    void on(Loaded, bool loaded) noexcept override { this->loaded = loaded; }

    bool loaded = false;
};

// Loads the settings file of the current configuration directory into a store of its own, which
// leaves the process-wide one (and so the log) alone, and saves what it loaded.
bool loadAndSave(std::string& saved, const vesk::test::TempDirectory& config) {
    SettingsManager settings;
    LoadResult result;
    settings.addListener(&result);
    settings.load([](const std::string&, bool, bool) { return false; });
    FuzzEnvironment::require(settings.save(), "the loaded settings are saved");
    saved = config.read(SettingsManager::settingsFileName);
    return result.loaded;
}

std::string withoutKey(std::string text, const std::string& key) {
    for (auto found = text.find(key); found != std::string::npos; found = text.find(key, found))
        text.erase(found, key.size());
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& config = FuzzEnvironment::get().directory();
    // Every input starts without the file, its backup or its broken copies.
    config.removeFilesStartingWith(SettingsManager::settingsFileName);
    config.write(SettingsManager::settingsFileName,
                 withoutKey(std::string(reinterpret_cast<const char*>(data), size), createdDirectoryKey));

    std::string saved;
    loadAndSave(saved, config);
    std::string savedAgain;
    FuzzEnvironment::require(loadAndSave(savedAgain, config), "a saved settings file loads");
    FuzzEnvironment::require(savedAgain == saved, "a saved settings file loads unchanged");
    return 0;
}

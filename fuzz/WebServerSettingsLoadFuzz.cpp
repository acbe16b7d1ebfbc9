// web-server.json from hostile text: whatever a load leaves in force is saved so that the next start
// loads it back unchanged.
#include "support/FuzzEnvironment.h"

#include "settings/WebServerSettings.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

using vesk::fuzz::FuzzEnvironment;
using webserver::WebServerSettings;

void ignore(const std::string&) {}

nlohmann::json valuesOf(const WebServerSettings& settings) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& item : settings.getSettingItems())
        values.push_back(item.getValue());
    return values;
}

// Every input starts from a directory without the file, its backup or its broken copies.
void removeSettingsFiles(const vesk::test::TempDirectory& config) {
    for (const auto& entry : std::filesystem::directory_iterator(config.path())) {
        if (entry.path().filename().string().rfind(WebServerSettings::fileName, 0) == 0)
            std::filesystem::remove(entry.path());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& config = FuzzEnvironment::get().directory();
    removeSettingsFiles(config);
    config.write(WebServerSettings::fileName, std::string(reinterpret_cast<const char*>(data), size));

    vesk::Speaker<webserver::WebServerManagerListener> server;
    WebServerSettings loaded(server);
    loaded.loadSettings(ignore);
    loaded.setDirty();
    loaded.saveSettings([](const std::string& message) { FuzzEnvironment::require(false, message); });

    WebServerSettings restarted(server);
    restarted.loadSettings([](const std::string& message) { FuzzEnvironment::require(false, message); });
    FuzzEnvironment::require(valuesOf(restarted) == valuesOf(loaded), "saved web server settings load unchanged");
    return 0;
}

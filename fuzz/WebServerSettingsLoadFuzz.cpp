// web-server.json from hostile text: whatever a load leaves in force is saved so that the next start
// loads it back unchanged.
#include "support/FuzzEnvironment.h"

#include "settings/WebServerSettings.h"

#include <cstdint>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& config = FuzzEnvironment::get().directory();
    // Every input starts without the file, its backup or its broken copies.
    config.removeFilesStartingWith(WebServerSettings::fileName);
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

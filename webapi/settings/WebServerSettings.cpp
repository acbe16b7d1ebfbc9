#include "settings/WebServerSettings.h"

#include "api/ApiRequest.h"
#include "api/JsonException.h"
#include "settings/SettingSchema.h"

#include <torvane/File.h>
#include <torvane/ResourceManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXML.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace webserver {

using vesk::File;
using vesk::ResourceManager;
using vesk::SettingsManager;
using vesk::SimpleXML;
using vesk::Util;

namespace {

using R = ResourceManager;
constexpr int NO_UNIT = vesk::StringIdNone;
constexpr int NO_MAXIMUM = std::numeric_limits<int>::max();

nlohmann::json engine(const std::string& name, const std::string& command) {
    return {{"name", name}, {"command", command}, {"arguments", nlohmann::json::array()}};
}

nlohmann::json defaultEngines() {
    return nlohmann::json::array({engine("node", "nodejs;node"), engine("python3", "python3;python")});
}

// Any JSON number or boolean, cut to an integer; other types raise the library's type error.
int readVersion(const nlohmann::json& document) {
    const double version = std::trunc(document.at("version").get<double>());
    return static_cast<int>(std::clamp(version, static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

// web-server.json would refuse such a number; a port above 65535 would even listen on another port.
void importNumber(ServerSettingItem& item, int value) {
    const auto limits = item.getMinMax();
    if (value >= limits.min && value <= limits.max)
        item.setValue(value);
}

void reportError(const std::string& message, const ErrorFunction& onError) {
    SettingsManager::reportFileError(message, vesk::LogMessage::SEV_ERROR, onError);
}

} // namespace

const std::string WebServerSettings::fileName = "web-server.json";

WebServerSettings::WebServerSettings(vesk::Speaker<WebServerManagerListener>& server)
    : server(server), engineDefinitions(makeEngineDefinitions()), items(makeItems()) {
    server.addListener(this);
}

WebServerSettings::~WebServerSettings() {
    server.removeListener(this);
}

ServerSettingItem::List WebServerSettings::makeEngineDefinitions() {
    using Item = ServerSettingItem;
    return {
        Item("name", R::Name, "", Item::TYPE_STRING, false),
        Item("command", R::Command, "", Item::TYPE_STRING, false, Item::Limits(), R::WebCfgExtensionEnginesCommandHelp),
        Item("arguments", R::SettingsArgument, json::array(), Item::TYPE_LIST, true, Item::Limits(),
             R::WebCfgExtensionEnginesArgsHelp, Item::TYPE_STRING),
    };
}

ServerSettingItem::List WebServerSettings::makeItems() const {
    ServerSettingItem::List list;
    list.reserve(SETTING_LAST);
#define TORVANE_WEB_SERVER_SETTING_ITEM(position, key, title, type, defaultValue, optional, min, max, unit)         \
    list.emplace_back(key, R::title, json(defaultValue), ServerSettingItem::type, optional,                        \
                      ServerSettingItem::Limits{min, max, unit}, NO_UNIT,                                          \
                      ServerSettingItem::type == ServerSettingItem::TYPE_LIST ? ServerSettingItem::TYPE_STRUCT     \
                                                                              : ServerSettingItem::TYPE_LAST,      \
                      ServerSettingItem::type == ServerSettingItem::TYPE_LIST ? engineDefinitions                  \
                                                                              : ServerSettingItem::noFields());
    TORVANE_WEB_SERVER_SETTINGS(TORVANE_WEB_SERVER_SETTING_ITEM)
#undef TORVANE_WEB_SERVER_SETTING_ITEM
    return list;
}

void WebServerSettings::setItemValue(ApiSettingItem& item, const json& value) {
    item.setValue(value);
    // After the value, so that a save that has already taken its snapshot runs again.
    dirty = true;
}

void WebServerSettings::resetItemValue(ApiSettingItem& item) {
    item.unset();
    dirty = true;
}

void WebServerSettings::setDefaultItemValue(ApiSettingItem& item, const json& value) {
    item.setDefaultValue(value);
}

std::string WebServerSettings::settingsFilePath() {
    return Util::getPath(Util::UserConfig) + fileName;
}

bool WebServerSettings::loadSettingFile(Util::Paths kind, const std::string& name, const ParseFunction& parse,
                                        const ErrorFunction& onError, int maxVersion) {
    const auto readFile = [&](const std::string& path) {
        try {
            // A damaged file nested deeper than any settings file is refused before it is built:
            // walking it would exhaust the stack.
            const auto document = ApiRequest::parseBody(File(path, File::READ, 0).read());
            const int version = readVersion(document);
            if (version > maxVersion)
                throw std::runtime_error("Config version " + std::to_string(version) + " is not supported");
            parse(document.at("settings"), version);
            return true;
        } catch (const std::exception& e) {
            reportError(vesk::formatText(R::getString(R::LoadFailedX), path, e.what()), onError);
            return false;
        }
    };
    return SettingsManager::loadSettingFileWithBackup(kind, name, readFile, onError);
}

bool WebServerSettings::saveSettingFile(const json& settings, Util::Paths kind, const std::string& name,
                                        const ErrorFunction& onError, int version) {
    const json document = {{"settings", settings}, {"version", version}};
    // Text that is not UTF-8 is replaced rather than failing the whole save.
    const auto text = document.dump(2, ' ', false, json::error_handler_t::replace);
    return SettingsManager::writeSettingFile(text, kind, name, onError);
}

void WebServerSettings::loadSettings(const ErrorFunction& onError) {
    loadSettingFile(
        Util::UserConfig, fileName, [this](const json& settings, int) { applySettings(settings); }, onError,
        fileVersion);
}

void WebServerSettings::requireSettingsObject(const json& settings) {
    // A load taken as done would replace the backup, which may still hold the settings.
    if (!settings.is_object())
        throw std::runtime_error("The settings are not an object");
}

void WebServerSettings::applySettings(const json& settings) {
    requireSettingsObject(settings);
    for (const auto& member : settings.items()) {
        const auto& key = member.key();
        const auto item = std::find_if(items.begin(), items.end(), [&key](const auto& i) { return i.name == key; });
        if (item == items.end())
            continue;
        try {
            item->setValue(SettingSchema::validateValue(member.value(), *item));
        } catch (const JsonException&) {
            // One bad member costs only itself.
        }
    }
}

void WebServerSettings::saveSettings(const ErrorFunction& onError) {
    std::lock_guard<std::mutex> l(saveCS);
    // Cleared before the snapshot, so that a change made meanwhile is saved the next time.
    if (!dirty.exchange(false))
        return;

    json settings = json::object();
    for (const auto& item : items) {
        if (!item.isDefault())
            settings[item.name] = item.getValue();
    }

    const auto silent = [](const std::string&) {};
    const bool saved = saveSettingFile(settings, Util::UserConfig, fileName,
                                       lastSaveFailed ? ErrorFunction(silent) : onError, fileVersion);
    if (!saved)
        dirty = true;
    lastSaveFailed = !saved;
}

void WebServerSettings::importEndpoint(SimpleXML& xml, const std::string& element, Setting port,
                                       Setting bindAddress) {
    xml.resetCurrentChild();
    if (!xml.findChild(element))
        return;
    const auto portText = xml.getChildAttrib("Port");
    if (!portText.empty())
        importNumber(items[port], Util::toInt(portText));
    items[bindAddress].setValue(xml.getChildAttrib("BindAddress"));
    if (port == TLS_PORT) {
        items[TLS_CERT_PATH].setValue(xml.getChildAttrib("Certificate"));
        items[TLS_CERT_KEY_PATH].setValue(xml.getChildAttrib("CertificateKey"));
    }
}

void WebServerSettings::loadLegacySettings(SimpleXML& xml) {
    xml.resetCurrentChild();
    if (!xml.findChild("Config"))
        return;
    xml.stepIn();

    importEndpoint(xml, "Server", PLAIN_PORT, PLAIN_BIND_ADDRESS);
    importEndpoint(xml, "TLSServer", TLS_PORT, TLS_BIND_ADDRESS);

    xml.resetCurrentChild();
    if (xml.findChild("Threads"))
        importNumber(items[SERVER_THREADS], std::max(1, Util::toInt(xml.getChildData())));

    xml.resetCurrentChild();
    if (xml.findChild("ExtensionsDebugMode"))
        items[EXTENSIONS_DEBUG_MODE].setValue(Util::toInt(xml.getChildData()) > 0);

    xml.stepUp();
    setDirty();
}

void WebServerSettings::on(LoadLegacySettings, SimpleXML& xml) noexcept {
    loadLegacySettings(xml);
}

void WebServerSettings::on(LoadSettings, const ErrorFunction& onError) noexcept {
    loadSettings(onError);
}

void WebServerSettings::on(SaveSettings, const ErrorFunction& onError) noexcept {
    saveSettings(onError);
}

} // namespace webserver

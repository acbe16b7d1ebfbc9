#ifndef TORVANE_WEBAPI_WEBSERVERSETTINGS_H
#define TORVANE_WEBAPI_WEBSERVERSETTINGS_H

#include "server/WebServerManagerListener.h"
#include "settings/ServerSettingItem.h"
#include "settings/WebServerSettingDefs.h"

#include <torvane/Speaker.h>
#include <torvane/Util.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace webserver {

// The web server's own settings: the items in a fixed order, the values that differ from their
// defaults kept in web-server.json, and the one-time import of WebServer.xml.
//
// The web server fires the load events on the start-up thread and the save event from its periodic
// timer and when it stops; the Setting API changes items on web server threads meanwhile. Item
// values are safe to read and change from any thread; saves are serialised by saveCS, so a later
// save never writes an older state than an earlier one. The server must outlive this object.
class WebServerSettings : public WebServerManagerListener {
public:
    using json = nlohmann::json;
    using ParseFunction = std::function<void(const json& settings, int version)>;

#define TORVANE_WEB_SERVER_SETTING_POSITION(position, ...) position,
    enum Setting { TORVANE_WEB_SERVER_SETTINGS(TORVANE_WEB_SERVER_SETTING_POSITION) SETTING_LAST };
#undef TORVANE_WEB_SERVER_SETTING_POSITION

    static const std::string fileName;
    static constexpr int fileVersion = 1;

    explicit WebServerSettings(vesk::Speaker<WebServerManagerListener>& server);
    ~WebServerSettings() override;
    WebServerSettings(const WebServerSettings&) = delete;
    WebServerSettings& operator=(const WebServerSettings&) = delete;

    const ServerSettingItem::List& getSettingItems() const noexcept { return items; }
    ServerSettingItem::List& getSettingItems() noexcept { return items; }
    const ServerSettingItem& getSettingItem(Setting setting) const noexcept { return items[setting]; }

    // Changes that reach the file at the next save.
    void setItemValue(ApiSettingItem& item, const json& value);
    void resetItemValue(ApiSettingItem& item);
    void setDirty() noexcept { dirty = true; }
    // Changes that no save has written yet; a failed save leaves them so.
    bool isDirty() const noexcept { return dirty; }
    // Defaults are never written to the file.
    void setDefaultItemValue(ApiSettingItem& item, const json& value);

    static std::string settingsFilePath();

    // Reads a JSON settings file {"settings": ..., "version": N} of a standard directory, falling back
    // to its backup; the parser gets the settings member. False when nothing was read.
    static bool loadSettingFile(vesk::Util::Paths kind, const std::string& name, const ParseFunction& parse,
                                const ErrorFunction& onError, int maxVersion);
    // For parsers whose settings member is an object: throws on any other value, so that the load
    // fails and the backup is read instead of being replaced.
    static void requireSettingsObject(const json& settings);
    // Replaces the file in one step, private to the user; false when it was not replaced.
    static bool saveSettingFile(const json& settings, vesk::Util::Paths kind, const std::string& name,
                                const ErrorFunction& onError, int version);

    // The cursor stands inside the "WebServer" element.
    void loadLegacySettings(vesk::SimpleXML& xml);
    void loadSettings(const ErrorFunction& onError);
    // Writes the file when something changed since the last successful save. A failed save is
    // retried at the next one and reported only once per run of failures.
    void saveSettings(const ErrorFunction& onError);

    void on(LoadLegacySettings, vesk::SimpleXML& xml) noexcept override;
    void on(LoadSettings, const ErrorFunction& onError) noexcept override;
    void on(SaveSettings, const ErrorFunction& onError) noexcept override;

private:
    static ServerSettingItem::List makeEngineDefinitions();
    ServerSettingItem::List makeItems() const;
    void applySettings(const json& settings);
    void importEndpoint(vesk::SimpleXML& xml, const std::string& element, Setting port, Setting bindAddress);

    vesk::Speaker<WebServerManagerListener>& server;
    // The fields of one extension_engines entry; the item refers to them, so they come first.
    const ServerSettingItem::List engineDefinitions;
    ServerSettingItem::List items;
    std::atomic<bool> dirty{false};

    std::mutex saveCS;
    // Guarded by saveCS.
    bool lastSaveFailed = false;
};

} // namespace webserver

#endif

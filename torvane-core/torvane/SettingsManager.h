#ifndef TORVANE_SETTINGSMANAGER_H
#define TORVANE_SETTINGSMANAGER_H

#include "CriticalSection.h"
#include "LogMessage.h"
#include "ResourceManager.h"
#include "SettingDefs.h"
#include "SettingsFile.h"
#include "SettingsManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "Util.h"


#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

class HubSettings;
class SimpleXML;

// Every core setting with its current value, default and set flag. A setting reads its current
// value only once it has been set, so only settings that were given a value reach the settings file.
class SettingsManager : public Singleton<SettingsManager>, public Speaker<SettingsManagerListener> {
public:
#define TORVANE_SETTING_KEY(name, value) name,
    // One numbering over all types; each type's range ends with a sentinel key.
    enum StrSetting { TORVANE_STR_SETTINGS(TORVANE_SETTING_KEY) STR_LAST };
    enum IntSetting { INT_BEFORE = STR_LAST, TORVANE_INT_SETTINGS(TORVANE_SETTING_KEY) INT_LAST };
    enum BoolSetting { BOOL_BEFORE = INT_LAST, TORVANE_BOOL_SETTINGS(TORVANE_SETTING_KEY) BOOL_LAST };
    enum Int64Setting { INT64_BEFORE = BOOL_LAST, TORVANE_INT64_SETTINGS(TORVANE_SETTING_KEY) INT64_LAST };
#undef TORVANE_SETTING_KEY

    static constexpr int STR_FIRST = 0;
    static constexpr int INT_FIRST = STR_LAST + 1;
    static constexpr int BOOL_FIRST = INT_LAST + 1;
    static constexpr int INT64_FIRST = BOOL_LAST + 1;
    static constexpr int SETTINGS_LAST = INT64_LAST;

    enum HistoryKind { HISTORY_SEARCH, HISTORY_EXCLUDE, HISTORY_DOWNLOAD_DIR, HISTORY_LAST };

    // Element names in the settings file, indexed by key; each sentinel is "SENTRY".
    static const std::array<std::string, SETTINGS_LAST + 1> storedNames;
    static const std::array<std::string, HISTORY_LAST> historyNames;
    // Mbit/s; the first is also the fallback of an invalid speed text.
    static const std::array<std::string, 16> connectionSpeeds;

    using EnumOptions = std::map<int, ResourceManager::StringId>;

    using ErrorFunction = std::function<void(const std::string& message)>;
    // Shows a message or asks a question; the answer counts only for a question.
    using MessageFunction = std::function<bool(const std::string& message, bool isQuestion, bool isError)>;
    using ParseFunction = SettingsFile::ParseFunction;
    using DocumentFunction = SettingsFile::DocumentFunction;
    using WriteFunction = SettingsFile::WriteFunction;

    static const std::string settingsFileName;

    SettingsManager();

    static bool isStrKey(int key) noexcept { return key >= STR_FIRST && key < STR_LAST; }
    static bool isBoolKey(int key) noexcept { return key >= BOOL_FIRST && key < BOOL_LAST; }
    // A text the CID setting may keep: 39 base32 characters of an identity that is not all zero.
    static bool isClientId(const std::string& text);
    // A text a connection speed keeps: Mbit/s as a decimal number; any other is stored as the slowest.
    static bool isConnectionSpeed(const std::string& text);
    // The default of MaxHashingThreads: one per processor, but at least the one hasher that always
    // exists (also when the count is unknown, 0) and at most what the API accepts.
    static constexpr int MAX_HASHING_THREADS = 100;
    static int defaultHashingThreads(unsigned processorCount) noexcept;

    // The value in force: the current value when set, the default otherwise.
    std::string getStr(StrSetting key) const;
    int getInt(IntSetting key) const noexcept;
    bool getBool(BoolSetting key) const noexcept;
    int64_t getInt64(Int64Setting key) const noexcept;

    std::string getDefault(StrSetting key) const;
    int getDefault(IntSetting key) const noexcept;
    bool getDefault(BoolSetting key) const noexcept;
    int64_t getDefault(Int64Setting key) const noexcept;

    bool isSet(int key) const noexcept { return isSetFlags[key]; }

    // Out-of-range values are clamped or replaced, never refused.
    void setStr(StrSetting key, const std::string& value, bool force = false);
    void setInt(IntSetting key, int value, bool force = false);
    void setBool(BoolSetting key, bool value, bool force = false);
    void setInt64(Int64Setting key, int64_t value, bool force = false);

    // An unset setting follows a new default at once.
    void setDefault(StrSetting key, const std::string& value);
    void setDefault(IntSetting key, int value) noexcept;
    void setDefault(BoolSetting key, bool value) noexcept;
    void setDefault(Int64Setting key, int64_t value) noexcept;

    void resetToDefault(int key) noexcept { isSetFlags[key] = false; }

    // Option value to text key, lowest first; empty for a setting without options, and with
    // validateCurrent also when the value in force is none of the options.
    EnumOptions getEnumOptions(int key, bool validateCurrent) const;

    // Moves a repeated text to the end as the newest entry; false when the text is refused.
    bool addHistoryItem(const std::string& text, HistoryKind kind);
    std::vector<std::string> getHistoryItems(HistoryKind kind) const;
    void clearHistoryItems(HistoryKind kind);

    // Makes the defaults of the profile selected by SettingsProfile the defaults of its settings.
    void applyProfileDefaults();

    HubSettings getGlobalHubSettings() const;

    // Settings-type files in a standard directory. Problems go to the error function when one is
    // given, else to the log.
    static bool loadSettingFileWithBackup(Util::Paths kind, const std::string& fileName, const ParseFunction& parse,
                                          const ErrorFunction& onError);
    static bool loadSettingFile(Util::Paths kind, const std::string& fileName, const DocumentFunction& handleDocument,
                                const ErrorFunction& onError);
    // A valid document of another root (another settings file copied over it) counts as damaged,
    // so that the backup is read instead and not replaced by an empty list.
    static bool loadSettingFile(Util::Paths kind, const std::string& fileName, const std::string& documentElement,
                                const DocumentFunction& handleDocument, const ErrorFunction& onError);
    static bool writeSettingFile(const std::string& text, Util::Paths kind, const std::string& fileName,
                                 const ErrorFunction& onError);
    static bool saveSettingFile(const SimpleXML& xml, Util::Paths kind, const std::string& fileName,
                                const ErrorFunction& onError);
    // The document is written as text, without a tree.
    static bool saveSettingFile(const WriteFunction& writeDocumentElement, Util::Paths kind,
                                const std::string& fileName, const ErrorFunction& onError);
    static void reportFileError(const std::string& message, LogMessage::Severity severity,
                                const ErrorFunction& onError);

    // Reads the core settings file once at start-up and settles what depends on its values.
    void load(const MessageFunction& messageF);
    // False when the settings file could not be replaced; the previous one then stays whole.
    bool save();

private:
    void separateTransferPorts();
    void storeInt(IntSetting key, int value, bool force) noexcept;
    void raiseFlag(int key, bool differsFromDefault, bool force) noexcept;
    std::string fitText(StrSetting key, const std::string& value) const;
    int historyLimit(HistoryKind kind) const noexcept;

    void readDocument(SimpleXML& xml);
    void readSettings(SimpleXML& xml);
    void readHistories(SimpleXML& xml);
    void writeSettings(SimpleXML& xml) const;
    void writeHistories(SimpleXML& xml) const;
    void ensureClientId();
    void checkBindAddress(StrSetting key, bool v6, const MessageFunction& messageF);

    // Texts are replaced while other threads read them, so they are only touched under strCS.
    mutable SharedMutex strCS;
    std::array<std::string, STR_LAST - STR_FIRST> strSettings;
    std::array<std::string, STR_LAST - STR_FIRST> strDefaults;
    std::array<std::atomic<int>, INT_LAST - INT_FIRST> intSettings{};
    std::array<std::atomic<int>, INT_LAST - INT_FIRST> intDefaults{};
    std::array<std::atomic<bool>, BOOL_LAST - BOOL_FIRST> boolSettings{};
    std::array<std::atomic<bool>, BOOL_LAST - BOOL_FIRST> boolDefaults{};
    std::array<std::atomic<int64_t>, INT64_LAST - INT64_FIRST> int64Settings{};
    std::array<std::atomic<int64_t>, INT64_LAST - INT64_FIRST> int64Defaults{};
    std::array<std::atomic<bool>, SETTINGS_LAST> isSetFlags{};

    mutable SharedMutex historyCS;
    std::array<std::vector<std::string>, HISTORY_LAST> histories;

    // A later save also writes the later state.
    std::mutex saveCS;
};

} // namespace vesk

#endif

/*
 * Reads and writes core settings through the settings store, choosing the typed getter or setter
 * by the item's type and casting its key to match. A write parses the JSON first, and setValue
 * forces it into the store while a default given through the API differs from the start-up one.
 * Automatic values come from the connectivity, connection and search managers or are calculated
 * from speeds, and a table of groups names the switches that turn them on. checkValue is a step of
 * its own that setValue does not run. The map of start-up defaults is the file's one piece of
 * changing state and has its own mutex.
 */
#include "settings/CoreSettingItem.h"

#include "api/JsonFields.h"

#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/LanguageList.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Utf8.h>
#include <torvane/Util.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace webserver {

using vesk::ConnectivityManager;
using vesk::CoreUtil;
using vesk::ResourceManager;
using vesk::Util;
using S = vesk::SettingsManager;

namespace {

// The instance is dereferenced unchecked, so the settings manager must exist before an item is
// read or written.
S& settings() {
    return *S::getInstance();
}

// Defaults given through the API live in memory only, so a value set equal to one of them must be
// stored: the next start would bring back the start-up default in its place. By core setting, the
// default in force before the API first replaced it.
std::mutex startupDefaultsCS;
// Guarded by startupDefaultsCS. An entry is added by the first setDefaultValue for its key and is
// not changed or removed afterwards.
std::map<int, nlohmann::json> startupDefaults;

// These casts check nothing: the caller must have established the key's kind first, as readStore
// and writeStore do by the item's type.
S::StrSetting strKey(int key) {
    return static_cast<S::StrSetting>(key);
}
S::IntSetting intKey(int key) {
    return static_cast<S::IntSetting>(key);
}
S::BoolSetting boolKey(int key) {
    return static_cast<S::BoolSetting>(key);
}

// Both ends are inclusive. A key missing here gets the MinMax default of 0 to the largest int, so
// a setting that may go below 0 needs an entry, as the two IncomingConnections keys with their -1
// do.
const std::map<int, ApiSettingItem::MinMax>& numberLimits() {
    static const std::map<int, ApiSettingItem::MinMax> limits{
        {S::InPort, {1, 65535}},
        {S::UDPPort, {1, 65535}},
        {S::TLSPort, {1, 65535}},
        {S::SocksPort, {1, 65535}},
        {S::MaxHashingThreads, {1, S::MAX_HASHING_THREADS}},
        {S::HashersPerVolume, {1, 100}},
        {S::MaxCompression, {0, 9}},
        {S::MinimumSearchInterval, {5, 1000}},
        {S::Slots, {1, 250}},
        {S::DownloadSlots, {0, 250}},
        {S::SetMinislotSize, {64, std::numeric_limits<int>::max()}},
        {S::ExtraSlots, {1, 100}},
        {S::ExtraDownloadSlots, {0, 100}},
        {S::MaxMCNDownloads, {0, 100}},
        {S::MaxMCNUploads, {0, 100}},
        {S::MinSegmentSize, {1024, std::numeric_limits<int>::max()}},
        {S::NumberOfSegments, {1, 10}},
        {S::SearchTime, {5, std::numeric_limits<int>::max()}},
        {S::IncomingConnections, {-1, 4}},
        {S::IncomingConnections6, {-1, 4}},
    };
    return limits;
}

// Texts that may be left empty.
const std::set<int>& optionalSettings() {
    static const std::set<int> keys{S::Description,      S::EMail,          S::ExternalIp,         S::ExternalIp6,
                                    S::DefaultAwayMessage, S::SkiplistDownload, S::SkiplistShare,
                                    S::FreeSlotsExtensions, S::HttpProxy,     S::SocksServer,        S::SocksUser,
                                    S::SocksPassword,    S::LanguageFile};
    return keys;
}

// Each settings group whose values the program can determine, with the switches that turn it on.
struct AutoGroup {
    std::set<int> keys;
    // One switch that is on is enough to make the whole group automatic.
    std::vector<S::BoolSetting> switches;
};

// A key belongs to one group at most, because autoGroupOf stops at the first match. The ports and
// the mapper serve both IP versions, so they form a group with both detection switches instead of
// standing in the first two.
const std::vector<AutoGroup>& autoGroups() {
    static const std::vector<AutoGroup> groups{
        {{S::BindAddress, S::IncomingConnections, S::ExternalIp, S::IPUpdate, S::NoIpOverride},
         {S::AutoDetectIncomingConnection}},
        {{S::BindAddress6, S::IncomingConnections6, S::ExternalIp6, S::IPUpdate6, S::NoIpOverride6},
         {S::AutoDetectIncomingConnection6}},
        {{S::InPort, S::UDPPort, S::TLSPort, S::Mapper},
         {S::AutoDetectIncomingConnection, S::AutoDetectIncomingConnection6}},
        {{S::DownloadSlots, S::MaxDownloadSpeed}, {S::DLAutoDetect}},
        {{S::MinUploadSpeed, S::AutoSlots, S::Slots}, {S::ULAutoDetect}},
        {{S::MaxMCNDownloads, S::MaxMCNUploads}, {S::MCNAutoDetect}},
    };
    return groups;
}

// The pointer leads into the static table and stays valid; it is null for a key whose value the
// program does not determine.
const AutoGroup* autoGroupOf(int key) {
    for (const auto& group : autoGroups()) {
        if (group.keys.count(key))
            return &group;
    }
    return nullptr;
}

double uploadSpeed() {
    return Util::toDouble(settings().getStr(S::UploadSpeed));
}

double downloadSpeed() {
    return Util::toDouble(settings().getStr(S::DownloadSpeed));
}

// While detection is on, 0: the core then derives the slots it announces from the speed limit in
// force where it is told to, and the value shown must be that one. A forced read with detection
// off derives them from the configured speed.
double slotSpeed(bool download) {
    if (settings().getBool(download ? S::DLAutoDetect : S::ULAutoDetect))
        return 0;
    return download ? downloadSpeed() : uploadSpeed();
}

int settingsProfile() {
    return settings().getInt(S::SettingsProfile);
}

std::vector<ApiSettingItem::EnumOption> bindAddressOptions(bool v6) {
    std::vector<ApiSettingItem::EnumOption> options;
    for (const auto& adapter : CoreUtil::getBindAdapters(v6)) {
        // The option's id is the bare address, while the label adds the adapter's name for the
        // reader: an adapter named eth0 shows as its address followed by "(eth0)", an unnamed one
        // as the address alone.
        auto name = adapter.name.empty() ? adapter.address : adapter.address + " (" + adapter.name + ")";
        options.push_back({adapter.address, std::move(name)});
    }
    return options;
}

std::vector<ApiSettingItem::EnumOption> textOptions(const std::vector<std::string>& names) {
    std::vector<ApiSettingItem::EnumOption> options;
    for (const auto& name : names)
        options.push_back({name, name});
    return options;
}

std::vector<ApiSettingItem::EnumOption> languageOptions() {
    std::vector<ApiSettingItem::EnumOption> options;
    // The file name is the id because the setting is a language file; the language's name is just
    // the label.
    for (const auto& language : vesk::LanguageList::getLanguageOptions())
        options.push_back({language.getFileName(), language.languageName});
    return options;
}

} // namespace

// The key handed to deduceType is the parameter: the member of the same name is not set until the
// base class has been built. The item type is fixed at TYPE_LAST, so a core item names no element
// type.
CoreSettingItem::CoreSettingItem(std::string name, int key, ResourceManager::StringId titleId, Type type, int unit)
    : ApiSettingItem(std::move(name), deduceType(type, key), TYPE_LAST), key(key), titleId(titleId), unit(unit) {}

std::string CoreSettingItem::getTitle() const {
    return formatTitle(ResourceManager::getString(titleId), unit);
}

CoreSettingItem::json CoreSettingItem::readStore(bool defaultValue) const {
    auto& store = settings();
    if (type == TYPE_NUMBER)
        return defaultValue ? store.getDefault(intKey(key)) : store.getInt(intKey(key));
    if (type == TYPE_BOOLEAN)
        return defaultValue ? store.getDefault(boolKey(key)) : store.getBool(boolKey(key));
    if (isStringType(type))
        return defaultValue ? store.getDefault(strKey(key)) : store.getStr(strKey(key));
    // Types other than number, boolean and text are not looked up in the store: their default
    // reads as 0 and their value as null.
    return defaultValue ? json(0) : json();
}

// Parsing comes before the store call in each branch, so input that makes the parser throw leaves
// the store as it was. The force flag matters to values alone; a write of a default ignores it. A
// type that fits no branch writes nothing.
void CoreSettingItem::writeStore(const json& value, bool defaultValue, bool force) {
    auto& store = settings();
    if (type == TYPE_NUMBER) {
        const auto number = JsonFields::parseInt(name, value, true);
        defaultValue ? store.setDefault(intKey(key), number) : store.setInt(intKey(key), number, force);
    } else if (type == TYPE_BOOLEAN) {
        const auto flag = JsonFields::parseBool(name, value, true);
        defaultValue ? store.setDefault(boolKey(key), flag) : store.setBool(boolKey(key), flag, force);
    } else if (isStringType(type)) {
        const auto text = JsonFields::parseString(name, value, true);
        defaultValue ? store.setDefault(strKey(key), text) : store.setStr(strKey(key), text, force);
    }
}

// Compares the default in force with the recorded one instead of just looking for a record. With a
// start-up default of 10, an API default of 20 gives true, and setting the default back to 10
// gives false again, since a restart would then change nothing.
bool CoreSettingItem::hasReplacedDefault() const {
    // Read before the lock is taken, so the mutex here covers just the map lookup.
    const auto current = readStore(true);
    std::lock_guard<std::mutex> l(startupDefaultsCS);
    const auto startup = startupDefaults.find(key);
    return startup != startupDefaults.end() && startup->second != current;
}

CoreSettingItem::json CoreSettingItem::getValue() const {
    return readStore(false);
}

CoreSettingItem::json CoreSettingItem::getDefaultValue() const {
    return readStore(true);
}

bool CoreSettingItem::isOptional() const {
    return optionalSettings().count(key) > 0;
}

ApiSettingItem::MinMax CoreSettingItem::getMinMax() const {
    const auto limits = numberLimits().find(key);
    return limits != numberLimits().end() ? limits->second : MinMax();
}

std::vector<ApiSettingItem::EnumOption> CoreSettingItem::getEnumOptions() const {
    // The core's own table comes first: its values become the ids and its string identifiers are
    // turned into labels. The switch below is reached when that table is empty, and its lists are
    // built anew on each call.
    const auto table = settings().getEnumOptions(key, false);
    if (!table.empty()) {
        std::vector<EnumOption> options;
        for (const auto& [value, text] : table)
            options.push_back({value, ResourceManager::getString(text)});
        return options;
    }
    switch (key) {
    case S::BindAddress:
        return bindAddressOptions(false);
    case S::BindAddress6:
        return bindAddressOptions(true);
    case S::Mapper:
        return textOptions(ConnectivityManager::getInstance()->getMapperNames(false));
    case S::LanguageFile:
        return languageOptions();
    default:
        return {};
    }
}

// Forcing skips the switches but not the group: a key without a group gives false even then.
// InPort, for example, is automatic when either the IPv4 or the IPv6 detection is on, and with
// both off it is so only when forced.
bool CoreSettingItem::usesAutoValue(bool force) const {
    const auto group = autoGroupOf(key);
    if (!group)
        return false;
    return force || std::any_of(group->switches.begin(), group->switches.end(),
                                [](S::BoolSetting autoSwitch) { return settings().getBool(autoSwitch); });
}

// Does not look at usesAutoValue, so a value can be asked for while its switches are off. Every
// key in autoGroups has a case here; one added there without a case would fall to the default
// branch and show its configured value as the automatic one.
CoreSettingItem::json CoreSettingItem::getAutoValue() const {
    const auto connectivity = ConnectivityManager::getInstance();
    switch (key) {
    case S::ExternalIp:
    case S::ExternalIp6:
    case S::Mapper:
    case S::BindAddress:
    case S::BindAddress6:
        return connectivity->getStr(strKey(key));
    case S::IncomingConnections:
    case S::IncomingConnections6:
        return connectivity->getInt(intKey(key));
    case S::NoIpOverride:
    case S::IPUpdate:
    case S::NoIpOverride6:
    case S::IPUpdate6:
        return connectivity->getBool(boolKey(key));
    // The ports are asked of the managers that hold them, not read from the settings, so they can
    // differ from the configured numbers.
    case S::InPort:
        return vesk::ConnectionManager::getInstance()->getPort();
    case S::TLSPort:
        return vesk::ConnectionManager::getInstance()->getSecurePort();
    case S::UDPPort:
        return vesk::SearchManager::getInstance()->getPort();
    case S::Slots:
        // The first argument picks the direction, true for download, and must agree with the one
        // given to slotSpeed. The limits further down take the configured speed even while
        // detection is on.
        return CoreUtil::getAutoSlots(false, slotSpeed(false), settingsProfile());
    case S::DownloadSlots:
        return CoreUtil::getAutoSlots(true, slotSpeed(true), settingsProfile());
    case S::MaxDownloadSpeed:
        return CoreUtil::getAutoSpeedLimit(true, downloadSpeed());
    case S::MinUploadSpeed:
        return CoreUtil::getAutoSpeedLimit(false, uploadSpeed());
    case S::AutoSlots:
        return CoreUtil::getAutoExtraSlots(uploadSpeed());
    case S::MaxMCNDownloads:
        return CoreUtil::getAutoConnectionLimit(true, downloadSpeed(), 0, settingsProfile());
    case S::MaxMCNUploads:
        return CoreUtil::getAutoConnectionLimit(false, uploadSpeed(), 0, settingsProfile());
    default:
        return getValue();
    }
}

void CoreSettingItem::checkValue(const json& value) const {
    // Other JSON kinds pass through here and are left to the parser in writeStore; the string
    // reference taken next also relies on this test.
    if (!value.is_string())
        return;
    const auto& text = value.get_ref<const std::string&>();
    // Every line to an NMDC hub goes through this charset: one the converter cannot open would
    // turn them all into empty texts.
    if (key == S::NmdcEncoding && !vesk::Utf8::isSupportedCharset(text))
        JsonFields::raiseFieldError(name, INVALID, "Character set not supported");
    // The store keeps its slowest speed in place of any other text, and the automatic slots and
    // limits would then follow that speed while the write was answered as done.
    if ((key == S::UploadSpeed || key == S::DownloadSpeed) && !S::isConnectionSpeed(text))
        JsonFields::raiseFieldError(name, INVALID, "Speed must be a decimal number of Mbit/s, such as 2.5");
}

void CoreSettingItem::setValue(const json& value) {
    // The force flag depends on the default, not on the value. With a start-up default of 10 and
    // an API default of 20, setting 20 is forced into the store; otherwise the next start would
    // bring back 10.
    writeStore(value, false, hasReplacedDefault());
}

void CoreSettingItem::setDefaultValue(const json& value) {
    {
        std::lock_guard<std::mutex> l(startupDefaultsCS);
        // Must run before the write, or the new default would be recorded as the start-up one.
        // emplace keeps an existing entry: for defaults going from 10 to 20 to 30, the second call
        // offers 20 and the map still holds 10. If the write then throws, the record equals the
        // default in force and hasReplacedDefault stays false.
        startupDefaults.emplace(key, readStore(true));
    }
    writeStore(value, true, false);
}

// Leaves startupDefaults alone, so a default replaced through the API still counts as replaced and
// later writes of the setting are still forced.
void CoreSettingItem::unset() {
    settings().resetToDefault(key);
}

} // namespace webserver

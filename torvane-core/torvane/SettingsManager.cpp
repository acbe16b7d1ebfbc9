/*
 * Keeps typed settings as an explicit value, a default and a flag that tells which of the two a
 * getter returns, and stores the explicit ones in an XML file. Setters bring a value into range,
 * store it, then decide about the flag. load reads the file through the same setters, then fills
 * in what depends on it: ports, client id, bind addresses and profile defaults. save writes the
 * flagged values and the histories back. Strings are guarded by strCS, histories by historyCS and
 * whole saves by saveCS; the numeric getters take no lock.
 */
#include "SettingsManager.h"

#include "CID.h"
#include "ConnectivityManager.h"
#include "CoreUtil.h"
#include "Exception.h"
#include "File.h"
#include "HubSettings.h"
#include "LogManager.h"
#include "ProfileSettingDescriptor.h"
#include "SimpleXML.h"
#include "SimpleXMLReader.h"
#include "Utf8.h"
#include "Version.h"

#include <boost/asio/ip/address.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

namespace vesk {

namespace {

const std::string documentElement = "Veskline";
const std::string transferLogTail = " %[userNI] (%[userCID]), %[fileSI] (%[fileSIchunk]), %[speed], %[time]";

// The remainder is 0 to 21999, so ports run from 10000 to 31999.
int randomPort() {
    return static_cast<int>(Util::rand() % 22000) + 10000;
}

// The attribute goes to the tag just added, so the order of the two calls matters. readSettings
// finds values by name and does not look at the type.
void addSetting(SimpleXML& xml, const std::string& name, const std::string& value, const std::string& type) {
    xml.addTag(name, value);
    xml.addChildAttrib("type", type);
}

SettingsFile::Reporter reporterFor(const SettingsManager::ErrorFunction& onError) {
    return [onError](const std::string& message, LogMessage::Severity severity) {
        SettingsManager::reportFileError(message, severity, onError);
    };
}

struct EnumOption {
    int value;
    ResourceManager::StringId text;
};

using OptionList = std::vector<EnumOption>;

// The lists are built on the first call and live until exit, so the returned reference stays
// valid. A key without options gets the empty list, not an error.
const OptionList& optionsOf(int key) {
    using R = ResourceManager;
    static const OptionList none;
    static const OptionList incoming{{-1, R::Disabled}, {0, R::SettingsActive}, {1, R::SettingsActiveUpnp},
                                     {2, R::SettingsPassive}};
    static const OptionList outgoing{{0, R::SettingsDirect}, {1, R::SettingsSocks5}};
    static const OptionList profiles{{0, R::Normal}, {1, R::RarHubs}, {2, R::LanHubs}};
    static const OptionList autoprio{{0, R::Disabled}, {1, R::PriopageOrderBalanced}, {2, R::PriopageOrderProgress}};
    static const OptionList tls{{0, R::Disabled}, {1, R::Enabled}, {2, R::EncryptionForced}};
    static const OptionList bloom{{0, R::Disabled}, {1, R::Enabled}, {2, R::Auto}};
    static const OptionList autoDisconnect{{0, R::File}, {1, R::Bundle}, {2, R::All}};
    static const OptionList refresh{{0, R::Never}, {1, R::ManualRefreshes}, {2, R::Always}};

    switch (key) {
    case SettingsManager::IncomingConnections:
    case SettingsManager::IncomingConnections6: return incoming;
    case SettingsManager::OutgoingConnections: return outgoing;
    case SettingsManager::SettingsProfile: return profiles;
    case SettingsManager::AutoprioType: return autoprio;
    case SettingsManager::TLSMode: return tls;
    case SettingsManager::BloomMode: return bloom;
    case SettingsManager::DLAutoDisconnectMode: return autoDisconnect;
    case SettingsManager::MultithreadedRefresh: return refresh;
    default: return none;
    }
}

// The error_code overload does not throw, so text that is no address comes back as an empty
// optional.
std::optional<boost::asio::ip::address> parseAddress(const std::string& text) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(text, error);
    return error ? std::nullopt : std::optional<boost::asio::ip::address>(address);
}

// The adapter list leaves out the loopback interface, which is always there.
bool isLoopbackAddress(const std::string& text) {
    const auto address = parseAddress(text);
    return address && address->is_loopback();
}

// The adapters spell their addresses in the short form; a hand-written one ("2001:DB8:0:0::1") is the
// same address.
bool isSameAddress(const std::string& configured, const std::string& adapter) {
    const auto address = parseAddress(configured);
    // Configured text that is no address is compared letter by letter. When just the adapter's
    // text fails to parse, the optionals differ and the answer is false.
    return address ? address == parseAddress(adapter) : configured == adapter;
}

// A hand-edited file may hold what the API never offers: fewer than one segment stops every
// manually segmented download.
int loadedInt(SettingsManager::IntSetting key, int value) {
    // setInt caps this setting at 10 but has no lower bound, so the floor is applied before it: a
    // stored 0 becomes 1 here, while a stored 25 passes and becomes 10 there.
    return key == SettingsManager::NumberOfSegments ? std::max(value, 1) : value;
}

} // namespace

#define TORVANE_SETTING_NAME(name, value) #name,
// Indexed by the setting key. The SENTRY entry after each group fills the slot of that group's end
// marker; without it the names of later groups would shift against their keys. These are also the
// element names in the file, so renaming a setting loses its stored value, while reordering does
// not.
const std::array<std::string, SettingsManager::SETTINGS_LAST + 1> SettingsManager::storedNames = {
    TORVANE_STR_SETTINGS(TORVANE_SETTING_NAME) "SENTRY",
    TORVANE_INT_SETTINGS(TORVANE_SETTING_NAME) "SENTRY",
    TORVANE_BOOL_SETTINGS(TORVANE_SETTING_NAME) "SENTRY",
    TORVANE_INT64_SETTINGS(TORVANE_SETTING_NAME) "SENTRY",
};
#undef TORVANE_SETTING_NAME

const std::string SettingsManager::settingsFileName = "Veskline.xml";

const std::array<std::string, SettingsManager::HISTORY_LAST> SettingsManager::historyNames = {
    "SearchHistory", "ExcludeHistory", "DirectoryHistory"};

const std::array<std::string, 16> SettingsManager::connectionSpeeds = {
    "0.1", "0.2", "0.5", "1", "2", "5", "8", "10", "20", "30", "40", "50", "60", "100", "200", "1000"};

SettingsManager::SettingsManager() {
#define TORVANE_SETTING_DEFAULT(name, value) setDefault(name, value);
    // The enum type of each name picks the setDefault overload and with it the array. The default
    // expressions are evaluated here, before a file is read, so load has to revisit defaults that
    // depend on other settings.
    TORVANE_STR_SETTINGS(TORVANE_SETTING_DEFAULT)
    TORVANE_INT_SETTINGS(TORVANE_SETTING_DEFAULT)
    TORVANE_BOOL_SETTINGS(TORVANE_SETTING_DEFAULT)
    TORVANE_INT64_SETTINGS(TORVANE_SETTING_DEFAULT)
#undef TORVANE_SETTING_DEFAULT
    separateTransferPorts();
}

// Both listeners cannot take one port: the second would be left without it. Only an unset port is
// drawn again; two ports written equal are the user's choice.
void SettingsManager::separateTransferPorts() {
    // TLSPort comes first, so with both unset it is the one drawn again, and the InPort pass then
    // ends at once. If the file sets TLSPort to 15000 and InPort was drawn as 15000, the first
    // pass is skipped and the second draws InPort until it differs.
    for (const auto port : {TLSPort, InPort}) {
        while (!isSet(port) && getInt(TLSPort) == getInt(InPort))
            setDefault(port, randomPort());
    }
}

int SettingsManager::defaultHashingThreads(unsigned processorCount) noexcept {
    // A count of 0, which std::thread::hardware_concurrency may report, gives one thread; large
    // counts stop at MAX_HASHING_THREADS.
    return static_cast<int>(std::clamp(processorCount, 1U, static_cast<unsigned>(MAX_HASHING_THREADS)));
}

std::string SettingsManager::getStr(StrSetting key) const {
    RLock l(strCS);
    // The flags are indexed by the full key, the value arrays by the offset within their group.
    // The text is copied under the lock, since a writer may replace it right after.
    return isSetFlags[key] ? strSettings[key - STR_FIRST] : strDefaults[key - STR_FIRST];
}

int SettingsManager::getInt(IntSetting key) const noexcept {
    return isSetFlags[key] ? intSettings[key - INT_FIRST].load() : intDefaults[key - INT_FIRST].load();
}

bool SettingsManager::getBool(BoolSetting key) const noexcept {
    return isSetFlags[key] ? boolSettings[key - BOOL_FIRST].load() : boolDefaults[key - BOOL_FIRST].load();
}

int64_t SettingsManager::getInt64(Int64Setting key) const noexcept {
    return isSetFlags[key] ? int64Settings[key - INT64_FIRST].load() : int64Defaults[key - INT64_FIRST].load();
}

std::string SettingsManager::getDefault(StrSetting key) const {
    RLock l(strCS);
    return strDefaults[key - STR_FIRST];
}

int SettingsManager::getDefault(IntSetting key) const noexcept {
    return intDefaults[key - INT_FIRST];
}

bool SettingsManager::getDefault(BoolSetting key) const noexcept {
    return boolDefaults[key - BOOL_FIRST];
}

int64_t SettingsManager::getDefault(Int64Setting key) const noexcept {
    return int64Defaults[key - INT64_FIRST];
}

// Raises the flag but does not lower it: with a default of 5, writing 5 leaves the setting unset,
// writing 7 sets it, and writing 5 again keeps it set. With force, the first write of 5 already
// sets it.
void SettingsManager::raiseFlag(int key, bool differsFromDefault, bool force) noexcept {
    // Writing the default into an unset setting keeps it unset, so it follows later default changes.
    if (!isSetFlags[key] && (force || differsFromDefault))
        isSetFlags[key] = true;
}

// Texts are cut at a character boundary: a cut UTF-8 sequence would come back repaired, so the
// value would change between a save and the next load.
std::string SettingsManager::fitText(StrSetting key, const std::string& value) const {
    switch (key) {
    case Nick: return Utf8::cutAtCharacterBoundary(value, 35);
    case Description: return Utf8::cutAtCharacterBoundary(value, 50);
    case EMail: return Utf8::cutAtCharacterBoundary(value, 64);
    case UploadSpeed:
    // A speed that is no plain number falls back to the first list entry: "10 Mbit" becomes "0.1".
    // A number outside the list, such as "2.5", is kept.
    case DownloadSpeed: return isConnectionSpeed(value) ? value : connectionSpeeds[0];
    // A longer text would be saved, and then the whole file would fail to load.
    default: return Utf8::cutAtCharacterBoundary(value, SimpleXMLReader::MAX_TEXT_SIZE);
    }
}

void SettingsManager::setStr(StrSetting key, const std::string& value, bool force) {
    std::string fitted = fitText(key, value);
    WLock l(strCS);
    strSettings[key - STR_FIRST] = std::move(fitted);
    // The text passed in is tested, not the fitted one: fitText turns an empty speed into "0.1",
    // and testing that would leave the setting set. An empty text unsets a setting even with
    // force.
    if (value.empty()) {
        isSetFlags[key] = false;
    } else {
        raiseFlag(key, value != strDefaults[key - STR_FIRST], force);
    }
}

void SettingsManager::setInt(IntSetting key, int value, bool force) {
    // Applied here so that values from the file and from callers are treated alike. Each limit is
    // one-sided: 0 slots become 1, 12 segments become 10 and a search interval of 3 becomes 5,
    // while the opposite end is left open.
    switch (key) {
    case Slots:
    case ExtraSlots:
    case AutoSearchEvery:
        if (value <= 0)
            value = 1;
        break;
    case SetMinislotSize:
        if (value < 64)
            value = 64;
        break;
    case NumberOfSegments:
        if (value > 10)
            value = 10;
        break;
    case SearchTime:
    case MinimumSearchInterval:
        if (value < 5)
            value = 5;
        break;
    // Their defaults are drawn anew at every start: a port equal to this run's draw would be drawn
    // again at the next start, so a written port is always kept.
    case InPort:
    case UDPPort:
    case TLSPort:
        force = true;
        break;
    default: break;
    }
    storeInt(key, value, force);
}

void SettingsManager::storeInt(IntSetting key, int value, bool force) noexcept {
    // Stored before the flag is raised. The other way round, a getter running in between would
    // return what the slot held before.
    intSettings[key - INT_FIRST] = value;
    raiseFlag(key, value != intDefaults[key - INT_FIRST], force);
}

void SettingsManager::setBool(BoolSetting key, bool value, bool force) {
    boolSettings[key - BOOL_FIRST] = value;
    raiseFlag(key, value != boolDefaults[key - BOOL_FIRST], force);
}

void SettingsManager::setInt64(Int64Setting key, int64_t value, bool force) {
    int64Settings[key - INT64_FIRST] = value;
    raiseFlag(key, value != int64Defaults[key - INT64_FIRST], force);
}

void SettingsManager::setDefault(StrSetting key, const std::string& value) {
    // An unset setting returns the new default from now on; a set one keeps its own value.
    WLock l(strCS);
    strDefaults[key - STR_FIRST] = value;
}

void SettingsManager::setDefault(IntSetting key, int value) noexcept {
    intDefaults[key - INT_FIRST] = value;
}

void SettingsManager::setDefault(BoolSetting key, bool value) noexcept {
    boolDefaults[key - BOOL_FIRST] = value;
}

void SettingsManager::setDefault(Int64Setting key, int64_t value) noexcept {
    int64Defaults[key - INT64_FIRST] = value;
}

SettingsManager::EnumOptions SettingsManager::getEnumOptions(int key, bool validateCurrent) const {
    EnumOptions options;
    for (const auto& option : optionsOf(key))
        options.emplace(option.value, option.text);
    // A current value outside the list empties the result: a SettingsProfile of 5 gives no
    // options. The test for an empty list comes first because a key of another type has no list,
    // and getInt would index its array wrongly with it. This relies on optionsOf listing int
    // settings alone.
    if (validateCurrent && !options.empty() && options.count(getInt(static_cast<IntSetting>(key))) == 0)
        options.clear();
    return options;
}

int SettingsManager::historyLimit(HistoryKind kind) const noexcept {
    // The limits of the two latter lists are crossed over; the web API offers them the same way.
    switch (kind) {
    case HISTORY_SEARCH: return getInt(SearchHistoryMax);
    case HISTORY_EXCLUDE: return getInt(DirectoryHistoryMax);
    default: return getInt(ExcludeHistoryMax);
    }
}

bool SettingsManager::addHistoryItem(const std::string& text, HistoryKind kind) {
    // Over-long text is refused rather than cut, since a saved entry of that length would keep the
    // file from loading.
    if (text.empty() || text.size() > SimpleXMLReader::MAX_TEXT_SIZE)
        return false;
    const int limit = historyLimit(kind);
    // A settings file may hold a negative limit; it keeps nothing, as 0 does.
    if (limit <= 0)
        return false;

    // New entries go to the end and the oldest is dropped from the front. With a limit of 3, [a,
    // b, c] plus d gives [b, c, d]. Adding a instead gives [b, c, a]: the old a is removed before
    // the size is tested, so nothing else has to go.
    WLock l(historyCS);
    auto& items = histories[kind];
    auto existing = std::find(items.begin(), items.end(), text);
    if (existing != items.end())
        items.erase(existing);
    // One entry at most, so a list longer than a lowered limit keeps its length.
    if (static_cast<int>(items.size()) >= limit)
        items.erase(items.begin());
    items.push_back(text);
    return true;
}

std::vector<std::string> SettingsManager::getHistoryItems(HistoryKind kind) const {
    RLock l(historyCS);
    return histories[kind];
}

void SettingsManager::clearHistoryItems(HistoryKind kind) {
    WLock l(historyCS);
    histories[kind].clear();
}

void SettingsManager::applyProfileDefaults() {
    // The profile number is itself a setting, so load calls this after the file was read.
    for (const auto& descriptor : ProfileSettingDescriptor::getProfile(getInt(SettingsProfile)))
        descriptor.setProfileToDefault(false);
}

HubSettings SettingsManager::getGlobalHubSettings() const {
    HubSettings hub;
    hub.getStr(HubSettings::Nick) = getStr(Nick);
    hub.getStr(HubSettings::UserDescription) = getStr(Description);
    hub.getStr(HubSettings::Email) = getStr(EMail);
    hub.getStr(HubSettings::AwayMessage) = getStr(DefaultAwayMessage);
    hub.getStr(HubSettings::Encoding) = getStr(NmdcEncoding);
    const auto triState = [](bool value) { return value ? HubSettings::TRI_TRUE : HubSettings::TRI_FALSE; };
    hub.getBool(HubSettings::ShowJoins) = triState(getBool(ShowJoins));
    hub.getBool(HubSettings::FavShowJoins) = triState(getBool(FavShowJoins));
    hub.getBool(HubSettings::LogMainChat) = triState(getBool(LogMainChat));
    hub.getBool(HubSettings::ShowChatNotify) = triState(getBool(ShowChatNotify));
    hub.getInt(HubSettings::MinSearchInterval) = getInt(MinimumSearchInterval);
    // The modes in force may be the detected ones.
    const auto* connectivity = ConnectivityManager::getInstance();
    hub.getInt(HubSettings::IncomingConnections) = connectivity->getInt(IncomingConnections);
    hub.getInt(HubSettings::IncomingConnections6) = connectivity->getInt(IncomingConnections6);
    hub.getInt(HubSettings::ShareProfile) = getInt(DefaultShareProfile);
    return hub;
}

void SettingsManager::reportFileError(const std::string& message, LogMessage::Severity severity,
                                      const ErrorFunction& onError) {
    if (onError) {
        onError(message);
    } else {
        LogManager::getInstance()->postMessage(message, severity, ResourceManager::getString(ResourceManager::Settings));
    }
}

bool SettingsManager::loadSettingFileWithBackup(Util::Paths kind, const std::string& fileName,
                                                const ParseFunction& parse, const ErrorFunction& onError) {
    return SettingsFile::loadWithBackup(Util::getPath(kind) + fileName, parse, reporterFor(onError));
}

bool SettingsManager::loadSettingFile(Util::Paths kind, const std::string& fileName,
                                      const DocumentFunction& handleDocument, const ErrorFunction& onError) {
    const auto report = reporterFor(onError);
    // parse may run twice, on the file and then on its backup, so handleDocument has to cope with
    // a first run that stopped halfway.
    const auto parse = [&](const std::string& path) { return SettingsFile::parseXml(path, handleDocument, report); };
    return SettingsFile::loadWithBackup(Util::getPath(kind) + fileName, parse, report);
}

bool SettingsManager::loadSettingFile(Util::Paths kind, const std::string& fileName,
                                      const std::string& rootElement, const DocumentFunction& handleDocument,
                                      const ErrorFunction& onError) {
    return loadSettingFile(kind, fileName,
                           [&](SimpleXML& xml) {
                               // The exception makes parseXml report the file as unreadable, so a
                               // file with a foreign root is handled like a broken one and the
                               // backup is tried.
                               if (!xml.findChild(rootElement))
                                   throw SimpleXMLException("Expecting the document element " + rootElement);
                               xml.resetCurrentChild();
                               handleDocument(xml);
                           },
                           onError);
}

bool SettingsManager::writeSettingFile(const std::string& text, Util::Paths kind, const std::string& fileName,
                                       const ErrorFunction& onError) {
    return SettingsFile::write(Util::getPath(kind) + fileName, text, reporterFor(onError));
}

bool SettingsManager::saveSettingFile(const SimpleXML& xml, Util::Paths kind, const std::string& fileName,
                                      const ErrorFunction& onError) {
    return SettingsFile::writeXml(Util::getPath(kind) + fileName, xml, reporterFor(onError));
}

bool SettingsManager::saveSettingFile(const WriteFunction& writeDocumentElement, Util::Paths kind,
                                      const std::string& fileName, const ErrorFunction& onError) {
    return SettingsFile::writeDocument(Util::getPath(kind) + fileName, writeDocumentElement, reporterFor(onError));
}

void SettingsManager::load(const MessageFunction& messageF) {
    // A missing or broken file does not end the start: the steps below then work on the defaults.
    // Their order matters. The ports are separated before UDPPort copies InPort, or it could copy
    // a port that is then drawn again.
    const bool loaded = loadSettingFile(Util::UserConfig, settingsFileName, documentElement,
                                        [this](SimpleXML& xml) { readDocument(xml); }, nullptr);

    // An unset port was drawn without knowing the ports in the file.
    separateTransferPorts();
    // An unset UDP port follows the TCP port.
    setDefault(UDPPort, getInt(InPort));
    // By default the trusted certificates share their directory with our private key.
    File::createPrivateDirectory(Util::ensureTrailingSlash(getStr(TLSTrustedCertificatesPath)));
    // Comes after the read, or a new id would be made although the file holds one.
    ensureClientId();
    checkBindAddress(BindAddress, false, messageF);
    checkBindAddress(BindAddress6, true, messageF);
    applyProfileDefaults();

    // Fired after the checks, so listeners see the final ports, id and bind addresses.
    fire(SettingsManagerListener::Loaded(), loaded);
}

void SettingsManager::readDocument(SimpleXML& xml) {
    // The loader has checked the root.
    xml.findChild(documentElement);
    xml.stepIn();
    readSettings(xml);
    readHistories(xml);
    xml.resetCurrentChild();
    // Listeners get the cursor inside the root and before its first child, so they can look for
    // their own sections next to Settings.
    fire(SettingsManagerListener::Load(), xml);
    xml.stepUp();
}

void SettingsManager::readSettings(SimpleXML& xml) {
    if (!xml.findChild("Settings"))
        return;
    xml.stepIn();
    // Looked up by name with a rewind after each key: element order does not matter, the first of a name wins.
    const auto readRange = [&xml](int first, int last, const std::function<void(int, const std::string&)>& apply) {
        for (int key = first; key < last; ++key) {
            if (xml.findChild(storedNames[key]))
                apply(key, xml.getChildData());
            xml.resetCurrentChild();
        }
    };
    // Force is passed because presence in the file means the setting was set: a stored value equal
    // to the present default must not follow later changes of it. An empty text still counts as
    // unset.
    readRange(STR_FIRST, STR_LAST,
              [this](int key, const std::string& value) { setStr(static_cast<StrSetting>(key), value, true); });
    readRange(INT_FIRST, INT_LAST,
              [this](int key, const std::string& value) {
                  const auto setting = static_cast<IntSetting>(key);
                  setInt(setting, loadedInt(setting, Util::toInt(value)), true);
              });
    readRange(BOOL_FIRST, BOOL_LAST, [this](int key, const std::string& value) {
        setBool(static_cast<BoolSetting>(key), Util::toInt(value) != 0, true);
    });
    readRange(INT64_FIRST, INT64_LAST, [this](int key, const std::string& value) {
        setInt64(static_cast<Int64Setting>(key), Util::toInt64(value), true);
    });
    xml.stepUp();
}

void SettingsManager::readHistories(SimpleXML& xml) {
    // Runs after readSettings because addHistoryItem takes its limits from the settings. Entries
    // are stored oldest first, so reading 12 different entries with a limit of 10 drops the first
    // two.
    for (int kind = 0; kind < HISTORY_LAST; ++kind) {
        xml.resetCurrentChild();
        if (!xml.findChild(historyNames[kind]))
            continue;
        xml.stepIn();
        while (xml.findChild("HistoryItem"))
            addHistoryItem(xml.getChildData(), static_cast<HistoryKind>(kind));
        xml.stepUp();
    }
}

bool SettingsManager::isClientId(const std::string& text) {
    // The length is tested first, so text of another length does not reach the constructor. The
    // qualified name is needed: inside this class, CID is a setting key.
    return text.size() == 39 && !vesk::CID(text).isZero();
}

bool SettingsManager::isConnectionSpeed(const std::string& text) {
    static const boost::regex pattern(R"(\d+(\.\d+)?)");
    // regex_match needs the whole text to fit: "10" and "0.5" pass, while ".5", "5." and "10 Mbit"
    // do not.
    return boost::regex_match(text, pattern);
}

void SettingsManager::ensureClientId() {
    if (isClientId(getStr(CID)))
        return;
    // Reached for a missing, wrongly sized or zero id; a valid one is kept, so the identity
    // survives restarts.
    setStr(CID, vesk::CID::generate().toBase32());
}

void SettingsManager::checkBindAddress(StrSetting key, bool v6, const MessageFunction& messageF) {
    const std::string address = getStr(key);
    if (!isSet(key) || address == getDefault(key) || isLoopbackAddress(address))
        return;
    // Interfaces the system cannot list (no descriptor left, no netlink in a sandbox) may well
    // hold the address.
    const auto adapters = CoreUtil::findNetworkAdapters(v6);
    if (!adapters)
        return;
    for (const auto& adapter : *adapters) {
        if (isSameAddress(address, adapter.address))
            return;
    }
    const std::string question = formatText(ResourceManager::getString(ResourceManager::BindAddressMissing),
                                            v6 ? "IPv6" : "IPv4", address);
    // A yes drops the address; otherwise it is kept and load goes on with it.
    if (messageF(question, true, false))
        resetToDefault(key);
}

bool SettingsManager::save() {
    // Held through the whole save, including the listeners. A Save listener must not call save
    // itself, as one thread cannot lock a std::mutex twice.
    std::lock_guard<std::mutex> l(saveCS);
    SimpleXML xml;
    xml.addTag(documentElement);
    xml.stepIn();
    xml.addTag("Settings");
    xml.stepIn();
    writeSettings(xml);
    // Leaves Settings, so that the histories and listener sections become its siblings, where
    // readDocument looks for them.
    xml.stepUp();
    writeHistories(xml);
    fire(SettingsManagerListener::Save(), xml);
    return saveSettingFile(xml, Util::UserConfig, settingsFileName, nullptr);
}

void SettingsManager::writeSettings(SimpleXML& xml) const {
    {
        // Held over the whole loop, so the texts belong to one moment. The array is read directly,
        // since getStr would take the same lock again.
        RLock l(strCS);
        for (int key = STR_FIRST; key < STR_LAST; ++key) {
            // The identity of the writing program goes into every file.
            if (key == ConfigVersion) {
                // Taken from the program, not from strSettings: after a load, the setting itself
                // still holds what the file said.
                addSetting(xml, storedNames[key], versionText(), "string");
            } else if (key == ConfigName) {
                addSetting(xml, storedNames[key], appIdentifier(), "string");
            } else if (isSet(key)) {
                // Unset settings are left out, so the next start takes the default of that time.
                addSetting(xml, storedNames[key], strSettings[key - STR_FIRST], "string");
            }
        }
    }
    for (int key = INT_FIRST; key < INT_LAST; ++key) {
        if (key == ConfigBuildNumber) {
            addSetting(xml, storedNames[key], std::to_string(buildNumber()), "int");
        } else if (isSet(key)) {
            addSetting(xml, storedNames[key], std::to_string(intSettings[key - INT_FIRST].load()), "int");
        }
    }
    for (int key = BOOL_FIRST; key < BOOL_LAST; ++key) {
        if (isSet(key))
            addSetting(xml, storedNames[key], boolSettings[key - BOOL_FIRST] ? "1" : "0", "int");
    }
    for (int key = INT64_FIRST; key < INT64_LAST; ++key) {
        if (isSet(key))
            addSetting(xml, storedNames[key], std::to_string(int64Settings[key - INT64_FIRST].load()), "int64");
    }
}

void SettingsManager::writeHistories(SimpleXML& xml) const {
    // The search list is cleared by ClearDirectoryHistory, the download list by ClearDirHistory.
    const std::array<BoolSetting, HISTORY_LAST> clearOnExit = {ClearDirectoryHistory, ClearExcludeHistory,
                                                               ClearDirHistory};
    for (int kind = 0; kind < HISTORY_LAST; ++kind) {
        const auto items = getHistoryItems(static_cast<HistoryKind>(kind));
        // Skipping affects the file alone; the list in memory stays.
        if (items.empty() || getBool(clearOnExit[kind]))
            continue;
        xml.addTag(historyNames[kind]);
        xml.stepIn();
        // Written oldest first, the order in which readHistories adds them again.
        for (const auto& item : items)
            xml.addTag("HistoryItem", item);
        xml.stepUp();
    }
}

} // namespace vesk

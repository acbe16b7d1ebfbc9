/*
 * Compares a snapshot of settings with their current values and calls the services that depend on
 * the differences. The constructor copies the values; apply then goes through its steps in a fixed
 * order, and the private tests read the live settings again. The copies are const, so a holder
 * describes one write: a second apply would compare with the same old values and call the same
 * services again. Both sides use the value in force, so storing a default explicitly counts as no
 * change.
 */
#include <torvane/SettingHolder.h>

#include <torvane/ClientManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/Exception.h>
#include <torvane/GeoManager.h>
#include <torvane/QueueManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/Socket.h>
#include <torvane/UpdateManager.h>
#include <torvane/UploadManager.h>

#include <utility>

namespace vesk {

namespace {

using S = SettingsManager;

// Dereferenced without a test, so the settings singleton has to exist before a holder is made and
// until apply returns.
SettingsManager& settings() {
    return *S::getInstance();
}

// A call on the manager's instance, skipped while there is none.
template <typename Manager, typename Call>
std::function<void()> onInstance(Call call) {
    // The instance is looked up at the time of the call, not when the function is made, so a
    // manager created in between is still reached.
    return [call] {
        if (auto* manager = Manager::getInstance()) {
            call(*manager);
        }
    };
}

} // namespace

SettingHolder::Services SettingHolder::Services::running() {
    Services services;
    // Written out by hand because onInstance yields functions without arguments, and this one has
    // to pass on the two change flags.
    services.applyConnectivity = [](bool v4, bool v6) {
        if (auto* connectivity = ConnectivityManager::getInstance()) {
            connectivity->applySettings(v4, v6);
        }
    };
    // A static call, so there is no instance to test for.
    services.updateSocks = [] { Socket::socksUpdated(); };
    services.resendOwnInfo = onInstance<ClientManager>([](ClientManager& clients) { clients.resendOwnInfo(); });
    services.reloadShareSkiplist = onInstance<ShareManager>([](ShareManager& share) { share.reloadSkiplist(); });
    services.reloadQueueMatchers = onInstance<QueueManager>([](QueueManager& queue) { queue.setMatchers(); });
    services.reloadFreeSlotMatcher =
        onInstance<UploadManager>([](UploadManager& uploads) { uploads.setFreeSlotMatcher(); });
    services.openGeoDatabase = onInstance<GeoManager>([](GeoManager& geo) { geo.openDatabase(); });
    services.checkGeoDatabaseAge =
        onInstance<UpdateManager>([](UpdateManager& updates) { updates.checkGeoDatabaseAge(); });
    services.closeGeoDatabase = onInstance<GeoManager>([](GeoManager& geo) { geo.closeDatabase(); });
    services.checkVersion = onInstance<UpdateManager>([](UpdateManager& updates) { updates.checkVersion(false); });
    services.checkLanguage = onInstance<UpdateManager>([](UpdateManager& updates) { updates.checkLanguage(); });
    return services;
}

// Calling an empty std::function throws std::bad_function_call, so services put together by hand
// need at least applyConnectivity and resendOwnInfo, which apply calls even when nothing changed.
SettingHolder::SettingHolder(MessageFunction onMessage, Services services)
    : inPort(settings().getInt(S::InPort)), udpPort(settings().getInt(S::UDPPort)),
      tlsPort(settings().getInt(S::TLSPort)), incomingConnections(settings().getInt(S::IncomingConnections)),
      incomingConnections6(settings().getInt(S::IncomingConnections6)), mapper(settings().getStr(S::Mapper)),
      bindAddress(settings().getStr(S::BindAddress)), bindAddress6(settings().getStr(S::BindAddress6)),
      outgoingConnections(settings().getInt(S::OutgoingConnections)), socksServer(settings().getStr(S::SocksServer)),
      socksPort(settings().getInt(S::SocksPort)), highPrioFiles(settings().getStr(S::HighPrioFiles)),
      highestPriorityUseRegexp(settings().getBool(S::HighestPriorityUseRegexp)),
      downloadSkiplist(settings().getStr(S::SkiplistDownload)),
      downloadSkiplistUseRegexp(settings().getBool(S::DownloadSkiplistUseRegexp)), shareSkiplist(settings().getStr(S::SkiplistShare)),
      freeSlotsExtensions(settings().getStr(S::FreeSlotsExtensions)),
      shareSkiplistUseRegexp(settings().getBool(S::ShareSkiplistUseRegexp)), socksUser(settings().getStr(S::SocksUser)),
      socksPassword(settings().getStr(S::SocksPassword)), getUserCountry(settings().getBool(S::GetUserCountry)),
      languageFile(settings().getStr(S::LanguageFile)), updateChannel(settings().getInt(S::UpdateChannel)),
      onMessage(std::move(onMessage)), services(std::move(services)) {}

// What both families re-apply: the listeners of both share the ports, and take the IPv6 bind
// address beside the IPv4 one.
bool SettingHolder::portsChanged() const {
    return inPort != settings().getInt(S::InPort) || udpPort != settings().getInt(S::UDPPort) ||
           tlsPort != settings().getInt(S::TLSPort) || bindAddress6 != settings().getStr(S::BindAddress6);
}

// With only the mapper changed, apply passes (true, false); with only InPort changed it passes
// (true, true), as portsChanged counts for both families.
bool SettingHolder::v4Changed() const {
    return portsChanged() || incomingConnections != settings().getInt(S::IncomingConnections) ||
           mapper != settings().getStr(S::Mapper) || bindAddress != settings().getStr(S::BindAddress);
}

// IncomingConnections6 is the one input of its own: changing it alone leaves the IPv4 flag false.
bool SettingHolder::v6Changed() const {
    return portsChanged() || incomingConnections6 != settings().getInt(S::IncomingConnections6);
}

// OutgoingConnections counts too: switching between a direct connection and SOCKS5 changes what is
// in force although server and login stay the same.
bool SettingHolder::socksChanged() const {
    return outgoingConnections != settings().getInt(S::OutgoingConnections) ||
           socksServer != settings().getStr(S::SocksServer) || socksPort != settings().getInt(S::SocksPort) ||
           socksUser != settings().getStr(S::SocksUser) || socksPassword != settings().getStr(S::SocksPassword);
}

void SettingHolder::apply() {
    // SettingsManager::setInt puts no lower bound on this value, so 0 or a negative one is raised
    // to 1 here, before the services run.
    if (settings().getInt(S::DisconnectSpeed) <= 0) {
        settings().setInt(S::DisconnectSpeed, 1);
    }

    applyConnectivity();
    if (socksChanged()) {
        updateSocks();
    }
    // The hubs send only the fields that changed, if any.
    services.resendOwnInfo();
    followQueueMatchers();
    followFreeSlotMatcher();
    followShareSkiplist();
    followCountrySetting();
    followUpdateSettings();
}

// Also when nothing changed: a family under detection may still have to be detected.
void SettingHolder::applyConnectivity() {
    try {
        services.applyConnectivity(v4Changed(), v6Changed());
    } catch (const Exception& e) {
        report(formatText(ResourceManager::getString(ResourceManager::PortBysy), e.getError()));
    }
}

void SettingHolder::updateSocks() {
    try {
        services.updateSocks();
    } catch (const SocketException& e) {
        report(e.getError());
    }
}

void SettingHolder::followQueueMatchers() {
    // A regexp switch changes how the same text is matched, so it counts as a change like the text
    // itself. Several changes at once still lead to one reload.
    if (highPrioFiles != settings().getStr(S::HighPrioFiles) ||
        highestPriorityUseRegexp != settings().getBool(S::HighestPriorityUseRegexp) ||
        downloadSkiplist != settings().getStr(S::SkiplistDownload) ||
        downloadSkiplistUseRegexp != settings().getBool(S::DownloadSkiplistUseRegexp)) {
        services.reloadQueueMatchers();
    }
}

void SettingHolder::followFreeSlotMatcher() {
    if (freeSlotsExtensions != settings().getStr(S::FreeSlotsExtensions))
        services.reloadFreeSlotMatcher();
}

void SettingHolder::followShareSkiplist() {
    if (shareSkiplist != settings().getStr(S::SkiplistShare) ||
        shareSkiplistUseRegexp != settings().getBool(S::ShareSkiplistUseRegexp)) {
        services.reloadShareSkiplist();
    }
}

void SettingHolder::followCountrySetting() {
    const bool showCountries = settings().getBool(S::GetUserCountry);
    // An unchanged switch has to end here, or every settings write would open or close the
    // database again.
    if (showCountries == getUserCountry) {
        return;
    }
    if (showCountries) {
        services.openGeoDatabase();
        services.checkGeoDatabaseAge();
    } else {
        services.closeGeoDatabase();
    }
}

// The version check ends with a language check of its own.
void SettingHolder::followUpdateSettings() {
    // With both channel and language file changed, just checkVersion runs, so the language is not
    // checked twice.
    if (updateChannel != settings().getInt(S::UpdateChannel)) {
        services.checkVersion();
    } else if (languageFile != settings().getStr(S::LanguageFile)) {
        services.checkLanguage();
    }
}

void SettingHolder::report(const std::string& text) const {
    // Tested because calling an empty std::function would throw, here from inside a catch block,
    // and the remaining steps of apply would be skipped.
    if (onMessage) {
        onMessage(text);
    }
}

} // namespace vesk

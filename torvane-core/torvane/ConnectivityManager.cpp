/*
 * Sets up incoming connectivity for IPv4 and IPv6 and answers which configuration is in force.
 * applySettings compares what the settings ask for with what the last detection left, then keeps
 * the configuration, detects again or restarts the listeners. A detection fills the overlay with
 * defaults, opens the listeners and judges each family by the machine's own address; for an IPv4
 * address that is not public it starts a port mapping, and onMappingDone ends the detection later
 * on the mapping worker. The running flags span that whole stretch and hold off a second
 * detection.
 */
#include "ConnectivityManager.h"

#include "ClientManager.h"
#include "ConnectionManager.h"
#include "CoreUtil.h"
#include "Exception.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SearchManager.h"
#include "Socket.h"
#include "StartupLoader.h"
#include "Util.h"

#include <initializer_list>

namespace vesk {

namespace {

constexpr int modeDisabled = -1;
constexpr int modeActive = 0;
constexpr int modeMapped = 1;
constexpr int modePassive = 2;
constexpr int outgoingSocks5 = 1;

using S = SettingsManager;

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

S::IntSetting modeSetting(bool v6) {
    return v6 ? S::IncomingConnections6 : S::IncomingConnections;
}

S::StrSetting externalIpSetting(bool v6) {
    return v6 ? S::ExternalIp6 : S::ExternalIp;
}

S::BoolSetting noIpOverrideSetting(bool v6) {
    return v6 ? S::NoIpOverride6 : S::NoIpOverride;
}

S::BoolSetting autoDetectSetting(bool v6) {
    return v6 ? S::AutoDetectIncomingConnection6 : S::AutoDetectIncomingConnection;
}

// The settings detection decides per family, and the ports both families share.
std::initializer_list<int> familySettings(bool v6) {
    // Static because an initializer_list does not own its elements: the returned copy points into
    // the backing array, which lives as long as this list.
    static const std::initializer_list<int> v4Settings = { S::ExternalIp, S::NoIpOverride, S::BindAddress,
                                                           S::IncomingConnections };
    static const std::initializer_list<int> v6Settings = { S::ExternalIp6, S::BindAddress6, S::NoIpOverride6,
                                                           S::IncomingConnections6 };
    return v6 ? v6Settings : v4Settings;
}

constexpr S::IntSetting portSettings[] = { S::InPort, S::UDPPort, S::TLSPort };

// Not the opposite of isAuto: a disabled family is neither automatic nor set by hand, so its ports
// do not count in resetOverlay.
bool configuredByHand(bool v6) {
    return !settings().getBool(autoDetectSetting(v6)) && settings().getInt(modeSetting(v6)) != modeDisabled;
}

} // namespace

ConnectivityManager::ConnectivityManager() = default;

ConnectivityManager::~ConnectivityManager() = default;

// ---- The overlay ----

bool ConnectivityManager::autoDetectionOn() {
    // Looks at the two switches only, so a disabled family whose switch is on still makes the
    // getters consult the overlay.
    return settings().getBool(S::AutoDetectIncomingConnection) || settings().getBool(S::AutoDetectIncomingConnection6);
}

bool ConnectivityManager::isAuto(bool v6) {
    return settings().getBool(autoDetectSetting(v6)) && settings().getInt(modeSetting(v6)) != modeDisabled;
}

// The variant must hold the type the matching getter asks for, as findDetected extracts exactly
// that type and boost::get throws on another one. Hence the key's kind is tested first, with int
// as the remaining case.
ConnectivityManager::SettingValue ConnectivityManager::defaultValue(int setting) {
    if (S::isStrKey(setting))
        return settings().getDefault(static_cast<S::StrSetting>(setting));
    if (S::isBoolKey(setting))
        return settings().getDefault(static_cast<S::BoolSetting>(setting));
    return settings().getDefault(static_cast<S::IntSetting>(setting));
}

template <typename T>
bool ConnectivityManager::findDetected(int setting, T& value) const {
    // Values from an earlier detection may still be in the overlay once both switches are off;
    // this test makes the getters ignore them without clearing the map.
    if (!autoDetectionOn())
        return false;

    RLock l(settingsCS);
    auto i = autoSettings.find(setting);
    if (i == autoSettings.end())
        return false;
    value = boost::get<T>(i->second);
    return true;
}

bool ConnectivityManager::getBool(S::BoolSetting setting) const {
    bool value = false;
    return findDetected(setting, value) ? value : settings().getBool(setting);
}

int ConnectivityManager::getInt(S::IntSetting setting) const {
    int value = 0;
    return findDetected(setting, value) ? value : settings().getInt(setting);
}

std::string ConnectivityManager::getStr(S::StrSetting setting) const {
    std::string value;
    return findDetected(setting, value) ? value : settings().getStr(setting);
}

void ConnectivityManager::setText(S::StrSetting setting, const std::string& value) {
    // A detection's mapping may end after the user switched detection off: what its router told is
    // still a detected value and must not take the place of the user's own.
    const bool detectedFamily = autoDetected(setting == S::ExternalIp6);
    if (!autoDetectionOn() && !detectedFamily) {
        settings().setStr(setting, value);
        return;
    }
    // When detection is off by now, the value lands where the getters no longer look, so the
    // user's own text stays in force.
    putDetected(setting, value);
}

void ConnectivityManager::putDetected(int setting, const SettingValue& value) {
    WLock l(settingsCS);
    autoSettings[setting] = value;
}

bool ConnectivityManager::overlayEmpty() const {
    RLock l(settingsCS);
    return autoSettings.empty();
}

// With toDefaults, at the start of a detection, defaults hide the user's values for the family.
// Without it the entries are erased and the getters fall through to the settings again.
void ConnectivityManager::resetOverlay(bool v6, bool toDefaults) {
    // What the router of a mapping that stays in place told is still the family's external address,
    // unless the user's own address is to win.
    const bool keepExternalIp =
        !toDefaults && !settings().getBool(noIpOverrideSetting(v6)) && mapping(v6).hasWorkingMapper();
    WLock l(settingsCS);
    for (int setting : familySettings(v6)) {
        if (keepExternalIp && setting == externalIpSetting(v6))
            continue;
        autoSettings.erase(setting);
        if (toDefaults)
            autoSettings[setting] = defaultValue(setting);
    }

    // A family set by hand keeps the user's ports while the other one is detected.
    if (configuredByHand(false) || configuredByHand(true)) {
        // Written even without toDefaults, because the overlay may still hold the default ports of
        // an earlier detection. With IPv4 by hand on port 5000 and IPv6 automatic, both read 5000.
        // If neither family is set by hand and toDefaults is false, the ports stay as they are.
        for (auto port : portSettings)
            autoSettings[port] = settings().getInt(port);
    } else if (toDefaults) {
        for (auto port : portSettings)
            autoSettings[port] = settings().getDefault(port);
    }
}

// ---- Status ----

void ConnectivityManager::postStatus(const std::string& message, LogMessage::Severity severity, int type) {
    const std::string& connectivity = text(ResourceManager::Connectivity);
    if (type == TYPE_NONE) {
        LogManager::getInstance()->postMessage(message, severity, connectivity);
        return;
    }

    bool v4 = type == TYPE_V4;
    bool v6 = type == TYPE_V6;
    // The families are taken from the running flags, so a TYPE_RUNNING message has to be posted
    // before finishFamily or failDetection clears them.
    if (type == TYPE_RUNNING) {
        v4 = running4;
        v6 = running6;
    }
    const std::string label = v4 && v6 ? "IPv4 & IPv6" : v4 ? "IPv4" : v6 ? "IPv6" : "";
    // The lock is taken and released inside setStatus, so a listener told by the event below can
    // call getStatusText and finds the new message.
    setStatus(message, v4, v6);
    LogManager::getInstance()->postMessage(message, severity, connectivity + " (" + label + ")");
    fire(ConnectivityManagerListener::Message(), label + ": " + message);
}

void ConnectivityManager::setStatus(const std::string& message, bool v4, bool v6) {
    WLock l(settingsCS);
    if (v4)
        status4 = message;
    if (v6)
        status6 = message;
}

std::string ConnectivityManager::getStatusText(bool v6) const {
    RLock l(settingsCS);
    return v6 ? status6 : status4;
}

std::vector<std::string> ConnectivityManager::getMapperNames(bool v6) const {
    return (v6 ? mapper6 : mapper4).getMapperNames();
}

// ---- Detection ----

void ConnectivityManager::runAutoDetection() {
    std::lock_guard<std::recursive_mutex> l(detectionCS);
    if (!shutDown)
        detect();
}

// Must be called with detectionCS held, as both callers do. The mutex is recursive, so a listener
// that calls back in on the same thread during the events does not deadlock.
void ConnectivityManager::detect() {
    // Also true while only a mapping worker is still busy: detectionCS is free by then, but the
    // family stays running until onMappingDone.
    if (running4 || running6)
        return;
    const bool v4 = isAuto(false);
    const bool v6 = isAuto(true);
    if (!v4 && !v6)
        return;

    running4 = v4;
    running6 = v6;
    for (bool family : { false, true }) {
        if (family ? !v6 : !v4)
            continue;
        {
            WLock l(settingsCS);
            (family ? status6 : status4).clear();
        }
        fire(ConnectivityManagerListener::Started(), family);
    }

    // Detecting IPv4 closes the working mappings of both families, whereas detecting IPv6 alone
    // leaves the IPv4 mapping in place. The overlay is reset before the listeners open, because
    // they are to open with the default ports, or the user's if a family is set by hand.
    if (v4) {
        for (bool family : { false, true }) {
            if (mapping(family).hasWorkingMapper())
                mapping(family).closeMapping();
        }
        stopSockets();
        if (v6)
            resetOverlay(true, true);
        resetOverlay(false, true);
    } else {
        stopSockets();
        resetOverlay(true, true);
    }

    postStatus(text(ResourceManager::ConnDetermining), LogMessage::SEV_INFO, TYPE_RUNNING);
    try {
        openSockets();
    } catch (const Exception& e) {
        failDetection(e.getError(), v4, v6);
        return;
    }

    // Set only once the ports are open; after a failure the flags keep the values they had before.
    autoDetected4 = v4;
    autoDetected6 = v6;
    bool needsMapping = false;
    if (v4)
        detectIpv4Mode(needsMapping);
    if (v6)
        detectIpv6Mode();
    if (needsMapping) {
        postStatus(text(ResourceManager::ConnNatDetected), LogMessage::SEV_INFO, TYPE_V4);
        // A mapping that cannot even start ends the family's detection as a failed mapping would.
        detectionMapping4 = true;
        // detectionMapping4 is raised first because the worker may report the end before this call
        // returns. On a failed start, the direct call with an empty name takes the flag, sets IPv4
        // passive and fires Finished as failed.
        if (!beginFamilyMapping(false))
            onMappingDone({}, false);
    }
    // Detecting IPv4 removed the mapping of an IPv6 set by hand to be mapped: the restarted
    // listeners need it again.
    if (v4 && !v6)
        startManualMapping(true);
}

void ConnectivityManager::failDetection(const std::string& reason, bool v4, bool v6) {
    // Both families turn passive and are reported as finished, even if only one was being
    // detected: the listeners are opened by calls that make no difference between families.
    putDetected(S::IncomingConnections, modePassive);
    putDetected(S::IncomingConnections6, modePassive);
    const std::string message = formatText(text(ResourceManager::ConnPortXFailed), reason);
    // Logged without a family, but the families' statuses must not go on saying they are being determined.
    setStatus(message, v4, v6);
    postStatus(message, LogMessage::SEV_ERROR, TYPE_NONE);
    fire(ConnectivityManagerListener::Finished(), false, true);
    fire(ConnectivityManagerListener::Finished(), true, true);
    if (v4)
        running4 = false;
    if (v6)
        running6 = false;
}

void ConnectivityManager::detectIpv4Mode(bool& needsMapping) {
    // The overlay's bind address is the default at this point, so getLocalIp looks through the
    // adapters instead of returning an address the user chose. If the result is not public, the
    // family stays running and onMappingDone finishes it.
    if (!Util::isPublicIp(CoreUtil::getLocalIp(false), false)) {
        putDetected(S::IncomingConnections, modeMapped);
        needsMapping = true;
        return;
    }
    putDetected(S::IncomingConnections, modeActive);
    postStatus(text(ResourceManager::ConnDirectDetected), LogMessage::SEV_INFO, TYPE_V4);
    finishFamily(false, false);
}

// IPv6 is never mapped: without a public address it stays off.
void ConnectivityManager::detectIpv6Mode() {
    if (Util::isPublicIp(CoreUtil::getLocalIp(true), true)) {
        putDetected(S::IncomingConnections6, modeActive);
        postStatus(text(ResourceManager::ConnDirectDetected), LogMessage::SEV_INFO, TYPE_V6);
    } else {
        putDetected(S::IncomingConnections6, modeDisabled);
        postStatus(text(ResourceManager::Ipv6NoPublicIp), LogMessage::SEV_INFO, TYPE_V6);
    }
    finishFamily(true, false);
}

// The event comes before the flag is cleared, so a listener that asks for a new detection from
// within Finished gets no effect: detect still sees the family running.
void ConnectivityManager::finishFamily(bool v6, bool failed) {
    fire(ConnectivityManagerListener::Finished(), v6, failed);
    running(v6) = false;
}

void ConnectivityManager::onMappingDone(const std::string& mapper, bool v6) {
    // The exchange takes the flag, so one detection mapping is ended once. For IPv6 it is not
    // touched, and an IPv4 mapping under way keeps its mark.
    const bool ofDetection = !v6 && detectionMapping4.exchange(false);
    // A mapping started for a mode set by hand ends here. One of a detection switched off meanwhile
    // still ends that detection for whoever saw it start.
    if (!settings().getBool(autoDetectSetting(v6))) {
        if (ofDetection)
            finishFamily(v6, mapper.empty());
        else
            running(v6) = false;
        return;
    }

    // The mapper's name goes into the user's settings, not the overlay, and so outlasts the
    // detection. A failure changes only the overlay: the mode drops from mapped to passive there.
    if (!mapper.empty()) {
        settings().setStr(S::Mapper, mapper);
    } else {
        putDetected(modeSetting(v6), modePassive);
        postStatus(text(ResourceManager::ConnActiveFailed), LogMessage::SEV_WARNING, v6 ? TYPE_V6 : TYPE_V4);
    }
    finishFamily(v6, mapper.empty());
}

// ---- Listeners and mappings ----

void ConnectivityManager::openSockets() {
    try {
        // The original error is replaced by the name of the port, which failDetection and
        // startupConnectivity insert into their own messages.
        ConnectionManager::getInstance()->listen();
    } catch (const Exception&) {
        throw Exception(text(ResourceManager::TransferPort));
    }
    try {
        SearchManager::getInstance()->listen();
    } catch (const Exception&) {
        throw Exception(text(ResourceManager::SearchPort));
    }
}

void ConnectivityManager::stopListeners() {
    // Waits for a detection under way, which may be opening the listeners.
    std::lock_guard<std::recursive_mutex> l(detectionCS);
    shutDown = true;
    stopSockets();
}

void ConnectivityManager::stopSockets() {
    SearchManager::getInstance()->disconnect();
    ConnectionManager::getInstance()->stopListening();
}

// Clearing the flags lets setText write to the settings again once detection is off. A port that
// cannot be opened throws from here through applySettings to its caller.
void ConnectivityManager::restartListeners() {
    autoDetected4 = false;
    autoDetected6 = false;
    stopSockets();
    if (ClientManager::getInstance()->hasIncomingConnectivity()) {
        openSockets();
        startPortMapping();
    }
}

void ConnectivityManager::closeMappings() {
    mapper4.closeMapping();
    mapper6.closeMapping();
}

// The overlay keeps the family's values; the callers go on to resetOverlay or detect, which
// replace them.
void ConnectivityManager::closeFamily(bool v6) {
    mapping(v6).closeMapping();
    autoDetected(v6) = false;
}

bool ConnectivityManager::beginFamilyMapping(bool v6) {
    // Raised before the start, since the worker may finish and clear it before beginMapping
    // returns. Set afterwards, it could stay true with nothing under way, and detect would return
    // at once from then on.
    running(v6) = true;
    if (mapping(v6).beginMapping())
        return true;
    running(v6) = false;
    return false;
}

// Only modes set to mapping in the settings themselves; detection maps for itself.
void ConnectivityManager::startManualMapping(bool v6) {
    if (settings().getInt(modeSetting(v6)) == modeMapped && !running(v6))
        beginFamilyMapping(v6);
}

void ConnectivityManager::startPortMapping() {
    startManualMapping(false);
    startManualMapping(true);
}

// ---- Settings ----

// A family leaving detection brings its own ports and bind address into force, which the listeners
// opened by the other family's detection do not use yet.
ConnectivityManager::ListenerSettings ConnectivityManager::listenerSettings() const {
    return { getInt(S::InPort), getInt(S::UDPPort), getInt(S::TLSPort), getStr(S::BindAddress), getStr(S::BindAddress6) };
}

// In the names below, a4 and a6 say which families are to be detected now, d4 and d6 which ones
// run on a detected configuration. Both are read before closeFamily changes the flags.
void ConnectivityManager::applySettings(bool v4Changed, bool v6Changed) {
    std::lock_guard<std::recursive_mutex> l(detectionCS);
    if (shutDown)
        return;
    const bool a4 = isAuto(false);
    const bool a6 = isAuto(true);
    const bool d4 = autoDetected4;
    const bool d6 = autoDetected6;

    if (d4 && !v4Changed && a4) {
        // IPv4 keeps its detected configuration.
        if (v6Changed) {
            closeFamily(true);
            if (a6)
                return detect();
        } else if (d6) {
            // Both families were detected and neither changed, so there is nothing to do unless
            // the overlay has no values to answer from.
            if (a6) {
                if (overlayEmpty())
                    detect();
                return;
            }
            closeFamily(true);
        } else if (a6) {
            return detect();
        }
        // Taken before resetOverlay, which may swap the ports. If IPv6 goes from automatic to by
        // hand and the user's port is 5000 where the default was in force, the two tuples differ
        // and the listeners are reopened through detect.
        const ListenerSettings listening = listenerSettings();
        resetOverlay(true, false);
        if (overlayEmpty() || listenerSettings() != listening)
            detect();
        startManualMapping(true);
        return;
    }

    if (d4 || v4Changed)
        closeFamily(false);
    if (v6Changed || (autoDetected6 && !a6))
        closeFamily(true);

    if (a6 && a4)
        return detect();
    if (a6) {
        const ListenerSettings listening = listenerSettings();
        resetOverlay(false, false);
        // Detection restarts the listeners, which is what brings IPv4's new bind address into use.
        if (v4Changed || !autoDetected6 || overlayEmpty() || listenerSettings() != listening)
            detect();
        startManualMapping(false);
        return;
    }

    // IPv6 is not automatic from here on, so its detected values go. If IPv4 is, it has changed or
    // was not detected before, and a detection is due in either case.
    resetOverlay(true, false);
    if (a4) {
        detect();
        startManualMapping(true);
        return;
    }
    resetOverlay(false, false);
    // With neither family automatic, listeners are left open if nothing changed and no detected
    // configuration was in force.
    if (v4Changed || v6Changed || d4 || d6)
        restartListeners();
    // restartListeners may have begun the mappings already; the running flag keeps one that is
    // still under way from being started twice.
    startPortMapping();
}

void ConnectivityManager::startupConnectivity(StartupLoader& loader) {
    try {
        // Only ports of a configuration set by hand fail into this handler: detect catches its own
        // failure and turns passive. Start-up goes on in both cases.
        applySettings(true, true);
    } catch (const Exception& e) {
        loader.messageF(formatText(text(ResourceManager::PortBysy), e.getError()), false, true);
    }

    if (getInt(S::OutgoingConnections) == outgoingSocks5) {
        try {
            Socket::socksUpdated();
        } catch (const SocketException& e) {
            loader.messageF(e.getError(), false, true);
        }
    }
}

} // namespace vesk

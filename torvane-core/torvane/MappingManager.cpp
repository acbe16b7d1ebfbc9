/*
 * Maps the listening ports on the router from a worker thread, renews the rules when their mapper
 * wants it, and removes them again. An attempt tries the mappers in turn until one maps every
 * port; that one is kept as the working mapper, and no further attempt starts until closeMapping
 * takes it away. The flag busy is claimed before a worker starts and cleared when it ends. One
 * lock guards the mapper list and the working mapper, another orders the starting and joining of
 * the worker. The renewal tick is 0 when none is due, and then the timer listener is not
 * registered either.
 */
#include "MappingManager.h"

#include "ConnectionManager.h"
#include "ConnectivityManager.h"
#include "Exception.h"
#include "LogMessage.h"
#include "Mapper_MiniUPnPc.h"
#include "ResourceManager.h"
#include "SearchManager.h"
#include "SettingsManager.h"
#include "Socket.h"
#include "TimerManager.h"
#include "Util.h"
#include "Version.h"

#include <arpa/inet.h>

#include <algorithm>

namespace vesk {

namespace {

constexpr uint64_t minuteMilliseconds = 60 * 1000;
// Lower limit for what a mapper asks, so that a short lease does not keep the router busy.
constexpr int shortestRenewalMinutes = 10;

ConnectivityManager& connectivity() {
    return *ConnectivityManager::getInstance();
}

struct PortRule {
    // A pointer to member, so that one constant table serves whatever set of ports a run works
    // with.
    const std::string MappedPorts::*port;
    Mapper::Protocol protocol;
    const char* description;
};

// In the order they are mapped.
constexpr PortRule portRules[] = {
    { &MappedPorts::transfer, Mapper::PROTOCOL_TCP, "Transfer" },
    { &MappedPorts::encryptedTransfer, Mapper::PROTOCOL_TCP, "Encrypted transfer" },
    { &MappedPorts::search, Mapper::PROTOCOL_UDP, "Search" },
};

// An address of the family that peers outside can reach: a router that is itself behind another,
// or not connected yet, answers a private, local or unspecified one. A group or the broadcast
// address is no one host, and an IPv4 address written as IPv6 none that IPv6 peers connect to.
bool isExternalAddressOf(const std::string& address, bool v6) {
    // The text must first parse in the wanted family, so an IPv4 answer fails here for the IPv6
    // manager.
    if (v6) {
        in6_addr parsed{};
        if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1 || IN6_IS_ADDR_V4MAPPED(&parsed))
            return false;
    } else {
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
            return false;
    }
    return !Socket::oneHostAddress(address).empty() && Util::isPublicIp(address, v6);
}

// For port 4000 the search rule reads as the application's short name followed by "Search port
// (4000 UDP)".
std::string ruleDescription(const std::string& description, const std::string& port, Mapper::Protocol protocol) {
    return formatText("%1% %2% port (%3% %4%)", appShortName(), description, port, Mapper::protocolText(protocol));
}

} // namespace

// A manager that does not exist leaves its ports empty, and empty ports are passed over when
// mapping.
MappedPorts MappedPorts::current() {
    MappedPorts ports;
    if (const auto* connections = ConnectionManager::getInstance()) {
        ports.transfer = connections->getPort();
        ports.encryptedTransfer = connections->getSecurePort();
    }
    if (const auto* searches = SearchManager::getInstance())
        ports.search = searches->getPort();
    return ports;
}

// The port source is kept, not its result: each run asks it anew, on the worker thread.
MappingManager::MappingManager(bool v6, PortSource portSource) : v6(v6), ports(std::move(portSource)) {
    addMapper<Mapper_MiniUPnPc>();
}

// The worker is joined before the renewals stop, because a run may register the timer listener as
// one of its last steps. Rules still on the router are not removed here; that takes a closeMapping
// beforehand.
MappingManager::~MappingManager() {
    {
        std::lock_guard<std::mutex> l(workerCS);
        join();
    }
    stopRenewals();
}

void MappingManager::addMapper(const std::string& name, MapperFactory factory) {
    std::lock_guard<std::mutex> l(cs);
    mappers.emplace_back(name, std::move(factory));
}

std::vector<std::string> MappingManager::getMapperNames() const {
    std::lock_guard<std::mutex> l(cs);
    std::vector<std::string> names;
    for (const auto& entry : mappers)
        names.push_back(entry.first);
    return names;
}

bool MappingManager::hasWorkingMapper() const {
    std::lock_guard<std::mutex> l(cs);
    return working != nullptr;
}

void MappingManager::post(const std::string& message, LogMessage::Severity severity) const {
    connectivity().postStatus(text(ResourceManager::PortMapping) + ": " + message, severity,
                              v6 ? ConnectivityManager::TYPE_V6 : ConnectivityManager::TYPE_V4);
}

std::string MappingManager::deviceText(Mapper& mapper) const {
    const std::string device = mapper.deviceName();
    return "\"" + (device.empty() ? text(ResourceManager::Generic) : device) + "\"";
}

// ---- Attempts ----

bool MappingManager::beginMapping() {
    // Noted under the lock but reported after it, so that no status message is posted while the
    // lock is held.
    bool noMappers = false;
    {
        std::lock_guard<std::mutex> l(cs);
        if (working)
            return false;
        noMappers = mappers.empty();
    }
    if (noMappers) {
        post(text(ResourceManager::MapperNoInterface), LogMessage::SEV_ERROR);
        return false;
    }
    // Tests and claims in one step: of two callers arriving together only one gets to start a
    // worker.
    if (busy.exchange(true)) {
        post(text(ResourceManager::MapperInProgress), LogMessage::SEV_INFO);
        return false;
    }
    return startWorker(false);
}

// busy is set by the caller and cleared here when no run starts. A renewal that a closeMapping
// overtook while it waited for the worker lock has nothing left to renew.
bool MappingManager::startWorker(bool renewalOnly) {
    // closeMapping holds this lock until the rules are gone, so a start waits here for a removal
    // under way.
    std::lock_guard<std::mutex> l(workerCS);
    if (renewalOnly && renewal == 0) {
        busy = false;
        return false;
    }
    try {
        start();
        return true;
    } catch (const ThreadException& e) {
        post(e.getError(), LogMessage::SEV_ERROR);
        busy = false;
        return false;
    }
}

int MappingManager::run() {
    // Read once, so that all rules of a run come from the same set of ports.
    const MappedPorts current = ports();
    Mapper* renewing = nullptr;
    // A renewal tick is set only after a mapper has succeeded, so it tells a renewal from a first
    // attempt. The plain pointer stays valid without the lock, since closeMapping joins this
    // thread before it takes the mapper away.
    if (renewal != 0) {
        std::lock_guard<std::mutex> l(cs);
        renewing = working.get();
    }
    if (renewing)
        renewRules(*renewing, current);
    else
        createMappings(current);
    // Comes last, because from here on another run may be claimed.
    busy = false;
    return 0;
}

// Adds the rules again under the current ports. A rule that the router refuses this time stays
// remembered, so closeMapping still tries to remove it.
void MappingManager::renewRules(Mapper& mapper, const MappedPorts& current) {
    if (mapper.initialize()) {
        for (const PortRule& rule : portRules) {
            const std::string& port = current.*rule.port;
            if (!port.empty())
                mapper.openRule(port, rule.protocol, ruleDescription(rule.description, port, rule.protocol));
        }
    }
    // Outside the condition, so that a renewal whose initialize failed is tried again after the
    // next interval.
    scheduleRenewal(mapper);
    mapper.release();
}

// The mappers in the order to try them; the preferred one moves to the front and stays there.
std::vector<MappingManager::MapperEntry> MappingManager::preferConfiguredMapper() {
    const std::string preferred = SettingsManager::getInstance()->getStr(SettingsManager::Mapper);
    std::lock_guard<std::mutex> l(cs);
    const auto found = std::find_if(mappers.begin(), mappers.end(),
                                    [&preferred](const auto& entry) { return entry.first == preferred; });
    // With mappers A, B and C and C preferred, the order becomes C, A, B. An unknown name changes
    // nothing.
    if (found != mappers.end())
        std::rotate(mappers.begin(), found, found + 1);
    // Returns a copy, so that the slow attempts run without the lock.
    return mappers;
}

bool MappingManager::createMappings(const MappedPorts& current) {
    for (const auto& entry : preferConfiguredMapper()) {
        if (tryMapper(entry, current))
            return true;
    }
    post(text(ResourceManager::MapperCreatingFailed), LogMessage::SEV_ERROR);
    // An empty mapper name reports that none worked; a success is reported from tryMapper with the
    // name.
    connectivity().onMappingDone({}, v6);
    return false;
}

// Either maps every port that is set and keeps the mapper, or leaves it unused so that the next
// one can be tried.
bool MappingManager::tryMapper(const MapperEntry& entry, const MappedPorts& current) {
    const auto& settings = *SettingsManager::getInstance();
    const auto bindSetting = v6 ? SettingsManager::BindAddress6 : SettingsManager::BindAddress;
    const std::string bind = settings.getStr(bindSetting);
    // A bind address equal to the default counts as not chosen; the mapper then gets an empty
    // address and has to find one itself.
    const std::string localIp = bind != settings.getDefault(bindSetting) ? bind : std::string();

    std::unique_ptr<Mapper> created = entry.second(localIp, v6);
    if (!created->initialize()) {
        post(formatText(text(ResourceManager::MapperInitFailed), entry.first), LogMessage::SEV_WARNING);
        created->release();
        return false;
    }
    for (const PortRule& rule : portRules) {
        // On failure mapPort has already asked the router to remove the rules this attempt added.
        if (!mapPort(*created, current.*rule.port, rule.protocol, rule.description)) {
            created->release();
            return false;
        }
    }

    post(formatText(text(ResourceManager::MapperCreatingSuccessLong), current.transfer, current.encryptedTransfer,
                    current.search, deviceText(*created), created->mapperName()),
         LogMessage::SEV_INFO);
    // Kept by this worker until it ends; closeMapping waits for that before it touches the mapper.
    Mapper& mapper = *created;
    {
        std::lock_guard<std::mutex> l(cs);
        // Only the pointer moves; the object stays in place and the reference remains valid. From
        // now on closeMapping can find the mapper and its rules.
        working = std::move(created);
    }
    // Done before the mapping is reported as finished, so that the external address is already set
    // by then.
    storeExternalAddress(mapper);
    connectivity().onMappingDone(mapper.mapperName(), v6);
    scheduleRenewal(mapper);
    mapper.release();
    return true;
}

bool MappingManager::mapPort(Mapper& mapper, const std::string& port, Mapper::Protocol protocol,
                             const std::string& description) {
    // No port means nothing to map, which counts as success and lets the other ports go on.
    if (port.empty())
        return true;
    if (mapper.openRule(port, protocol, ruleDescription(description, port, protocol)))
        return true;
    post(formatText(text(ResourceManager::MapperInterfaceFailed), description, port, Mapper::protocolText(protocol),
                    mapper.mapperName()),
         LogMessage::SEV_WARNING);
    // Takes back the earlier ports too: when the search port fails, the transfer rules are removed
    // with it.
    mapper.closeRules();
    return false;
}

// The router's address only counts for the family it belongs to: an IPv4 gateway asked by the
// IPv6 manager still answers its IPv4 address.
void MappingManager::storeExternalAddress(Mapper& mapper) {
    // With this setting on, the router is not even asked and the configured address stays.
    if (connectivity().getBool(v6 ? SettingsManager::NoIpOverride6 : SettingsManager::NoIpOverride))
        return;
    const std::string address = mapper.externalAddress();
    if (!isExternalAddressOf(address, v6)) {
        // Only a warning: the rules work without a known address, so the mapping still counts as
        // made.
        post(text(ResourceManager::MapperIpFailed), LogMessage::SEV_WARNING);
        return;
    }
    connectivity().setText(v6 ? SettingsManager::ExternalIp6 : SettingsManager::ExternalIp, address);
}

// ---- Renewals ----

void MappingManager::scheduleRenewal(Mapper& mapper) {
    const int minutes = mapper.renewalMinutes();
    // The mapper's rules need no renewal; a listener left from before is removed.
    if (minutes == 0) {
        stopRenewals();
        return;
    }
    // A mapper asking for 3 minutes gets 10, so the next renewal is due 600000 ms from now; one
    // asking for 30 gets its 30.
    const uint64_t due = TimerManager::getTick() + static_cast<uint64_t>(std::max(minutes, shortestRenewalMinutes)) * minuteMilliseconds;
    // The old value tells whether the listener is registered: only the change from 0 adds it,
    // while later renewals just move the due tick.
    if (renewal.exchange(due) == 0) {
        if (auto* timer = TimerManager::getInstance())
            timer->addListener(this);
    }
}

void MappingManager::stopRenewals() {
    // The exchange lets only one caller remove the listener, so repeated calls do no harm.
    if (renewal.exchange(0) != 0) {
        if (auto* timer = TimerManager::getInstance())
            timer->removeListener(this);
    }
}

void MappingManager::on(TimerManagerListener::Minute, uint64_t tick) noexcept {
    const uint64_t due = renewal;
    // busy is claimed last, so that it is not set when nothing is due, as no worker would then
    // clear it. If another run holds it, the due tick stays and the next minute tries again.
    if (due == 0 || tick < due || busy.exchange(true))
        return;
    // A closeMapping may come between the check above and the start, so startWorker looks at the
    // renewal tick once more under its lock.
    startWorker(true);
}

// ---- Removal ----

void MappingManager::closeMapping() {
    bool removed = true;
    std::unique_ptr<Mapper> mapper;
    {
        // Held until the rules are gone, so that a new attempt cannot add rules that this removes.
        std::lock_guard<std::mutex> worker(workerCS);
        // Waits for a running attempt to finish, so this call can take as long as the attempt's
        // network requests.
        join();
        // Only after the join, since the worker could otherwise schedule a renewal after this had
        // stopped them.
        stopRenewals();
        {
            std::lock_guard<std::mutex> l(cs);
            // From here on there is no working mapper and beginMapping accepts a new attempt,
            // whose worker start waits for the lock held above.
            mapper = std::move(working);
        }
        // Nothing was mapped, so nothing is reported either.
        if (!mapper)
            return;
        // Without rules on the router there is nothing to remove.
        if (mapper->hasOpenRules())
            removed = mapper->initialize() && mapper->closeRules();
        // A failed initialize also ends here. It counts as a failed removal, because the rules are
        // then still on the router.
        mapper->release();
    }
    // Reported after the worker lock is dropped; the mapper belongs to this call alone by now and
    // is destroyed when it returns.
    const auto message = removed ? ResourceManager::MapperRemovingSuccess : ResourceManager::MapperRemovingFailed;
    post(formatText(text(message), deviceText(*mapper), mapper->mapperName()),
         removed ? LogMessage::SEV_INFO : LogMessage::SEV_WARNING);
}

} // namespace vesk

/*
 * Answers questions about one hub user from a flat list of two-letter fields, and works out how
 * two users can connect. Setters and assignment change the list under the process-wide lock and
 * then draw a new revision. One thread must not take that lock twice, so methods that already hold
 * it call the Unlocked helpers. For the connect modes, updateConnectModes gathers what both sides
 * announce, connectMode picks a mode, and the stored result steers getIp, getUdpPort and isActive.
 */
#include "Identity.h"

#include "Client.h"
#include "ClientManager.h"
#include "SaturatingTotal.h"
#include "StringTokenizer.h"
#include "Version.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace vesk {

std::shared_mutex Identity::cs;
std::atomic<uint64_t> Identity::lastRevision{0};

// The atomic members rule out a default copy, so the members start at their defaults and the
// assignment fills them.
Identity::Identity(const Identity& rhs) { *this = rhs; }

Identity& Identity::operator=(const Identity& rhs) {
    // All identities share this lock, so it covers the field lists of both sides during the copy.
    WriteLock l(cs);
    tcpConnectMode = rhs.tcpConnectMode.load();
    udpConnectMode = rhs.udpConnectMode.load();
    user = rhs.user;
    sid = rhs.sid.load();
    if (this != &rhs)
        info = rhs.info;
    // The copy draws a revision of its own instead of taking that of rhs, which keeps revisions
    // unique.
    touch();
    return *this;
}

std::string Identity::getSIDString() const {
    const uint32_t value = sid;
    // Lowest byte first: 0x44434241 gives "ABCD". The text has four characters even for a SID of
    // 0.
    return {char(value & 0xFF), char((value >> 8) & 0xFF), char((value >> 16) & 0xFF), char((value >> 24) & 0xFF)};
}

namespace {

// The entry of a field in a const or mutable field list.
template <typename InfoList>
auto findEntry(InfoList& info, Identity::FieldCode fieldCode) {
    return std::find_if(info.begin(), info.end(), [fieldCode](const auto& entry) { return entry.first == fieldCode; });
}

} // namespace

// The pointer leads into info, so it is valid only while the caller holds the lock.
const std::string* Identity::findFieldUnlocked(const char* name) const {
    const auto entry = findEntry(info, code(name));
    return entry == info.end() ? nullptr : &entry->second;
}

std::string Identity::getField(const char* name) const {
    ReadLock l(cs);
    const auto* field = findFieldUnlocked(name);
    return field ? *field : std::string();
}

bool Identity::hasField(const char* name) const {
    ReadLock l(cs);
    return hasFieldUnlocked(name);
}

void Identity::setField(const char* name, std::string value) {
    WriteLock l(cs);
    setFieldUnlocked(code(name), std::move(value));
}

void Identity::setFields(const std::vector<std::string>& fields) {
    // One lock for the whole list, so a reader holding the lock never sees an INF half applied.
    WriteLock l(cs);
    // The first INF of a user brings most of its fields: room for exactly those, within the bound.
    if (info.empty())
        info.reserve(std::min(fields.size(), MAX_FIELDS));
    for (const auto& field : fields) {
        // "SL5" stores "5" under SL, while a bare "SL" carries an empty value and so removes the
        // field.
        if (field.size() >= 2)
            setFieldUnlocked(code(field.c_str()), field.substr(2));
    }
}

// A list that has reached MAX_FIELDS turns away new codes only; fields already in it can still be
// changed or removed.
void Identity::setFieldUnlocked(FieldCode fieldCode, std::string value) {
    const auto entry = findEntry(info, fieldCode);
    if (entry != info.end()) {
        if (value.empty()) {
            // The list is unordered, so the last entry can take the place of the removed one and
            // nothing has to be shifted.
            std::swap(*entry, info.back());
            info.pop_back();
        } else {
            entry->second = std::move(value);
        }
    } else if (!value.empty() && info.size() < MAX_FIELDS) {
        // A few at a time: doubling would leave most users with twice the room they need.
        if (info.size() == info.capacity())
            info.reserve(info.size() + 4);
        info.emplace_back(fieldCode, std::move(value));
    }
    touch();
}

std::map<std::string, std::string> Identity::getInfo() const {
    std::map<std::string, std::string> fields;
    ReadLock l(cs);
    for (const auto& [fieldCode, value] : info)
        fields.emplace(std::string{char(fieldCode & 0xFF), char(fieldCode >> 8)}, value);
    return fields;
}

int64_t Identity::getNumber(const char* name) const { return Util::toInt64(getField(name)); }

int64_t Identity::getShareSize() const { return getNumber("SS"); }

int64_t Identity::getConnectionSpeed(bool download) const { return getNumber(download ? "DS" : "US"); }

uint8_t Identity::getSlots() const { return toSlotCount(getField("SL")); }

uint8_t Identity::toSlotCount(const std::string& text) {
    // Clamped as a 64-bit number before the cast, which by itself would keep just the low byte; -3
    // becomes 0.
    return static_cast<uint8_t>(std::clamp<int64_t>(Util::toInt64(text), 0, std::numeric_limits<uint8_t>::max()));
}

int Identity::getStatus() const { return Util::toInt(getField("ST")); }

// All the given bits must be set: with CT at 5, CT_OP (4) matches, but 12 does not, as 5 & 12 is
// 4. That is why isOp asks for each of its flags separately.
bool Identity::hasClientTypeFlags(int bits) const { return (getNumber("CT") & bits) == bits; }

bool Identity::isMe() const {
    // An identity without a user is never the own one, and neither is any identity while there is
    // no ClientManager.
    return user && ClientManager::getInstance() && user == ClientManager::getInstance()->getOwnUser();
}

bool Identity::isSameClientText(const std::string& text) {
    return text.find("Torvane") != std::string::npos || text.find(appShortName()) != std::string::npos;
}

std::string Identity::getApplication() const {
    const std::string application = getField("AP");
    const std::string version = getField("VE");
    if (version.empty())
        return application;
    if (application.empty())
        return version;
    return application + ' ' + version;
}

std::string Identity::getConnection() const {
    if (isNmdc())
        return getField("CO");
    return std::to_string(getNumber("US"));
}

int Identity::getTotalHubCount() const {
    SaturatingTotal count;
    for (const char* field : {"HN", "HR", "HO"})
        count.add(getNumber(field));
    // The counts are whatever the user sent, so the sum is brought into the range of int before
    // the cast.
    return static_cast<int>(std::clamp<int64_t>(count.get(), std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

std::string Identity::getV4ModeText() const {
    if (!hasField("I4"))
        return "-";
    return isTcpActive() ? "A" : "P";
}

std::string Identity::getV6ModeText() const {
    if (!hasField("I6"))
        return "-";
    return isTcp6Active() ? "A" : "P";
}

std::string Identity::getTag() const {
    const std::string tag = getField("TA");
    if (!tag.empty())
        return tag;
    // Without a TA text the tag is built only if all these fields are there. A user active on
    // IPv4, without an IPv6 address, on 3, 1 and 0 hubs and with 5 slots gets "M:A-,H:3/1/0,S:5"
    // after the application.
    for (const char* required : {"VE", "HN", "HR", "HO", "SL"}) {
        if (!hasField(required))
            return {};
    }
    return "<" + getApplication() + ",M:" + getV4ModeText() + getV6ModeText() + ",H:" + getField("HN") + "/" +
           getField("HR") + "/" + getField("HO") + ",S:" + getField("SL") + ">";
}

std::vector<std::string> Identity::getSupports() const { return StringTokenizer(getField("SU"), ',').getTokens(); }

bool Identity::supportsUnlocked(const std::string& feature) const {
    const auto* field = findFieldUnlocked("SU");
    if (!field || feature.empty())
        return false;
    const std::string_view features(*field);
    for (size_t start = 0; start <= features.size();) {
        // Whole names are compared, so "TCP" does not match in "TCP4,UDP4". There the first name
        // spans 0 to 4, the next starts at 5, and a start of 10 is past the size of 9 and ends the
        // loop.
        const size_t end = std::min(features.find(',', start), features.size());
        if (features.substr(start, end - start) == feature)
            return true;
        start = end + 1;
    }
    return false;
}

bool Identity::supports(const std::string& feature) const {
    ReadLock l(cs);
    return supportsUnlocked(feature);
}

std::string Identity::getIp() const {
    // In dual mode the IPv6 address wins; while the mode is still MODE_NONE, the IPv4 address is
    // given.
    return !isNmdc() && modeAllowsV6(tcpConnectMode) ? getField("I6") : getField("I4");
}

std::string Identity::getUdpIp() const {
    return !isNmdc() && modeAllowsV6(udpConnectMode) ? getField("I6") : getField("I4");
}

std::string Identity::getUdpPort() const {
    // The port of the address that getUdpIp gives: a user may listen on another port for each family.
    const auto ipv6Port = !isNmdc() && modeAllowsV6(udpConnectMode) ? getField("U6") : std::string();
    // A user without a U6 port is taken to listen on the U4 port for IPv6 too.
    return ipv6Port.empty() ? getField("U4") : ipv6Port;
}

bool Identity::isTcpActive() const {
    // NMDC users are judged by their PASSIVE flag alone, with no address needed; for others the
    // address and the feature are read under one lock.
    if (isNmdc())
        return !isPassive();
    ReadLock l(cs);
    return hasFieldUnlocked("I4") && supportsUnlocked("TCP4");
}

bool Identity::isTcp6Active() const {
    ReadLock l(cs);
    return hasFieldUnlocked("I6") && supportsUnlocked("TCP6");
}

bool Identity::isActive() const {
    // The stored mode tells how the own user reaches this one, so it says nothing about the own
    // identity, which is judged by its fields like an NMDC user.
    if (isNmdc() || isMe())
        return isTcpActive() || isTcp6Active();
    return modeIsActive(tcpConnectMode);
}

bool Identity::isUdp4Active() const {
    ReadLock l(cs);
    if (!hasFieldUnlocked("I4") || !hasFieldUnlocked("U4"))
        return false;
    return isNmdc() ? !isPassive() : supportsUnlocked("UDP4");
}

bool Identity::isUdp6Active() const {
    if (isNmdc())
        return false;
    ReadLock l(cs);
    return hasFieldUnlocked("I6") && hasFieldUnlocked("U6") && supportsUnlocked("UDP6");
}

bool Identity::isUdpActive() const {
    if (isNmdc())
        return isUdp4Active();
    return modeIsActive(udpConnectMode);
}

Identity::Mode Identity::getTcpConnectMode() const {
    if (isMe())
        return MODE_SELF;
    if (isNmdc())
        return isTcpActive() ? MODE_ACTIVE_V4 : MODE_PASSIVE_V4;
    return tcpConnectMode;
}

bool Identity::modeAllowsV4(int mode) noexcept {
    return mode == MODE_ACTIVE_DUAL || mode == MODE_ACTIVE_V4 || mode == MODE_PASSIVE_V4 ||
           mode == MODE_PASSIVE_V4_UNCERTAIN;
}

bool Identity::modeAllowsV6(int mode) noexcept {
    return mode == MODE_ACTIVE_DUAL || mode == MODE_ACTIVE_V6 || mode == MODE_PASSIVE_V6 ||
           mode == MODE_PASSIVE_V6_UNCERTAIN;
}

namespace {

// What the TCP and UDP modes share: the hub's settings and which addresses both sides announce.
Identity::ConnectInputs sharedInputs(const Identity& own, const Identity& other, const Client& client) {
    Identity::ConnectInputs inputs;
    inputs.hubPassive = !client.isActive();
    inputs.incomingV4Disabled = client.getInt(HubSettings::IncomingConnections) == -1;
    inputs.incomingV6Disabled = client.getInt(HubSettings::IncomingConnections6) == -1;
    inputs.ownHasI4 = own.hasField("I4");
    inputs.ownHasI6 = own.hasField("I6");
    inputs.otherHasI4 = other.hasField("I4");
    inputs.otherHasI6 = other.hasField("I6");
    return inputs;
}

} // namespace

Identity::Mode Identity::tcpConnectModeFor(const Identity& other, const Client& client) const {
    if (user == other.getUser())
        return MODE_SELF;
    auto inputs = sharedInputs(*this, other, client);
    inputs.ownActiveV4 = isTcpActive();
    inputs.ownActiveV6 = isTcp6Active();
    inputs.otherActiveV4 = other.isTcpActive();
    inputs.otherActiveV6 = other.isTcp6Active();
    inputs.otherNatTraversal = other.supports("NAT0");
    return connectMode(inputs);
}

Identity::Mode Identity::udpConnectModeFor(const Identity& other, const Client& client) const {
    if (user == other.getUser())
        return MODE_SELF;
    auto inputs = sharedInputs(*this, other, client);
    inputs.ownActiveV4 = isUdp4Active();
    inputs.ownActiveV6 = isUdp6Active();
    inputs.otherActiveV4 = other.isUdp4Active();
    inputs.otherActiveV6 = other.isUdp6Active();
    // otherNatTraversal stays false for UDP, so a passive UDP mode comes about only when the own
    // side is active.
    return connectMode(inputs);
}

bool Identity::updateConnectModes(const Identity& me, const Client& client) {
    // The roles turn round here: the call is made on the own identity, with this one as the other
    // side.
    const Mode tcp = me.tcpConnectModeFor(*this, client);
    const Mode udp = me.udpConnectModeFor(*this, client);
    const bool changed = tcp != tcpConnectMode || udp != udpConnectMode;
    tcpConnectMode = tcp;
    udpConnectMode = udp;
    // A new revision is drawn only for a real change, so what was made from this identity stays
    // valid when the same modes come out again.
    if (changed)
        touch();
    return changed;
}

// The active modes mean that the other side accepts connections, the passive ones that it has to
// connect to us or use NAT traversal. IPv6 is weighed first and IPv4 may then override it; until a
// path is found, mode stays at MODE_NO_CONNECT_IP, which the later tests rely on.
Identity::Mode Identity::connectMode(const ConnectInputs& in) noexcept {
    Mode mode = MODE_NO_CONNECT_IP;
    if (in.ownHasI6 && in.otherHasI6) {
        if (in.otherActiveV6)
            mode = MODE_ACTIVE_V6;
        else if (in.ownActiveV6 || in.otherNatTraversal)
            mode = MODE_PASSIVE_V6;
    }
    const Mode lastResort = in.hubPassive ? MODE_NO_CONNECT_PASSIVE : MODE_NO_CONNECT_IP;
    const Mode uncertain = in.ownHasI6 ? MODE_PASSIVE_V6_UNCERTAIN : MODE_PASSIVE_V4_UNCERTAIN;

    if (in.ownHasI4 && in.otherHasI4) {
        // An active IPv4 peer beats a passive IPv6 path, and together with an active IPv6 path it
        // gives the dual mode.
        if (in.otherActiveV4)
            return mode == MODE_ACTIVE_V6 ? MODE_ACTIVE_DUAL : MODE_ACTIVE_V4;
        if (mode != MODE_NO_CONNECT_IP)
            return mode;
        if (in.otherNatTraversal || in.ownActiveV4)
            return MODE_PASSIVE_V4;
        // One side lacks an IPv6 address here, or mode would be set already. The attempt is still
        // made, unless the hub has incoming IPv6 disabled.
        if (in.otherActiveV6 && !in.incomingV6Disabled)
            return MODE_ACTIVE_V6;
        if (in.ownActiveV6)
            return uncertain;
        return lastResort;
    }

    // From here on the two sides share no IPv4 address, so an IPv6 path found above is final;
    // otherwise the announced activity alone decides.
    if (mode != MODE_NO_CONNECT_IP)
        return mode;
    if (in.otherActiveV4 && !in.incomingV4Disabled)
        return MODE_ACTIVE_V4;
    if (in.otherActiveV6 && !in.incomingV6Disabled)
        return MODE_ACTIVE_V6;
    // The own side can accept, but no common address shows that the peer can reach it. With own I4
    // active and a peer that announces only an inactive I6, this gives MODE_PASSIVE_V4_UNCERTAIN.
    if (in.ownActiveV6 || in.ownActiveV4)
        return uncertain;
    // With a shared address, NAT traversal would have given a passive mode even on a passive hub,
    // so the missing address is reported and not the passivity.
    if (in.otherNatTraversal)
        return MODE_NO_CONNECT_IP;
    return lastResort;
}

void Identity::getParams(ParameterMap& params, const std::string& prefix, bool compatibility) const {
    {
        // The block releases the lock before getNick, getTag and the others below, which take it
        // themselves.
        ReadLock l(cs);
        for (const auto& [fieldCode, value] : info)
            params[prefix + char(fieldCode & 0xFF) + char(fieldCode >> 8)] = value;
    }
    if (!user)
        return;

    params[prefix + "NI"] = getNick();
    params[prefix + "SID"] = getSIDString();
    params[prefix + "CID"] = user->getCID().toBase32();
    params[prefix + "TAG"] = getTag();
    // CO and DS are written again so that their keys exist, with an empty text, even when the user
    // sent no such field.
    params[prefix + "CO"] = getField("CO");
    params[prefix + "DS"] = getField("DS");
    params[prefix + "SSshort"] = Util::formatBytes(getShareSize());

    if (!compatibility)
        return;
    // The own user's older names are just these two; the unprefixed names below are left to the
    // other user, so both can be put into one map.
    if (prefix == "my") {
        params["mynick"] = getNick();
        params["mycid"] = user->getCID().toBase32();
        return;
    }
    params["nick"] = getNick();
    params["cid"] = user->getCID().toBase32();
    params["ip"] = getField("I4");
    params["tag"] = getTag();
    params["description"] = getDescription();
    params["email"] = getEmail();
    params["share"] = getField("SS");
    params["shareshort"] = Util::formatBytes(getShareSize());
    params["realshareformat"] = Util::formatBytes(getNumber("RS"));
}

} // namespace vesk

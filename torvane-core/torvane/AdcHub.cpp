/*
 * Runs the connection to one ADC hub: login, user list, chat, searches, connection requests and
 * the hub's filter and address checks. Lines from the socket are checked as UTF-8 and dispatched
 * by name to a handle overload; AdcCommand objects for the hub go out through sendAdcCommand. The
 * login goes from STATE_PROTOCOL to STATE_IDENTIFY with the SID, through a password if the hub
 * asks, and to STATE_NORMAL when our own INF comes back. The user map and its CID index change
 * together under usersCS. The second address is validated on a thread that is joined before the
 * object goes.
 */
#include "AdcHub.h"

#include "ActivityManager.h"
#include "Base32.h"
#include "BufferedSocket.h"
#include "ChatMessage.h"
#include "ClientManager.h"
#include "ConnectionManager.h"
#include "ConnectivityManager.h"
#include "CoreUtil.h"
#include "CryptoManager.h"
#include "DebugManager.h"
#include "LanguageList.h"
#include "LogManager.h"
#include "OnlineUser.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "SearchManager.h"
#include "SearchQuery.h"
#include "TTHBloomFilter.h"
#include "UserCommand.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "SSLSocket.h"
#include "Socket.h"
#include "ThrottleManager.h"
#include "TigerHash.h"
#include "TimerManager.h"
#include "UploadManager.h"
#include "Utf8.h"
#include "Version.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <system_error>

namespace vesk {

const std::string AdcHub::CLIENT_PROTOCOL = "ADC/1.0";
const std::string AdcHub::SECURE_CLIENT_PROTOCOL = "ADCS/0.10";

namespace {

// Parameters of a SUP: "AD" adds the feature named by the four characters after it.
const std::string ADC_BASE = "ADBASE";
const std::string ADC_BASE_WITH_TIGER = "ADBAS0";
const std::string ADC_TIGER = "ADTIGR";
const std::string ADC_USER_COMMANDS = "ADUCM0";
const std::string ADC_BLOOM = "ADBLO0";
const std::string ADC_ZLIB = "ADZLIF";
const std::string ADC_HBRI = "ADHBRI";

// Feature names for the SU field of the INF. With a "+" or "-" in front, the same names select who
// receives an F-type command.
const std::string FEATURE_TLS = "ADC0";
const std::string FEATURE_TCP4 = "TCP4";
const std::string FEATURE_TCP6 = "TCP6";
const std::string FEATURE_UDP4 = "UDP4";
const std::string FEATURE_UDP6 = "UDP6";
const std::string FEATURE_NAT = "NAT0";
const std::string FEATURE_SEGA = "SEGA";
const std::string FEATURE_SUDP = "SUD1";
const std::string FEATURE_ASCH = "ASCH";
const std::string FEATURE_CCPM = "CCPM";

// One address has many spellings ("::1", "0:0::1", "::ffff:1.2.3.4" for 1.2.3.4): a flood limit
// counts the address, so that a peer cannot pass it by writing its address anew.
std::string floodAddress(const std::string& ip) {
    // As the connection will read it: "127.1" and "127.0.0.01" are 127.0.0.1 too.
    const auto numeric = Socket::resolve(ip, AF_UNSPEC, AI_NUMERICHOST);
    // AI_NUMERICHOST rules out a name lookup, so a flood check does not wait for DNS. Without a
    // numeric result the text is counted as it was written.
    return Socket::canonicalAddress(numeric.empty() ? ip : numeric);
}

// The resolver reads a port as strtoul does, so "01", "+1" and " 1" all reach port 1.
std::string floodPort(const std::string& port) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an ERANGE left by an earlier call
    // would be taken for this one's.
    errno = 0;
    const unsigned long value = std::strtoul(port.c_str(), &end, 10);
    // "080" becomes "80". Text with anything after the number, such as "80x", and a number too
    // large for unsigned long are kept as written.
    return port.empty() || *end != '\0' || errno == ERANGE ? port : std::to_string(value);
}

// Idle time after which the hub gets a line feed, so it does not drop us.
constexpr uint64_t KEEP_ALIVE_MS = 120000;
// Beyond this much output still waiting for the hub, no further filter is built for it.
constexpr size_t MAX_QUEUED_BEFORE_FILTER = 1 << 20;

constexpr int INCOMING_DISABLED = -1;
constexpr int TLS_MODE_FORCED = 2;

bool isTlsAvailable() {
    auto* crypto = CryptoManager::getInstance();
    return crypto && crypto->isTlsAvailable();
}

// Each byte of an invalid UTF-8 sequence becomes '_', so the line can be shown.
std::string replaceInvalidUtf8(const std::string& line) {
    std::string shown;
    shown.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        size_t length = 1;
        const auto lead = static_cast<unsigned char>(line[i]);
        // The lead byte tells the length: 0xC3 starts two bytes, 0xE2 three and 0xF0 four. A stray
        // continuation byte keeps length 1 and is left to the validity test; a sequence cut off by
        // the end of the line fails the size test.
        if (lead >= 0xC0 && lead < 0xF8)
            length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const auto piece = line.substr(i, length);
        if (lead < 0x80 || (piece.size() == length && Utf8::isValid(piece))) {
            shown += piece;
            i += length;
        } else {
            shown += '_';
            // One byte forward, not the whole sequence, so that a good character after a broken
            // lead byte is still shown: 0xC3 followed by "a" gives "_a".
            ++i;
        }
    }
    return shown;
}

} // namespace

AdcHub::AdcHub(const std::string& hubUrl, const ClientPtr& predecessor)
    : Client(hubUrl, '\n', predecessor), udp(std::make_unique<Socket>(Socket::UDP)) {}

// The validation thread works on this object, so it has to end before the members go. Destroying a
// std::thread that is still joinable would also end the program.
AdcHub::~AdcHub() { stopValidation(); }

// The thread is joined before the base class shuts down, so that it reports nothing on a client
// that is already closing.
void AdcHub::shutdown(ClientPtr self, bool redirect) {
    stopValidation();
    Client::shutdown(std::move(self), redirect);
}

void AdcHub::on(BufferedSocketListener::Connected) noexcept {
    Client::on(BufferedSocketListener::Connected());
    if (getConnectState() != STATE_PROTOCOL)
        return;

    // addInfoField leaves out what lastInfo holds. The hub knows nothing of us on a new
    // connection, so the record starts empty and the first INF carries every field that has a
    // value.
    lastInfo.clear();
    sid = 0;
    // Learnt from this connection's SUP: the hub may have changed since the last one.
    oldPassword = false;
    hbriSupported = false;
    {
        Lock l(refusedCS);
        refusedCommands.clear();
    }

    AdcCommand sup(AdcCommand::CMD_SUP, AdcCommand::TYPE_HUB);
    // The base protocol is offered under both names that the SUP handler accepts in the hub's
    // answer.
    sup.addParam(ADC_BASE_WITH_TIGER).addParam(ADC_BASE).addParam(ADC_TIGER);
    auto* settings = SettingsManager::getInstance();
    if (settings->getBool(SettingsManager::HubUserCommands))
        sup.addParam(ADC_USER_COMMANDS);
    if (settings->getInt(SettingsManager::BloomMode) == 1)
        sup.addParam(ADC_BLOOM);
    sup.addParam(ADC_ZLIB).addParam(ADC_HBRI);
    sendAdcCommand(sup);
}

// The base class gets each line first, valid or not. One with invalid UTF-8 is shown with its bad
// bytes replaced and goes no further, so no handler has to deal with it.
void AdcHub::on(BufferedSocketListener::Line, const std::string& line) noexcept {
    Client::on(BufferedSocketListener::Line(), line);
    if (!Utf8::isValid(line)) {
        statusMessage(text(ResourceManager::UtfValidationError) + "(" + replaceInvalidUtf8(line) + ")",
                      LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
        return;
    }
    dispatch(line);
}

void AdcHub::on(BufferedSocketListener::Failed, const std::string& reason) noexcept {
    // Its outcome is about this connection: told later, it would be read as the next one's.
    stopValidation();
    Client::on(BufferedSocketListener::Failed(), reason);
}

void AdcHub::on(TimerManagerListener::Second, uint64_t tick) noexcept {
    Client::on(TimerManagerListener::Second(), tick);
    // Only a logged-in connection is kept alive this way. The bare line feed is an empty line and
    // carries no command.
    if (getConnectState() == STATE_NORMAL && tick > getLastActivity() + KEEP_ALIVE_MS)
        send("\n", 1);
}

// ADBAS0 stands for the base protocol and Tiger together, while ADBASE needs ADTIGR beside it.
// Without a base the connection ends. With a base but no Tiger the login goes on, and sendPassword
// then hashes our CID as well. A SUP that comes after the protocol state changes nothing.
void AdcHub::handle(AdcCommand::SUP, AdcCommand& c) noexcept {
    if (getConnectState() != STATE_PROTOCOL)
        return;

    bool base = false;
    bool tiger = false;
    for (const auto& feature : c.getParameters()) {
        if (feature == ADC_BASE_WITH_TIGER) {
            base = tiger = true;
        } else if (feature == ADC_BASE) {
            base = true;
        } else if (feature == ADC_TIGER) {
            tiger = true;
        } else if (feature == ADC_HBRI) {
            hbriSupported = true;
        }
    }

    if (!base) {
        statusMessage("Failed to negotiate base protocol", LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
        disconnect(false);
    } else if (!tiger) {
        oldPassword = true;
        statusMessage("Hub probably uses an old version of ADC, please encourage the owner to upgrade",
                      LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
    }
}

void AdcHub::handle(AdcCommand::SID, AdcCommand& c) noexcept {
    if (getConnectState() != STATE_PROTOCOL || c.getParameters().empty())
        return;
    // Under any other SID our lines would never be taken for ours, and the login would wait forever.
    if (c.getParam(0).size() != 4) {
        statusMessage("The hub sent an invalid SID: " + c.getParam(0), LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
        disconnect(false);
        return;
    }
    // The order counts: the INF header carries the SID, and infoImpl sends nothing while the state
    // is still STATE_PROTOCOL.
    sid = AdcCommand::toSID(c.getParam(0));
    setConnectState(STATE_IDENTIFY);
    infoImpl();
}

void AdcHub::handle(AdcCommand::GPA, AdcCommand& c) noexcept {
    if (c.getParameters().empty() || c.getFrom() != AdcCommand::HUB_SID)
        return;
    // Only the login asks: at any other time it would put a logged-in hub, or one yet to give us
    // our SID, into the password state for good.
    const uint8_t state = getConnectState();
    if (state != STATE_IDENTIFY && state != STATE_VERIFY)
        return;
    // Kept until sendPassword has answered it, which may be much later if the user has to type the
    // password.
    salt = c.getParam(0);
    onPassword();
}

void AdcHub::password(const std::string& pwd) {
    // The salt is the socket thread's, and the API calls from a thread of its own.
    callAsync([this, pwd] { sendPassword(pwd); });
}

// Answers the salt with a PAS: the Tiger hash, in base32, of the password and then the decoded
// salt, with our CID in front when the hub's SUP lacked Tiger. The salt is cleared after use, so a
// second call for the same request records the password but sends nothing.
void AdcHub::sendPassword(const std::string& pwd) {
    if (getConnectState() != STATE_VERIFY)
        return;
    setPassword(pwd);
    if (salt.empty())
        return;

    // A base32 character holds five bits, and a last incomplete byte is dropped: 39 characters
    // have 195 bits, which gives 24 bytes.
    std::vector<uint8_t> saltBytes(salt.size() * 5 / 8);
    Base32::decode(salt.c_str(), saltBytes.data(), saltBytes.size());

    TigerHash tiger;
    if (oldPassword) {
        const auto cid = ClientManager::getInstance()->getOwnCid();
        tiger.update(cid.data(), CID::SIZE);
    }
    tiger.update(pwd.data(), pwd.size());
    tiger.update(saltBytes.data(), saltBytes.size());

    std::string hash;
    Base32::encode(tiger.finalize(), TigerHash::BYTES, hash);
    AdcCommand pas(AdcCommand::CMD_PAS, AdcCommand::TYPE_HUB);
    pas.addParam(hash);
    sendAdcCommand(pas);
    salt.clear();
}

// Spaces and control characters become '_', so "my nick" becomes "my_nick". Without the cast, the
// bytes of a multi-byte UTF-8 character would be negative where char is signed and would be
// replaced too.
std::string AdcHub::checkNick(const std::string& nick) const {
    std::string checked = nick;
    for (auto& c : checked) {
        if (static_cast<unsigned char>(c) <= 32)
            c = '_';
    }
    return checked;
}

// Adds a field when it differs from the value last recorded. An empty value withdraws a field sent
// earlier: the bare name goes out once and the record is dropped, so away mode is "AW1" and its
// end "AW". An empty value for a field that was not sent adds nothing. The record changes at once,
// so a command filled here has to be sent, or the hub would miss the change.
void AdcHub::addInfoField(AdcCommand& c, const char* name, const std::string& value) {
    auto recorded = lastInfo.find(name);
    if (recorded == lastInfo.end()) {
        if (value.empty())
            return;
    } else if (recorded->second == value) {
        return;
    }

    if (value.empty())
        lastInfo.erase(recorded);
    else
        lastInfo[name] = value;
    c.addParam(name, value);
}

// The setting counts in megabits: 10 gives 10 * 1000 * 1000 * 0.125 = 1250000 bytes per second.
// The throttle counts in thousands of bytes: 500 gives 500000, which is lower and is announced
// instead. A limit of 0 means none, and one above the speed has no effect.
int64_t AdcHub::speedField(SettingsManager::StrSetting speedSetting, int throttleLimit) {
    const auto mbits = Util::toDouble(SettingsManager::getInstance()->getStr(speedSetting));
    const double bytesPerSecond = mbits * 1000 * 1000 * 0.125;
    // A speed may have any number of digits: past the field's range it is held to the largest value.
    const int64_t bytes = bytesPerSecond >= 0x1p63 ? std::numeric_limits<int64_t>::max()
                                                   : static_cast<int64_t>(bytesPerSecond);
    // Widened before the multiplication, so that a large limit does not overflow int.
    const int64_t limit = static_cast<int64_t>(throttleLimit) * 1000;
    return limit > 0 && limit <= bytes ? limit : bytes;
}

// Returns the size and puts the file count into files, both as text for the INF. On a hub where
// isSharingHub is false both are "0".
std::string AdcHub::shareSizeAndFiles(std::string& files) const {
    int64_t size = 0;
    size_t count = 0;
    if (isSharingHub()) {
        if (SettingsManager::getInstance()->getBool(SettingsManager::UsePartialSharing))
            count = QueueManager::getInstance()->getBundleFileCount();
        ShareManager::getInstance()->getProfileInfo(getInt(ShareProfile), size, count);
    }
    files = std::to_string(count);
    return std::to_string(size);
}

// The family of the hub connection itself is announced whatever the incoming settings say. The
// other one is added when its incoming connections are not disabled and the hub offered HBRI, by
// which it can check that address. Connected over IPv4 to a hub without HBRI, v4 is announced
// alone. A colon in the address marks IPv6.
AdcHub::Announced AdcHub::announcedFamilies() const {
    Announced families;
    const bool overV6 = getIp().find(':') != std::string::npos;
    if (overV6) {
        families.v6 = true;
        families.v4 = getInt(IncomingConnections) != INCOMING_DISABLED && hbriSupported;
    } else {
        families.v4 = true;
        families.v6 = getInt(IncomingConnections6) != INCOMING_DISABLED && hbriSupported;
    }
    return families;
}

// Builds the SU value. With TLS, active IPv4 as the one family and SUDP turned off it is
// "SEGA,ADC0,CCPM,TCP4,UDP4,ASCH". The order has to stay the same from call to call: addInfoField
// compares the whole text, and a new order would be sent as a change.
std::string AdcHub::featureList(const Announced& families) const {
    std::vector<std::string> features{FEATURE_SEGA};
    if (isTlsAvailable()) {
        features.push_back(FEATURE_TLS);
        features.push_back(FEATURE_CCPM);
    }
    if (SettingsManager::getInstance()->getBool(SettingsManager::EnableSUDP))
        features.push_back(FEATURE_SUDP);

    const bool activeV4 = families.v4 && isActiveV4();
    const bool activeV6 = families.v6 && isActiveV6();
    if (activeV4) {
        features.push_back(FEATURE_TCP4);
        features.push_back(FEATURE_UDP4);
    }
    if (activeV6) {
        features.push_back(FEATURE_TCP6);
        features.push_back(FEATURE_UDP6);
    }
    // NAT traversal is offered for a family that is announced and enabled but not active. One such
    // family is enough, even when the other one is active.
    const bool passiveV6 = families.v6 && !activeV6 && getInt(IncomingConnections6) != INCOMING_DISABLED;
    const bool passiveV4 = families.v4 && !activeV4 && getInt(IncomingConnections) != INCOMING_DISABLED;
    if (passiveV6 || passiveV4)
        features.push_back(FEATURE_NAT);
    features.push_back(FEATURE_ASCH);

    std::string joined;
    for (const auto& feature : features)
        joined += (joined.empty() ? "" : ",") + feature;
    return joined;
}

// Fills in the address and UDP port of each family. With onlyChanged the fields go through
// addInfoField, as the INF needs. Without it they are written directly: the validation command
// needs them in full, and its thread must not touch lastInfo, which the INF uses.
void AdcHub::addAddressFields(AdcCommand& c, const Announced& families, bool onlyChanged) {
    auto* connectivity = ConnectivityManager::getInstance();
    const auto udpPort = SearchManager::getInstance()->getPort();
    auto address = [&](bool v6) {
        const auto own = v6 ? getUserIp6() : getUserIp4();
        const bool override = connectivity->getBool(v6 ? SettingsManager::NoIpOverride6 : SettingsManager::NoIpOverride);
        // Our own address goes out only with the override set and when it resolves. Otherwise the
        // unspecified address is sent, which asks the hub to put in the one it sees.
        if (override && !own.empty()) {
            const auto resolved = Socket::resolve(own, v6 ? AF_INET6 : AF_INET);
            if (!resolved.empty())
                return resolved;
        }
        return std::string(v6 ? "::" : "0.0.0.0");
    };
    auto add = [&](const char* name, const std::string& value) {
        if (onlyChanged)
            addInfoField(c, name, value);
        else if (!value.empty())
            c.addParam(name, value);
    };

    // A port is given only for an active family. The empty text for a family that is not announced
    // withdraws the field in an INF and leaves it out of a validation command.
    add("I4", families.v4 ? address(false) : std::string());
    add("U4", families.v4 && isActiveV4() ? udpPort : std::string());
    add("I6", families.v6 ? address(true) : std::string());
    add("U6", families.v6 && isActiveV6() ? udpPort : std::string());
}

// Sends our INF: after the SID with every field that has a value, later with the changed ones. It
// does nothing in any other state, so a call while the password is awaited is dropped; the fields
// are compared afresh on the next call.
void AdcHub::infoImpl() {
    const uint8_t state = getConnectState();
    if (state != STATE_IDENTIFY && state != STATE_NORMAL)
        return;
    reloadSettings(false);
    // A false answer ends the update here, before any field is recorded in lastInfo as sent. For a
    // login, the counts are updated in ownInfoReceived instead.
    if (state == STATE_NORMAL && !updateCounts(false))
        return;

    auto* manager = ClientManager::getInstance();
    AdcCommand c(AdcCommand::CMD_INF, AdcCommand::TYPE_BROADCAST);

    addInfoField(c, "ID", manager->getOwnCid().toBase32());
    addInfoField(c, "PD", manager->getOwnPid().toBase32());
    addInfoField(c, "NI", getStr(Nick));
    addInfoField(c, "DE", getStr(UserDescription));
    addInfoField(c, "SL", std::to_string(UploadManager::getInstance()->getSlots()));
    addInfoField(c, "FS", std::to_string(UploadManager::getInstance()->getFreeSlots()));
    std::string files;
    const auto size = shareSizeAndFiles(files);
    addInfoField(c, "SS", size);
    addInfoField(c, "SF", files);
    addInfoField(c, "EM", getStr(Email));
    addInfoField(c, "HN", std::to_string(getTotalCount(COUNT_NORMAL)));
    addInfoField(c, "HR", std::to_string(getTotalCount(COUNT_REGISTERED)));
    addInfoField(c, "HO", std::to_string(getTotalCount(COUNT_OP)));
    addInfoField(c, "VE", appShortName() + " " + versionText());
    addInfoField(c, "AW", ActivityManager::getInstance()->isAwayActive() ? "1" : "");
    addInfoField(c, "LC", LanguageList::getCurrentLocale());

    auto* throttle = ThrottleManager::getInstance();
    addInfoField(c, "DS", std::to_string(speedField(SettingsManager::DownloadSpeed, throttle->getDownloadLimit())));
    addInfoField(c, "US", std::to_string(speedField(SettingsManager::UploadSpeed, throttle->getUploadLimit())));

    if (isTlsAvailable())
        addInfoField(c, "KP", CryptoManager::formatKeyprint(CryptoManager::getInstance()->getOwnKeyprint()));

    const auto families = announcedFamilies();
    addInfoField(c, "SU", featureList(families));
    addAddressFields(c, families, true);

    // When no field changed, no line is sent, so callers need not find out beforehand whether
    // there is something to tell.
    if (!c.getParameters().empty())
        sendAdcCommand(c);
}

// ---- User list ----

OnlineUserPtr AdcHub::findUser(uint32_t aSid) const noexcept {
    RLock l(usersCS);
    auto i = users.find(aSid);
    return i == users.end() ? nullptr : i->second;
}

// Goes through the whole list, unlike the lookups by SID and CID. If two entries have the same
// nick, either may be returned, since the map has no set order.
OnlineUserPtr AdcHub::findUser(const std::string& nick) const noexcept {
    RLock l(usersCS);
    for (const auto& entry : users) {
        if (entry.second->getIdentity().getNick() == nick)
            return entry.second;
    }
    return nullptr;
}

// users.at relies on every indexed SID being in users, which holds as long as both maps change
// under one write lock. A stale index entry would make it throw, and in a noexcept function that
// ends the program.
OnlineUserPtr AdcHub::findUserByCid(const CID& cid) const noexcept {
    RLock l(usersCS);
    const auto indexed = sidsByCid.find(cid);
    return indexed == sidsByCid.end() ? nullptr : users.at(indexed->second);
}

// Hidden entries and hubs are left out, as in getUserList without listHidden, so that the number
// fits the list shown.
size_t AdcHub::getUserCount() const noexcept {
    RLock l(usersCS);
    size_t count = 0;
    for (const auto& entry : users) {
        const auto& identity = entry.second->getIdentity();
        if (!identity.isHidden() && !identity.hasClientTypeFlags(Identity::CT_HUB))
            ++count;
    }
    return count;
}

void AdcHub::getUserList(OnlineUserList& list, bool listHidden) const {
    RLock l(usersCS);
    for (const auto& entry : users) {
        const auto& identity = entry.second->getIdentity();
        if (!listHidden && (identity.isHidden() || identity.hasClientTypeFlags(Identity::CT_HUB)))
            continue;
        list.push_back(entry.second);
    }
}

void AdcHub::refreshUserList(bool) {
    OnlineUserList list;
    {
        RLock l(usersCS);
        for (const auto& entry : users) {
            if (entry.first != AdcCommand::HUB_SID)
                list.push_back(entry.second);
        }
    }
    // Told after the lock is released: a listener may ask for users again, which takes usersCS.
    fireUsersUpdated(list);
}

// Returns the user under this SID or enters a new one for the CID, which is not looked at when the
// SID is already listed. ClientManager is asked without usersCS held. If another thread enters the
// SID in the meantime, emplace keeps that entry, isNew stays false and the object made here is
// dropped.
OnlineUserPtr AdcHub::getUser(uint32_t aSid, const CID& cid, bool& isNew) {
    isNew = false;
    if (auto existing = findUser(aSid))
        return existing;

    OnlineUserPtr created(new OnlineUser(ClientManager::getInstance()->getUser(cid), getOwnHandle(), aSid));
    WLock l(usersCS);
    const auto [entry, inserted] = users.emplace(aSid, created);
    if (inserted)
        sidsByCid.emplace(cid, aSid);
    isNew = inserted;
    return entry->second;
}

// Removes the pair of this CID and this SID and leaves other SIDs under the same CID in place. The
// caller holds usersCS for writing. The loop has to stop after the erase, which makes the iterator
// invalid.
void AdcHub::forgetCid(const CID& cid, uint32_t aSid) {
    const auto [first, last] = sidsByCid.equal_range(cid);
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second == aSid) {
            sidsByCid.erase(entry);
            return;
        }
    }
}

// The entry, its index and its part of the share total go in one step under the lock, so no reader
// sees one without the others. The departure is told outside the lock, with removed keeping the
// user alive until then. An unknown SID does nothing.
void AdcHub::putUser(uint32_t aSid, bool disconnectTransfers) {
    OnlineUserPtr removed;
    {
        WLock l(usersCS);
        auto i = users.find(aSid);
        if (i == users.end())
            return;
        removed = i->second;
        replaceShareSize(removed->getIdentity().getShareSize(), 0);
        users.erase(i);
        forgetCid(removed->getUser()->getCID(), aSid);
    }
    onUserDisconnected(removed, disconnectTransfers);
}

void AdcHub::clearUsers() noexcept {
    std::unordered_map<uint32_t, OnlineUserPtr> cleared;
    {
        WLock l(usersCS);
        // Swapped out rather than walked in place, so the lock is held briefly and ClientManager
        // is called without it.
        users.swap(cleared);
        sidsByCid.clear();
        clearShareSizes();
    }
    // The hub pseudo-user too: a hub whose first INF lacked the hub marks was entered like a user.
    auto* manager = ClientManager::getInstance();
    for (const auto& entry : cleared)
        manager->putOffline(entry.second, false);
}

// Both have to match. Our user object alone could belong to an entry under a SID that is not ours.
bool AdcHub::isOwnUser(const OnlineUser& user) const {
    return user.getUser() == ClientManager::getInstance()->getOwnUser() && user.getIdentity().getSID() == sid;
}

namespace {

// The operator and hub marks of the NMDC lists are no INF fields: a hub passes them on from a user
// unread, and only the hub may say what it is.
bool isHubOnlyMark(const std::string& param) {
    return param.compare(0, 2, "OP") == 0 || param.compare(0, 2, "HU") == 0;
}

std::vector<std::string> withoutHubOnlyMarks(const std::vector<std::string>& params) {
    std::vector<std::string> kept;
    std::copy_if(params.begin(), params.end(), std::back_inserter(kept),
                 [](const std::string& param) { return !isHubOnlyMark(param); });
    return kept;
}

} // namespace

void AdcHub::updateUserFields(const OnlineUserPtr& user, const AdcCommand& c) {
    auto& identity = user->getIdentity();
    // Read before the fields change, since replaceShareSize needs the old and the new size to
    // correct the hub's total.
    const int64_t sharedBefore = identity.getShareSize();
    const auto& params = c.getParameters();
    // The filtered copy is made only when a user's INF does hold such a mark; otherwise the
    // parameters are used as they are.
    if (c.getFrom() != AdcCommand::HUB_SID && std::any_of(params.begin(), params.end(), isHubOnlyMark))
        identity.setFields(withoutHubOnlyMarks(params));
    else
        identity.setFields(params);
    replaceShareSize(sharedBefore, identity.getShareSize());
    // SAME_CLIENT is set here but not cleared: a later INF with another application text leaves
    // it.
    for (const auto& param : c.getParameters()) {
        const bool application = param.compare(0, 2, "VE") == 0 || param.compare(0, 2, "AP") == 0;
        if (application && Identity::isSameClientText(param))
            user->getUser()->setFlag(User::SAME_CLIENT);
    }
}

// BOT follows the identity both ways, while TLS, CCPM and ASCH are only added. CCPM counts just
// for a user who also has TLS. The fields must already be in the identity, so updateUserFields
// runs first.
void AdcHub::updateUserFlags(const OnlineUserPtr& user) {
    const auto& identity = user->getIdentity();
    auto& u = *user->getUser();
    if (identity.isBot())
        u.setFlag(User::BOT);
    else
        u.unsetFlag(User::BOT);
    if (identity.supports(FEATURE_TLS)) {
        u.setFlag(User::TLS);
        if (identity.supports(FEATURE_CCPM))
            u.setFlag(User::CCPM);
    }
    if (identity.supports(FEATURE_ASCH))
        u.setFlag(User::ASCH);
}

// Whether and how a user can be reached depends on our own addresses too, so the modes are worked
// out again when those change. Our own entry is skipped, as ownInfoReceived has done it. The
// result holds just the users whose mode changed, to keep the update for listeners small.
OnlineUserList AdcHub::updateAllConnectModes() {
    OnlineUserList changed;
    RLock l(usersCS);
    for (const auto& entry : users) {
        auto& identity = entry.second->getIdentity();
        if (entry.first != sid && identity.updateConnectModes(getMyIdentity(), *this))
            changed.push_back(entry.second);
    }
    return changed;
}

// The hub sending our own INF back is what completes the login. Each step builds on the one
// before: our modes are set, our identity is copied, the other users are measured against that
// copy, and STATE_NORMAL comes after all of them. Once logged in, an INF without address fields
// stops after the recount.
void AdcHub::ownInfoReceived(const OnlineUserPtr& user, const AdcCommand& c, bool entering) {
    auto& identity = user->getIdentity();
    // Remembered at the start, because the state is set to STATE_NORMAL further down.
    const bool loggingIn = getConnectState() != STATE_NORMAL;
    std::string unused;
    // The presence of a field is enough; its value is not compared. A later INF of ours with SU,
    // I4 or I6 therefore has every mode worked out again.
    const bool addressesChanged = c.getParam("SU", 0, unused) || c.getParam("I4", 0, unused) || c.getParam("I6", 0, unused);
    if (loggingIn)
        setAutoReconnect(true);
    identity.updateConnectModes(identity, *this);
    getMyIdentity() = identity;
    // Entered after the copy that carries this connection's SID and before the login is announced,
    // so that whoever hears of it finds us on the hub under that SID.
    if (entering)
        onUserConnected(user);
    // A recount that leaves the hub (an unprotected one) leaves it unannounced: it was never logged in.
    if (!updateCounts(false) || (!loggingIn && !addressesChanged))
        return;

    const auto changed = updateAllConnectModes();
    if (loggingIn) {
        // Announced once the identities are in place, so that those who hear of it can use them.
        setConnectState(STATE_NORMAL);
        if (identity.getConnectionSpeed(false) == 0)
            statusMessage("WARNING: This hub is not displaying the connection speed fields, which prevents the client "
                          "from choosing the best sources for downloads. Please advise the hub owner to fix this.",
                          LogMessage::SEV_WARNING, LogMessage::TYPE_SERVER);
    }
    fire(ClientListener::HubUpdated(), this);
    fireUsersUpdated(changed);
}

namespace {

// The nick an INF gives, for the messages about one that is ignored.
std::string nickOf(const AdcCommand& inf) {
    std::string nick;
    if (!inf.getParam("NI", 0, nick))
        nick = "[nick unknown]";
    return nick;
}

} // namespace

// Finds or enters the user, then applies the fields. With an ID the user is looked up by CID and
// entered if unknown. Without one, the hub gets its own entry, and a user has to be listed
// already. Every check that turns an INF away returns before the user or the list is changed.
void AdcHub::handle(AdcCommand::INF, AdcCommand& c) noexcept {
    // The hub checks the INF that users broadcast, and passes one sent to a single user (or to some)
    // unread: that one could give its sender any address, rights or identity.
    const bool checked = c.getType() == AdcCommand::TYPE_BROADCAST || c.getType() == AdcCommand::TYPE_INFO;
    if (!checked || c.getParameters().empty())
        return;

    OnlineUserPtr user;
    bool isNew = false;
    std::string cidText;
    if (c.getParam("ID", 0, cidText)) {
        const CID cid(cidText);
        // Decoded as it is, a text that is no CID would make up one, shared with whoever wrote it
        // alike; the all-zero one is the hub's own.
        if (!Base32::isIdentifier(cidText) || cid.isZero()) {
            statusMessage(nickOf(c) + " (" + AdcCommand::fromSID(c.getFrom()) + ") has an invalid CID {" + cidText +
                              "}, ignoring.",
                          LogMessage::SEV_VERBOSE, LogMessage::TYPE_SERVER);
            return;
        }
        if (c.getFrom() == sid && cid != ClientManager::getInstance()->getOwnCid()) {
            // Our SID stands for us alone: taken for someone else, it would never be us, and the
            // login would wait for us for good.
            statusMessage(nickOf(c) + " (" + AdcCommand::fromSID(c.getFrom()) + ") names another CID {" + cidText +
                              "} under our own SID, ignoring.",
                          LogMessage::SEV_VERBOSE, LogMessage::TYPE_SERVER);
            return;
        }
        // A known CID under the same SID is an update. Under another SID the INF is turned away,
        // and the entry that came first keeps its place.
        if (auto existing = findUserByCid(cid)) {
            if (existing->getIdentity().getSID() != c.getFrom()) {
                statusMessage(existing->getIdentity().getNick() + " (" + existing->getIdentity().getSIDString() +
                                  ") has same CID {" + cidText + "} as " + nickOf(c) + " (" +
                                  AdcCommand::fromSID(c.getFrom()) + "), ignoring.",
                              LogMessage::SEV_VERBOSE, LogMessage::TYPE_SERVER);
                return;
            }
            user = existing;
        } else if (cid == ClientManager::getInstance()->getOwnCid() && c.getFrom() != sid) {
            // Only the SID the hub gave us stands for us; anyone else showing our CID is an impostor.
            statusMessage("A user (" + AdcCommand::fromSID(c.getFrom()) + ") claims our own CID {" + cidText +
                              "}, ignoring.",
                          LogMessage::SEV_VERBOSE, LogMessage::TYPE_SERVER);
            return;
        } else {
            user = getUser(c.getFrom(), cid, isNew);
        }
    } else if (c.getFrom() == AdcCommand::HUB_SID) {
        user = getUser(AdcCommand::HUB_SID, CID(), isNew);
    } else {
        user = findUser(c.getFrom());
        if (!user)
            return;
    }

    // The fields go in before the flags, which are derived from them.
    updateUserFields(user, c);
    updateUserFlags(user);

    const bool own = isOwnUser(*user);
    if (own) {
        // Before the login is complete our own addresses are not settled, so another user's mode
        // is not worked out yet. updateAllConnectModes does it for the whole list when our INF
        // arrives.
        ownInfoReceived(user, c, isNew && !user->getIdentity().isHub());
    } else if (getConnectState() == STATE_NORMAL) {
        user->getIdentity().updateConnectModes(getMyIdentity(), *this);
    }

    if (user->getIdentity().isHub()) {
        // Kept before the hub identity is overwritten: if the new name is refused, the old one
        // goes back into both the user entry and the hub identity.
        auto previousName = getHubIdentity().getNick();
        getHubIdentity() = user->getIdentity();
        if (refuseOverlongHubName(getHubIdentity().getNick())) {
            user->getIdentity().setField("NI", previousName);
            getHubIdentity().setField("NI", std::move(previousName));
        }
        fire(ClientListener::HubUpdated(), this);
    } else if (isNew) {
        // Our own arrival has already been told in ownInfoReceived, before the login was
        // announced.
        if (!own)
            onUserConnected(user);
    } else {
        fireUserUpdated(user);
    }
}

void AdcHub::handle(AdcCommand::QUI, AdcCommand& c) noexcept {
    // Only the hub tells who left: a user's relayed QUI could drop others, or us and redirect us.
    if (c.getParameters().empty() || c.getFrom() != AdcCommand::HUB_SID)
        return;
    const uint32_t leaving = AdcCommand::toSID(c.getParam(0).substr(0, 4));
    // Looked up before putUser removes the entry, since the kick message needs the nick. user also
    // stays valid afterwards and tells below whether the message was shown.
    auto user = findUser(leaving);

    std::string message;
    const bool hasMessage = c.getParam("MS", 1, message);
    if (user) {
        if (hasMessage) {
            std::string kicker;
            OnlineUserPtr by;
            if (c.getParam("ID", 1, kicker))
                by = findUser(AdcCommand::toSID(kicker));
            const auto nick = user->getIdentity().getNick();
            statusMessage(by ? nick + " was kicked by " + by->getIdentity().getNick() + ": " + message
                             : nick + " was kicked: " + message,
                          LogMessage::SEV_VERBOSE, LogMessage::TYPE_SERVER);
        }
        std::string unused;
        // DI needs no value: its presence asks for the user's transfers to be ended as well.
        putUser(leaving, c.getParam("DI", 1, unused));
    }

    // What follows is about our own connection, so it ends here when someone else left.
    if (leaving != sid)
        return;

    // TL gives the wait before reconnecting in seconds: "TL30" sets 30, "TL-1" turns reconnecting
    // off and "TL-5" is taken as 0. Without TL the settings stay as they are.
    std::string reconnectTime;
    if (c.getParam("TL", 1, reconnectTime)) {
        if (reconnectTime == "-1") {
            setAutoReconnect(false);
        } else {
            setAutoReconnect(true);
            // Only -1 means never; a negative delay would wrap to a wait of over a century.
            setReconnDelay(static_cast<uint32_t>(std::max(0, Util::toInt(reconnectTime))));
        }
    }
    // If we were in the user list, the message has been shown above as a kick, so it is not
    // repeated.
    if (!user && hasMessage)
        statusMessage(message, LogMessage::SEV_INFO, LogMessage::TYPE_SERVER);

    std::string redirect;
    if (c.getParam("RD", 1, redirect))
        onRedirect(redirect);
}

// ---- Sending, chat and private messages ----

bool AdcHub::isRefused(const AdcCommand& c) const {
    Lock l(refusedCS);
    // The key is the type letter with the name, packed like a SID, so a refused "BMSG" does not
    // hold back "DMSG". The set is filled by the STA handler and emptied on each new connection.
    return refusedCommands.count(AdcCommand::toSID(c.getTypeAndName())) > 0;
}

// False means that nothing was sent, because the target is the hub's SID or the hub has refused
// this command before. For a U-type command, true says no more than that it was handed to sendUdp,
// which drops it without a word if the user is gone or not active for UDP.
bool AdcHub::sendAdcCommand(AdcCommand& c) {
    // The hub's SID has no text form: a command addressed to it would carry raw bytes.
    const bool toHub = (c.getType() == AdcCommand::TYPE_DIRECT || c.getType() == AdcCommand::TYPE_ECHO) &&
                       c.getTo() == AdcCommand::HUB_SID;
    if (toHub || isRefused(c))
        return false;
    if (c.getType() == AdcCommand::TYPE_UDP)
        sendUdp(c);
    send(c.toString(sid));
    return true;
}

// The address, port and line are made under usersCS and the datagram is sent under udpCS, so the
// user list is not locked during network work. The line names us by CID, since the receiver does
// not get it through the hub.
void AdcHub::sendUdp(const AdcCommand& c) {
    std::string ip, port, line;
    {
        RLock l(usersCS);
        auto i = users.find(c.getTo());
        if (i == users.end() || !i->second->getIdentity().isUdpActive())
            return;
        const auto& identity = i->second->getIdentity();
        ip = identity.getUdpIp();
        port = identity.getUdpPort();
        line = c.toString(ClientManager::getInstance()->getOwnCid());
    }
    Lock l(udpCS);
    try {
        udp->sendTo(ip, port, line.data(), line.size());
    } catch (const Exception&) {
        // The datagram is lost without a message, and the socket is closed so that it is not kept
        // in a failed state.
        udp->close();
    }
}

bool AdcHub::hubMessage(const std::string& message, std::string& error, bool thirdPerson) {
    AdcCommand c(AdcCommand::CMD_MSG, AdcCommand::TYPE_BROADCAST);
    c.addParam(message);
    if (thirdPerson)
        c.addParam("ME", "1");
    if (!sendAdcCommand(c)) {
        error = "You aren't allowed to send messages to main chat";
        return false;
    }
    return true;
}

bool AdcHub::privateMessage(const OnlineUserPtr& user, const std::string& message, std::string& error,
                            bool thirdPerson, bool echo) {
    if (getConnectState() != STATE_NORMAL) {
        error = text(ResourceManager::ConnectingInProgress);
        return false;
    }
    // With echo the hub sends the message back to us as well as to the user.
    AdcCommand c(AdcCommand::CMD_MSG, user->getIdentity().getSID(), echo ? AdcCommand::TYPE_ECHO : AdcCommand::TYPE_DIRECT);
    c.addParam(message);
    if (thirdPerson)
        c.addParam("ME", "1");
    // PM makes the message private and names the SID to answer to, which is ours. Without it the
    // receiver would take the text for public chat.
    c.addParam("PM", AdcCommand::fromSID(sid));
    if (!sendAdcCommand(c)) {
        error = "You aren't allowed to send private messages to this user";
        return false;
    }
    return true;
}

void AdcHub::handle(AdcCommand::MSG, AdcCommand& c) noexcept {
    if (c.getParameters().empty())
        return;
    auto from = findSender(c);
    if (!from)
        return;

    auto message = std::make_shared<ChatMessage>(c.getParam(0), from, nullptr, nullptr);
    message->setThirdPerson(c.hasFlag("ME", 1));
    std::string timestamp;
    if (c.getParam("TS", 1, timestamp))
        message->setTime(Util::toInt64(timestamp));

    std::string pm;
    // Without PM this is public chat, whichever type the command has.
    if (!c.getParam("PM", 1, pm)) {
        onChatMessage(message);
        return;
    }

    auto to = findUser(c.getTo());
    // The SID in PM says where an answer goes. It can differ from the author, as in a chat room
    // that passes on its members' messages. If the target or this user is not listed, the message
    // is dropped.
    auto replyTo = findUser(AdcCommand::toSID(pm.substr(0, 4)));
    if (!to || !replyTo)
        return;
    message->setTo(to);
    message->setReplyTo(replyTo);
    onPrivateMessage(message);
}

void AdcHub::handle(AdcCommand::CMD, AdcCommand& c) noexcept {
    // Only the hub defines the hub's commands: one relayed from a user could add or remove them.
    if (c.getParameters().empty() || c.getFrom() != AdcCommand::HUB_SID)
        return;
    const auto& name = c.getParam(0);
    // RM is tested first because a removal needs no context. Anything else must have a positive
    // CT. SP then makes a separator, and a command proper also needs its text in TT. If one of
    // these is missing, the definition is ignored.
    if (c.hasFlag("RM", 1)) {
        fire(ClientListener::HubUserCommand(), this, int(UserCommand::TYPE_REMOVE), 0, name, std::string());
        return;
    }

    std::string contextText;
    if (!c.getParam("CT", 1, contextText))
        return;
    const int context = Util::toInt(contextText);
    if (context <= 0)
        return;
    if (c.hasFlag("SP", 1)) {
        fire(ClientListener::HubUserCommand(), this, int(UserCommand::TYPE_SEPARATOR), context, name, std::string());
        return;
    }
    std::string command;
    if (!c.getParam("TT", 1, command))
        return;
    const int type = c.hasFlag("CO", 1) ? UserCommand::TYPE_RAW_ONCE : UserCommand::TYPE_RAW;
    fire(ClientListener::HubUserCommand(), this, type, context, name, command);
}

void AdcHub::sendUserCommand(const UserCommand& command, ParameterMap& params) {
    if (getConnectState() != STATE_NORMAL)
        return;
    // The values are put in with the normal ADC escaping, so that a value with a space or a line
    // feed stays one parameter of the raw line.
    const auto escapeValue = [](const std::string& value) { return AdcCommand::escape(value, false); };
    const auto formatted = command.formatCommand(params, escapeValue, time(nullptr));
    if (command.isChat()) {
        std::string error;
        if (command.getTo().empty()) {
            hubMessage(formatted, error, false);
        } else if (auto user = findUser(command.getTo())) {
            privateMessage(user, formatted, error, false, false);
        }
        return;
    }
    send(UserCommand::withLineEnd(formatted, '\n'));
}

// ---- Connection requests ----

int AdcHub::connect(const OnlineUserPtr& user, const std::string& token, std::string& lastError) {
    // TLS is chosen when both sides have it. Otherwise the plain protocol is tried, which
    // getConnectError turns down when TLS is forced.
    const bool secure = isTlsAvailable() && user->getUser()->isSet(User::TLS);
    if (getConnectState() != STATE_NORMAL)
        return CONNECT_NOT_LOGGED_IN;
    // The hub listed as a user takes no client connections.
    if (user->getIdentity().getSID() == AdcCommand::HUB_SID)
        return CONNECT_NO_COMMON_ADDRESS;
    const int error = getConnectError(user, secure, lastError, true);
    if (error != CONNECT_OK)
        return error;
    return connectTo(user, token, secure, false);
}

// Returns CONNECT_OK or the reason against a connection. protocol is set only together with
// CONNECT_PROTOCOL_UNSUPPORTED, to name what is missing. checkUserFlags is true when we start the
// connection. For a request from the user it is false: he has just named the protocol himself, so
// what was noted about him earlier does not count.
int AdcHub::getConnectError(const OnlineUserPtr& user, bool secure, std::string& protocol, bool checkUserFlags) const {
    const bool tlsForced = SettingsManager::getInstance()->getInt(SettingsManager::TLSMode) == TLS_MODE_FORCED;
    const auto& u = *user->getUser();
    if (checkUserFlags && secure && u.isSet(User::NO_ADCS_0_10)) {
        protocol = SECURE_CLIENT_PROTOCOL;
        return CONNECT_PROTOCOL_UNSUPPORTED;
    }
    if (!secure) {
        if (checkUserFlags && u.isSet(User::NO_ADC_1_0)) {
            protocol = CLIENT_PROTOCOL;
            return CONNECT_PROTOCOL_UNSUPPORTED;
        }
        if (tlsForced)
            return CONNECT_TLS_REQUIRED;
    }

    const int mode = user->getIdentity().getTcpConnectMode();
    if (mode == Identity::MODE_NO_CONNECT_PASSIVE)
        return CONNECT_BOTH_PASSIVE;
    if (mode != Identity::MODE_NO_CONNECT_IP)
        return CONNECT_OK;
    // From here on the two sides have no address family in common. The answer names one that we
    // have and the user lacks, IPv6 before IPv4; without either of them there is nothing to name.
    if (getMyIdentity().hasField("I6")) {
        protocol = "IPv6";
        return CONNECT_PROTOCOL_UNSUPPORTED;
    }
    if (getMyIdentity().hasField("I4")) {
        protocol = "IPv4";
        return CONNECT_PROTOCOL_UNSUPPORTED;
    }
    return CONNECT_NO_COMMON_ADDRESS;
}

// Tells whether the user can connect to us: his mode must allow a family on which we are active.
// If not, connectTo asks him to take the connection instead.
bool AdcHub::canConnectTo(const OnlineUserPtr& user) const {
    const int mode = user->getIdentity().getTcpConnectMode();
    return (Identity::modeAllowsV4(mode) && isActiveV4()) ||
           (Identity::modeAllowsV6(mode) && getMyIdentity().isTcp6Active());
}

// There are two ways. When the user can reach us, a CTM tells him our port. When he cannot, an RCM
// asks him to send us a CTM. replyingToRcm rules out the second way, since answering an RCM with
// an RCM would pass the request back and forth.
int AdcHub::connectTo(const OnlineUserPtr& user, const std::string& token, bool secure, bool replyingToRcm) {
    const auto& protocol = secure ? SECURE_CLIENT_PROTOCOL : CLIENT_PROTOCOL;
    if (!replyingToRcm && !canConnectTo(user)) {
        AdcCommand rcm(AdcCommand::CMD_RCM, user->getIdentity().getSID(), AdcCommand::TYPE_DIRECT);
        rcm.addParam(protocol).addParam(token);
        return sendAdcCommand(rcm) ? CONNECT_OK : CONNECT_REFUSED_BY_HUB;
    }

    auto* connections = ConnectionManager::getInstance();
    const auto port = secure ? connections->getSecurePort() : connections->getPort();
    if (port.empty())
        return CONNECT_NOT_LISTENING;

    AdcCommand ctm(AdcCommand::CMD_CTM, user->getIdentity().getSID(), AdcCommand::TYPE_DIRECT);
    ctm.addParam(protocol).addParam(port).addParam(token);
    if (!sendAdcCommand(ctm))
        return CONNECT_REFUSED_BY_HUB;
    // Done after the CTM has been accepted for sending, so that a refused one leaves no expected
    // connection behind.
    connections->addExpectedAdcConnection(token, user->getUser()->getCID().toBase32(), getHubUrl());
    return CONNECT_OK;
}

// The other side's STA handler reads the protocol from PR and ends the waiting download by the
// token in TO. An empty value leaves its field out.
void AdcHub::sendStatusTo(const OnlineUserPtr& user, AdcCommand::Error error, const std::string& message,
                          const std::string& protocol, const std::string& token) {
    AdcCommand sta(AdcCommand::SEV_FATAL, error, message, AdcCommand::TYPE_DIRECT);
    sta.setTo(user->getIdentity().getSID());
    if (!protocol.empty())
        sta.addParam("PR", protocol);
    if (!token.empty())
        sta.addParam("TO", token);
    sendAdcCommand(sta);
}

// Tells whether a request from the user can go ahead. secure is set to true for the TLS protocol
// but not set to false, so the caller has to start it as false. An unknown protocol or one that
// the settings rule out is answered with a status. A request for TLS while we have none, or one
// before the login, is dropped in silence.
bool AdcHub::checkProtocol(const OnlineUserPtr& user, bool& secure, const std::string& protocol, const std::string& token) {
    if (protocol == SECURE_CLIENT_PROTOCOL) {
        if (!isTlsAvailable())
            return false;
        secure = true;
    } else if (protocol != CLIENT_PROTOCOL) {
        sendStatusTo(user, AdcCommand::ERROR_PROTOCOL_UNSUPPORTED, protocol + " protocol not supported", protocol, token);
        return false;
    }

    if (getConnectState() != STATE_NORMAL)
        return false;
    std::string missing;
    switch (getConnectError(user, secure, missing, false)) {
        case CONNECT_OK:
            return true;
        case CONNECT_TLS_REQUIRED:
            sendStatusTo(user, AdcCommand::ERROR_TLS_REQUIRED, "TLS encryption required");
            return false;
        case CONNECT_PROTOCOL_UNSUPPORTED:
            sendStatusTo(user, AdcCommand::ERROR_PROTOCOL_UNSUPPORTED, missing + " protocol not supported", missing, token);
            return false;
        default:
            return false;
    }
}

// A missing user is turned away first, so callers may pass on what findSender returned without a
// check. The flood check comes last and so counts only requests that have passed the others. Its
// key is the address and port in one fixed spelling, so two ways of writing one target count as
// one.
bool AdcHub::checkConnectRequest(const OnlineUserPtr& user, bool& secure, const std::string& protocol,
                                 const std::string& token, const std::string& port) {
    if (!user || isOwnUser(*user) || !checkProtocol(user, secure, protocol, token))
        return false;
    return checkConnectFlood(floodAddress(user->getIdentity().getIp()) + ":" + floodPort(port), user);
}

// Only a D-type command can be misdirected, since the others have no single target to compare with
// ours. Each true answer also shows the warning, so a handler asks once per command.
bool AdcHub::isMisdirected(const AdcCommand& c) {
    if (c.getType() != AdcCommand::TYPE_DIRECT || c.getTo() == getMyIdentity().getSID())
        return false;
    statusMessage("SECURITY WARNING: received a " + c.getTypeAndName() +
                      " message that should have been sent to a different user. This should never happen. "
                      "Please inform the hub owner in order to get the security issue fixed.",
                  LogMessage::SEV_WARNING, LogMessage::TYPE_SERVER);
    return true;
}

void AdcHub::handle(AdcCommand::CTM, AdcCommand& c) noexcept {
    auto user = findSender(c);
    if (c.getParameters().size() < 3 || isMisdirected(c))
        return;
    bool secure = false;
    const auto& protocol = c.getParam(0);
    const auto& port = c.getParam(1);
    const auto& token = c.getParam(2);
    // user may still be null up to here; it is used below only after the check has accepted it.
    if (checkConnectRequest(user, secure, protocol, token, port))
        ConnectionManager::getInstance()->adcConnect(*user, port, token, secure);
}

void AdcHub::handle(AdcCommand::RCM, AdcCommand& c) noexcept {
    auto user = findSender(c);
    if (c.getParameters().size() < 2 || !user || isOwnUser(*user) || isMisdirected(c))
        return;
    bool secure = false;
    const auto& protocol = c.getParam(0);
    const auto& token = c.getParam(1);
    if (!checkProtocol(user, secure, protocol, token))
        return;

    if (isActiveV4() || getMyIdentity().isTcp6Active()) {
        // Nobody waits for an answer to the request: the log is where the failure shows.
        if (connectTo(user, token, secure, true) == CONNECT_NOT_LISTENING)
            LogManager::getInstance()->postMessage(text(ResourceManager::NotListening), LogMessage::SEV_ERROR,
                                                   "Connectivity");
    } else if (user->getIdentity().supports(FEATURE_NAT)) {
        // Both sides are passive, so the ports are exchanged through the hub. We give the local
        // port of our hub connection, or 0 without a socket, and the user answers with an RNT,
        // which handleNatRequest takes up.
        AdcCommand nat(AdcCommand::CMD_NAT, user->getIdentity().getSID(), AdcCommand::TYPE_DIRECT);
        nat.addParam(protocol).addParam(std::to_string(getSocket() ? getSocket()->getLocalPort() : 0)).addParam(token);
        sendAdcCommand(nat);
    }
}

// Serves both halves of the exchange. Whoever gets the NAT connects as NatClient and answers with
// an RNT that gives his own port. Whoever gets the RNT connects as NatServer and sends nothing
// more; an answer to the answer would go on without end.
void AdcHub::handleNatRequest(AdcCommand& c, bool reply) {
    if (isMisdirected(c))
        return;
    auto user = findSender(c);
    if (c.getParameters().size() < 3)
        return;
    bool secure = false;
    const auto& protocol = c.getParam(0);
    const auto& port = c.getParam(1);
    const auto& token = c.getParam(2);
    if (!checkConnectRequest(user, secure, protocol, token, port))
        return;

    // Read once, so that the port we connect from and the port we tell the user are the same.
    const auto localPort = std::to_string(getSocket() ? getSocket()->getLocalPort() : 0);
    ConnectionManager::getInstance()->adcConnectWithNat(*user, port, localPort,
                                                        reply ? BufferedSocket::NatServer : BufferedSocket::NatClient,
                                                        token, secure);
    if (reply)
        return;
    AdcCommand rnt(AdcCommand::CMD_RNT, user->getIdentity().getSID(), AdcCommand::TYPE_DIRECT);
    rnt.addParam(protocol).addParam(localPort).addParam(token);
    sendAdcCommand(rnt);
}

void AdcHub::handle(AdcCommand::NAT, AdcCommand& c) noexcept { handleNatRequest(c, false); }

void AdcHub::handle(AdcCommand::RNT, AdcCommand& c) noexcept { handleNatRequest(c, true); }

// ---- Status and forwarded commands ----

void AdcHub::showStatus(const AdcCommand& c, const OnlineUserPtr& from) {
    onChatMessage(std::make_shared<ChatMessage>(c.getParam(1), from, nullptr, nullptr));
}

void AdcHub::handle(AdcCommand::STA, AdcCommand& c) noexcept {
    if (c.getParameters().size() < 2)
        return;
    const bool fromHub = c.getFrom() == AdcCommand::HUB_SID;
    // The hub may send a status before any INF of its own, so its entry is made when needed. A
    // user has to be listed already.
    auto from = fromHub ? getUser(AdcCommand::HUB_SID, CID()) : findSender(c);
    if (!from)
        return;

    const auto& code = c.getParam(0);
    if (code.size() != 3)
        return;
    // The first digit is the severity and the other two are the error: "240" is fatal with a
    // general protocol error.
    const int severity = code[0] - '0';
    // A success status matters only as the end of a direct search. constructSearch wrote the token
    // as client id, slash and search token, so the part after the first slash is what the searcher
    // knows: "7/abc" gives "abc".
    if (severity == AdcCommand::SEV_SUCCESS) {
        std::string feature, token, resultCount;
        if (c.getParam("FC", 1, feature) && feature == "DSCH" && c.getParam("TO", 2, token) &&
            c.getParam("RC", 2, resultCount) && token.find('/') != std::string::npos)
            ClientManager::getInstance()->fire(ClientManagerListener::DirectSearchEnd(),
                                               token.substr(token.find('/') + 1), Util::toInt(resultCount));
        return;
    }

    std::string feature;
    switch (Util::toInt(code.substr(1))) {
        case AdcCommand::ERROR_BAD_PASSWORD:
            // The hub has turned the stored password down, so it is dropped rather than used
            // again. Only the hub can judge it, so the same code from a user leaves it alone.
            if (fromHub)
                setPassword({});
            break;
        case AdcCommand::ERROR_COMMAND_ACCESS:
            // FC names the command with its type letter, such as "BMSG". From now on
            // sendAdcCommand holds that one back, until the next connection empties the set.
            if (fromHub && c.getParam("FC", 1, feature) && feature.size() == 4) {
                Lock l(refusedCS);
                refusedCommands.insert(AdcCommand::toSID(feature));
            }
            break;
        case AdcCommand::ERROR_PROTOCOL_UNSUPPORTED: {
            std::string protocol, token;
            if (!c.getParam("PR", 1, protocol))
                return;
            // Noted on the user for later attempts: getConnectError reads the two NO flags when we
            // start a connection, and without TLS the connection is tried with the plain protocol.
            auto& user = *from->getUser();
            if (protocol == CLIENT_PROTOCOL) {
                user.setFlag(User::NO_ADC_1_0);
            } else if (protocol == SECURE_CLIENT_PROTOCOL) {
                user.setFlag(User::NO_ADCS_0_10);
                user.unsetFlag(User::TLS);
            }
            if (c.getParam("TO", 2, token))
                ConnectionManager::getInstance()->failDownload(
                    token, formatText("The remote user doesn't support %1% protocol", protocol), true);
            return;
        }
        case AdcCommand::ERROR_BAD_STATE:
            // The hub's word on our own commands; a user's goes to the chat under his name.
            if (fromHub && c.getParam("FC", 1, feature) && feature.size() == 4) {
                statusMessage(c.getParam(1) + " (command " + feature + ", client state " +
                                  std::to_string(getConnectState()) + ")",
                              LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
                return;
            }
            break;
        case AdcCommand::ERROR_HBRI_TIMEOUT:
            // A timeout that comes when no check is running is ignored. Otherwise the thread is
            // told to stop. It ends without a message of its own, so the hub's text is the one
            // that is shown.
            if (fromHub && hbriRunning) {
                hbriStop = true;
                statusMessage(c.getParam(1), LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
            }
            return;
        default:
            break;
    }
    showStatus(c, from);
}

// What the hub sends after this line is compressed, until it says otherwise. The command is taken
// from the hub alone: one passed on from a user would have plain lines read as compressed data.
void AdcHub::handle(AdcCommand::ZON, AdcCommand& c) noexcept {
    if (c.getFrom() == AdcCommand::HUB_SID && getSocket())
        getSocket()->setReadMode(BufferedSocket::ZPipe);
}

void AdcHub::handle(AdcCommand::ZOF, AdcCommand& c) noexcept {
    if (c.getFrom() == AdcCommand::HUB_SID && getSocket())
        getSocket()->setReadMode(BufferedSocket::Line);
}

void AdcHub::handle(AdcCommand::RES, AdcCommand& c) noexcept {
    auto user = findSender(c);
    if (!user || isMisdirected(c))
        return;
    SearchManager::getInstance()->onRES(c, user->getUser(), user->getIdentity().getUdpIp());
}

void AdcHub::handle(AdcCommand::PSR, AdcCommand& c) noexcept {
    auto user = findSender(c);
    if (!user || isMisdirected(c))
        return;
    SearchManager::getInstance()->onPSR(c, user->getUser(), user->getIdentity().getUdpIp());
}

void AdcHub::handle(AdcCommand::PBD, AdcCommand& c) noexcept {
    auto user = findSender(c);
    if (!user || isMisdirected(c))
        return;
    SearchManager::getInstance()->onPBD(c, user->getUser());
}

void AdcHub::handle(AdcCommand::UBD, AdcCommand& c) noexcept { UploadManager::getInstance()->onUBD(c); }

// ---- Searches and the bloom filter ----

std::vector<std::string> AdcHub::getSearchTypeExtensions(int mask) {
    // Bit n of the mask stands for group n: 1 selects the first, 2 the second and 3 both. The
    // place of a group is its bit in the GR field that other clients read, so the order must not
    // change. Each group has to stay sorted, because addGroupedExtensions searches and compares it
    // in sorted order.
    static const std::vector<std::vector<std::string>> groups{
        {"ape", "flac", "m4a", "mid", "mp3", "mpc", "ogg", "ra", "wav", "wma"},
        {"7z", "ace", "arj", "bz2", "gz", "lha", "lzh", "rar", "tar", "z", "zip"},
        {"doc", "docx", "htm", "html", "nfo", "odf", "odp", "ods", "odt", "pdf", "ppt", "pptx", "rtf", "txt", "xls",
         "xlsx", "xml", "xps"},
        {"app", "bat", "cmd", "com", "dll", "exe", "jar", "msi", "ps1", "vbs", "wsf"},
        {"bmp", "cdr", "eps", "gif", "ico", "img", "jpeg", "jpg", "png", "ps", "psd", "sfw", "tga", "tif", "webp"},
        {"3gp", "asf", "asx", "avi", "divx", "flv", "mkv", "mov", "mp4", "mpeg", "mpg", "ogm", "pxp", "qt", "rm",
         "rmvb", "swf", "vob", "webm", "wmv"},
    };
    std::vector<std::string> extensions;
    for (size_t bit = 0; bit < groups.size(); ++bit) {
        if (mask & (1 << bit))
            extensions.insert(extensions.end(), groups[bit].begin(), groups[bit].end());
    }
    return extensions;
}

// Shortens a list of extensions to whole groups (GR), extras outside them (EX) and members to
// leave out (RX). For a direct search these go into c, and the answer is true. Otherwise segaForm
// becomes a second command for users with SEGA, and c is restricted to those without it. The
// answer is then false, so that the caller still adds the plain list to c. False without segaForm
// means that no group fitted.
bool AdcHub::addGroupedExtensions(AdcCommand& c, const std::vector<std::string>& exts, bool direct,
                                  std::optional<AdcCommand>& segaForm) {
    std::vector<std::string> remaining = exts;
    std::sort(remaining.begin(), remaining.end());
    // A second copy would be left over from the group and taken for one to exclude.
    remaining.erase(std::unique(remaining.begin(), remaining.end()), remaining.end());
    std::vector<std::string> exclusions;
    int mask = 0;

    for (int bit = 0; bit < 6 && remaining.size() > 2; ++bit) {
        const auto group = getSearchTypeExtensions(1 << bit);
        std::vector<std::string> difference;
        // Yields what is in one list but not in both. If all of the first group but "ra" is
        // wanted, plus "iso", then "ra" becomes an exclusion and "iso" stays to be covered, so the
        // group is used. With only mp3, ogg and wav wanted, seven of its ten members would have to
        // be excluded, and the group is passed over.
        std::set_symmetric_difference(group.begin(), group.end(), remaining.begin(), remaining.end(),
                                      std::back_inserter(difference));
        std::vector<std::string> groupExclusions, rest;
        for (const auto& ext : difference) {
            if (std::binary_search(group.begin(), group.end(), ext))
                groupExclusions.push_back(ext);
            else
                rest.push_back(ext);
        }
        if (groupExclusions.size() > 2)
            continue;
        mask |= 1 << bit;
        // rest is still sorted, as it was taken in order from a sorted result, and the next round
        // needs that.
        remaining = rest;
        exclusions.insert(exclusions.begin(), groupExclusions.begin(), groupExclusions.end());
    }
    if (mask == 0)
        return false;

    auto addGroupParams = [&](AdcCommand& target) {
        for (const auto& ext : remaining)
            target.addParam("EX", ext);
        target.addParam("GR", std::to_string(mask));
        for (const auto& ext : exclusions)
            target.addParam("RX", ext);
    };
    if (direct) {
        addGroupParams(c);
        return true;
    }
    segaForm.emplace(c.getCommand(), AdcCommand::TYPE_FEATURE);
    segaForm->setFeatures("+" + FEATURE_SEGA);
    // Copies the terms that c holds so far, so both commands ask for the same thing. Terms added
    // to c after this call would be missing here.
    segaForm->getParameters() = c.getParameters();
    addGroupParams(*segaForm);
    c.setType(AdcCommand::TYPE_FEATURE);
    c.setFeatures("-" + FEATURE_SEGA);
    return false;
}

// Fills c with the terms of the search and returns a second command when extension groups split it
// in two. The token gets our client id in front, such as "7/abc", which tells whose search an
// answer belongs to. A TTH search needs nothing beyond the hash and leaves out size, names, dates
// and type.
std::optional<AdcCommand> AdcHub::constructSearch(AdcCommand& c, const SearchPtr& search, bool direct,
                                                  bool targetReadsGroups) {
    std::optional<AdcCommand> segaForm;
    if (!search->token.empty())
        c.addParam("TO", std::to_string(getClientId()) + "/" + search->token);
    if (search->fileType == Search::TYPE_TTH) {
        c.addParam("TR", search->query);
        return segaForm;
    }

    // An exact size is sent as both limits: 100 gives "GE100" and "LE100".
    if (search->sizeType == Search::SIZE_ATLEAST || search->sizeType == Search::SIZE_EXACT)
        c.addParam("GE", std::to_string(search->size));
    if (search->sizeType == Search::SIZE_ATMOST || search->sizeType == Search::SIZE_EXACT)
        c.addParam("LE", std::to_string(search->size));
    for (const auto& term : SearchQuery::parseSearchString(search->query))
        c.addParam("AN", term);
    for (const auto& term : search->excluded)
        c.addParam("NO", term);
    if (search->fileType == Search::TYPE_DIRECTORY)
        c.addParam("TY", "2");
    else if (search->fileType == Search::TYPE_FILE)
        c.addParam("TY", "1");
    if (search->minDateSet)
        c.addParam("NT", std::to_string(search->minDate));
    if (search->maxDateSet)
        c.addParam("OT", std::to_string(search->maxDate));

    // Stands after all the other terms because the grouped form copies them. A true answer means
    // that the extensions are already in c; otherwise they follow one by one.
    if (targetReadsGroups && search->exts.size() > 2 && addGroupedExtensions(c, search->exts, direct, segaForm))
        return segaForm;
    for (const auto& ext : search->exts)
        c.addParam("EX", ext);
    return segaForm;
}

// A passive client can get files only from users who are active or who support NAT traversal, so
// the search goes out twice: to active users without NAT0, and to users with NAT0. The two
// selectors exclude each other, so no user gets both. A selector already set is kept in front, as
// in "-SEGA+TCP4-NAT0".
void AdcHub::sendSearch(AdcCommand& c) {
    if (isActive()) {
        sendAdcCommand(c);
        return;
    }
    const auto features = c.getFeatures();
    c.setType(AdcCommand::TYPE_FEATURE);
    c.setFeatures(features + "+" + FEATURE_TCP4 + "-" + FEATURE_NAT);
    sendAdcCommand(c);
    c.setFeatures(features + "+" + FEATURE_NAT);
    sendAdcCommand(c);
}

void AdcHub::search(const SearchPtr& search) {
    if (getConnectState() != STATE_NORMAL)
        return;
    AdcCommand c(AdcCommand::CMD_SCH, AdcCommand::TYPE_BROADCAST);
    auto segaForm = constructSearch(c, search, false);
    // The key is sent only through a secure hub, since on a plain connection it could be read
    // along the way.
    const bool withKey = !search->key.empty() && CoreUtil::isSecureHub(getHubUrl());
    if (withKey)
        SearchManager::getInstance()->renewSearchKey(search->key);
    // The grouped form goes to most users: it carries the key and the restriction as well.
    auto send = [&](AdcCommand& form) {
        if (withKey)
            form.addParam("KY", search->key);
        if (search->aschOnly) {
            // The type is set because the plain form may still be a broadcast, which has no
            // selector. The feature is added to what is there: "+SEGA" becomes "+SEGA+ASCH".
            form.setType(AdcCommand::TYPE_FEATURE);
            form.setFeatures(form.getFeatures() + "+" + FEATURE_ASCH);
        }
        sendSearch(form);
    };
    if (segaForm)
        send(*segaForm);
    send(c);
}

bool AdcHub::directSearch(const OnlineUserPtr& user, const SearchPtr& search, std::string& error) {
    if (getConnectState() != STATE_NORMAL) {
        error = text(ResourceManager::ConnectingInProgress);
        return false;
    }
    AdcCommand c(AdcCommand::CMD_SCH, user->getIdentity().getSID(), AdcCommand::TYPE_DIRECT);
    // The returned command is not needed: in a direct search the groups go into c itself, and only
    // if the user supports SEGA.
    constructSearch(c, search, true, user->getIdentity().supports(FEATURE_SEGA));
    // The fields in this block go only to a user who has announced ASCH; others get the plain
    // search.
    if (user->getUser()->isSet(User::ASCH)) {
        if (search->path != "/")
            c.addParam("PA", search->path);
        if (search->requireReply)
            c.addParam("RE", "1");
        if (search->returnParents)
            c.addParam("PP", "1");
        if (search->matchType != 0)
            c.addParam("MT", std::to_string(search->matchType));
        c.addParam("MR", std::to_string(search->maxResults));
    }
    if (!sendAdcCommand(c)) {
        error = "Permission denied by the hub";
        return false;
    }
    return true;
}

void AdcHub::handle(AdcCommand::SCH, AdcCommand& c) noexcept {
    auto searcher = findSender(c);
    if (!searcher)
        return;
    const auto& identity = searcher->getIdentity();
    const auto udpPort = identity.getUdpPort();
    // A searcher with a UDP port is counted by the address and port that results would be sent to,
    // one without a port by his nick.
    const auto floodKey =
        udpPort.empty() ? identity.getNick() : floodAddress(identity.getUdpIp()) + ":" + floodPort(udpPort);
    // The flood check comes first, so that a misdirected search is counted too and a flood does
    // not reach the listeners below.
    if (!checkSearchFlood(floodKey, searcher) || isMisdirected(c))
        return;

    ClientManager::getInstance()->fire(ClientManagerListener::IncomingADCSearch(), c);
    const int mode = identity.getTcpConnectMode();
    // The listeners have been told of every search that got this far, our own included. An answer
    // goes only to other users, and only if a connection with them is possible, since they could
    // not fetch the files otherwise.
    if (isOwnUser(*searcher) || !Identity::modeAllowsConnection(mode))
        return;
    SearchManager::getInstance()->respond(c, searcher, Identity::modeIsActive(mode), getIpPort(), getInt(ShareProfile));
}

size_t AdcHub::profileFileCount() const {
    std::string files;
    shareSizeAndFiles(files);
    return static_cast<size_t>(Util::toInt64(files));
}

// Checks a request for the bloom filter before anything is built. A result with a reason is sent
// back as an error. One with answered set to false is dropped without a reply. Otherwise k, h and
// m, which is in bits, describe the filter to build.
AdcHub::BloomRequest AdcHub::checkBloomRequest(const AdcCommand& get, uint64_t fileCount) {
    BloomRequest request;
    auto refuse = [&request](AdcCommand::Error error, const char* reason) {
        request.error = error;
        request.reason = reason;
        return request;
    };

    const auto& params = get.getParameters();
    if (params.size() < 5) {
        if (params.empty())
            return refuse(AdcCommand::ERROR_PROTOCOL_GENERIC, "Too few parameters for GET");
        if (params[0] == "blom")
            return refuse(AdcCommand::ERROR_PROTOCOL_GENERIC, "Too few parameters for blom");
        return refuse(AdcCommand::ERROR_TRANSFER_GENERIC, "Unknown transfer type");
    }
    std::string kText, hText;
    if (params[0] != "blom" || !get.getParam("BK", 4, kText) || !get.getParam("BH", 4, hText)) {
        request.answered = false;
        return request;
    }

    const int64_t k = Util::toInt64(kText);
    const int64_t h = Util::toInt64(hText);
    if (k < 1 || k > 8)
        return refuse(AdcCommand::ERROR_TRANSFER_GENERIC, "Unsupported k");
    if (h < 1 || h > 64)
        return refuse(AdcCommand::ERROR_TRANSFER_GENERIC, "Unsupported h");

    // In 64 bits and before anything is allocated: a hub must neither size our memory nor wrap the
    // size to an empty filter that the answer would then claim to be of the size asked for.
    const auto& byteText = params[3];
    // Eighteen digits fit into 64 bits, so stoull cannot throw. Anything else becomes the largest
    // value, which fails the size test below.
    const bool numeric = !byteText.empty() && byteText.size() <= 18 &&
                         byteText.find_first_not_of("0123456789") == std::string::npos;
    const uint64_t bytes = numeric ? std::stoull(byteText) : UINT64_MAX;
    // A filter of the best size has k * files / ln 2 bits. With k = 8 and 1000 files that is
    // 11541, rounded up to 11584, the next multiple of 64. Five times that, 57920 bits or 7240
    // bytes, is the most a hub may ask for. With no files the limit is 0, and only an empty filter
    // passes.
    const auto needed = static_cast<uint64_t>(static_cast<long double>(k) * fileCount / 0.6931471805599453L);
    const uint64_t limit = 5 * ((needed + 63) & ~uint64_t(63));
    // A hash of h bits cannot reach beyond 2^h bits: with h = 16 the filter may have at most 65536
    // bits, or 8192 bytes. The limit is tested first, which keeps bytes * 8 from overflowing. From
    // h = 32 on the second test is left out.
    if (bytes > limit / 8 || (h < 32 && bytes * 8 > (uint64_t(1) << h)))
        return refuse(AdcCommand::ERROR_TRANSFER_GENERIC, "Unsupported m");

    request.k = static_cast<size_t>(k);
    request.h = static_cast<size_t>(h);
    request.m = bytes * 8;
    return request;
}

void AdcHub::handle(AdcCommand::GET, AdcCommand& c) noexcept {
    // The answer goes to the hub: only the hub may ask for it.
    if (c.getFrom() != AdcCommand::HUB_SID)
        return;
    const auto request = checkBloomRequest(c, profileFileCount());
    if (!request.reason.empty()) {
        AdcCommand sta(AdcCommand::SEV_FATAL, request.error, request.reason, AdcCommand::TYPE_HUB);
        sendAdcCommand(sta);
        return;
    }
    // Not a request for the filter, or one without BK or BH: it is ignored without a status.
    if (!request.answered)
        return;
    // A hub that asks again without taking what it was sent would have every filter wait in our
    // memory; the request is dropped until the earlier output has gone.
    if (request.m > 0 && getQueuedBytes() > MAX_QUEUED_BEFORE_FILTER)
        return;

    std::vector<uint8_t> filterBytes;
    if (request.m > 0) {
        TTHBloomFilter filter;
        filter.reset(request.k, static_cast<size_t>(request.m), request.h);
        ShareManager::getInstance()->getBloom(filter, getInt(ShareProfile));
        if (SettingsManager::getInstance()->getBool(SettingsManager::UsePartialSharing))
            QueueManager::getInstance()->getBloom(filter);
        filter.copyTo(filterBytes);
    }

    AdcCommand snd(AdcCommand::CMD_SND, AdcCommand::TYPE_HUB);
    // The SND repeats the first five parameters of the request, so the hub can match the two. The
    // raw filter bytes must follow this line directly; an empty filter gets the line alone.
    for (size_t i = 0; i < 5; ++i)
        snd.addParam(c.getParam(i));
    sendAdcCommand(snd);
    if (!filterBytes.empty())
        send(reinterpret_cast<const char*>(filterBytes.data()), filterBytes.size());
}

// ---- Validation of the second address ----

void AdcHub::stopValidation() {
    // Returns only when the thread has ended. The thread looks at the stop flag between waits of
    // about 100 ms, so this is normally short. The lock is held during the join, so the thread
    // itself must not take hbriCS or call this, or both would wait forever. Calling it with no
    // thread running is harmless.
    Lock l(hbriCS);
    hbriStop = true;
    if (hbriThread.joinable())
        hbriThread.join();
}

void AdcHub::handle(AdcCommand::TCP, AdcCommand& c) noexcept {
    if (c.getType() != AdcCommand::TYPE_INFO)
        return;
    // The earlier thread has to be joined before a new one is assigned below: assigning to a
    // std::thread that is still joinable ends the program.
    stopValidation();

    std::string token;
    if (c.getFrom() != AdcCommand::HUB_SID || c.getParameters().size() < 3 || !c.getParam("TO", 2, token))
        return;
    // The family to check is the one the hub connection does not use: a hub reached over IPv4 has
    // no colon in its address, so IPv6 is checked.
    const bool v6 = getIp().find(':') == std::string::npos;
    std::string ip, port;
    if (!c.getParam(v6 ? "I6" : "I4", 0, ip) || !c.getParam(v6 ? "P6" : "P4", 0, port))
        return;

    statusMessage(formatText("Validating the %1% address...", v6 ? "IPv6" : "IPv4"), LogMessage::SEV_INFO,
                  LogMessage::TYPE_SERVER);
    Lock l(hbriCS);
    // stopValidation leaves the stop flag set, so it is cleared before the thread starts.
    // hbriRunning is also set beforehand; set afterwards, it could overwrite the false of a thread
    // that has already finished.
    hbriStop = false;
    hbriRunning = true;
    try {
        // The texts are captured by value, because this handler returns while the thread is still
        // using them.
        hbriThread = std::thread([this, ip, port, token, v6] {
            validateAddress(ip, port, token, v6);
            hbriRunning = false;
        });
    } catch (const std::system_error& e) {
        // Threads used up: the check fails like any other, and the hub connection goes on.
        hbriRunning = false;
        validationFailed(e.what(), v6);
    }
}

void AdcHub::validationFailed(const std::string& error, bool v6) {
    statusMessage(formatText("Validation failed: %1%. %2% connectivity has been disabled in this hub.", error,
                             v6 ? "IPv6" : "IPv4"),
                  LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
}

namespace {

// Thrown when a stop is asked for. It does not derive from std::exception, so validateAddress can
// tell it from a failure and end without a message.
struct ValidationStopped {};

// The check's own connection goes to the protocol trace too, under the address it validates.
void reportValidationTraffic(const std::string& text, DebugManagerListener::DirectionValue direction,
                             const std::string& address) {
    if (DebugManager::isListened())
        DebugManager::announce(text, DebugManagerListener::KIND_HUB, direction, address);
}

// Waits in short steps until done answers true, the stop is asked for or the deadline passes.
template <typename Done>
void waitForValidation(const std::atomic<bool>& stop, uint64_t deadline, Done done) {
    // done is asked before the stop flag and the deadline, so a step that has just succeeded still
    // counts. It also has to do the waiting itself, about 100 ms a time here, or this loop would
    // take a whole processor.
    while (!done()) {
        if (stop)
            throw ValidationStopped();
        if (TimerManager::getTick() > deadline)
            throw Exception("Connection timeout");
    }
}

} // namespace

// Runs on the validation thread. It opens a second connection to the hub over the other address
// family, sends one TCP command with the hub's token and reads the status that comes back. Errors
// are caught here and shown, since an exception that left the thread would end the program.
void AdcHub::validateAddress(const std::string& ip, const std::string& port, const std::string& token, bool v6) {
    try {
        AdcCommand command(AdcCommand::CMD_TCP, AdcCommand::TYPE_HUB);
        Announced only;
        (v6 ? only.v6 : only.v4) = true;
        addAddressFields(command, only, false);
        command.addParam("TO", token);

        auto* settings = SettingsManager::getInstance();
        // A pinned hub is pinned on the validation connection too.
        std::unique_ptr<Socket> socket =
            isSecure() ? std::make_unique<SSLSocket>(CryptoManager::CONTEXT_CLIENT,
                                                     settings->getBool(SettingsManager::AllowUntrustedHubs), getKeyprint())
                       : std::make_unique<Socket>(Socket::TCP);
        if (v6) {
            socket->setBindAddress6(settings->getStr(SettingsManager::BindAddress6));
        } else {
            socket->setBindAddress4(settings->getStr(SettingsManager::BindAddress));
            socket->setV4Only(true);
        }

        // An H-type header carries no SID, so the 0 does not appear in the line. The token is what
        // ties this connection to our login.
        const auto line = command.toString(0);
        const auto target = ip + ":" + port;
        reportValidationTraffic(line, DebugManagerListener::OUTGOING, target);
        // One deadline for connecting, sending and reading together: ten seconds in all, not for
        // each step.
        const uint64_t deadline = TimerManager::getTick() + 10000;
        socket->connect(AddressInfo(ip, v6 ? AddressInfo::Ipv6 : AddressInfo::Ipv4), port, std::string());
        waitForValidation(hbriStop, deadline, [&] { return socket->waitForConnect(100); });

        for (size_t sent = 0; sent < line.size();) {
            int written = -1;
            waitForValidation(hbriStop, deadline, [&] {
                // write may take only part of the line, so the outer loop goes on from what was
                // sent. A negative result means that the socket cannot take data yet, and it is
                // waited for.
                written = socket->write(line.data() + sent, line.size() - sent);
                if (written >= 0)
                    return true;
                socket->wait(100, false, true);
                return false;
            });
            sent += static_cast<size_t>(written);
        }

        std::string answer;
        waitForValidation(hbriStop, deadline, [&] {
            char buffer[8192];
            const int read = socket->read(buffer, sizeof(buffer));
            // Zero bytes means that the hub has closed the connection, so waiting longer is no
            // use. A negative result means that nothing has arrived yet.
            if (read == 0)
                throw Exception("Connection closed");
            if (read > 0) {
                answer.assign(buffer, static_cast<size_t>(read));
                return true;
            }
            socket->wait(100, true, false);
            return false;
        });

        // The parser expects a line without its end; a line feed left on would become part of the
        // last parameter.
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
            answer.pop_back();
        reportValidationTraffic(answer, DebugManagerListener::INCOMING, target);
        const AdcCommand reply(answer, false);
        if (reply.getParameters().size() < 2 || reply.getParam(0).size() != 3) {
            statusMessage("The hub returned an invalid response", LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
            return;
        }
        // The first digit of the code is the severity, and 0 is success. For any other, the hub's
        // own text is shown as the reason for the failure.
        if (reply.getParam(0)[0] != '0')
            throw Exception(reply.getParam(1));
        statusMessage("Validation succeeded", LogMessage::SEV_INFO, LogMessage::TYPE_SERVER);
    } catch (const ValidationStopped&) {
    } catch (const std::exception& e) {
        validationFailed(e.what(), v6);
    }
}

} // namespace vesk

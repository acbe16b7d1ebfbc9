/*
 * Runs the login, the user list and our own $MyINFO for a connection to an NMDC hub. Each received
 * line goes through onLine, which passes chat on and looks the other commands up in a table,
 * converting their parameter to UTF-8 unless the handler wants the raw line. The login moves from
 * $Lock through an optional $GetPass to our own $Hello, and the connect state decides which of
 * these steps is still accepted. Users live in one map under usersCS, changed together with the
 * set of SIDs and the hub's share total, while listeners are told after the lock is released. Our
 * own identity exists twice, in that map and in getMyIdentity(), so handlers that change one copy
 * it to the other.
 */
#include "NmdcHub.h"

#include "ActivityManager.h"
#include "BufferedSocket.h"
#include "ClientManager.h"
#include "ConnectivityManager.h"
#include "CryptoManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "StringTokenizer.h"
#include "ThrottleManager.h"
#include "TimerManager.h"
#include "UploadManager.h"
#include "Utf8.h"
#include "Util.h"
#include "Version.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <vector>

namespace vesk {

namespace {

// Our own $MyINFO is sent again without a change only this often.
constexpr uint64_t MYINFO_MIN_INTERVAL_MS = 15000;
// A change of the share size alone waits this long.
constexpr uint64_t MYINFO_SHARE_INTERVAL_MS = 900000;
// What hubs take of a $MyINFO line before its share size.
constexpr size_t MYINFO_MAX_LENGTH = 255;
// Every search result of a user copies his connection text, so it stays within what hubs take of
// a whole $MyINFO.
constexpr size_t MAX_CONNECTION_LENGTH = MYINFO_MAX_LENGTH;

// Bits of the status byte of $MyINFO.
constexpr uint8_t STATUS_NORMAL = 0x01;
constexpr uint8_t STATUS_AWAY = 0x02;
constexpr uint8_t STATUS_TLS = 0x10;
// A passive client that can take part in NAT traversal.
constexpr uint8_t STATUS_PASSIVE_NAT = 0x20;
// Set in each $MyINFO we send, and read in applyMyInfo as a sign that the other side runs the same
// client.
constexpr uint8_t STATUS_SAME_CLIENT = 0x40;

template <typename Separator>
std::vector<std::string> split(const std::string& text, Separator separator, bool keepEmpty = false) {
    return StringTokenizer(text, separator, keepEmpty).getTokens();
}

} // namespace

NmdcHub::NmdcHub(const std::string& hubUrl, const ClientPtr& predecessor) : Client(hubUrl, '|', predecessor) {}

NmdcHub::~NmdcHub() = default;

// Also false while no CryptoManager exists. $Supports and the status byte of $MyINFO both ask
// here, so the two announcements follow the same rule.
bool NmdcHub::isTlsAvailable() {
    auto* crypto = CryptoManager::getInstance();
    return crypto && crypto->isTlsAvailable();
}

// ---- Text encoding and escaping ----

std::string NmdcHub::toUtf8(const std::string& line) {
    // Valid UTF-8 is taken as it is, whatever encoding the hub is set to. Plain ASCII therefore
    // costs no conversion, and only text that fails the check is read in the hub's encoding.
    if (line.empty() || Utf8::isValid(line))
        return line;
    const auto& encoding = getStr(Encoding);
    // The text has just failed the UTF-8 check, so with UTF-8 as the hub's encoding there is
    // nothing left to try.
    if (Utf8::isUtf8Name(encoding)) {
        statusMessage(text(ResourceManager::UtfValidationError), LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
        return std::string();
    }
    auto converted = fromCharsetKeepingOwnNick(line, encoding);
    if (converted.empty())
        statusMessage(formatText(text(ResourceManager::DecodingError), encoding), LogMessage::SEV_ERROR,
                      LogMessage::TYPE_SERVER);
    return converted;
}

std::string NmdcHub::fromUtf8(const std::string& line) {
    // An empty result stands for a failed conversion further down, so empty input leaves early and
    // raises no error message.
    if (line.empty())
        return line;
    const auto& encoding = getStr(Encoding);
    if (Utf8::isUtf8Name(encoding))
        return line;
    auto converted = Utf8::toCharset(line, encoding);
    if (converted.empty())
        statusMessage(formatText(text(ResourceManager::InvalidEncoding), encoding), LogMessage::SEV_ERROR,
                      LogMessage::TYPE_SERVER);
    return converted;
}

std::optional<std::string> NmdcHub::fromUtf8Uncut(const std::string& line) {
    auto converted = fromUtf8(line);
    // The converted bytes are searched, not the UTF-8 input: a text without "|" can gain that byte
    // as the second half of a double-byte character.
    if (converted.find('|') == std::string::npos)
        return converted;
    statusMessage(formatText(text(ResourceManager::NotSentLineEnd), getStr(Encoding)), LogMessage::SEV_ERROR,
                  LogMessage::TYPE_SERVER);
    return std::nullopt;
}

// Gives one of three results: an empty string when the conversion yields nothing, the converted
// nick when it converts back to the same nick and holds no "|", and otherwise the nick in UTF-8.
// The way back is what shows a loss: a nick whose characters were replaced by substitutes no
// longer equals the original.
std::string NmdcHub::nickInEncoding(const std::string& nick, const std::string& encoding) {
    if (Utf8::isUtf8Name(encoding))
        return nick;
    auto converted = Utf8::toCharset(nick, encoding);
    // A double-byte encoding may give a character "|" as its second byte, which would end the command.
    const bool endsCommand = converted.find('|') != std::string::npos;
    if (converted.empty() || (!endsCommand && Utf8::fromCharset(converted, encoding) == nick))
        return converted;
    return nick;
}

std::string NmdcHub::hubNick(const std::string& nick) const { return nickInEncoding(nick, getStr(Encoding)); }

std::string NmdcHub::ownHubNick() { return ownHubNick(getOwnNick()); }

std::string NmdcHub::ownHubNick(const std::string& ownNick) {
    auto nick = hubNick(ownNick);
    // hubNick fails silently. Going through fromUtf8 for the same nick is what puts the error
    // message in front of the user.
    return nick.empty() ? fromUtf8(ownNick) : nick;
}

std::string NmdcHub::fromCharsetKeepingOwnNick(const std::string& line, const std::string& encoding) const {
    // An own nick that the encoding cannot hold went out in UTF-8, and the hub names us so even in
    // lines whose other text is in its encoding.
    const auto own = getOwnNick();
    // The line needs cutting up only when our nick really went out in UTF-8: it is not empty, its
    // converted form differs from it, and nickInEncoding kept the original. An ASCII nick converts
    // to itself, so it takes the short way.
    if (own.empty() || Utf8::toCharset(own, encoding) == own || nickInEncoding(own, encoding) != own)
        return fromCharsetWithEscapedSecondBytes(line, encoding);
    std::string converted;
    size_t start = 0;
    // The text between two finds is converted and the nick itself is copied untouched. Converting
    // the whole line at once would read the nick's UTF-8 bytes as characters of the hub's
    // encoding.
    for (auto found = line.find(own); found != std::string::npos; found = line.find(own, start)) {
        converted += fromCharsetWithEscapedSecondBytes(line.substr(start, found - start), encoding) + own;
        start = found + own.size();
    }
    return converted + fromCharsetWithEscapedSecondBytes(line.substr(start), encoding);
}

std::string NmdcHub::fromCharsetWithEscapedSecondBytes(const std::string& text, const std::string& encoding) {
    // Text escaped after its conversion holds a double-byte character whose second byte is "|" as
    // its first byte and "&#124;"; after a whole character, "&#124;" stays an escaped "|".
    static const std::string escapedBar = "&#124;";
    std::string restored;
    size_t start = 0;
    for (auto found = text.find(escapedBar); found != std::string::npos; found = text.find(escapedBar, start)) {
        const auto piece = text.substr(start, found - start);
        bool opensCharacter = false;
        // Only a byte from 0x80 up can open a double-byte character, so "a&#124;" needs no trial
        // conversion.
        if (!piece.empty() && static_cast<unsigned char>(piece.back()) >= 0x80) {
            // Decodes the piece with a real "|" behind it to see whether the bar is swallowed. In
            // Shift_JIS the byte 0x83 followed by "|" (0x7C) is one katakana character, so the
            // result does not end in "|" and the bar is restored. After a complete character the
            // result does end in "|", and the escape stays for unescape.
            const auto probe = Utf8::fromCharset(piece + "|", encoding);
            opensCharacter = !probe.empty() && probe.back() != '|';
        }
        restored += piece + (opensCharacter ? "|" : escapedBar);
        // The next piece starts behind the escape, so a restored second byte is not taken for the
        // start of another character.
        start = found + escapedBar.size();
    }
    return Utf8::fromCharset(restored + text.substr(start), encoding);
}

// The order matters. Existing escapes are guarded first, "&amp;" before the other two, as guarding
// those adds new "&amp;" that must not be guarded again. "$" and "|" come last, or their fresh
// escapes would be guarded too. The text "&#36; $" becomes "&amp;#36; &#36;". A lone "&" is left
// alone.
std::string NmdcHub::escape(const std::string& line) {
    std::string escaped = line;
    // Escapes that are already in the text must come back as they were.
    for (const char* entity : {"&amp;", "&#36;", "&#124;"})
        boost::algorithm::replace_all(escaped, entity, std::string("&amp;") + (entity + 1));
    boost::algorithm::replace_all(escaped, "$", "&#36;");
    boost::algorithm::replace_all(escaped, "|", "&#124;");
    return escaped;
}

std::string NmdcHub::unescape(const std::string& line) {
    std::string unescaped = line;
    boost::algorithm::replace_all(unescaped, "&#36;", "$");
    boost::algorithm::replace_all(unescaped, "&#124;", "|");
    // "&amp;" has to come last: "&amp;#36;" then ends as the text "&#36;" that was typed, where
    // the other order would turn it on into "$".
    boost::algorithm::replace_all(unescaped, "&amp;", "&");
    return unescaped;
}

// Replaces one byte by one "_", so the length stays: "<a b>" becomes "_a_b_". These characters
// separate fields in NMDC lines or enclose a nick in chat.
std::string NmdcHub::sanitizeNick(const std::string& nick) {
    std::string sanitized = nick;
    for (auto& c : sanitized) {
        // The cast keeps UTF-8 nicks whole: where char is signed, bytes from 0x80 up are negative
        // and would count as 32 or less.
        if (static_cast<uint8_t>(c) <= 32 || c == '$' || c == '<' || c == '>' || c == '|')
            c = '_';
    }
    return sanitized;
}

// ---- Received lines ----

const std::unordered_map<std::string, NmdcHub::Command>& NmdcHub::commands() {
    // Built once, at the first call. The two flags are raw and needsParameter. $Lock is raw
    // because the key is computed from the lock's bytes as the hub sent them. Names are compared
    // with regard to case, and a new command needs an entry here to be handled at all.
    static const std::unordered_map<std::string, Command> table{
        {"Lock", {&NmdcHub::onLock, true, false}},
        {"Supports", {&NmdcHub::onSupports, false, false}},
        {"ValidateDenide", {&NmdcHub::onValidateDenide, false, false}},
        {"GetPass", {&NmdcHub::onGetPass, false, false}},
        {"BadPass", {&NmdcHub::onBadPass, false, false}},
        {"Hello", {&NmdcHub::onHello, false, true}},
        {"MyINFO", {&NmdcHub::onMyInfo, false, true}},
        {"Quit", {&NmdcHub::onQuit, false, true}},
        {"NickList", {&NmdcHub::onNickList, false, true}},
        {"OpList", {&NmdcHub::onOpList, false, true}},
        {"UserIP", {&NmdcHub::onUserIp, false, true}},
        {"HubName", {&NmdcHub::onHubName, false, false}},
        {"HubTopic", {&NmdcHub::onHubTopic, false, false}},
        {"HubIsFull", {&NmdcHub::onHubIsFull, false, false}},
        {"ForceMove", {&NmdcHub::onForceMove, false, false}},
        {"ZOn", {&NmdcHub::onZOn, false, false}},
        {"Search", {&NmdcHub::onSearch, false, false}},
        {"SR", {&NmdcHub::onSR, true, false}},
        {"ConnectToMe", {&NmdcHub::onConnectToMe, false, false}},
        {"RevConnectToMe", {&NmdcHub::onRevConnectToMe, false, false}},
        {"To:", {&NmdcHub::onTo, false, false}},
        {"UserCommand", {&NmdcHub::onUserCommand, false, false}},
    };
    return table;
}

void NmdcHub::on(BufferedSocketListener::Line, const std::string& line) noexcept {
    Client::on(BufferedSocketListener::Line(), line);
    onLine(line);
}

void NmdcHub::onLine(const std::string& line) noexcept {
    if (line.empty())
        return;
    if (line[0] != '$') {
        onChatLine(line);
        return;
    }

    const auto blank = line.find(' ');
    // For "$Lock abc" the blank is at 5, so four characters from index 1 give "Lock". Without a
    // blank the whole rest of the line is the name.
    const auto name = line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
    const auto command = commands().find(name);
    // A command that is not in the table is ignored without a message.
    if (command == commands().end())
        return;
    const Command& entry = command->second;
    if (entry.raw) {
        (this->*entry.handler)(line);
        return;
    }
    // A parameter that cannot be read comes back empty from toUtf8, so commands that need one are
    // dropped here, while the others still run with an empty string.
    const auto parameter = blank == std::string::npos ? std::string() : toUtf8(line.substr(blank + 1));
    if (entry.needsParameter && parameter.empty())
        return;
    (this->*entry.handler)(parameter);
}

// ---- Login ----

void NmdcHub::on(BufferedSocketListener::Connected) noexcept {
    Client::on(BufferedSocketListener::Connected());
    // The base class handles the event first. The login state is reset only if that leaves the
    // connection waiting for the hub's $Lock.
    if (getConnectState() != STATE_PROTOCOL)
        return;
    // What the hub announced and what we last told it belong to one connection. A support flag
    // left from before could, for instance, keep onNickList from sending $GetINFO to a hub that
    // needs it.
    supportFlags = 0;
    lastMyInfo.clear();
    lastMyInfoTime = 0;
    lastShareSize = -1;
    natRequests.clear();
    updateLocalIp();
}

std::string NmdcHub::parseLock(const std::string& lockParameter) {
    const auto pk = lockParameter.find(" Pk=");
    if (pk != std::string::npos)
        return lockParameter.substr(0, pk);
    // Without a blank, find gives npos and the whole parameter is the lock.
    return lockParameter.substr(0, lockParameter.find(' '));
}

void NmdcHub::onLock(const std::string& line) {
    // Moving on to STATE_IDENTIFY makes a second $Lock on the same connection fall out here.
    // "$Lock" alone is 5 characters long, and the lock itself starts at index 6, behind the blank.
    if (getConnectState() != STATE_PROTOCOL || line.size() <= 5)
        return;
    setConnectState(STATE_IDENTIFY);
    const auto lock = parseLock(line.size() > 6 ? line.substr(6) : std::string());
    if (lock.empty())
        return;

    // A lock that starts this way marks a hub that understands $Supports. Our list goes out ahead
    // of $Key, and other hubs get the key alone.
    if (startsWith(lock, "EXTENDEDPROTOCOL")) {
        std::string supports = "$Supports ";
        for (const char* feature : {"UserCommand", "NoGetINFO", "NoHello", "UserIP2", "TTHSearch", "ZPipe0"})
            supports += std::string(feature) + " ";
        if (isTlsAvailable())
            supports += "TLS ";
        send(supports + "|");
    }
    send("$Key " + CryptoManager::lockToKey(lock) + "|");
    // Puts our own entry into the user list before the hub has named us, so onGetPass and onHello
    // find it there.
    const auto me = getUser(getStr(Nick));
    send("$ValidateNick " + ownHubNick(me->getIdentity().getNick()) + "|");
}

void NmdcHub::onSupports(const std::string& parameter) {
    int flags = 0;
    for (const auto& feature : split(parameter, ' ', true)) {
        if (feature == "UserCommand")
            flags |= SUPPORTS_USERCOMMAND;
        else if (feature == "NoGetINFO")
            flags |= SUPPORTS_NOGETINFO;
        else if (feature == "UserIP2")
            flags |= SUPPORTS_USERIP2;
    }
    // Flags are added, not replaced, so a second $Supports cannot take back what the first
    // announced. They are cleared when a new connection is made.
    supportFlags |= flags;
}

void NmdcHub::onValidateDenide(const std::string&) {
    disconnect(false);
    statusMessage(text(ResourceManager::NickTaken), LogMessage::SEV_ERROR, LogMessage::TYPE_SERVER);
}

void NmdcHub::onGetPass(const std::string&) {
    // Only the login asks: at any other time it would put a logged-in hub, or one yet to send its
    // $Lock, into the password state for good.
    const uint8_t state = getConnectState();
    if (state != STATE_IDENTIFY && state != STATE_VERIFY)
        return;
    const auto me = getUser(getStr(Nick));
    // Being asked for a password marks us as registered. The copy into getMyIdentity() matters, as
    // getUser takes the mark from there when the hub lists us anew.
    me->getIdentity().setField("RG", "1");
    getMyIdentity() = me->getIdentity();
    // A stored password that cannot go out is dropped, as one the hub refused, so the user is asked.
    const auto stored = getPassword();
    if (!stored.empty() && !fromUtf8Uncut(stored))
        setPassword({});
    onPassword();
}

// Forgets the refused password, so the next $GetPass does not send it again.
void NmdcHub::onBadPass(const std::string&) { setPassword({}); }

void NmdcHub::password(const std::string& pwd) {
    // Sent in the clear: only to a hub that asked for it, never to one a redirect has put in its place.
    if (getConnectState() != STATE_VERIFY)
        return;
    const auto converted = fromUtf8Uncut(pwd);
    if (!converted)
        return;
    // Stored after the check, so a password that cannot be sent does not replace the one held.
    // What is kept is the UTF-8 text, which is converted anew at each login.
    setPassword(pwd);
    send("$MyPass " + *converted + "|");
}

// Any nick named here gets an entry in the user list. Our own nick also completes the login, once:
// in STATE_NORMAL a further $Hello for us just refreshes the flags.
void NmdcHub::onHello(const std::string& nick) {
    const auto user = getUser(nick);
    if (isOwnUser(user)) {
        auto& own = *user->getUser();
        own.setFlag(User::SAME_CLIENT);
        if (isActive())
            own.unsetFlag(User::PASSIVE);
        else
            own.setFlag(User::PASSIVE);

        const uint8_t state = getConnectState();
        if (state == STATE_IDENTIFY || state == STATE_VERIFY) {
            // A hub that lets us in has not banned us, whatever its texts before said of bans.
            setAutoReconnect(true);
            // Counted first: a hub the recount leaves (an unprotected one) was never logged in, and the
            // lines read with this one are not taken as from a hub we are on.
            if (!updateCounts(false))
                return;
            // The state has to change before myInfo(true) below, which sends nothing outside
            // STATE_NORMAL.
            setConnectState(STATE_NORMAL);
            fire(ClientListener::HubUpdated(), this);
            send("$Version 1,0091|");
            send("$GetNickList|");
            myInfo(true);
        }
    }
    fireUserUpdated(user);
}

void NmdcHub::onHubName(const std::string& parameter) {
    // A line break counts as a blank from here on, so "Hub\r\nWelcome" splits into the name "Hub"
    // and the description "Welcome".
    auto line = boost::algorithm::replace_all_copy(parameter, "\r\n", " ");
    std::string name = line;
    std::string description;
    // " - " wins over a single blank: "My Hub - Music" gives "My Hub" and "Music", while "Hub
    // Music" is cut at its first blank. Without either, the whole text is the name and the
    // description is empty.
    const auto dash = line.find(" - ");
    const auto blank = line.find(' ');
    if (dash != std::string::npos) {
        name = line.substr(0, dash);
        description = line.substr(dash + 3);
    } else if (blank != std::string::npos) {
        name = line.substr(0, blank);
        description = line.substr(blank + 1);
    }
    name = unescape(name);
    // A refused name ends the handling here: neither the name nor the description is set, and no
    // update is fired.
    if (refuseOverlongHubName(name))
        return;
    getHubIdentity().setField("NI", std::move(name));
    getHubIdentity().setField("DE", unescape(description));
    fire(ClientListener::HubUpdated(), this);
}

void NmdcHub::onHubTopic(const std::string& parameter) {
    statusMessage(text(ResourceManager::HubTopic) + "\t" + parameter, LogMessage::SEV_INFO, LogMessage::TYPE_SYSTEM);
}

void NmdcHub::onHubIsFull(const std::string&) { fire(ClientListener::HubFull(), this); }

void NmdcHub::onForceMove(const std::string& address) {
    // The old connection is closed before the redirect is handled.
    disconnect(false);
    onRedirect(address);
}

// Tells the socket that the data after this command is compressed.
void NmdcHub::onZOn(const std::string&) {
    try {
        if (auto* socket = getSocket())
            socket->setReadMode(BufferedSocket::ZPipe);
    } catch (const Exception&) {
    }
}

// ---- User list ----

bool NmdcHub::isOwnUser(const OnlineUserPtr& user) const {
    return user->getUser() == ClientManager::getInstance()->getOwnUser();
}

// Returns the entry for a nick and creates it when there is none. The entry is prepared outside
// usersCS, so the map is asked a second time when it is entered.
OnlineUserPtr NmdcHub::getUser(const std::string& nick) {
    if (auto existing = findUser(nick))
        return existing;

    auto* manager = ClientManager::getInstance();
    const auto user = nick == getStr(Nick) ? manager->getOwnUser() : manager->getUser(nick, getHubUrl());
    OnlineUserPtr created(new OnlineUser(user, getOwnHandle(), 0));
    created->getIdentity().setField("NI", nick);
    {
        Lock l(usersCS);
        const auto entered = users.emplace(nick, created);
        // Another thread entered the nick in the meantime. Its entry counts and ours is thrown
        // away, before it has taken a SID.
        if (!entered.second)
            return entered.first->second;
        created->getIdentity().setSID(takeUnusedSid());
    }
    if (isOwnUser(created)) {
        // A hub that lists us anew (after our own $Quit) asks for no password and tells no address
        // again: the password this connection gave still makes us registered, and the address it
        // told is still the one it sees us at.
        for (const char* loginField : {"RG", "I4"}) {
            // The old values must be read before getMyIdentity() is overwritten below, or they
            // would be lost.
            auto value = getMyIdentity().getField(loginField);
            if (!value.empty())
                created->getIdentity().setField(loginField, std::move(value));
        }
        getMyIdentity() = created->getIdentity();
    }
    // Called with usersCS released and the entry already in the map.
    onUserConnected(created);
    return created;
}

uint32_t NmdcHub::takeUnusedSid() {
    // Random, as NMDC hubs give none; on a hub of many thousands two draws meet now and then.
    uint32_t sid;
    // insert reports false for a number already given out, and then another is drawn. The number
    // is reserved in the same step, so the caller must hold usersCS and free it again when the
    // user goes.
    do {
        sid = Util::rand();
    } while (!sids.insert(sid).second);
    return sid;
}

OnlineUserPtr NmdcHub::findUser(const std::string& nick) const noexcept {
    Lock l(usersCS);
    const auto i = users.find(nick);
    return i == users.end() ? nullptr : i->second;
}

OnlineUserPtr NmdcHub::findUser(uint32_t sid) const noexcept {
    Lock l(usersCS);
    // The map is keyed by nick and sids holds bare numbers, so a lookup by SID walks through all
    // users.
    for (const auto& entry : users) {
        if (entry.second->getIdentity().getSID() == sid)
            return entry.second;
    }
    return nullptr;
}

// Takes the entry, its SID and its share out under one lock, so other threads do not see the three
// disagree. An unknown nick changes nothing.
void NmdcHub::putUser(const std::string& nick) {
    OnlineUserPtr removed;
    {
        Lock l(usersCS);
        const auto i = users.find(nick);
        if (i == users.end())
            return;
        // This reference keeps the entry alive after the erase, for its SID and for the notice
        // below.
        removed = i->second;
        replaceShareSize(removed->getIdentity().getShareSize(), 0);
        users.erase(i);
        sids.erase(removed->getIdentity().getSID());
    }
    onUserDisconnected(removed, false);
}

void NmdcHub::clearUsers() noexcept { removeUsers(false); }

// Swaps the whole map into a local one, so the lock is held briefly and putOffline runs for each
// user without it.
void NmdcHub::removeUsers(bool keepOwn) noexcept {
    auto* manager = ClientManager::getInstance();
    const UserPtr own = keepOwn ? manager->getOwnUser() : UserPtr();
    UserMap cleared;
    {
        Lock l(usersCS);
        users.swap(cleared);
        sids.clear();
        clearShareSizes();
        // The entry is looked for by its user object, not by nick. With keepOwn false, own is null
        // and nothing is kept.
        const auto kept = own ? std::find_if(cleared.begin(), cleared.end(),
                                             [&own](const auto& entry) { return entry.second->getUser() == own; })
                              : cleared.end();
        if (kept != cleared.end()) {
            // The SIDs and the share total were just emptied, so the kept entry has to be counted
            // in both again.
            sids.insert(kept->second->getIdentity().getSID());
            replaceShareSize(0, kept->second->getIdentity().getShareSize());
            // extract moves the entry over without a copy and takes it out of cleared, so the loop
            // below does not put us offline.
            users.insert(cleared.extract(kept));
        }
    }
    for (const auto& entry : cleared)
        manager->putOffline(entry.second, false);
}

namespace {

// Entries that stand for the hub itself count as hidden too, for both the user count and the list.
bool isHiddenIdentity(const Identity& identity) {
    return identity.isHidden() || identity.hasClientTypeFlags(Identity::CT_HUB);
}

} // namespace

// Counts by walking the map at each call, as the map's size would include hidden entries.
size_t NmdcHub::getUserCount() const noexcept {
    Lock l(usersCS);
    size_t count = 0;
    for (const auto& entry : users) {
        if (!isHiddenIdentity(entry.second->getIdentity()))
            ++count;
    }
    return count;
}

// Appends to the list without clearing it first.
void NmdcHub::getUserList(OnlineUserList& list, bool listHidden) const {
    Lock l(usersCS);
    for (const auto& entry : users) {
        if (listHidden || !isHiddenIdentity(entry.second->getIdentity()))
            list.push_back(entry.second);
    }
}

void NmdcHub::refreshUserList(bool refreshOnly) {
    // A full refresh empties the list and lets the hub's answer fill it again. With refreshOnly
    // nothing is sent, and listeners are told of every entry held, hidden ones included.
    if (!refreshOnly) {
        // Our own entry stays: what only the login told of us (the registration, the address the hub
        // sees) would go with it, and the recount after the hub's answer would take us for a guest.
        removeUsers(true);
        send("$GetNickList|");
        return;
    }
    OnlineUserList list;
    getUserList(list, true);
    fireUsersUpdated(list);
}

void NmdcHub::onQuit(const std::string& nick) { putUser(nick); }

void NmdcHub::onNickList(const std::string& parameter) {
    OnlineUserList list;
    std::string getInfo;
    const auto ownNick = ownHubNick();
    // Nicks are separated by "$$". Each gets an entry at once, with its details following in that
    // user's $MyINFO.
    for (const auto& nick : split(parameter, "$$")) {
        list.push_back(getUser(nick));
        getInfo += "$GetINFO " + hubNick(nick) + " " + ownNick + "|";
    }
    // The requests are gathered and go out in one send. A hub that announced NoGetINFO sends
    // $MyINFO unasked, so there they are dropped.
    if (!(supportFlags & SUPPORTS_NOGETINFO) && !getInfo.empty())
        send(getInfo);
    fireUsersUpdated(list);
}

void NmdcHub::onOpList(const std::string& parameter) {
    OnlineUserList list;
    for (const auto& nick : split(parameter, "$$")) {
        auto user = getUser(nick);
        user->getIdentity().setField("OP", "1");
        // The operator mark of our own entry must also reach getMyIdentity().
        if (isOwnUser(user))
            getMyIdentity() = user->getIdentity();
        list.push_back(user);
    }
    // During the login the hub may not have asked for our password yet: the own $Hello counts it.
    if (getConnectState() == STATE_NORMAL)
        updateCounts(false);
    fireUsersUpdated(list);
    // Our tag carries the hub counts by role, and becoming an operator can change them. During the
    // login this does nothing, as myInfo checks the state.
    myInfo(false);
}

void NmdcHub::onUserIp(const std::string& parameter) {
    OnlineUserList list;
    for (const auto& entry : split(parameter, "$$", true)) {
        const auto blank = entry.find(' ');
        // Entries look like "nick address". The empty piece behind a final "$$" has no blank and
        // falls out here, as does a nick without an address.
        if (blank == std::string::npos || blank + 1 == entry.size())
            continue;
        // Looks up without creating: an address for a nick that is not listed adds no user.
        auto user = findUser(entry.substr(0, blank));
        if (!user)
            continue;
        user->getIdentity().setField("I4", entry.substr(blank + 1));
        if (isOwnUser(user)) {
            getMyIdentity() = user->getIdentity();
            updateLocalIp();
        }
        list.push_back(user);
    }
    fireUsersUpdated(list);
}

// ---- $MyINFO of others ----

std::optional<NmdcHub::MyInfo> NmdcHub::parseMyInfo(const std::string& parameter) {
    // "$ALL nick description<tag>$ $connection<status>$email$share$"
    constexpr size_t nickStart = 5;
    if (parameter.size() <= nickStart)
        return std::nullopt;
    const auto nickEnd = parameter.find(' ', nickStart);
    if (nickEnd == std::string::npos || nickEnd == nickStart)
        return std::nullopt;

    MyInfo info;
    info.nick = parameter.substr(nickStart, nickEnd - nickStart);

    size_t start = nickEnd + 1;
    auto end = parameter.find('$', start);
    // Just a nick came. The result is still valid, and onMyInfo then creates the user without
    // touching the details.
    if (end == std::string::npos)
        return info;
    // Cut first and unescaped after, so an escaped "$" inside the description does not end the
    // field.
    auto description = unescape(parameter.substr(start, end - start));
    const auto tagStart = description.rfind('<');
    if (!description.empty() && description.back() == '>' && tagStart != std::string::npos) {
        // The last "<" opens the tag, so "a<b<T>" gives the description "a<b" and the tag "T". The
        // 2 stands for the two brackets left out.
        info.tag = description.substr(tagStart + 1, description.size() - tagStart - 2);
        description.erase(tagStart);
    }
    info.description = description;

    // Skips the "$ $" between the description and the connection. In a short line this can point
    // past the end, which the next check catches.
    start = end + 3;
    if (start > parameter.size())
        return info;
    end = parameter.find('$', start);
    if (end == std::string::npos)
        return info;
    auto connection = parameter.substr(start, end - start);
    if (!connection.empty()) {
        // The status is the last byte of the field: "10" followed by 0x01 gives the connection
        // "10" and the status 1. A field holding just the status byte leaves an empty connection,
        // which applyMyInfo takes for a bot.
        info.status = static_cast<uint8_t>(connection.back());
        connection.pop_back();
    }
    info.connection = connection;

    start = end + 1;
    end = parameter.find('$', start);
    if (end == std::string::npos)
        return info;
    info.email = unescape(parameter.substr(start, end - start));

    start = end + 1;
    end = parameter.find('$', start);
    // The share size counts only with its closing "$", so a number cut short is not taken for the
    // real one.
    if (end == std::string::npos)
        return info;
    info.shareSize = parameter.substr(start, end - start);
    return info;
}

void NmdcHub::updateFromTag(OnlineUser& user, const std::string& tag) {
    auto& identity = user.getIdentity();
    auto& u = *user.getUser();
    // The tag may come without a limit, so one from an earlier tag is removed first.
    identity.setField("US", std::string());
    if (Identity::isSameClientText(tag))
        u.setFlag(User::SAME_CLIENT);

    // For "App V:1.2,M:A,H:1/2/3,S:4" the first piece gives the name "App" and the version "1.2",
    // and the others are told apart by their first two characters.
    for (const auto& piece : split(tag, ',')) {
        if (piece.size() < 2)
            continue;
        const auto version = piece.find("V:");
        if (startsWith(piece, "H:")) {
            const auto counts = split(piece.substr(2), '/', true);
            // The three counts are taken together or not at all, so a malformed piece leaves the
            // earlier ones standing.
            if (counts.size() == 3) {
                identity.setField("HN", counts[0]);
                identity.setField("HR", counts[1]);
                identity.setField("HO", counts[2]);
            }
        } else if (startsWith(piece, "S:")) {
            identity.setField("SL", piece.substr(2));
        } else if (version != std::string::npos) {
            if (version > 2)
                identity.setField("AP", piece.substr(0, version - 1));
            identity.setField("VE", piece.substr(version + 2));
        } else if (startsWith(piece, "M:")) {
            if (piece.size() == 3) {
                // Only "A" means active. Each other letter, such as the "5" of a SOCKS user, makes
                // the user passive.
                if (piece[2] == 'A')
                    u.unsetFlag(User::PASSIVE);
                else
                    u.setFlag(User::PASSIVE);
            }
        } else {
            const auto limit = piece.find("L:");
            if (limit != std::string::npos) {
                auto number = piece;
                // "L:50" becomes "50", stored as 51200 after the multiplication by 1024. A huge
                // number stops at the limit of the type instead of overflowing.
                number.erase(limit, 2);
                identity.setField("US", std::to_string(Util::multiplySaturated(Util::toInt64(number), 1024)));
            }
        }
    }
    identity.setField("TA", "<" + tag + ">");
}

// The caller must have checked that the description is present, as it is read without a test. The
// later fields are optional and are applied as far as the line went.
void NmdcHub::applyMyInfo(OnlineUser& user, const MyInfo& info) {
    auto& identity = user.getIdentity();
    auto& u = *user.getUser();
    if (info.tag)
        updateFromTag(user, *info.tag);
    identity.setField("DE", *info.description);
    if (!info.connection)
        return;

    if (info.connection->empty()) {
        u.setFlag(User::BOT);
        identity.setField("BO", "1");
    } else {
        u.unsetFlag(User::BOT);
        identity.setField("BO", std::string());
    }
    identity.setField("HU", std::string());
    identity.setField("HI", std::string());
    // Only the overlong text is skipped: the value from before stays, and the status and email of
    // the same line still count.
    if (info.connection->size() > MAX_CONNECTION_LENGTH) {
        statusMessage(identity.getNick() + "'s connection text is too long (" +
                          std::to_string(info.connection->size()) + " bytes), ignored",
                      LogMessage::SEV_VERBOSE, LogMessage::TYPE_SERVER);
    } else {
        identity.setField("CO", *info.connection);
    }
    // Stored as a signed number, so a status byte of 0x81 is written as -127.
    identity.setField("ST", std::to_string(static_cast<int8_t>(info.status)));
    if (info.status & STATUS_TLS)
        u.setFlag(User::TLS);
    else
        u.unsetFlag(User::TLS);
    // Unlike the flags around it, this one is not taken away when the bit is missing, as
    // updateFromTag may just have set it from the tag's text.
    if (info.status & STATUS_SAME_CLIENT)
        u.setFlag(User::SAME_CLIENT);
    if (info.status & STATUS_PASSIVE_NAT)
        u.setFlag(User::NAT_TRAVERSAL);
    else
        u.unsetFlag(User::NAT_TRAVERSAL);
    if (!info.email)
        return;

    identity.setField("EM", *info.email);
}

void NmdcHub::onMyInfo(const std::string& parameter) {
    const auto info = parseMyInfo(parameter);
    if (!info)
        return;
    const auto user = getUser(info->nick);
    auto& identity = user->getIdentity();
    if (identity.isHidden() || identity.hasClientTypeFlags(Identity::CT_HUB)) {
        identity.setField("HI", std::string());
        identity.setField("HU", std::string());
    }
    if (!info->description)
        return;
    applyMyInfo(*user, *info);
    if (!info->shareSize)
        return;

    // Read before the new value is stored: replaceShareSize needs both the old and the new size to
    // keep the hub's total right.
    const int64_t sharedBefore = identity.getShareSize();
    identity.setField("SS", *info->shareSize);
    replaceShareSize(sharedBefore, identity.getShareSize());
    if (isOwnUser(user))
        getMyIdentity() = identity;
    fireUserUpdated(user);
}

// ---- The own $MyINFO ----

std::string NmdcHub::buildMyInfo(const std::string& description, const std::string& email, char statusByte) {
    const bool socks = ConnectivityManager::getInstance()->getInt(SettingsManager::OutgoingConnections) == 1;
    // A SOCKS proxy outranks the other modes: "5" is announced even if isActive() is true.
    const char mode = socks ? '5' : isActive() ? 'A' : 'P';
    const int uploadLimit = ThrottleManager::getInstance()->getUploadLimit();
    // An upload limit is announced in place of the configured speed, so 100 gives "100 KiB/s".
    const auto connection = uploadLimit > 0 ? std::to_string(uploadLimit) + " KiB/s"
                                            : SettingsManager::getInstance()->getStr(SettingsManager::UploadSpeed);
    return "$MyINFO $ALL " + ownHubNick() + " " + toHubText(description) + "<" +
           appShortName() + " V:" + versionText() + ",M:" + mode + ",H:" + std::to_string(getTotalCount(COUNT_NORMAL)) +
           "/" + std::to_string(getTotalCount(COUNT_REGISTERED)) + "/" + std::to_string(getTotalCount(COUNT_OP)) +
           ",S:" + std::to_string(UploadManager::getInstance()->getSlots()) + ">$ $" + fromUtf8(connection) +
           statusByte + "$" + toHubText(email) + "$";
}

std::string NmdcHub::fitMyInfo(char statusByte) {
    // A line too long for the hub loses the end of its description, never a field after it.
    const auto& description = getStr(UserDescription);
    const auto& email = getStr(Email);
    auto line = buildMyInfo(description, email, statusByte);
    if (line.size() <= MYINFO_MAX_LENGTH)
        return line;

    // The line only grows with each byte kept, so the longest start of the description that fits
    // is found by halving: a description of many kilobytes costs a few lines, not one per
    // character. Even an empty one is sent when nothing fits.
    const auto lineKeeping = [&](size_t bytes) {
        // Cuts between characters, since half a UTF-8 character at the end could spoil the
        // conversion to the hub's encoding.
        return buildMyInfo(Utf8::cutAtCharacterBoundary(description, bytes), email, statusByte);
    };
    size_t kept = 0;
    // The full length is known not to fit, so high is left out of the search. With 10 bytes of
    // which 6 fit, it tries 5 (fits), 8, 7 and 6 (fits), and ends with kept at 6.
    for (size_t low = 1, high = description.size(); low < high;) {
        const size_t middle = low + (high - low) / 2;
        if (lineKeeping(middle).size() <= MYINFO_MAX_LENGTH) {
            kept = middle;
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return lineKeeping(kept);
}

void NmdcHub::myInfo(bool alwaysSend) {
    const auto now = TimerManager::getTick();
    // After a line sent at tick 100000, a call at 110000 ends here and one at 115000 goes on. No
    // change is lost, as a later call still compares with the line last sent.
    if (!alwaysSend && now < lastMyInfoTime + MYINFO_MIN_INTERVAL_MS)
        return;
    if (getConnectState() != STATE_NORMAL)
        return;
    // Comes before the line is built, so that it is made from the reloaded settings.
    reloadSettings(false);

    uint8_t status = STATUS_NORMAL | STATUS_SAME_CLIENT;
    if (!isActive())
        status |= STATUS_PASSIVE_NAT;
    if (ActivityManager::getInstance()->isAwayActive())
        status |= STATUS_AWAY;
    if (isTlsAvailable())
        status |= STATUS_TLS;

    const auto line = fitMyInfo(static_cast<char>(status));
    int64_t shareSize = 0;
    size_t files = 0;
    ShareManager::getInstance()->getProfileInfo(getInt(ShareProfile), shareSize, files);

    // A changed line goes out at once. If just the share changed, it waits until more than 900000
    // ms have passed since the last line sent, whatever caused that one. With nothing changed,
    // nothing is sent.
    if (!alwaysSend && line == lastMyInfo &&
        (shareSize == lastShareSize || now <= lastMyInfoTime + MYINFO_SHARE_INTERVAL_MS))
        return;

    send(line + std::to_string(shareSize) + "$|");
    // Kept without the share size, which is remembered on its own because it has a longer wait.
    lastMyInfo = line;
    lastShareSize = shareSize;
    lastMyInfoTime = now;
}

} // namespace vesk

// What an NMDC hub carries once logged in: searches, connection requests, chat, private messages,
// user commands, the keep-alive and the address that requests announce.
#include "NmdcHub.h"

#include "BufferedSocket.h"
#include "ChatMessage.h"
#include "ConnectionManager.h"
#include "ConnectivityManager.h"
#include "CoreUtil.h"
#include "IgnoreManager.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SearchManager.h"
#include "SettingsManager.h"
#include "Socket.h"
#include "TimerManager.h"
#include "UserCommand.h"
#include "Utf8.h"
#include "Util.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <ctime>

#include <netinet/in.h>

namespace vesk {

namespace {

// Idle time after which the hub gets an empty line, so it does not drop us.
constexpr uint64_t KEEP_ALIVE_MS = 120000;

// Bit of the status byte of a passive user that can take part in NAT traversal.
constexpr int STATUS_NAT = 0x20;

// Removes a leading "/me " (in any case); true when there was one.
bool takeThirdPerson(std::string& message) {
    if (message.size() < 4 || Util::compareNoCaseN(message.c_str(), "/me ", 4) != 0)
        return false;
    message.erase(0, 4);
    return true;
}

} // namespace

// ---- Timers and the announced address ----

void NmdcHub::on(TimerManagerListener::Second, uint64_t tick) noexcept {
    Client::on(TimerManagerListener::Second(), tick);
    if (getConnectState() == STATE_NORMAL && tick > getLastActivity() + KEEP_ALIVE_MS)
        send("|", 1);
}

void NmdcHub::on(TimerManagerListener::Minute, uint64_t) noexcept {
    callAsync([this] { updateLocalIp(); });
}

void NmdcHub::updateLocalIp() {
    const auto userIp = getUserIp4();
    std::string ip;
    if (!ConnectivityManager::getInstance()->getBool(SettingsManager::NoIpOverride) || userIp.empty())
        ip = getMyIdentity().getField("I4");
    if (ip.empty() && !userIp.empty())
        ip = Socket::resolve(userIp, AF_INET);
    if (ip.empty())
        ip = getLocalIp();
    if (ip.empty())
        ip = CoreUtil::getLocalIp(false);

    Lock l(ipCS);
    announcedIp = ip;
}

std::string NmdcHub::getAnnouncedIp() const {
    Lock l(ipCS);
    return announcedIp;
}

std::string NmdcHub::getHubLocalPort() const {
    const auto* socket = getSocket();
    return std::to_string(socket ? socket->getLocalPort() : 0);
}

std::string NmdcHub::ownSeeker() const { return getAnnouncedIp() + ":" + SearchManager::getInstance()->getPort(); }

// ---- Searches ----

void NmdcHub::search(const SearchPtr& s) {
    if (getConnectState() != STATE_NORMAL || s->aschOnly)
        return;

    const bool limited = s->sizeType == Search::SIZE_ATLEAST || s->sizeType == Search::SIZE_ATMOST;
    const char sizeRestricted = limited ? 'T' : 'F';
    const char isMaximum = s->sizeType == Search::SIZE_ATLEAST ? 'F' : 'T';

    // A TTH search may come from an API client with any text: escaped, it cannot end the line.
    const auto escaped = toHubText(s->query);
    auto terms = s->fileType == Search::TYPE_TTH ? "TTH:" + escaped : escaped;
    terms.erase(std::remove(terms.begin(), terms.end(), '"'), terms.end());
    std::replace(terms.begin(), terms.end(), ' ', '$');

    const bool passive = !isActive() || SettingsManager::getInstance()->getBool(SettingsManager::SearchPassiveAlways);
    const auto seeker = passive ? "Hub:" + ownHubNick() : ownSeeker();
    const int type = s->fileType == Search::TYPE_FILE ? 1 : s->fileType + 1;
    send("$Search " + seeker + " " + sizeRestricted + "?" + isMaximum + "?" + std::to_string(s->size) + "?" +
         std::to_string(type) + "?" + terms + "|");
}

std::optional<NmdcHub::SearchRequest> NmdcHub::parseSearch(const std::string& parameter) {
    const auto blank = parameter.find(' ');
    if (blank == std::string::npos || blank == 0)
        return std::nullopt;
    // "T?F?size?type?terms" behind the blank.
    const size_t sizeStart = blank + 5;
    if (sizeStart > parameter.size())
        return std::nullopt;

    SearchRequest request;
    request.seeker = parameter.substr(0, blank);
    request.sizeMode = parameter[blank + 1] == 'F' ? 0 : parameter[blank + 3] == 'F' ? 1 : 2;

    const auto sizeEnd = parameter.find('?', sizeStart);
    if (sizeEnd == std::string::npos || sizeEnd == sizeStart)
        return std::nullopt;
    const auto typeEnd = parameter.find('?', sizeEnd + 1);
    if (typeEnd == std::string::npos || typeEnd == sizeEnd + 1)
        return std::nullopt;
    request.size = Util::toInt64(parameter.substr(sizeStart, sizeEnd - sizeStart));
    request.type = Util::toInt(parameter.substr(sizeEnd + 1, typeEnd - sizeEnd - 1));
    request.terms = unescape(parameter.substr(typeEnd + 1));
    if (request.terms.empty())
        return std::nullopt;
    return request;
}

void NmdcHub::onSearch(const std::string& parameter) {
    if (getConnectState() != STATE_NORMAL)
        return;
    auto request = parseSearch(parameter);
    if (!request)
        return;

    const bool passive = request->seeker.size() >= 5 && startsWith(request->seeker, "Hub:");
    OnlineUserPtr seeker;
    if (passive) {
        const auto nick = request->seeker.substr(4);
        if (Util::compareNoCase(nick, getOwnNick()) == 0)
            return;
        request->seeker = nick;
        seeker = findUser(nick);
        // Dropped before it is counted: a search under a nick that is not on the hub is never
        // answered, so a flood of them must not make us leave the hub.
        if (!seeker)
            return;
    } else if (isActive() && request->seeker == ownSeeker()) {
        return;
    }
    if (!checkSearchFlood(request->seeker, seeker))
        return;

    if (passive) {
        auto& user = *seeker->getUser();
        if (user.setFlagOnce(User::PASSIVE))
            fireUserUpdated(seeker);
        // Two passive users cannot reach each other without NAT traversal.
        if (!isActive() && !user.isSet(User::NAT_TRAVERSAL))
            return;
    }
    // The wire counts types from 1; a number of 0 or below (down to the smallest) names no type,
    // as do those above the last.
    fire(ClientListener::NmdcSearch(), this, request->seeker, request->sizeMode, request->size,
         request->type > 0 ? request->type - 1 : -1, request->terms, passive);
}

void NmdcHub::onSR(const std::string& line) { SearchManager::getInstance()->onSR(line, std::string()); }

// ---- Connection requests ----

int NmdcHub::connect(const OnlineUserPtr& user, const std::string&, std::string&) {
    if (getConnectState() != STATE_NORMAL)
        return CONNECT_NOT_LOGGED_IN;
    if (isActive())
        return connectToMe(*user);
    revConnectToMe(*user);
    return CONNECT_OK;
}

int NmdcHub::connectToMe(const OnlineUser& user) {
    if (getConnectState() != STATE_NORMAL)
        return CONNECT_NOT_LOGGED_IN;
    auto* connections = ConnectionManager::getInstance();
    const bool secure = isTlsAvailable() && user.getUser()->isSet(User::TLS);
    const auto port = secure ? connections->getSecurePort() : connections->getPort();
    // A request that names no port could only be answered with a failed connection.
    if (port.empty())
        return CONNECT_NOT_LISTENING;
    // Kept as the peer will spell it in its $MyNick: in the hub's encoding, before anyone knows the hub.
    const auto nick = hubNick(user.getIdentity().getNick());
    connections->expectNmdcConnection(nick, getOwnNick(), getHubUrl());
    send("$ConnectToMe " + nick + " " + getAnnouncedIp() + ":" + port + (secure ? "S" : "") + "|");
    return CONNECT_OK;
}

void NmdcHub::revConnectToMe(const OnlineUser& user) {
    if (getConnectState() != STATE_NORMAL)
        return;
    send("$RevConnectToMe " + ownHubNick() + " " + hubNick(user.getIdentity().getNick()) + "|");
}

std::optional<NmdcHub::ConnectRequest> NmdcHub::parseConnectToMe(const std::string& parameter) {
    const auto blank = parameter.find(' ');
    if (blank == std::string::npos)
        return std::nullopt;
    const auto colon = parameter.find(':', blank + 1);
    if (colon == std::string::npos || colon + 1 >= parameter.size())
        return std::nullopt;

    ConnectRequest request;
    request.target = parameter.substr(0, blank);
    request.address = parameter.substr(blank + 1, colon - blank - 1);
    const auto portEnd = parameter.find(' ', colon + 1);
    request.port = parameter.substr(colon + 1, portEnd == std::string::npos ? std::string::npos : portEnd - colon - 1);
    if (portEnd != std::string::npos)
        request.sender = parameter.substr(portEnd + 1);
    if (request.port.empty())
        return std::nullopt;
    return request;
}

void NmdcHub::dropConnectRequest(const std::string& parameter, const char* reason) {
    statusMessage("Dropped the connection request \"$ConnectToMe " + parameter + "\": " + reason,
                  LogMessage::SEV_VERBOSE, LogMessage::TYPE_SPAM);
}

bool NmdcHub::takeNatRequest() {
    const auto now = TimerManager::getTick();
    while (!natRequests.empty() && natRequests.front() + NAT_REQUEST_TIMEOUT_MS < now)
        natRequests.pop_front();
    if (natRequests.empty())
        return false;
    natRequests.pop_front();
    return true;
}

void NmdcHub::onConnectToMe(const std::string& parameter) {
    if (getConnectState() != STATE_NORMAL)
        return;
    auto request = parseConnectToMe(parameter);
    if (!request)
        return;
    // Only requests meant for us, so that no one can point us at an address through another nick.
    if (request->target != getOwnNick()) {
        dropConnectRequest(parameter, "it is addressed to another nick");
        return;
    }

    auto& port = request->port;
    bool secure = false;
    if (port.back() == 'S') {
        port.pop_back();
        secure = isTlsAvailable();
    }
    // The letter of a NAT traversal request or answer: a port must stand before it too.
    const char natLetter = !port.empty() && (port.back() == 'N' || port.back() == 'R') ? port.back() : '\0';
    if (natLetter != '\0')
        port.pop_back();
    // Counted as the connection will reach it: "127.1" or "127.0.0.01" is 127.0.0.1 too.
    const auto numericAddress = Socket::resolve(request->address, AF_INET, AI_NUMERICHOST);
    if (!checkConnectFlood(numericAddress.empty() ? request->address : numericAddress, nullptr) || port.empty())
        return;

    auto* connections = ConnectionManager::getInstance();
    const auto& encoding = getStr(Encoding);
    const auto ownNick = getOwnNick();
    switch (natLetter) {
        case 'N': {
            // Our answer to the own nick would come back to us as the answer to a request of ours.
            if (request->sender.empty() || request->sender == ownNick)
                return;
            const auto localPort = getHubLocalPort();
            connections->nmdcConnectWithNat(request->address, port, localPort, BufferedSocket::NatClient, ownNick,
                                            getHubUrl(), encoding, secure);
            send("$ConnectToMe " + hubNick(request->sender) + " " + getAnnouncedIp() + ":" + localPort +
                 (secure ? "RS" : "R") + "|");
            return;
        }
        case 'R':
            // The answer carries no sender: it is taken only while a request of ours waits for one.
            if (!takeNatRequest()) {
                dropConnectRequest(parameter, "no NAT traversal request of ours is waiting");
                return;
            }
            connections->nmdcConnectWithNat(request->address, port, getHubLocalPort(), BufferedSocket::NatServer,
                                            ownNick, getHubUrl(), encoding, secure);
            return;
        default:
            connections->nmdcConnect(request->address, port, ownNick, getHubUrl(), encoding, secure);
    }
}

void NmdcHub::onRevConnectToMe(const std::string& parameter) {
    if (getConnectState() != STATE_NORMAL)
        return;
    const auto blank = parameter.find(' ');
    if (blank == std::string::npos || parameter.substr(blank + 1) != getOwnNick())
        return;
    // Answering our own nick would connect us to ourselves.
    const auto user = findUser(parameter.substr(0, blank));
    if (!user || isOwnUser(user))
        return;

    if (isActive()) {
        // Nobody waits for an answer to the request: the log is where the failure shows.
        if (connectToMe(*user) == CONNECT_NOT_LISTENING)
            LogManager::getInstance()->postMessage(ResourceManager::getString(ResourceManager::NotListening),
                                                   LogMessage::SEV_ERROR, "Connectivity");
        return;
    }
    auto& u = *user->getUser();
    if (Util::toInt(user->getIdentity().getField("ST")) & STATUS_NAT) {
        const bool secure = isTlsAvailable() && u.isSet(User::TLS);
        send("$ConnectToMe " + hubNick(user->getIdentity().getNick()) + " " + getAnnouncedIp() + ":" +
             getHubLocalPort() + (secure ? "NS " : "N ") + ownHubNick() + "|");
        natRequests.push_back(TimerManager::getTick());
        return;
    }
    if (!u.setFlagOnce(User::PASSIVE))
        return;
    revConnectToMe(*user);
    fireUserUpdated(user);
}

// ---- Main chat ----

bool NmdcHub::hubMessage(const std::string& message, std::string&, bool thirdPerson) {
    const auto text = thirdPerson ? "/me " + message : message;
    const auto converted = toHubText(text);
    // Empty from text that was not: the encoding is unusable, as a status line said.
    if (!text.empty() && converted.empty())
        return true;
    send("<" + ownHubNick() + "> " + converted + "|");
    return true;
}

OnlineUserPtr NmdcHub::getHiddenUser(const std::string& nick) {
    auto user = getUser(nick);
    user->getIdentity().setField("HU", "1");
    user->getIdentity().setField("HI", "1");
    fireUserUpdated(user);
    return user;
}

// Any user may write a line shaped like a kick notice; one of an ignored user is counted and dropped
// as his chat is.
bool NmdcHub::isWrittenByIgnoredUser(const std::string& nick) const {
    auto* ignores = IgnoreManager::getInstance();
    const auto writer = findUser(nick);
    return ignores && writer && ignores->isIgnoredSender(writer.get(), false);
}

void NmdcHub::onChatLine(const std::string& line) {
    if (getConnectState() != STATE_NORMAL && boost::algorithm::icontains(line, "banned"))
        setAutoReconnect(false);

    const auto message = toUtf8(line);
    if (message.empty())
        return;

    const auto nickEnd = message.size() > 2 && message[0] == '<' ? message.find('>', 2) : std::string::npos;
    if (nickEnd == std::string::npos) {
        statusMessage(unescape(message), LogMessage::SEV_INFO, LogMessage::TYPE_SERVER);
        return;
    }
    if (nickEnd + 1 >= message.size() || message[nickEnd + 1] != ' ') {
        statusMessage(unescape(message), LogMessage::SEV_INFO, LogMessage::TYPE_SERVER);
        return;
    }

    if ((message.find("Hub-Security") != std::string::npos && message.find("was kicked by") != std::string::npos) ||
        (message.find("is kicking") != std::string::npos && message.find("because:") != std::string::npos)) {
        if (!isWrittenByIgnoredUser(message.substr(1, nickEnd - 1)))
            statusMessage(unescape(message), LogMessage::SEV_VERBOSE, LogMessage::TYPE_SERVER);
        return;
    }

    const auto nick = message.substr(1, nickEnd - 1);
    auto body = unescape(message.substr(nickEnd + 2));
    const bool thirdPerson = takeThirdPerson(body);
    auto from = findUser(nick);
    if (!from)
        from = getHiddenUser(nick);
    auto chat = std::make_shared<ChatMessage>(body, from, nullptr, nullptr);
    chat->setThirdPerson(thirdPerson);
    onChatMessage(chat);
}

// ---- Private messages ----

void NmdcHub::sendPrivateMessage(const std::string& nick, const std::string& message, bool thirdPerson) {
    const auto ownNick = getOwnNick();
    const auto body = toHubText(thirdPerson ? "/me " + message : message);
    send("$To: " + hubNick(nick) + " From: " + ownHubNick(ownNick) + " $<" + hubNick(escape(ownNick)) + "> " + body +
         "|");
}

bool NmdcHub::privateMessage(const OnlineUserPtr& user, const std::string& message, std::string& error,
                             bool thirdPerson, bool echo) {
    if (getConnectState() != STATE_NORMAL) {
        error = ResourceManager::getString(ResourceManager::ConnectingInProgress);
        return false;
    }
    // Looked up first: a message that went out must not be reported as failed.
    const auto me = findUser(getOwnNick());
    if (!me) {
        error = ResourceManager::getString(ResourceManager::UserOffline);
        return false;
    }
    sendPrivateMessage(user->getIdentity().getNick(), message, thirdPerson);
    if (echo) {
        // The copy stands for what the user sent, "/me" included.
        auto copy = std::make_shared<ChatMessage>(message, me, user, me);
        copy->setThirdPerson(thirdPerson);
        onPrivateMessage(copy);
    }
    return true;
}

void NmdcHub::onTo(const std::string& parameter) {
    // "own From: replyTo $<author> message"
    const auto from = parameter.find("From:");
    if (from == std::string::npos)
        return;
    const auto replyToStart = from + 6;
    const auto dollar = parameter.find('$', replyToStart);
    if (dollar == std::string::npos || dollar < replyToStart + 2)
        return;
    const auto replyToNick = parameter.substr(replyToStart, dollar - 1 - replyToStart);
    const auto rest = parameter.substr(dollar + 1);
    if (replyToNick.empty() || rest.size() < 3 || rest[0] != '<')
        return;

    const auto authorEnd = rest.find('>', 1);
    if (authorEnd == std::string::npos || authorEnd == 1 || authorEnd + 1 >= rest.size())
        return;
    const auto authorNick = rest.substr(1, authorEnd - 1);
    auto body = unescape(rest.substr(authorEnd + 2));
    const bool thirdPerson = takeThirdPerson(body);

    auto replyTo = findUser(replyToNick);
    auto author = findUser(authorNick);
    if (!replyTo)
        replyTo = getHiddenUser(replyToNick);
    if (!author)
        author = getHiddenUser(authorNick);

    auto message = std::make_shared<ChatMessage>(body, author, getUser(getStr(Nick)), replyTo);
    message->setThirdPerson(thirdPerson);
    onPrivateMessage(message);
}

// ---- User commands ----

void NmdcHub::onUserCommand(const std::string& parameter) {
    const auto blank = parameter.find(' ');
    if (blank == std::string::npos)
        return;
    const int type = Util::toInt(parameter.substr(0, blank));
    const auto rest = parameter.substr(blank + 1);

    if (type == UserCommand::TYPE_SEPARATOR || type == UserCommand::TYPE_CLEAR) {
        fire(ClientListener::HubUserCommand(), this, type, Util::toInt(rest), std::string(), std::string());
        return;
    }
    if (type != UserCommand::TYPE_RAW && type != UserCommand::TYPE_RAW_ONCE)
        return;

    const auto contextEnd = rest.find(' ');
    if (contextEnd == std::string::npos)
        return;
    const auto nameEnd = rest.find('$', contextEnd + 1);
    if (nameEnd == std::string::npos)
        return;
    auto name = unescape(rest.substr(contextEnd + 1, nameEnd - contextEnd - 1));
    // The NMDC submenu separator "\" becomes ours, "/", and a "/" of the name stays apart as "//".
    boost::algorithm::replace_all(name, "/", "//");
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto command = unescape(rest.substr(nameEnd + 1));
    fire(ClientListener::HubUserCommand(), this, type, Util::toInt(rest.substr(0, contextEnd)), name, command);
}

void NmdcHub::sendUserCommand(const UserCommand& command, ParameterMap& params) {
    if (getConnectState() != STATE_NORMAL)
        return;
    // Chat goes out escaped as a whole; a raw line escapes what is filled in, so that no value can
    // end the command or add one of its own. The raw line is converted after that escaping, so a
    // value whose hub form holds a "|" (a second byte) keeps the command from going out at all.
    const auto& encoding = getStr(Encoding);
    bool valueEndsLine = false;
    const auto escapeValue = [&encoding, &valueEndsLine](const std::string& value) {
        auto escaped = escape(value);
        if (!Utf8::isUtf8Name(encoding) && Utf8::toCharset(escaped, encoding).find('|') != std::string::npos)
            valueEndsLine = true;
        return escaped;
    };
    const auto formatted = command.formatCommand(params, escapeValue, time(nullptr));
    if (!command.isChat()) {
        if (valueEndsLine) {
            statusMessage(formatText(text(ResourceManager::NotSentLineEnd), encoding), LogMessage::SEV_ERROR,
                          LogMessage::TYPE_SERVER);
            return;
        }
        send(UserCommand::withLineEnd(fromUtf8(formatted), '|'));
    } else if (command.getTo().empty()) {
        std::string error;
        hubMessage(formatted, error, false);
    } else {
        sendPrivateMessage(command.getTo(), formatted, false);
    }
}

} // namespace vesk

/*
 * Turns the events of one peer socket into protocol events for the listeners and builds the lines
 * that go back. An incoming line passes the closing and backlog checks, then goes by its first
 * character to the ADC dispatch or to handleNmdcLine. The first "$" line sets FLAG_NMDC, and from
 * then on errors, slot refusals and ADC commands leave in their NMDC form. Private messages,
 * received or echoed, meet in handlePM, which needs both parties online. connect or accept must
 * run before anything can be sent, and the Failed event deletes the object, so deferred work goes
 * through callAsync, which drops it once the connection is gone.
 */
#include "UserConnection.h"

#include "ChatMessage.h"
#include "ClientManager.h"
#include "DebugManager.h"
#include "FavoriteManager.h"
#include "NmdcHub.h"
#include "OnlineUser.h"
#include "OutgoingChatMessage.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "StringTokenizer.h"
#include "TimerManager.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <limits>

namespace vesk {

const std::string UserConnection::FEATURE_MINISLOTS = "MiniSlots";
const std::string UserConnection::FEATURE_XML_BZLIST = "XmlBZList";
const std::string UserConnection::FEATURE_ADCGET = "ADCGet";
const std::string UserConnection::FEATURE_ZLIB_GET = "ZLIG";
const std::string UserConnection::FEATURE_TTHL = "TTHL";
const std::string UserConnection::FEATURE_TTHF = "TTHF";
const std::string UserConnection::FEATURE_ADC_BAS0 = "BAS0";
const std::string UserConnection::FEATURE_ADC_BASE = "BASE";
const std::string UserConnection::FEATURE_ADC_BZIP = "BZIP";
const std::string UserConnection::FEATURE_ADC_TIGR = "TIGR";
const std::string UserConnection::FEATURE_ADC_MCN1 = "MCN1";
const std::string UserConnection::FEATURE_ADC_UBN1 = "UBN1";
const std::string UserConnection::FEATURE_ADC_CPMI = "CPMI";
const std::string UserConnection::FILE_NOT_AVAILABLE = "File Not Available";
const std::string UserConnection::UPLOAD = "Upload";
const std::string UserConnection::DOWNLOAD = "Download";
const std::string UserConnection::PRODUCT_TOKEN = "TORVANE";

namespace {

// Bounds for the first chunk size; the lower one also stops updateChunkSize from shrinking any
// further.
constexpr int64_t MIN_CHUNK_SIZE = 64 * 1024;
constexpr int64_t MAX_INITIAL_CHUNK_SIZE = 1024 * 1024;
// Far more of our protocol lines than any peer that reads them leaves waiting.
constexpr size_t MAX_UNREAD_OUTPUT = 1 << 20;

SettingsManager* settings() { return SettingsManager::getInstance(); }

// Without a settings manager the encoding is left empty instead of dereferencing null.
std::string defaultEncoding() {
    auto* manager = settings();
    return manager ? manager->getStr(SettingsManager::NmdcEncoding) : std::string();
}

void announce(const std::string& line, DebugManagerListener::DirectionValue direction, const std::string& address) {
    if (DebugManager::isListened())
        DebugManager::announce(line, DebugManagerListener::KIND_CLIENT, direction, address);
}

// Peers word this error in two ways: the fixed text is compared as a whole without regard to case,
// the other is looked for anywhere in the message and in this exact case.
bool meansFileNotAvailable(const std::string& error) {
    return Util::stricmp(error, UserConnection::FILE_NOT_AVAILABLE) == 0 ||
           error.find(" no more exists") != std::string::npos;
}

// Many fast chunks in a row would double past the 64-bit range; no transfer comes near the cap.
int64_t doubled(int64_t size) { return size > std::numeric_limits<int64_t>::max() / 2 ? size : size * 2; }

// The lock alone: the text before " Pk=", else before the first space.
std::string lockOf(const std::string& param) {
    // "abc Pk=xyz" gives "abc". Without " Pk=" the text ends at the first space, and with no space
    // either, find returns npos and substr keeps the whole string.
    const auto pk = param.find(" Pk=");
    if (pk != std::string::npos)
        return param.substr(0, pk);
    return param.substr(0, param.find(' '));
}

} // namespace

// The number is drawn from the cryptographic source so that a peer cannot pick a greater one
// on purpose to take over the download direction.
UserConnection::UserConnection(bool secure)
    : encoding(defaultEncoding()), secure(secure), number(static_cast<int>(Util::randSecure() % 32768)) {}

UserConnection::~UserConnection() {
    if (socket) {
        // The listener goes first, so that the socket, which may still have events to deliver
        // while it shuts down, does not call into a destroyed object.
        socket->removeListener(this);
        socket->shutdown();
    }
}

BufferedSocket* UserConnection::createSocket() {
    // Separator 0: the socket takes "|" when the peer speaks NMDC, else a newline.
    socket = new BufferedSocket(0, false);
    // Registered before connect or accept starts the socket, so that no early event is missed.
    socket->addListener(this);
    return socket;
}

void UserConnection::connect(const AddressInfo& address, const std::string& port, const std::string& localPort,
                             BufferedSocket::NatRoles natRole, const UserPtr& peer) {
    // The socket has to exist before setUser, which returns without setting the throttle when
    // there is none.
    createSocket();
    if (peer)
        setUser(peer);
    socket->connect(address, port, localPort, natRole, secure, true, true);
}

void UserConnection::accept(const Socket& listeningSocket, const BufferedSocket::AcceptFilter& filter) {
    createSocket()->accept(listeningSocket, secure, true, filter);
}

void UserConnection::setUser(const UserPtr& newUser) {
    {
        // The lock covers the assignment alone; the socket and the favourites manager are called
        // after it is released, so fieldsCS is not held while they take locks of their own.
        Lock l(fieldsCS);
        user = newUser;
    }
    if (!newUser || !socket)
        return;
    // Throttling is switched on before the favourite is looked up, so each early return below
    // leaves an ordinary user throttled and an exemption from a previous user does not linger.
    socket->setThrottled(true);
    auto* favorites = FavoriteManager::getInstance();
    if (!favorites || !newUser->isSet(User::FAVORITE))
        return;
    if (const auto favorite = favorites->getFavoriteUser(newUser))
        socket->setThrottled(!favorite->isSet(FavoriteUser::FLAG_SUPERUSER));
}

UserPtr UserConnection::getUser() const {
    Lock l(fieldsCS);
    return user;
}

HintedUser UserConnection::getHintedUser() const {
    // User and hub are read under one lock, so the pair belongs together; calling getUser and
    // getHubUrl in turn could mix an old user with a new hub.
    Lock l(fieldsCS);
    return HintedUser(user, hubUrl);
}

std::string UserConnection::getHubUrl() const {
    Lock l(fieldsCS);
    return hubUrl;
}

void UserConnection::setHubUrl(const std::string& url) {
    Lock l(fieldsCS);
    hubUrl = url;
}

std::string UserConnection::getToken() const {
    Lock l(fieldsCS);
    return token;
}

void UserConnection::setToken(const std::string& value) {
    Lock l(fieldsCS);
    token = value;
}

std::string UserConnection::getLastBundle() const {
    Lock l(fieldsCS);
    return lastBundle;
}

void UserConnection::setLastBundle(const std::string& value) {
    Lock l(fieldsCS);
    lastBundle = value;
}

std::string UserConnection::getRemoteIp() const { return socket ? socket->getIp() : std::string(); }

void UserConnection::touch() noexcept { lastActivity = TimerManager::getTick(); }

void UserConnection::send(const std::string& line) {
    // Sending counts as activity just as receiving does. Without a socket the line is still
    // announced to the debug listeners, but goes nowhere.
    touch();
    announce(line, DebugManagerListener::OUTGOING, getRemoteIp());
    if (socket)
        socket->queueWrite(line);
}

void UserConnection::send(const AdcCommand& command) { send(command.toString(0, isSet(FLAG_NMDC))); }

void UserConnection::disconnect(bool graceless) {
    // Set before the socket is asked to close, so that lines still arriving meanwhile are already
    // ignored by the Line handler.
    closing = true;
    if (socket)
        socket->disconnect(graceless);
}

void UserConnection::supports(const std::vector<std::string>& features) {
    std::string line = "$Supports ";
    for (const auto& feature : features)
        line += feature + ' ';
    // Each feature brings its own trailing space, so "MiniSlots" and "TTHF" give "$Supports
    // MiniSlots TTHF |".
    send(line + '|');
}

void UserConnection::error(const std::string& errorText, AdcCommand::Error code) {
    // The form depends on what the peer has sent so far, since FLAG_NMDC is set by its first "$"
    // line. NMDC has no place for the code, so only the text goes out there.
    if (isSet(FLAG_NMDC)) {
        send("$Error " + errorText + '|');
    } else {
        send(AdcCommand(AdcCommand::SEV_RECOVERABLE, code, errorText, AdcCommand::TYPE_CLIENT));
    }
}

void UserConnection::sup(const std::vector<std::string>& features) {
    AdcCommand command(AdcCommand::CMD_SUP, AdcCommand::TYPE_CLIENT);
    for (const auto& feature : features)
        command.addParam(feature);
    send(command);
}

void UserConnection::inf(bool withToken, int connections) {
    AdcCommand command(AdcCommand::CMD_INF, AdcCommand::TYPE_CLIENT);
    command.addParam("ID", ClientManager::getInstance()->getOwnCid().toBase32());
    // CO is left out for zero or a negative number, so a caller with no count to state passes 0.
    if (connections > 0)
        command.addParam("CO", std::to_string(connections));
    if (withToken)
        command.addParam("TO", getToken());
    if (isSet(FLAG_PM))
        command.addParam("PM", "1");
    send(command);
}

void UserConnection::maxedOut(size_t queuePosition) {
    if (isSet(FLAG_NMDC)) {
        // Position 0 means that no queue place is known: it gives a bare "$MaxedOut|", while 3
        // gives "$MaxedOut 3|". The ADC branch leaves out QP in the same case.
        send(queuePosition == 0 ? std::string("$MaxedOut|") : "$MaxedOut " + std::to_string(queuePosition) + '|');
        return;
    }
    AdcCommand command(AdcCommand::SEV_RECOVERABLE, AdcCommand::ERROR_SLOTS_FULL, "Slots full",
                       AdcCommand::TYPE_CLIENT);
    if (queuePosition > 0)
        command.addParam("QP", std::to_string(queuePosition));
    send(command);
}

void UserConnection::myNick(const std::string& nick) { send("$MyNick " + NmdcHub::nickInEncoding(nick, encoding) + '|'); }

void UserConnection::lock(const std::string& lockText, const std::string& pk) {
    send("$Lock " + lockText + " Pk=" + pk + '|');
}

bool UserConnection::sendPrivateMessageHooked(const OutgoingChatMessage& message, std::string& errorText) {
    // The hooks run first, and a refusal skips the sending. errorText is filled only by a refusal,
    // so it stays untouched when sendPrivateMessage turns down a chat command.
    return passOutgoingHooks(message, getHintedUser(), errorText) && sendPrivateMessage(message);
}

bool UserConnection::passOutgoingHooks(const OutgoingChatMessage& message, const HintedUser& user,
                                       std::string& errorText) {
    const auto rejection =
        ClientManager::getInstance()->outgoingPrivateMessageHook.runHooksError(message.owner, message, user, true);
    if (!rejection)
        return true;
    errorText = ActionHookRejection::toText(rejection);
    return false;
}

bool UserConnection::sendPrivateMessage(const OutgoingChatMessage& message) {
    // Text that starts with a slash is a command for this client and must not reach the peer. The
    // hooks have already seen it by then if the caller came through sendPrivateMessageHooked.
    if (!message.text.empty() && message.text.front() == '/')
        return false;

    AdcCommand command(AdcCommand::CMD_MSG, AdcCommand::TYPE_CLIENT);
    command.addParam(message.text);
    if (message.thirdPerson)
        command.addParam("ME", "1");
    // The lambda below holds its own copy of the command, because this local is gone by the time
    // the socket thread runs the echo. Capturing this is possible only because callAsync checks
    // that the connection still exists.
    send(command);
    // The own message takes the receipt's road too, on the socket thread like every other event.
    callAsync([this, command] { handlePM(command, true); });
    return true;
}

void UserConnection::callAsync(std::function<void()> function) {
    if (!socket)
        return;
    // The socket runs queued calls even after it failed, when this connection is already gone.
    socket->queueCall([alive = std::weak_ptr<void>(lifetime), function = std::move(function)] {
        if (!alive.expired())
            function();
    });
}

int64_t UserConnection::getChunkSize() const {
    // The setting is in KiB and is widened to 64 bits before the multiplication, so a large value
    // does not overflow int. Until the first measurement chunkSize is 0 and this minimum is the
    // result.
    const int64_t minimum = static_cast<int64_t>(settings()->getInt(SettingsManager::MinSegmentSize)) * 1024;
    return std::max(minimum, chunkSize);
}

void UserConnection::updateChunkSize(int64_t leafSize, int64_t lastChunkBytes, uint64_t milliseconds) {
    // Zero means nothing has been measured yet, so the first finished chunk sets the size: 20 KiB
    // becomes 64 KiB, 300 KiB stays, 5 MiB becomes 1 MiB.
    if (chunkSize == 0) {
        chunkSize = std::clamp(lastChunkBytes, MIN_CHUNK_SIZE, MAX_INITIAL_CHUNK_SIZE);
        return;
    }
    // Too short a time to derive a speed from. This branch also keeps zero milliseconds away from
    // the division below.
    if (milliseconds <= 10) {
        chunkSize = doubled(chunkSize);
        return;
    }

    // Estimates how long a chunk of the present size would take at the last speed, then steers
    // towards 96 to 150 seconds. With a chunk size of 4 MiB and 81920 bytes in 10000 ms, the speed
    // is 8192 bytes a second and the estimate 512 seconds, so the size is halved to 2 MiB.
    const double speed = static_cast<double>(lastChunkBytes) * 1000.0 / static_cast<double>(milliseconds);
    const double timeForChunk = static_cast<double>(chunkSize) * 1000.0 / speed;
    if (timeForChunk < 30000) {
        chunkSize = doubled(chunkSize);
    } else if (timeForChunk < 96000) {
        // Nearer the target the size moves by one leaf at a time, where doubling could overshoot
        // it.
        chunkSize += leafSize;
    } else if (timeForChunk < 150000) {
        // About right.
    } else if (timeForChunk < 480000) {
        chunkSize = std::max(chunkSize - leafSize, MIN_CHUNK_SIZE);
    } else {
        // Just above the threshold, 131074 halves to 65537, still over the 64 KiB minimum; at or
        // below it the minimum is used directly, so halving cannot undercut it.
        chunkSize = chunkSize > 0x20001 ? chunkSize / 2 : MIN_CHUNK_SIZE;
    }
}

void UserConnection::setThreadPriority(Thread::Priority priority) { Thread::setCurrentThreadPriority(priority); }

void UserConnection::on(BufferedSocketListener::Connected) noexcept {
    touch();
    fire(UserConnectionListener::Connected(), this);
}

void UserConnection::on(BufferedSocketListener::Data, const uint8_t* data, size_t length) noexcept {
    touch();
    fire(UserConnectionListener::Data(), this, data, length);
}

void UserConnection::on(BufferedSocketListener::DataArea, uint8_t*& area, size_t& length) noexcept {
    // Area and length are passed on by reference, so what a listener writes into them reaches the
    // socket.
    fire(UserConnectionListener::DataArea(), this, area, length);
}

void UserConnection::on(BufferedSocketListener::BytesSent, size_t bytes, size_t actual) noexcept {
    touch();
    fire(UserConnectionListener::BytesSent(), this, bytes, actual);
}

void UserConnection::on(BufferedSocketListener::ModeChange) noexcept {
    touch();
    fire(UserConnectionListener::ModeChange(), this);
}

void UserConnection::on(BufferedSocketListener::TransmitDone) noexcept { fire(UserConnectionListener::TransmitDone(), this); }

void UserConnection::on(BufferedSocketListener::Failed, const std::string& errorText) noexcept {
    fire(UserConnectionListener::Failed(), this, errorText);
    // Must stay the last statement: the destructor detaches from the socket and shuts it down, and
    // no member may be used afterwards. It also means the object has to be created with new, and
    // that listeners must drop their pointer while handling Failed.
    delete this;
}

void UserConnection::protocolError(const std::string& errorText) {
    // Only reports the error; whether the connection is closed is up to the listeners.
    fire(UserConnectionListener::ProtocolError(), this, errorText);
}

void UserConnection::on(BufferedSocketListener::Line, const std::string& line) noexcept {
    // Announced before the checks, so the debug listeners also see the lines that are then
    // ignored.
    announce(line, DebugManagerListener::INCOMING, getRemoteIp());
    // What a peer sent behind a refused answer (its data, say) reads as garbage lines; the
    // managers let go of a connection they close, so none of it is a command any more.
    if (closing)
        return;
    // Lines may be answered, and a peer that goes on sending while it leaves the answers unread
    // would have them all wait in our memory.
    if (socket && socket->getQueuedBytes() > MAX_UNREAD_OUTPUT) {
        // Graceless, since waiting for the queued output to drain would mean waiting for the very
        // peer that does not read it. The call sets closing too, so the lines behind this one are
        // skipped.
        disconnect(true);
        return;
    }
    // Rejects an empty line before line[0] is read, and a lone "$" or "C" that carries no command.
    // Once FLAG_NMDC is set, a line starting with "C" also ends up as malformed.
    if (line.size() < 2) {
        protocolError(text(ResourceManager::MalformedData));
    } else if (line[0] == 'C' && !isSet(FLAG_NMDC)) {
        if (Utf8::isValid(line)) {
            dispatch(line);
        } else {
            protocolError(text(ResourceManager::UtfValidationError));
        }
    } else if (line[0] == '$') {
        // Set before the line is handled, so that an answer a listener sends from within the event
        // already has the NMDC form.
        setFlag(FLAG_NMDC);
        handleNmdcLine(line);
    } else {
        protocolError(text(ResourceManager::MalformedData));
    }
}

void UserConnection::handleNmdcLine(const std::string& line) {
    const auto space = line.find(' ');
    // Skips the leading "$": "$Direction Download 123" gives the command "Direction" and the
    // parameter "Download 123". A line without a space, such as "$Send", is all command and has an
    // empty parameter.
    const std::string command = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    const std::string param = space == std::string::npos ? std::string() : line.substr(space + 1);

    if (command == "MyNick") {
        if (!param.empty())
            fire(UserConnectionListener::MyNick(), this, param);
    } else if (command == "Direction") {
        const auto separator = param.find(' ');
        // A line that lacks its required parameter is dropped without an event or an error, here
        // as in the MyNick, Get, Key, Lock, Supports and ListLen branches.
        if (separator != std::string::npos)
            fire(UserConnectionListener::Direction(), this, param.substr(0, separator), param.substr(separator + 1));
    } else if (command == "Error") {
        if (meansFileNotAvailable(param)) {
            fire(UserConnectionListener::FileNotAvailable(), this);
        } else {
            protocolError(param);
        }
    } else if (command == "GetListLen") {
        fire(UserConnectionListener::GetListLength(), this);
    } else if (command == "Get") {
        const auto dollar = param.find('$');
        if (dollar != std::string::npos) {
            // The wire counts from 1; a position of 0 or below (down to the smallest number) is
            // before the file and arrives as -1.
            const int64_t position = Util::toInt64(param.substr(dollar + 1));
            // The name is converted from the connection's encoding, so listeners get UTF-8.
            // "file.txt$101" arrives as "file.txt" with position 100.
            fire(UserConnectionListener::Get(), this, Utf8::fromCharset(param.substr(0, dollar), encoding),
                 position > 0 ? position - 1 : -1);
        }
    } else if (command == "Key") {
        if (!param.empty())
            fire(UserConnectionListener::Key(), this, param);
    } else if (command == "Lock") {
        if (!param.empty())
            fire(UserConnectionListener::PeerLock(), this, lockOf(param));
    } else if (command == "Send") {
        fire(UserConnectionListener::Send(), this);
    } else if (command == "MaxedOut") {
        fire(UserConnectionListener::MaxedOut(), this, param);
    } else if (command == "Supports") {
        // Spaces alone name no feature.
        const StringTokenizer features(param, ' ');
        if (!features.getTokens().empty())
            fire(UserConnectionListener::Supports(), this, features.getTokens());
    } else if (command.compare(0, 3, "ADC") == 0) {
        // ADC commands tunnelled through NMDC. The whole line goes to the dispatch with the NMDC
        // form switched on, and comes back through the same handle overloads as a native ADC
        // command.
        dispatch(line, true);
    } else if (command == "ListLen") {
        if (!param.empty())
            fire(UserConnectionListener::ListLength(), this, param);
    } else {
        protocolError(text(ResourceManager::MalformedData));
    }
}

void UserConnection::handle(AdcCommand::STA, AdcCommand& command) {
    const auto& params = command.getParameters();
    // The first digit of an ADC status code is its severity, and 2 is fatal: "240" with a text
    // becomes a protocol error with that text, while "151" goes to the listeners as a status. The
    // empty check guards the access to the first character.
    if (params.size() >= 2 && !params[0].empty() && params[0][0] == '2') {
        protocolError(params[1]);
    } else {
        fire(UserConnectionListener::AdcSta(), this, command);
    }
}

void UserConnection::handle(AdcCommand::MSG, AdcCommand& command) {
    // The chat message is processed first, so PrivateMessage comes before AdcMsg. AdcMsg is fired
    // even when handlePM refused the message.
    handlePM(command, false);
    fire(UserConnectionListener::AdcMsg(), this, command);
}

void UserConnection::handle(AdcCommand::SND, AdcCommand& command) { fire(UserConnectionListener::AdcSnd(), this, command); }
void UserConnection::handle(AdcCommand::INF, AdcCommand& command) { fire(UserConnectionListener::AdcInf(), this, command); }
void UserConnection::handle(AdcCommand::GFI, AdcCommand& command) { fire(UserConnectionListener::AdcGfi(), this, command); }
void UserConnection::handle(AdcCommand::PMI, AdcCommand& command) { fire(UserConnectionListener::AdcPmi(), this, command); }
void UserConnection::handle(AdcCommand::SUP, AdcCommand& command) { fire(UserConnectionListener::AdcSup(), this, command); }
void UserConnection::handle(AdcCommand::RES, AdcCommand& command) { fire(UserConnectionListener::AdcRes(), this, command); }
void UserConnection::handle(AdcCommand::GET, AdcCommand& command) { fire(UserConnectionListener::AdcGet(), this, command); }

void UserConnection::handlePM(const AdcCommand& command, bool echo) {
    auto* clients = ClientManager::getInstance();
    const HintedUser hinted = getHintedUser();
    const OnlineUserPtr peer = hinted.user ? clients->findOnlineUser(hinted.user->getCID(), hinted.hint, true) : nullptr;
    // The hub stored here is only a hint, and the peer may be found on another one. Storing that
    // hub makes the next lookup search for our own user where the peer is, so both sides of the
    // message come from the same hub.
    if (peer && peer->getHubUrl() != hinted.hint)
        setHubUrl(peer->getHubUrl());
    const OnlineUserPtr me = clients->findOnlineUser(clients->getOwnCid(), getHubUrl(), true);
    if (!peer || !me) {
        disconnect();
        return;
    }

    // An echo runs the other way: we are the sender and the peer is the recipient.
    const OnlineUserPtr& from = echo ? me : peer;
    const OnlineUserPtr& to = echo ? peer : me;
    auto message = std::make_shared<ChatMessage>(command.getParam(0), from, to, from);
    message->setThirdPerson(command.hasFlag("ME", 1));
    std::string time;
    // The time is replaced only when the sender gave one. The search starts at parameter 1, so
    // message text that begins with "TS" is not taken for it.
    if (command.getParam("TS", 1, time))
        message->setTime(Util::toInt64(time));

    // An echo passes the incoming hook as well, so a hook that refuses it closes the connection
    // although the message has already been sent. Listeners see only messages that got through.
    if (!clients->processChatMessage(message, me->getIdentity(), clients->incomingPrivateMessageHook)) {
        disconnect();
        return;
    }
    fire(UserConnectionListener::PrivateMessage(), this, message);
}

} // namespace vesk

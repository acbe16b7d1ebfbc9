/*
 * Receives UDP datagrams on one thread and routes them as search and upload commands on another.
 * run loops over receiveOne, which passes each non-empty datagram through queuePacket to the
 * worker of packetQueue. There processPacket decrypts what may be encrypted, and processText sends
 * NMDC results straight to the targets and ADC text through dispatch to the handle overloads. When
 * the socket fails, the receive thread re-opens it and keeps trying until that succeeds or a stop
 * is requested. Stopping has a fixed order: flag, wake-up, join, release of the socket, then a
 * wait for the queue to drain.
 */
#include "UDPServer.h"

#include "ClientManager.h"
#include "ConnectivityManager.h"
#include "DebugManager.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SearchManager.h"
#include "SettingsManager.h"
#include "UploadManager.h"
#include "Utf8.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace vesk {

using S = SettingsManager;

namespace {

// A first parameter of another length is refused before a CID is built from it.
constexpr size_t CID_TEXT_LENGTH = 39;
constexpr size_t SUDP_BLOCK_SIZE = 16;
// A random block and at least one block of text and padding.
constexpr size_t SUDP_MIN_LENGTH = 2 * SUDP_BLOCK_SIZE;

void logConnectivity(const std::string& text, LogMessage::Severity severity) {
    LogManager::getInstance()->postMessage(text, severity, ResourceManager::getString(ResourceManager::Connectivity));
}

// Besides the setting only the length decides, so plain text of a fitting length passes too: 48
// bytes may be encrypted, while 40 is no multiple of 16 and 16 is too short.
bool mayBeEncrypted(size_t length) {
    return length >= SUDP_MIN_LENGTH && length % SUDP_BLOCK_SIZE == 0 &&
           SettingsManager::getInstance()->getBool(S::EnableSUDP);
}

std::string configuredPort() {
    return std::to_string(ConnectivityManager::getInstance()->getInt(S::UDPPort));
}

// Hubs learn a system-chosen port only when they next connect, so the one they know comes first.
std::string listenAgain(Socket& socket, const std::string& previousPort) {
    // Read on each attempt, so a port changed meanwhile is used. With "0" configured and 41000
    // bound before, 41000 is tried first and then "0"; a fixed port is tried alone. The failure of
    // the last attempt goes to the caller.
    const std::string wanted = configuredPort();
    if (wanted == "0" && !previousPort.empty()) {
        try {
            return socket.listen(previousPort);
        } catch (const SocketException&) {
        }
    }
    return socket.listen(wanted);
}

bool isNmdcSearchResult(const std::string& text) {
    // Compares from behind the '$' the caller has seen. For a text of just "$", position 1 is its
    // end, so the empty rest compares unequal and nothing is thrown.
    return text.compare(1, 3, "SR ") == 0;
}

} // namespace

// ---- Default targets ----

void UdpCommandTargets::onRES(const AdcCommand& result, const UserPtr& from, const std::string& remoteIp) {
    SearchManager::getInstance()->onRES(result, from, remoteIp);
}

void UdpCommandTargets::onPSR(const AdcCommand& partialSources, const UserPtr& from, const std::string& remoteIp) {
    SearchManager::getInstance()->onPSR(partialSources, from, remoteIp);
}

void UdpCommandTargets::onPBD(const AdcCommand& partialBundle, const UserPtr& from) {
    SearchManager::getInstance()->onPBD(partialBundle, from);
}

void UdpCommandTargets::onUBD(const AdcCommand& command) {
    UploadManager::getInstance()->onUBD(command);
}

void UdpCommandTargets::onUBN(const AdcCommand& command) {
    UploadManager::getInstance()->onUBN(command);
}

void UdpCommandTargets::onSR(const std::string& text, const std::string& remoteIp) {
    SearchManager::getInstance()->onSR(text, remoteIp);
}

UdpCommandTargets& UdpCommandTargets::managers() {
    static UdpCommandTargets instance;
    return instance;
}

// ---- Listening ----

UDPServer::UDPServer(UdpCommandTargets& targets, SocketFactory socketFactory)
    : targets(targets),
      socketFactory(socketFactory ? std::move(socketFactory) : [] { return std::make_unique<Socket>(Socket::UDP); }),
      packetQueue(true, Thread::NORMAL) {}

UDPServer::~UDPServer() {
    stopListening();
}

void UDPServer::startListening() {
    // An earlier receive thread must end first, as it uses the socket and the stop flag replaced
    // below. This also clears the port, so a restart with "0" configured asks the system for a new
    // one.
    stopListening();

    const auto* connectivity = ConnectivityManager::getInstance();
    // Kept local until it listens: if that throws, the member stays null and the server counts as
    // stopped.
    auto fresh = socketFactory();
    fresh->setBindAddress4(connectivity->getStr(S::BindAddress));
    fresh->setBindAddress6(connectivity->getStr(S::BindAddress6));
    fresh->setV4Only(false);
    const std::string bound = fresh->listen(configuredPort());

    // Must be in place before start(), because run tests it at once.
    stopping = std::make_unique<TimerStop>();
    {
        std::lock_guard<std::mutex> l(socketLock);
        socket = std::move(fresh);
    }
    try {
        start();
    } catch (...) {
        // With no thread running the socket must go too, or the next stopListening would take the
        // server for a listening one.
        std::lock_guard<std::mutex> l(socketLock);
        socket.reset();
        throw;
    }
    setPort(bound);
}

void UDPServer::stopListening() {
    if (!socket)
        return;
    // Set before the shutdown, so that the receive thread, once woken, finds the flag and leaves
    // instead of re-opening the socket.
    stopping->request();
    {
        // Wakes the receive thread from its wait; the descriptors stay until it has ended.
        std::lock_guard<std::mutex> l(socketLock);
        socket->shutdown();
    }
    join();
    // Only after the join, since a re-open in progress could still set the port.
    setPort({});
    {
        std::lock_guard<std::mutex> l(socketLock);
        socket.reset();
    }
    waitForQueuedPackets();
}

void UDPServer::waitForQueuedPackets() {
    // A handler that stops the port would wait for itself.
    if (packetQueue.isWorkerThread())
        return;
    // Owned by the task: the worker may still be in set_value when this thread has gone on.
    auto handled = std::make_shared<std::promise<void>>();
    auto done = handled->get_future();
    // Tasks run in order, so this one is reached after the datagrams queued before it. When
    // stopListening calls, the receive thread has ended and adds no more.
    packetQueue.addTask([handled] { handled->set_value(); });
    done.wait();
}

std::string UDPServer::getPort() const {
    std::lock_guard<std::mutex> l(portLock);
    return port;
}

void UDPServer::setPort(const std::string& text) {
    std::lock_guard<std::mutex> l(portLock);
    port = text;
}

// ---- Receive thread ----

int UDPServer::run() {
    std::vector<char> buffer(BUFFER_SIZE);
    while (!stopping->isRequested()) {
        // A wait that times out counts as success, so only a socket error leads to a re-open and
        // only a stop ends the loop.
        if (!receiveOne(buffer.data()) && !reopenAfterError())
            break;
    }
    return 0;
}

bool UDPServer::receiveOne(char* buffer) {
    try {
        if (!socket->wait(RECEIVE_WAIT_MS, true, false).first)
            return true;
        std::string remoteIp;
        const int length = socket->readFrom(buffer, BUFFER_SIZE, remoteIp);
        // An empty datagram is legal and says nothing; so is a read that found none after all.
        if (length > 0)
            queuePacket(buffer, static_cast<size_t>(length), remoteIp);
        return true;
    } catch (const SocketException&) {
        return false;
    }
}

bool UDPServer::reopenAfterError() {
    bool failedBefore = false;
    // A failed attempt clears the port; the one hubs know is still the one to try first.
    const std::string knownPort = getPort();
    // The first attempt comes at once; the interval is waited only after a failure. A stop cuts
    // that wait short, and the function then gives up.
    while (!stopping->isRequested()) {
        if (tryReopen(knownPort, failedBefore))
            return true;
        if (TimerManager::waitFor(REOPEN_INTERVAL, *stopping))
            return false;
    }
    return false;
}

bool UDPServer::tryReopen(const std::string& knownPort, bool& failedBefore) {
    std::string bound;
    try {
        std::lock_guard<std::mutex> l(socketLock);
        // Checked under the lock, so a stop cannot slip in between and miss the new descriptors.
        if (stopping->isRequested())
            return false;
        bound = listenAgain(*socket, knownPort);
    } catch (const SocketException& e) {
        // From here getPort shows the outage. Only its first failure is logged: an hour of
        // attempts 60 seconds apart gives one error, and one message when the port is back.
        setPort({});
        if (!failedBefore) {
            logConnectivity(formatText(ResourceManager::getString(ResourceManager::SearchDisabledX), e.getError()),
                            LogMessage::SEV_ERROR);
        }
        failedBefore = true;
        return false;
    }
    setPort(bound);
    // An error mended at the first attempt leaves no message.
    if (failedBefore)
        logConnectivity(ResourceManager::getString(ResourceManager::SearchEnabledAgain), LogMessage::SEV_INFO);
    return true;
}

void UDPServer::queuePacket(const char* buffer, size_t length, const std::string& remoteIp) {
    // Only this thread adds, so the count cannot pass the bound between the check and the add.
    if (queuedPackets >= MAX_QUEUED_PACKETS) {
        ++droppedPackets;
        return;
    }
    ++queuedPackets;
    // The bytes are copied because the next read fills the same buffer again; mutable lets the
    // task move its copy on.
    packetQueue.addTask([this, bytes = std::string(buffer, length), remoteIp]() mutable {
        // Taken off before the work starts, so the datagram being handled holds no place among
        // those waiting.
        --queuedPackets;
        processPacket(std::move(bytes), remoteIp);
    });
}

// ---- Worker ----

void UDPServer::processPacket(std::string datagram, const std::string& remoteIp) {
    try {
        if (mayBeEncrypted(datagram.size())) {
            SearchManager::getInstance()->decryptSUDP(datagram, datagram.size(),
                                                      reinterpret_cast<const uint8_t*>(datagram.data()));
        }
        // Tested after the decryption step, because processText reads the first and last character
        // and needs at least one.
        if (!datagram.empty())
            processText(datagram, remoteIp);
    } catch (const std::exception&) {
        // Whatever a datagram makes a handler throw, it must not end the worker.
    }
}

void UDPServer::processText(const std::string& text, const std::string& remoteIp) {
    DebugManager::announce(text, DebugManagerListener::KIND_CLIENT_UDP, DebugManagerListener::INCOMING, remoteIp);

    // NMDC text leaves before the checks below, so it needs neither a closing line break nor valid
    // UTF-8. Other texts that start with '$' are dropped.
    if (text.front() == '$') {
        if (isNmdcSearchResult(text))
            targets.onSR(text, remoteIp);
        return;
    }
    if (text.back() != '\n' || !Utf8::isValid(text))
        return;
    // The handle overloads have no address parameter and read it from this member.
    currentRemoteIp = remoteIp;
    dispatch(text.substr(0, text.size() - 1));
}

bool UDPServer::takeSenderCid(AdcCommand& command, UserPtr& user) {
    auto& parameters = command.getParameters();
    if (parameters.empty() || parameters.front().size() != CID_TEXT_LENGTH)
        return false;
    user = ClientManager::getInstance()->findUser(CID(parameters.front()));
    // Removed for an unknown user as well; the callers decide whether an empty user matters.
    parameters.erase(parameters.begin());
    return true;
}

void UDPServer::handle(AdcCommand::RES, AdcCommand& command) {
    UserPtr user;
    if (takeSenderCid(command, user) && user)
        targets.onRES(command, user, currentRemoteIp);
}

void UDPServer::handle(AdcCommand::PSR, AdcCommand& command) {
    UserPtr user;
    // Unlike RES and PBD, this goes on with an empty user too, so onPSR has to cope with one.
    if (takeSenderCid(command, user))
        targets.onPSR(command, user, currentRemoteIp);
}

void UDPServer::handle(AdcCommand::PBD, AdcCommand& command) {
    if (!SettingsManager::getInstance()->getBool(S::UsePartialSharing))
        return;
    UserPtr user;
    if (takeSenderCid(command, user) && user)
        targets.onPBD(command, user);
}

// UBD and UBN take no CID off: the target gets the parameters as they came, and a command without
// any is dropped.
void UDPServer::handle(AdcCommand::UBD, AdcCommand& command) {
    if (!command.getParameters().empty())
        targets.onUBD(command);
}

void UDPServer::handle(AdcCommand::UBN, AdcCommand& command) {
    if (!command.getParameters().empty())
        targets.onUBN(command);
}

} // namespace vesk

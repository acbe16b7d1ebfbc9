#include "Socket.h"

#include "ConnectivityManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TimerManager.h"
#include "Util.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vesk {

namespace {

constexpr int listenBacklog = 20;
// Each attempt is two binds, and another program holding the port on IPv4 is rare: enough attempts
// that the last one practically never fails.
constexpr int systemPortAttempts = 64;
constexpr size_t socksNameLimit = 255;
constexpr uint8_t socksVersion = 0x05;
constexpr uint8_t socksNoAuthentication = 0x00;
constexpr uint8_t socksUserPassword = 0x02;
constexpr uint8_t socksAddressIpv4 = 0x01;
constexpr uint8_t socksAddressName = 0x03;
constexpr uint8_t socksAddressIpv6 = 0x04;
constexpr size_t socksReplyIpv4Length = 10;
constexpr size_t socksReplyIpv6Length = 22;
constexpr uint64_t socksRelayTimeout = 30000;

bool wouldBlock(int error) noexcept {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINPROGRESS;
}

// A transfer call: repeated while interrupted, -1 when it would block, otherwise it raises.
template <typename Call>
ssize_t transfer(Call&& call) {
    for (;;) {
        ssize_t result = call();
        if (result >= 0)
            return result;
        const int error = errno;
        if (error == EINTR)
            continue;
        if (wouldBlock(error))
            return -1;
        throw SocketException(error);
    }
}

// Any other system call: repeated while interrupted, raising on every other failure.
template <typename Call>
auto checked(Call&& call) {
    for (;;) {
        auto result = call();
        if (result >= 0)
            return result;
        if (errno != EINTR)
            throw SocketException(errno);
    }
}

int clampedLength(size_t length) noexcept {
    return static_cast<int>(std::min<size_t>(length, INT_MAX));
}

int pollTimeout(uint64_t milliseconds) noexcept {
    return static_cast<int>(std::min<uint64_t>(milliseconds, INT_MAX));
}

socklen_t addressLength(int family) noexcept {
    return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t portOf(const Socket::addr& address) noexcept {
    switch (address.sa.sa_family) {
    case AF_INET:
        return ntohs(address.sai.sin_port);
    case AF_INET6:
        return ntohs(address.sai6.sin6_port);
    default:
        return 0;
    }
}

void setPort(sockaddr* address, uint16_t port) noexcept {
    if (address->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
    else if (address->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
}

// 0.0.0.0 or ::, which a proxy gives for a relay socket bound to every address of its own.
bool isUnspecified(const Socket::addr& address) noexcept {
    if (address.sa.sa_family == AF_INET)
        return address.sai.sin_addr.s_addr == htonl(INADDR_ANY);
    return address.sa.sa_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&address.sai6.sin6_addr);
}

// The descriptor's remote address with the port put in; no family without one.
Socket::addr peerAddressWithPort(int descriptor, uint16_t port) noexcept {
    Socket::addr peer{};
    socklen_t length = sizeof(peer);
    if (descriptor != -1 && getpeername(descriptor, &peer.sa, &length) == 0)
        setPort(&peer.sa, port);
    return peer;
}

// The proxy connection that the UDP relay was granted on: the proxy ends the relay when it closes.
std::mutex relayConnectionLock;
std::unique_ptr<Socket> relayConnection;

void keepRelayConnection(std::unique_ptr<Socket> connection) {
    {
        std::lock_guard<std::mutex> lock(relayConnectionLock);
        relayConnection.swap(connection);
    }
    // The one replaced closes here, outside the lock.
}

bool outgoingThroughSocks() {
    const auto* connectivity = ConnectivityManager::getInstance();
    return connectivity && connectivity->getInt(SettingsManager::OutgoingConnections) == 1;
}

const SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

// Readable includes the end of the stream and errors, as select reports them.
constexpr short readableEvents = POLLIN | POLLHUP | POLLERR;
constexpr short writableEvents = POLLOUT | POLLHUP | POLLERR;

} // namespace

// ---- Exceptions, handles and addresses ----

std::string SocketException::errorText(int error) {
    // Negative codes are the resolver's (EAI_*), which strerror does not know.
    std::string message = error < 0 ? std::string(gai_strerror(error)) : Util::translateError(error);
    if (message.empty())
        message = formatText("Unknown error: 0x%1$x", error);
    return message;
}

void SocketHandle::reset(int replacement) noexcept {
    if (descriptor != -1)
        ::close(descriptor);
    descriptor = replacement;
}

int SocketHandle::release() noexcept {
    return std::exchange(descriptor, -1);
}

AddressInfo::AddressInfo(std::string address, Type type) : type(type) {
    switch (type) {
    case Ipv4:
        ip4 = std::move(address);
        break;
    case Ipv6:
        ip6 = std::move(address);
        break;
    default:
        hostName = std::move(address);
        break;
    }
}

AddressInfo::AddressInfo(std::string ip4, std::string ip6)
    : type(Dual), ip4(std::move(ip4)), ip6(std::move(ip6)) {}

// ---- Descriptors ----

Socket::~Socket() = default;

int Socket::socketType() const noexcept {
    return protocol == TCP ? SOCK_STREAM : SOCK_DGRAM;
}

SocketHandle& Socket::descriptorOf(int family) noexcept {
    return family == AF_INET6 ? descriptor6 : descriptor4;
}

std::string& Socket::remoteIpOf(int family) noexcept {
    return family == AF_INET6 ? remoteIp6 : remoteIp4;
}

const std::string& Socket::bindAddressOf(int family) const noexcept {
    return family == AF_INET6 ? bindAddress6 : bindAddress4;
}

int Socket::openDescriptor(int family) {
    const int descriptor = checked([&] { return ::socket(family, socketType() | SOCK_CLOEXEC, protocol); });
    adoptDescriptor(descriptor, family);
    if (family == AF_INET6) {
        // Only before binding: each family has a descriptor of its own on a shared port.
        const int on = 1;
        checked([&] { return setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)); });
    }
    return descriptor;
}

void Socket::adoptDescriptor(int descriptor, int family) {
    SocketHandle handle(descriptor);
    if (family != AF_INET && family != AF_INET6)
        throw SocketException(formatText("Unknown protocol %d", family));

    const int flags = checked([&] { return fcntl(descriptor, F_GETFL); });
    checked([&] { return fcntl(descriptor, F_SETFL, flags | O_NONBLOCK); });
    // TCP only: it lets a listener rebind past connections left in TIME_WAIT. A UDP port has none
    // of those, and there it would let a second listener share the port and take its datagrams.
    if (protocol == TCP) {
        const int on = 1;
        checked([&] { return setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)); });
    }
    descriptorOf(family).reset(handle.release());
}

void Socket::shutdown() noexcept {
    for (SocketHandle* handle : {&descriptor4, &descriptor6}) {
        if (handle->valid())
            ::shutdown(handle->get(), SHUT_RDWR);
    }
}

void Socket::close() noexcept {
    descriptor4.reset();
    descriptor6.reset();
}

void Socket::disconnect() noexcept {
    shutdown();
    close();
}

void Socket::setBlockingMode(bool block) {
    for (SocketHandle* handle : {&descriptor4, &descriptor6}) {
        if (!handle->valid())
            continue;
        const int descriptor = handle->get();
        const int flags = checked([&] { return fcntl(descriptor, F_GETFL); });
        checked([&] { return fcntl(descriptor, F_SETFL, block ? flags & ~O_NONBLOCK : flags | O_NONBLOCK); });
    }
}

int Socket::getOptionInt(int option) {
    const int descriptor = pickConnectedDescriptor();
    int value = 0;
    socklen_t length = sizeof(value);
    checked([&] { return getsockopt(descriptor, SOL_SOCKET, option, &value, &length); });
    return value;
}

void Socket::setOptionInt(int option, int value) {
    for (SocketHandle* handle : {&descriptor4, &descriptor6}) {
        if (handle->valid())
            checked([&] { return setsockopt(handle->get(), SOL_SOCKET, option, &value, sizeof(value)); });
    }
}

// ---- Readiness ----

// poll in place of select: descriptors above FD_SETSIZE are common in a busy daemon.
Socket::Readiness Socket::pollDescriptors(short events, uint64_t milliseconds, int wakeDescriptor) const {
    pollfd entries[3];
    nfds_t count = 0;
    for (const SocketHandle* handle : {&descriptor4, &descriptor6}) {
        if (handle->valid())
            entries[count++] = pollfd{handle->get(), events, 0};
    }
    const nfds_t socketCount = count;
    if (wakeDescriptor != -1)
        entries[count++] = pollfd{wakeDescriptor, POLLIN, 0};
    checked([&] { return ::poll(entries, count, pollTimeout(milliseconds)); });

    Readiness readiness;
    for (nfds_t i = 0; i < socketCount; ++i) {
        if (entries[i].fd == descriptor4.get())
            readiness.events4 = entries[i].revents;
        else
            readiness.events6 = entries[i].revents;
    }
    readiness.woken = socketCount < count && (entries[socketCount].revents & POLLIN);
    return readiness;
}

int Socket::socketError(int descriptor) {
    int error = 0;
    socklen_t length = sizeof(error);
    checked([&] { return getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length); });
    return error;
}

bool Socket::connectedNow(int descriptor) {
    pollfd entry{descriptor, POLLOUT, 0};
    checked([&] { return ::poll(&entry, 1, 0); });
    return (entry.revents & writableEvents) && socketError(descriptor) == 0;
}

int Socket::pickConnectedDescriptor() {
    if (!descriptor6.valid())
        return descriptor4.get();
    if (!descriptor4.valid())
        return descriptor6.get();
    if (connectedNow(descriptor6.get())) {
        descriptor4.reset();
        return descriptor6.get();
    }
    if (connectedNow(descriptor4.get())) {
        descriptor6.reset();
        return descriptor4.get();
    }
    return descriptor6.get();
}

int Socket::pickReadableDescriptor() const {
    if (!descriptor6.valid())
        return descriptor4.get();
    if (!descriptor4.valid())
        return descriptor6.get();
    const Readiness readiness = pollDescriptors(POLLIN, 0);
    const bool readable4 = readiness.events4 & readableEvents;
    const bool readable6 = readiness.events6 & readableEvents;
    if (readable4 && readable6)
        return ipv6Turn.exchange(!ipv6Turn) ? descriptor6.get() : descriptor4.get();
    return readable6 ? descriptor6.get() : descriptor4.get();
}

std::pair<bool, bool> Socket::wait(uint64_t milliseconds, bool checkRead, bool checkWrite) {
    const WaitResult result = waitOrWake(milliseconds, checkRead, checkWrite, -1);
    return {result.readable, result.writable};
}

Socket::WaitResult Socket::waitOrWake(uint64_t milliseconds, bool checkRead, bool checkWrite, int wakeDescriptor) {
    if (checkRead && hasBufferedInput())
        return {true, false, false};
    const short events = static_cast<short>((checkRead ? POLLIN : 0) | (checkWrite ? POLLOUT : 0));
    const Readiness readiness = pollDescriptors(events, milliseconds, wakeDescriptor);
    const short all = readiness.events4 | readiness.events6;
    return {checkRead && (all & readableEvents), checkWrite && (all & writableEvents), readiness.woken};
}

// ---- Addresses ----

namespace {

bool isDecimal(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The resolver reads a service text as strtoul does (leading blanks and a sign too) and keeps only
// the low 16 bits, so "70000", "+70000" or "-4294967216" would quietly become some other port.
bool isNumericPortOutOfRange(const std::string& port) {
    const char* text = port.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (port.empty() || *end != '\0')
        return false;
    return errno == ERANGE || value > 65535 || std::strchr(text, '-') != nullptr;
}

} // namespace

Socket::AddrInfoPtr Socket::resolveAddresses(const std::string& host, const std::string& port, int family,
                                             int flags) const {
    if (isNumericPortOutOfRange(port))
        throw SocketException(EAI_SERVICE);
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = socketType();
    hints.ai_protocol = protocol;

    addrinfo* result = nullptr;
    const int error = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(),
                                  &hints, &result);
    if (error != 0)
        throw SocketException(error == EAI_SYSTEM ? errno : error);
    return AddrInfoPtr(result, &freeaddrinfo);
}

std::string Socket::resolve(const std::string& host, int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = flags;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0)
        return {};
    AddrInfoPtr results(result, &freeaddrinfo);
    try {
        return addressToText(result->ai_addr, result->ai_addrlen);
    } catch (const SocketException&) {
        return {};
    }
}

std::string Socket::addressToText(const sockaddr* address, socklen_t length) {
    char buffer[1024];
    const int error = getnameinfo(address, length, buffer, sizeof(buffer), nullptr, 0, NI_NUMERICHOST);
    if (error != 0)
        throw SocketException(error);
    return buffer;
}

namespace {

bool isOneHost(const std::string& numeric) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(numeric, error);
    if (error)
        return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    if (address.is_unspecified() || address.is_multicast())
        return false;
    return !address.is_v4() || address.to_v4() != boost::asio::ip::address_v4::broadcast();
}

} // namespace

std::string Socket::oneHostAddress(const std::string& ip) {
    const auto numeric = resolve(ip, AF_UNSPEC, AI_NUMERICHOST);
    return isOneHost(numeric) ? numeric : std::string();
}

std::string Socket::canonicalAddress(const std::string& ip) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(ip, error);
    if (error)
        return ip;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

std::string Socket::getRemoteIp() const {
    return descriptor6.valid() ? remoteIp6 : remoteIp4;
}

bool Socket::localAddress(addr& local, socklen_t& length) {
    const int descriptor = pickConnectedDescriptor();
    length = sizeof(local);
    return descriptor != -1 && getsockname(descriptor, &local.sa, &length) == 0;
}

std::string Socket::getLocalIp() {
    addr local{};
    socklen_t length;
    if (!localAddress(local, length))
        return {};
    try {
        return addressToText(&local.sa, length);
    } catch (const SocketException&) {
        return {};
    }
}

uint16_t Socket::getLocalPort() {
    addr local{};
    socklen_t length;
    return localAddress(local, length) ? portOf(local) : 0;
}

// ---- Connecting ----

void Socket::bindLocal(int family, const std::string& localPort) {
    const std::string& bindAddress = bindAddressOf(family);
    if (localPort.empty() && bindAddress.empty())
        return;
    // With no address only the port is chosen: the wildcard, where the resolver would give the
    // loopback, which reaches no other network.
    auto local = resolveAddresses(bindAddress, localPort, family, bindAddress.empty() ? AI_PASSIVE : 0);
    const int descriptor = descriptorOf(family).get();
    checked([&] { return ::bind(descriptor, local->ai_addr, local->ai_addrlen); });
}

void Socket::startAttempts(const std::string& host, const std::string& port, const std::string& localPort,
                           std::string& lastError) {
    auto results = resolveAddresses(host, port, AF_UNSPEC, 0);
    for (const addrinfo* candidate = results.get(); candidate; candidate = candidate->ai_next) {
        const int family = candidate->ai_family;
        if ((family != AF_INET && family != AF_INET6) || descriptorOf(family).valid())
            continue;
        if (family == AF_INET6 && v4Only) {
            lastError = ResourceManager::getString(ResourceManager::ConnectionIpv6Unsupported);
            continue;
        }

        try {
            const int descriptor = openDescriptor(family);
            bindLocal(family, localPort);
            transfer([&] { return ::connect(descriptor, candidate->ai_addr, candidate->ai_addrlen); });
            remoteIpOf(family) = addressToText(candidate->ai_addr, candidate->ai_addrlen);
        } catch (const SocketException& e) {
            descriptorOf(family).reset();
            lastError = e.getError();
        }
    }
}

void Socket::connect(const AddressInfo& address, const std::string& port, const std::string& localPort) {
    disconnect();
    remoteIp4.clear();
    remoteIp6.clear();

    std::string lastError;
    switch (address.type) {
    case AddressInfo::Ipv4:
        startAttempts(address.ip4, port, localPort, lastError);
        break;
    case AddressInfo::Ipv6:
        startAttempts(address.ip6, port, localPort, lastError);
        break;
    case AddressInfo::HostName:
        startAttempts(address.hostName, port, localPort, lastError);
        break;
    case AddressInfo::Dual:
        // An IPv6 text that does not resolve is one failed attempt; the IPv4 one still runs.
        try {
            startAttempts(address.ip6, port, localPort, lastError);
        } catch (const SocketException& e) {
            lastError = e.getError();
        }
        // Nor does one of IPv4 end the IPv6 attempt already started.
        try {
            startAttempts(address.ip4, port, localPort, lastError);
        } catch (const SocketException&) {
            if (remoteIp6.empty())
                throw;
        }
        break;
    }

    if (remoteIp4.empty() && remoteIp6.empty()) {
        if (lastError.empty())
            throw SocketException(EADDRNOTAVAIL);
        throw SocketException(lastError);
    }
}

bool Socket::settleAttempt(SocketHandle& finished, SocketHandle& other) {
    const int error = socketError(finished.get());
    if (error == 0) {
        other.reset();
        return true;
    }
    if (!other.valid())
        throw SocketException(error);
    finished.reset();
    return false;
}

bool Socket::waitForConnect(uint64_t milliseconds) {
    const Readiness readiness = pollDescriptors(POLLOUT, milliseconds);
    if (descriptor6.valid() && (readiness.events6 & writableEvents) && settleAttempt(descriptor6, descriptor4))
        return true;
    if (!descriptor4.valid() || !(readiness.events4 & writableEvents))
        return false;
    return settleAttempt(descriptor4, descriptor6);
}

bool Socket::waitForAccept(uint64_t /*milliseconds*/) {
    return true;
}

// ---- Listening ----

uint16_t Socket::listenFamily(int family, const std::string& port, uint16_t boundPort) {
    AddrInfoPtr results(nullptr, &freeaddrinfo);
    try {
        // No AI_ADDRCONFIG: it hides both families on a host whose only network is the loopback.
        // A family the system lacks fails at socket() below and is skipped there.
        results = resolveAddresses(bindAddressOf(family), port, family, AI_PASSIVE);
    } catch (const SocketException&) {
        return boundPort;
    }

    SocketHandle& handle = descriptorOf(family);
    for (addrinfo* candidate = results.get(); candidate && !handle.valid(); candidate = candidate->ai_next) {
        try {
            const int descriptor = openDescriptor(family);
            if (boundPort != 0)
                setPort(candidate->ai_addr, boundPort);
            checked([&] { return ::bind(descriptor, candidate->ai_addr, candidate->ai_addrlen); });
            addr local{};
            socklen_t length = sizeof(local);
            checked([&] { return getsockname(descriptor, &local.sa, &length); });
            if (protocol == TCP)
                checked([&] { return ::listen(descriptor, listenBacklog); });
            boundPort = portOf(local);
        } catch (const SocketException&) {
            handle.reset();
        }
    }
    return boundPort;
}

std::string Socket::listen(const std::string& port) {
    // The port the system picks for IPv6 may be held on IPv4 by another program; listening on IPv6
    // alone would announce a port that peers reaching us over IPv4 find closed, so pick again.
    const int attempts = port == "0" && !v4Only ? systemPortAttempts : 1;
    uint16_t boundPort = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        disconnect();
        boundPort = v4Only ? 0 : listenFamily(AF_INET6, port, 0);
        boundPort = listenFamily(AF_INET, port, boundPort);
        if (hasV4Descriptor() || !hasV6Descriptor())
            break;
    }
    if (boundPort == 0)
        throw SocketException("Could not open port for listening");
    return std::to_string(boundPort);
}

uint16_t Socket::accept(const Socket& listeningSocket) {
    disconnect();
    const int listening = listeningSocket.pickReadableDescriptor();
    addr remote{};
    socklen_t length = sizeof(remote);
    const int descriptor = checked([&] { return ::accept4(listening, &remote.sa, &length, SOCK_CLOEXEC); });
    const int family = remote.sa.sa_family;
    adoptDescriptor(descriptor, family);
    remoteIpOf(family) = addressToText(&remote.sa, length);
    return portOf(remote);
}

// ---- Transfers ----

int Socket::read(void* buffer, size_t length) {
    ssize_t result;
    if (protocol == TCP) {
        const int descriptor = pickConnectedDescriptor();
        result = transfer([&] { return ::recv(descriptor, buffer, clampedLength(length), 0); });
    } else {
        const int descriptor = pickReadableDescriptor();
        result = transfer([&] { return ::recvfrom(descriptor, buffer, clampedLength(length), 0, nullptr, nullptr); });
    }
    if (result > 0)
        bytesReceived += static_cast<uint64_t>(result);
    return static_cast<int>(result);
}

int Socket::readFrom(void* buffer, size_t length, std::string& remoteAddress) {
    const int descriptor = pickReadableDescriptor();
    addr remote{};
    socklen_t remoteLength = sizeof(remote);
    const ssize_t result = transfer(
        [&] { return ::recvfrom(descriptor, buffer, clampedLength(length), 0, &remote.sa, &remoteLength); });
    if (result <= 0) {
        remoteAddress.clear();
        return static_cast<int>(result);
    }
    bytesReceived += static_cast<uint64_t>(result);
    remoteAddress = addressToText(&remote.sa, remoteLength);
    return static_cast<int>(result);
}

int Socket::write(const void* buffer, size_t length) {
    const int descriptor = pickConnectedDescriptor();
    // MSG_NOSIGNAL: a peer that has gone is an error of this call, not a signal to the process.
    const ssize_t result = transfer([&] { return ::send(descriptor, buffer, clampedLength(length), MSG_NOSIGNAL); });
    if (result > 0)
        bytesSent += static_cast<uint64_t>(result);
    return static_cast<int>(result);
}

int Socket::writeFromFile(int fileDescriptor, size_t length) {
    const int descriptor = pickConnectedDescriptor();
    const ssize_t result =
        transfer([&] { return ::sendfile(descriptor, fileDescriptor, nullptr, static_cast<size_t>(clampedLength(length))); });
    if (result > 0)
        bytesSent += static_cast<uint64_t>(result);
    return static_cast<int>(result);
}

int Socket::sendDatagram(int family, const void* buffer, size_t length, const sockaddr* to, socklen_t toLength) {
    SocketHandle& handle = descriptorOf(family);
    const int descriptor = handle.valid() ? handle.get() : openDescriptor(family);
    const ssize_t result = checked(
        [&] { return ::sendto(descriptor, buffer, clampedLength(length), MSG_NOSIGNAL, to, toLength); });
    bytesSent += static_cast<uint64_t>(result);
    return static_cast<int>(result);
}

int Socket::sendTo(const std::string& address, const std::string& port, const void* buffer, size_t length) {
    if (length < 1)
        return 0;
    if (address.empty() || port.empty())
        throw SocketException(EADDRNOTAVAIL);
    if (outgoingThroughSocks() && hasSocksUdpRelay())
        return sendToRelay(address, port, buffer, length);

    auto results = resolveAddresses(address, port, AF_UNSPEC, 0);
    return sendDatagram(results->ai_family, buffer, length, results->ai_addr, results->ai_addrlen);
}

// ---- SOCKS5 ----

uint64_t Socket::remainingTime(uint64_t start, uint64_t limit) {
    if (limit == 0)
        return 0;
    const uint64_t now = TimerManager::getTick();
    if (now > start + limit)
        throw SocketException(ResourceManager::getString(ResourceManager::ConnectionTimeout));
    return start + limit - now;
}

void Socket::writeAll(const uint8_t* bytes, size_t length, uint64_t milliseconds) {
    const uint64_t start = TimerManager::getTick();
    const size_t chunk = static_cast<size_t>(std::max(1, getOptionInt(SO_SNDBUF)));
    size_t written = 0;
    while (written < length) {
        const int result = Socket::write(bytes + written, std::min(chunk, length - written));
        if (result > 0) {
            written += static_cast<size_t>(result);
            continue;
        }
        // A wait that ends without room is the time limit, also when the limit is zero.
        if (!Socket::wait(remainingTime(start, milliseconds), false, true).second)
            throw SocketException(ResourceManager::getString(ResourceManager::ConnectionTimeout));
    }
}

size_t Socket::readUntil(uint8_t* buffer, size_t length, const CompletionCheck& complete, uint64_t milliseconds) {
    const uint64_t start = TimerManager::getTick();
    size_t count = 0;
    while (count < length) {
        const int result = Socket::read(buffer + count, length - count);
        if (result == 0)
            return count;
        if (result < 0) {
            if (!Socket::wait(remainingTime(start, milliseconds), true, false).first)
                return count;
            continue;
        }
        count += static_cast<size_t>(result);
        if (complete(buffer, count))
            return count;
    }
    return count;
}

size_t Socket::socksRead(uint8_t* buffer, size_t length, uint64_t milliseconds) {
    return readUntil(buffer, length, [length](const uint8_t*, size_t count) { return count == length; },
                     milliseconds);
}

void Socket::socksAuthenticate(uint64_t milliseconds) {
    const uint64_t start = TimerManager::getTick();
    const std::string& user = settings().getStr(SettingsManager::SocksUser);
    const std::string& password = settings().getStr(SettingsManager::SocksPassword);
    const bool credentials = !user.empty() || !password.empty();
    // Each length goes into one byte on the wire.
    if (user.size() > socksNameLimit || password.size() > socksNameLimit)
        throw SocketException("The socks user name or password is longer than 255 bytes");

    const uint8_t greeting[] = {socksVersion, 0x01, credentials ? socksUserPassword : socksNoAuthentication};
    writeAll(greeting, sizeof(greeting), remainingTime(start, milliseconds));

    uint8_t answer[2];
    if (socksRead(answer, sizeof(answer), remainingTime(start, milliseconds)) < sizeof(answer))
        throw SocketException(ResourceManager::getString(ResourceManager::SocksFailed));
    if (!credentials) {
        if (answer[1] != socksNoAuthentication)
            throw SocketException(ResourceManager::getString(ResourceManager::SocksNeedsAuth));
        return;
    }
    if (answer[1] != socksUserPassword)
        throw SocketException(ResourceManager::getString(ResourceManager::SocksAuthUnsupported));

    ByteVector login;
    login.push_back(0x01);
    login.push_back(static_cast<uint8_t>(user.size()));
    login.insert(login.end(), user.begin(), user.end());
    login.push_back(static_cast<uint8_t>(password.size()));
    login.insert(login.end(), password.begin(), password.end());
    writeAll(login.data(), login.size(), remainingTime(start, milliseconds));
    std::fill(login.begin(), login.end(), 0);

    if (socksRead(answer, sizeof(answer), remainingTime(start, milliseconds)) < sizeof(answer) || answer[1] != 0x00)
        throw SocketException(ResourceManager::getString(ResourceManager::SocksAuthFailed));
}

void Socket::appendSocksAddress(const std::string& host, const std::string& port, ByteVector& bytes) const {
    // Only a decimal port fits the two bytes; anything else would go out as some other port.
    if (!isDecimal(port) || isNumericPortOutOfRange(port))
        throw SocketException(EAI_SERVICE);
    // A proxy may take a name of length 0 for its own machine.
    if (host.empty())
        throw SocketException(EADDRNOTAVAIL);
    if (settings().getBool(SettingsManager::SocksResolve)) {
        if (host.size() > socksNameLimit)
            throw SocketException("The host name is longer than 255 bytes");
        bytes.push_back(socksAddressName);
        bytes.push_back(static_cast<uint8_t>(host.size()));
        bytes.insert(bytes.end(), host.begin(), host.end());
    } else {
        auto results = resolveAddresses(host, {}, AF_UNSPEC, 0);
        const auto* resolved = reinterpret_cast<const addr*>(results->ai_addr);
        if (results->ai_family == AF_INET) {
            const auto* raw = reinterpret_cast<const uint8_t*>(&resolved->sai.sin_addr);
            bytes.push_back(socksAddressIpv4);
            bytes.insert(bytes.end(), raw, raw + 4);
        } else if (results->ai_family == AF_INET6) {
            const auto* raw = reinterpret_cast<const uint8_t*>(&resolved->sai6.sin6_addr);
            bytes.push_back(socksAddressIpv6);
            bytes.insert(bytes.end(), raw, raw + 16);
        } else {
            throw SocketException(EAFNOSUPPORT);
        }
    }

    const auto portNumber = static_cast<uint16_t>(std::stoul(port));
    bytes.push_back(static_cast<uint8_t>(portNumber >> 8));
    bytes.push_back(static_cast<uint8_t>(portNumber & 0xff));
}

void Socket::parseSocksReply(const uint8_t* reply, size_t length, addr& boundAddress) {
    if (length < socksReplyIpv4Length || reply[0] != socksVersion)
        throw SocketException(ResourceManager::getString(ResourceManager::SocksUnsupportedResponse));
    if (reply[1] != 0x00)
        throw SocketException(ResourceManager::getString(ResourceManager::SocksFailed));

    boundAddress = addr{};
    if (reply[3] == socksAddressIpv4 && length == socksReplyIpv4Length) {
        boundAddress.sai.sin_family = AF_INET;
        std::memcpy(&boundAddress.sai.sin_addr, reply + 4, 4);
        std::memcpy(&boundAddress.sai.sin_port, reply + 8, 2);
    } else if (reply[3] == socksAddressIpv6 && length == socksReplyIpv6Length) {
        boundAddress.sai6.sin6_family = AF_INET6;
        std::memcpy(&boundAddress.sai6.sin6_addr, reply + 4, 16);
        std::memcpy(&boundAddress.sai6.sin6_port, reply + 20, 2);
    } else {
        throw SocketException(ResourceManager::getString(ResourceManager::SocksUnsupportedResponse));
    }
}

void Socket::socksConnect(addr& boundAddress, const RequestBuilder& buildRequest, uint64_t milliseconds) {
    const std::string& server = settings().getStr(SettingsManager::SocksServer);
    const int port = settings().getInt(SettingsManager::SocksPort);
    if (server.empty() || port == 0)
        throw SocketException(ResourceManager::getString(ResourceManager::SocksFailed));

    const uint64_t start = TimerManager::getTick();
    // The proxy may be reachable over IPv6 even for a connection that is otherwise IPv4 only.
    const bool keepV4Only = std::exchange(v4Only, false);
    try {
        Socket::connect(AddressInfo(server, AddressInfo::HostName), std::to_string(port), {});
    } catch (...) {
        v4Only = keepV4Only;
        throw;
    }
    v4Only = keepV4Only;

    // A proxy name with addresses of both families: the attempt of one may be refused while the
    // other's is still under way, and only the time limit ends the wait.
    while (!Socket::waitForConnect(remainingTime(start, milliseconds))) {
        if (milliseconds == 0 || TimerManager::getTick() >= start + milliseconds)
            throw SocketException(ResourceManager::getString(ResourceManager::SocksFailed));
    }
    socksAuthenticate(remainingTime(start, milliseconds));

    ByteVector request;
    buildRequest(request);
    writeAll(request.data(), request.size(), remainingTime(start, milliseconds));

    // Never read past the reply: what follows it is the connection's own first bytes.
    ByteVector reply(socksReplyIpv6Length);
    size_t count = socksRead(reply.data(), socksReplyIpv4Length, remainingTime(start, milliseconds));
    if (count == socksReplyIpv4Length && reply[3] == socksAddressIpv6)
        count += socksRead(reply.data() + count, socksReplyIpv6Length - count, remainingTime(start, milliseconds));
    reply.resize(count);
    parseSocksReply(reply.data(), reply.size(), boundAddress);
}

void Socket::socksConnect(const AddressInfo& address, const std::string& port, uint64_t milliseconds) {
    const std::string& target = address.type == AddressInfo::Ipv4       ? address.ip4
                                : address.type == AddressInfo::HostName ? address.hostName
                                                                        : address.ip6;
    addr bound{};
    socksConnect(
        bound,
        [&](ByteVector& request) {
            request = {socksVersion, 0x01, 0x00};
            appendSocksAddress(target, port, request);
        },
        milliseconds);

    const int family = bound.sa.sa_family;
    remoteIpOf(family) = addressToText(&bound.sa, addressLength(family));
}

std::mutex Socket::udpRelayLock;
Socket::SocksRelay Socket::udpRelayAddress;

Socket::SocksRelay Socket::currentRelay() {
    std::lock_guard<std::mutex> lock(udpRelayLock);
    return udpRelayAddress;
}

void Socket::setRelay(const SocksRelay& relay) {
    std::lock_guard<std::mutex> lock(udpRelayLock);
    udpRelayAddress = relay;
}

bool Socket::hasSocksUdpRelay() {
    return currentRelay().address.sa.sa_family != 0;
}

void Socket::socksUpdated() {
    setRelay(SocksRelay{});
    keepRelayConnection(nullptr);
    if (!outgoingThroughSocks())
        return;

    SocksRelay relay;
    auto proxy = std::make_unique<Socket>(TCP);
    proxy->socksConnect(
        relay.address,
        [&proxy](ByteVector& request) {
            request = {socksVersion, 0x03, 0x00};
            if (proxy->hasV6Descriptor()) {
                request.push_back(socksAddressIpv6);
                request.insert(request.end(), 16, 0x00);
            } else {
                request.push_back(socksAddressIpv4);
                request.insert(request.end(), 4, 0x00);
            }
            request.insert(request.end(), {0x00, 0x00});
        },
        socksRelayTimeout);
    // Such a relay is reached at the proxy's address: sent to 0.0.0.0 or ::, datagrams would
    // stay on this machine. An IPv4 relay cannot be reached at an IPv6 address.
    if (isUnspecified(relay.address)) {
        const addr proxyAddress = peerAddressWithPort(proxy->pickConnectedDescriptor(), portOf(relay.address));
        const int family = proxyAddress.sa.sa_family;
        if (family == AF_INET || (family == AF_INET6 && relay.address.sa.sa_family == AF_INET6))
            relay.address = proxyAddress;
    }

    if (portOf(relay.address) == 0) {
        throw SocketException(formatText(ResourceManager::getString(ResourceManager::SocksSetupError),
                                         ResourceManager::getString(ResourceManager::SocksUnsupportedResponse)));
    }
    relay.length = addressLength(relay.address.sa.sa_family);
    keepRelayConnection(std::move(proxy));
    setRelay(relay);
}

int Socket::sendToRelay(const std::string& address, const std::string& port, const void* buffer, size_t length) {
    const SocksRelay relay = currentRelay();
    ByteVector datagram = {0x00, 0x00, 0x00};
    appendSocksAddress(address, port, datagram);
    const auto* payload = static_cast<const uint8_t*>(buffer);
    datagram.insert(datagram.end(), payload, payload + length);
    return sendDatagram(relay.address.sa.sa_family, datagram.data(), datagram.size(), &relay.address.sa, relay.length);
}

} // namespace vesk

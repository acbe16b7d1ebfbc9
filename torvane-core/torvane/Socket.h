#ifndef TORVANE_SOCKET_H
#define TORVANE_SOCKET_H

#include "Exception.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// A socket failure: from a system error number (kept as the code) or from a text (code 0).
class SocketException : public Exception {
public:
    explicit SocketException(const std::string& error) : Exception(error) {}
    explicit SocketException(int error) : Exception(errorText(error), error) {}

    // The system's text for the error, or its number in hexadecimal when the system has none.
    static std::string errorText(int error);
};

class SSLSocketException : public SocketException {
public:
    using SocketException::SocketException;
};

// Owns one descriptor (-1: none) and closes it when replaced or destroyed.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int descriptor) noexcept : descriptor(descriptor) {}
    ~SocketHandle() { reset(); }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    void reset(int replacement = -1) noexcept;
    int release() noexcept;
    int get() const noexcept { return descriptor; }
    bool valid() const noexcept { return descriptor != -1; }

private:
    int descriptor = -1;
};

// What a caller asks to connect to.
struct AddressInfo {
    enum Type { Ipv4 = 0, Ipv6 = 1, HostName = 2, Dual = 3 };

    // A numeric address of one family, or a host name.
    AddressInfo(std::string address, Type type);
    // Both numeric addresses of one peer; IPv6 is tried first.
    AddressInfo(std::string ip4, std::string ip6);

    Type type;
    std::string ip4;
    std::string ip6;
    std::string hostName;
};

// A TCP or UDP socket with at most one non-blocking descriptor per address family, so that a
// server listens on both families on one port and an outgoing connection races IPv6 against IPv4.
// Operations that would block return -1; waiting is explicit through wait and the waitFor calls.
// Every descriptor is close-on-exec, so no child process inherits a connection.
//
// One thread uses a socket at a time (its buffered socket's thread or a listener thread). The byte
// counters and the SOCKS5 relay address are process-wide and safe to use from any thread.
// SSLSocket overrides the virtual operations that a TLS connection changes; the SOCKS5 steps use
// the plain operations explicitly, so a TLS socket tunnels through the proxy before its handshake.
class Socket {
public:
    enum Protocol { TCP = IPPROTO_TCP, UDP = IPPROTO_UDP };

    union addr {
        sockaddr sa;
        sockaddr_in sai;
        sockaddr_in6 sai6;
        sockaddr_storage sas;
    };

    using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;
    using ByteVector = std::vector<uint8_t>;
    using RequestBuilder = std::function<void(ByteVector&)>;
    using CompletionCheck = std::function<bool(const uint8_t*, size_t)>;

    explicit Socket(Protocol protocol = TCP) noexcept : protocol(protocol) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket();

    // Starts non-blocking attempts to the address; waitForConnect tells when one has completed.
    // An empty local port and empty bind addresses leave the choice to the system.
    virtual void connect(const AddressInfo& address, const std::string& port, const std::string& localPort);
    virtual int write(const void* buffer, size_t length);
    // Plain sockets only: sends up to length bytes of the file from its current offset, which
    // advances, with sendfile; -1 when it would block, 0 at the file's end. A peer that has gone
    // raises SIGPIPE here, so the process must ignore it, as the daemon does.
    int writeFromFile(int fileDescriptor, size_t length);
    // One datagram; through the SOCKS5 relay while outgoing connections use the proxy.
    virtual int sendTo(const std::string& address, const std::string& port, const void* buffer, size_t length);
    virtual void shutdown() noexcept;
    virtual void close() noexcept;
    virtual bool waitForConnect(uint64_t milliseconds);
    virtual bool waitForAccept(uint64_t milliseconds);
    // 0 when the peer has closed the connection.
    virtual int read(void* buffer, size_t length);
    virtual int readFrom(void* buffer, size_t length, std::string& remoteAddress);
    struct WaitResult {
        bool readable = false;
        bool writable = false;
        bool woken = false;
    };

    // (readable, writable) among the checks asked for. Input that a TLS layer has read ahead counts
    // as readable at once.
    std::pair<bool, bool> wait(uint64_t milliseconds, bool checkRead, bool checkWrite);
    // The same, but it also ends when the wake-up descriptor (-1: none) becomes readable: another
    // thread's signal that work is queued for the waiting one, which drains the descriptor itself.
    WaitResult waitOrWake(uint64_t milliseconds, bool checkRead, bool checkWrite, int wakeDescriptor);
    // Binds both families (IPv6 first) to one port, "0" for any; returns the bound port.
    virtual std::string listen(const std::string& port);
    // Takes one pending connection of the listening socket; returns the peer's port.
    virtual uint16_t accept(const Socket& listeningSocket);

    virtual bool isTls() const noexcept { return false; }
    virtual bool isCertTrusted() const noexcept { return false; }
    virtual bool keyprintMatches() const noexcept { return true; }
    virtual std::string getTlsInfo() const { return {}; }
    virtual ByteVector getPeerKeyprint() const { return {}; }
    virtual bool checkPeerKeyprint(const std::string& /*expectedKeyprint*/, bool /*allowUntrusted*/) {
        return true;
    }

    void disconnect() noexcept;

    std::string getRemoteIp() const;
    bool hasV6Descriptor() const noexcept { return descriptor6.valid(); }
    bool hasV4Descriptor() const noexcept { return descriptor4.valid(); }
    std::string getLocalIp();
    uint16_t getLocalPort();

    void setBindAddress4(const std::string& address) { bindAddress4 = address; }
    void setBindAddress6(const std::string& address) { bindAddress6 = address; }
    void setV4Only(bool only) noexcept { v4Only = only; }
    bool getV4Only() const noexcept { return v4Only; }

    // The first numeric address of the host in the family, looked up with getaddrinfo's flags;
    // empty on any failure.
    static std::string resolve(const std::string& host, int family, int flags = 0);
    AddrInfoPtr resolveAddresses(const std::string& host, const std::string& port, int family, int flags) const;
    static std::string addressToText(const sockaddr* address, socklen_t length);
    // One address has many spellings ("0:0::1" for "::1", "::ffff:1.2.3.4" for 1.2.3.4): the one
    // form of a numeric address, the IPv4 one for an IPv4 address written as IPv6; any other text as given.
    static std::string canonicalAddress(const std::string& ip);
    // The numeric address, when the text is one that names one host; empty for the unspecified
    // address ("0.0.0.0", "::", which reach our own), a group, the broadcast address and a name. A
    // name would be looked up on the sending thread for as long as a resolver of the sender's
    // choosing takes, and an NMDC searcher names its address itself, as an ADC hub relays what a
    // user announced. IPv4-mapped addresses are judged as their IPv4 form.
    static std::string oneHostAddress(const std::string& ip);

    int getOptionInt(int option);
    void setOptionInt(int option, int value);
    void setBlockingMode(bool block);

    // CONNECT through the SOCKS5 proxy of the settings; the proxy's bound address becomes the
    // remote address.
    void socksConnect(const AddressInfo& address, const std::string& port, uint64_t milliseconds);
    // Asks the proxy for a UDP relay while outgoing connections use it; clears the relay first.
    static void socksUpdated();
    static bool hasSocksUdpRelay();
    // Checks a proxy's reply to a request and returns its bound address (network byte order).
    static void parseSocksReply(const uint8_t* reply, size_t length, addr& boundAddress);

    // Payload bytes of all sockets since start; TLS sockets count decrypted bytes.
    static inline std::atomic<uint64_t> bytesReceived{0};
    static inline std::atomic<uint64_t> bytesSent{0};
    static uint64_t getTotalDown() noexcept { return bytesReceived.load(); }
    static uint64_t getTotalUp() noexcept { return bytesSent.load(); }

protected:
    // Input taken from the descriptor that no read has handed out yet, such as TLS records read ahead.
    virtual bool hasBufferedInput() const noexcept { return false; }

    // The descriptor of an established TCP connection; closes the losing descriptor of a race.
    int pickConnectedDescriptor();
    // For UDP reads and accepts: the readable descriptor; when both are, they take turns, so a
    // flood on one family cannot starve the other.
    int pickReadableDescriptor() const;

    // Plain blocking exchanges inside a connection's set-up (proxy handshakes), bounded in time.
    static uint64_t remainingTime(uint64_t start, uint64_t limit);
    void writeAll(const uint8_t* bytes, size_t length, uint64_t milliseconds);
    size_t readUntil(uint8_t* buffer, size_t length, const CompletionCheck& complete, uint64_t milliseconds);

    std::string remoteIp4;
    std::string remoteIp6;

private:
    struct Readiness {
        short events4 = 0;
        short events6 = 0;
        bool woken = false;
    };

    int socketType() const noexcept;
    // The local address of the connected descriptor; false without one.
    bool localAddress(addr& local, socklen_t& length);
    SocketHandle& descriptorOf(int family) noexcept;
    std::string& remoteIpOf(int family) noexcept;
    const std::string& bindAddressOf(int family) const noexcept;

    int openDescriptor(int family);
    void adoptDescriptor(int descriptor, int family);
    void bindLocal(int family, const std::string& localPort);
    void startAttempts(const std::string& host, const std::string& port, const std::string& localPort,
                       std::string& lastError);
    uint16_t listenFamily(int family, const std::string& port, uint16_t boundPort);
    Readiness pollDescriptors(short events, uint64_t milliseconds, int wakeDescriptor = -1) const;
    static int socketError(int descriptor);
    static bool connectedNow(int descriptor);
    // An attempt whose descriptor became writable has ended: true when it connected (the other
    // attempt is closed); else it is closed, raising its error when no other attempt is left.
    static bool settleAttempt(SocketHandle& finished, SocketHandle& other);
    int sendDatagram(int family, const void* buffer, size_t length, const sockaddr* to, socklen_t toLength);
    int sendToRelay(const std::string& address, const std::string& port, const void* buffer, size_t length);

    void socksConnect(addr& boundAddress, const RequestBuilder& buildRequest, uint64_t milliseconds);
    void socksAuthenticate(uint64_t milliseconds);
    void appendSocksAddress(const std::string& host, const std::string& port, ByteVector& bytes) const;
    size_t socksRead(uint8_t* buffer, size_t length, uint64_t milliseconds);

    struct SocksRelay {
        addr address{};
        socklen_t length = sizeof(addr);
    };
    static SocksRelay currentRelay();
    static void setRelay(const SocksRelay& relay);

    std::string bindAddress4;
    std::string bindAddress6;
    bool v4Only = false;
    // Which family pickReadableDescriptor serves when both are readable; atomic since it changes
    // on reads and accepts of a socket taken as const.
    mutable std::atomic<bool> ipv6Turn{false};
    SocketHandle descriptor4;
    SocketHandle descriptor6;
    int protocol;

    // Guards udpRelayAddress: datagram senders read it while the settings thread replaces it.
    static std::mutex udpRelayLock;
    static SocksRelay udpRelayAddress;
};

} // namespace vesk

#endif

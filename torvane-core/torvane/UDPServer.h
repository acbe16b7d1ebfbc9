#ifndef TORVANE_UDPSERVER_H
#define TORVANE_UDPSERVER_H

#include "AdcCommand.h"
#include "DispatcherQueue.h"
#include "Socket.h"
#include "Thread.h"
#include "TimerManager.h"
#include "User.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vesk {

// Where the UDP search listener hands the commands it has routed. The default one passes them to
// the search and upload managers; tests put a recorder in its place.
class UdpCommandTargets {
public:
    virtual ~UdpCommandTargets() = default;

    // ADC commands arrive with the sender's CID removed.
    virtual void onRES(const AdcCommand& result, const UserPtr& from, const std::string& remoteIp);
    virtual void onPSR(const AdcCommand& partialSources, const UserPtr& from, const std::string& remoteIp);
    virtual void onPBD(const AdcCommand& partialBundle, const UserPtr& from);
    virtual void onUBD(const AdcCommand& command);
    virtual void onUBN(const AdcCommand& command);
    // The NMDC "$SR " text whole, the leading '$' included.
    virtual void onSR(const std::string& text, const std::string& remoteIp);

    static UdpCommandTargets& managers();
};

// The client's UDP search port. A receive thread reads the datagrams and queues them; the one
// worker of packetQueue decrypts, checks and routes them in arrival order, so slow handlers never
// delay reading and every handler runs on that worker.
//
// Threads: startListening and stopListening come from one thread at a time (the connectivity
// setup). socketLock guards the socket's descriptors where the receive thread re-opens them and
// the stopper wakes it; portLock guards port, which any thread reads. The targets must outlive the
// server.
class UDPServer : public Thread, public CommandHandler<UDPServer> {
public:
    using SocketFactory = std::function<std::unique_ptr<Socket>()>;

    static constexpr size_t BUFFER_SIZE = 8192;
    // Datagrams waiting for the worker beyond this are dropped and counted.
    static constexpr size_t MAX_QUEUED_PACKETS = 1024;
    // How long the receive thread waits for a datagram before it looks at the stop flag again.
    static constexpr uint64_t RECEIVE_WAIT_MS = 400;
    // After a failed re-open the next attempt comes this much later (by the timer's clock).
    static constexpr std::chrono::seconds REOPEN_INTERVAL{60};

    // The socket factory makes every socket the server listens on (tests give failing ones).
    explicit UDPServer(UdpCommandTargets& targets = UdpCommandTargets::managers(),
                       SocketFactory socketFactory = nullptr);
    // The owner stops listening first.
    ~UDPServer() override;

    // (Re)binds to UDPPort on the bind addresses of the connectivity settings and starts receiving;
    // a failure (as a rule a SocketException) goes to the caller and leaves the server stopped.
    void startListening();
    // Returns once the datagrams already queued have been handled, so that no handler runs after it
    // (unless a handler calls it). Nothing happens when not listening.
    void stopListening();

    // The bound port; empty when not listening.
    std::string getPort() const;
    // Datagrams waiting for the worker, and those dropped because too many were waiting.
    size_t getQueuedPackets() const noexcept { return queuedPackets; }
    uint64_t getDroppedPackets() const noexcept { return droppedPackets; }

    // One received datagram, handled on the calling thread: decrypted when it may be an encrypted
    // result, checked and routed. The receive thread queues each datagram for the worker to do this;
    // never call it from two threads at once.
    void processPacket(std::string datagram, const std::string& remoteIp);

    // One overload per command the port takes; all run on the thread that processes the datagram.
    void handle(AdcCommand::RES, AdcCommand& command);
    void handle(AdcCommand::PSR, AdcCommand& command);
    void handle(AdcCommand::PBD, AdcCommand& command);
    void handle(AdcCommand::UBD, AdcCommand& command);
    void handle(AdcCommand::UBN, AdcCommand& command);

protected:
    int run() override;

private:
    // Receive thread: false when stopping or the socket failed.
    bool receiveOne(char* buffer);
    // Receive thread: re-opens until it succeeds (true) or the server is stopped (false).
    bool reopenAfterError();
    bool tryReopen(const std::string& knownPort, bool& failedBefore);
    void setPort(const std::string& text);
    void waitForQueuedPackets();

    void queuePacket(const char* buffer, size_t length, const std::string& remoteIp);
    void processText(const std::string& text, const std::string& remoteIp);

    // The user of the CID in the first parameter, which is then removed; false for a parameter
    // that is no CID. The user stays empty for a CID of no known user.
    static bool takeSenderCid(AdcCommand& command, UserPtr& user);

    UdpCommandTargets& targets;
    SocketFactory socketFactory;

    std::unique_ptr<Socket> socket;
    mutable std::mutex socketLock;
    std::string port;
    mutable std::mutex portLock;
    // A fresh one for each start; set by the stopper, it also wakes the wait between re-opens.
    std::unique_ptr<TimerStop> stopping;

    // Set while a datagram is routed; datagrams are processed one at a time.
    std::string currentRemoteIp;
    std::atomic<size_t> queuedPackets{0};
    std::atomic<uint64_t> droppedPackets{0};
    // Declared last, so it goes first: its worker is joined before what it uses is destroyed.
    DispatcherQueue packetQueue;
};

} // namespace vesk

#endif

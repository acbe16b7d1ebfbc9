#ifndef TORVANE_BUFFEREDSOCKET_H
#define TORVANE_BUFFEREDSOCKET_H

#include "BufferedSocketListener.h"
#include "CriticalSection.h"
#include "Semaphore.h"
#include "Socket.h"
#include "Speaker.h"
#include "Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class InputStream;
class UnZFilter;

// One connection with a thread of its own. Owners queue work (connect, accept, bytes, a file, a
// call, disconnect, shut down) from any thread and receive everything through the listener
// events, fired on the socket's thread. Input is cut into lines at the separator, inflated from a
// zlib stream and then cut into lines, or handed over as raw data; the owner switches between
// these modes from inside its event handlers.
//
// Ownership: created with new and never deleted by its owner. The owner removes its listeners
// and calls shutdown; the thread then finishes the queued tasks, runs the final action, deletes
// the object and ends. liveCount lets the core shut-down wait until every socket is gone.
//
// Locks: queueLock guards tasks and writeBuffer; everything else belongs to the socket thread,
// apart from disconnecting, which other threads set. Every queued task also signals the wake-up
// descriptor, so that the thread's waits for its socket end as soon as there is work.
class BufferedSocket : public Speaker<BufferedSocketListener>, public Thread {
public:
    enum Modes { Line = 0, ZPipe = 1, Data = 2 };
    enum NatRoles { NatNone = 0, NatClient = 1, NatServer = 2 };
    enum States { Starting = 0, Running = 1, Failed = 2 };
    enum Tasks { Connect = 0, Disconnect = 1, SendData = 2, SendFile = 3, Shutdown = 4, Accepted = 5, Call = 6 };

    struct TaskData {
        virtual ~TaskData() = default;
    };
    struct ConnectInfo : TaskData {
        ConnectInfo(AddressInfo address, std::string port, std::string localPort, NatRoles natRole, bool proxy)
            : address(std::move(address)), port(std::move(port)), localPort(std::move(localPort)),
              natRole(natRole), proxy(proxy) {}
        AddressInfo address;
        std::string port;
        std::string localPort;
        NatRoles natRole;
        bool proxy;
    };
    struct CallData : TaskData {
        explicit CallData(std::function<void()> function) : function(std::move(function)) {}
        std::function<void()> function;
    };
    struct SendFileInfo : TaskData {
        explicit SendFileInfo(InputStream* stream) : stream(stream) {}
        InputStream* stream;
    };

    using AcceptFilter = std::function<bool(const std::string& remoteAddress)>;

    // Separator 0 is detected from the first byte received: '|' after '$', else '\n'.
    BufferedSocket(char separator, bool v4Only);

    // Proxy: through SOCKS5 when the outgoing connections are set to use it. A secure socket is a
    // TLS client, or the TLS server when the NAT role makes this side the server.
    void connect(const AddressInfo& address, const std::string& port, const std::string& localPort,
                 NatRoles natRole, bool secure, bool allowUntrusted, bool proxy,
                 const std::string& expectedKeyprint = {});
    void connect(const AddressInfo& address, const std::string& port, bool secure, bool allowUntrusted,
                 bool proxy, const std::string& expectedKeyprint = {});
    // With a socket the caller made, such as a TLS socket of another context; never through SOCKS5.
    void connect(std::unique_ptr<Socket> prepared, const AddressInfo& address, const std::string& port);
    // On the caller's thread: takes the pending connection of the listening socket. When the filter
    // refuses the peer's address nothing is started and "Connect limit exceeded" is raised.
    void accept(const Socket& listeningSocket, bool secure, bool allowUntrusted, const AcceptFilter& filter);

    void queueWrite(const char* bytes, size_t length);
    void queueWrite(const std::string& bytes) { queueWrite(bytes.data(), bytes.size()); }
    // What queueWrite took that the socket thread has not begun to send.
    size_t getQueuedBytes() const;
    // The stream must stay alive until TransmitDone or Failed.
    void queueFile(InputStream* stream);
    void queueCall(std::function<void()> function);
    // Graceful: the tasks queued before it complete first; graceless: sending stops at once.
    void disconnect(bool graceless = false);
    // A graceless disconnect was asked for; lines already read are still delivered meanwhile, but
    // compressed input is inflated no further.
    bool isDisconnecting() const noexcept { return disconnecting; }
    // The owner's last call; the final action runs on the socket thread just before deletion (on the
    // caller's, when no thread can be started for it, so that the object still ends).
    void shutdown(std::function<void()> finalAction = nullptr);
    // The caller holds queueLock.
    void queueTask(Tasks task, std::unique_ptr<TaskData> data = nullptr);

    // From event handlers on the socket thread only.
    void setReadMode(Modes mode, size_t rollback = 0);
    void setLineMode(size_t rollback) { setReadMode(Line, rollback); }
    void setDataMode(int64_t bytes = -1);
    Modes getMode() const noexcept { return mode; }

    void setThrottled(bool throttle) noexcept { throttled = throttle; }
    // Before connecting: a connection that receives nothing for this long fails with
    // "Connection timeout". 0, the default, waits for ever.
    void setNoDataTimeout(uint64_t millis) noexcept { noDataTimeout = millis; }
    // Before connecting: once TimerManager::getTick reaches this tick, the connection fails with
    // "Connection timeout" even while data keeps arriving. 0, the default, sets none.
    void setDeadline(uint64_t tick) noexcept { deadline = tick; }
    // Before connecting: empty lines of the line mode are delivered too instead of skipped, for a
    // protocol in which one means something (the end of an HTTP header block sent as "\n\n").
    void setEmptyLinesDelivered(bool deliver) noexcept { emptyLinesDelivered = deliver; }
    bool isThrottled() const noexcept { return throttled; }

    std::string getIp() const { return socket ? socket->getRemoteIp() : std::string(); }
    std::string getLocalIp() const { return socket ? socket->getLocalIp() : std::string(); }
    uint16_t getLocalPort() const { return socket ? socket->getLocalPort() : 0; }
    bool isTls() const noexcept { return socket && socket->isTls(); }
    bool isCertTrusted() const noexcept { return socket && socket->isCertTrusted(); }
    bool keyprintMatches() const noexcept { return socket && socket->keyprintMatches(); }
    std::string getTlsInfo() const { return socket ? socket->getTlsInfo() : std::string(); }
    Socket::ByteVector getPeerKeyprint() const { return socket ? socket->getPeerKeyprint() : Socket::ByteVector(); }
    bool checkPeerKeyprint(const std::string& expectedKeyprint, bool allowUntrusted) {
        return socket && socket->checkPeerKeyprint(expectedKeyprint, allowUntrusted);
    }

    // Process-wide number of buffered sockets that have not yet been deleted.
    static inline std::atomic<int> liveCount{0};

protected:
    int run() override;

private:
    ~BufferedSocket() override;

    static std::unique_ptr<Socket> createSocket(bool secure, bool serverRole, bool allowUntrusted,
                                                const std::string& expectedKeyprint);
    void adoptSocket(std::unique_ptr<Socket> adopted);
    void startConnect(std::unique_ptr<Socket> created, std::unique_ptr<ConnectInfo> info);
    void startThread();
    void applyBufferSizes();
    void sizeReadBuffer();

    bool nextTask();
    bool hasQueuedTask() const;
    void runConnect(const ConnectInfo& info);
    void runAccept();
    void processIncoming();
    // In data mode, the place a listener offers for the next read, if any.
    void takeDataArea(uint8_t*& buffer, size_t& length);
    void checkNoDataTimeout() const;
    void checkDeadline() const;
    size_t inflateLines(const uint8_t* input, size_t total, size_t left);
    size_t cutLines(const uint8_t* input, size_t total, size_t left);
    size_t deliverData(const uint8_t* input, size_t total, size_t left);
    void deliverLines(std::string& text);
    static size_t commandLimit();
    static void checkLineLength(size_t length, size_t limit);
    void sendQueuedData();
    void sendFile(InputStream& stream);
    // How a stretch sent from the chain's descriptor ended: at the data's end, with bytes the chain
    // has to give by reads first, or by a disconnect.
    enum class DirectSend { Ended, Copied, Stopped };
    DirectSend sendFileDirectly(InputStream& stream);
    // direct: stretches the chain hands out of an open file are sent from there.
    void sendFileCopied(InputStream& stream, bool direct);
    bool readFileAhead(InputStream& stream, uint8_t* buffer, size_t& position, size_t limit);
    bool waitUntilWritable();
    // Waits for the socket as asked, ending early when a task was queued.
    Socket::WaitResult waitForSocket(bool checkRead, bool checkWrite);
    void wakeThread() noexcept;
    void fail(const std::string& error);

    char separator;
    bool throttled = false;
    bool emptyLinesDelivered = false;

    mutable CriticalSection queueLock;
    Semaphore taskSemaphore;
    // An eventfd; without one (descriptors exhausted) the waits end only at their poll step.
    SocketHandle wakeup;
    std::deque<std::pair<Tasks, std::unique_ptr<TaskData>>> tasks;

    Modes mode = Line;
    std::unique_ptr<UnZFilter> inflater;
    int64_t dataBytes = -1;
    size_t rollback = 0;
    std::string line;
    // How much of the front of the line is known to hold no separator.
    size_t lineSearched = 0;
    // Left uninitialised: a connection that reads only short lines (an upload's) never touches
    // most of it, so it costs address space rather than resident memory.
    std::unique_ptr<uint8_t[]> readBuffer;
    size_t readBufferSize = 0;
    std::vector<uint8_t> writeBuffer;
    std::vector<uint8_t> sendBuffer;

    std::unique_ptr<Socket> socket;
    States state = Starting;
    uint64_t noDataTimeout = 0;
    uint64_t deadline = 0;
    // The tick of the last bytes received, or of the connection's start.
    uint64_t lastReceived = 0;
    std::atomic<bool> disconnecting{false};
    bool v4Only;
    // Set once the thread runs, and read, by the owner's thread only: a socket whose thread could
    // not start is ended by shutdown itself.
    bool threadStarted = false;
};

} // namespace vesk

#endif

#ifndef TORVANE_BENCH_SOCKETTRANSFER_H
#define TORVANE_BENCH_SOCKETTRANSFER_H

#include <torvane/BufferedSocket.h>
#include <torvane/Socket.h>
#include <torvane/Streams.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

// A BufferedSocket file send over 127.0.0.1 into a receiver in data mode, as a transfer moves its
// bytes: the socket layer's own figure, for benchmarks that compare a transfer with it. The sockets
// need the core's settings, throttle and connectivity managers (and the crypto manager over TLS).
namespace vesk::bench {

// A source of the given size that costs nothing: it answers counts without writing the buffer,
// so the sender's buffers keep their zeros and only the socket layer is measured.
class ZeroStream : public InputStream {
public:
    explicit ZeroStream(uint64_t size) : left(size) {}

    size_t read(void*, size_t& length) override;

private:
    uint64_t left;
};

// Counts what one end of a connection receives in data mode and how the connection ends.
class Endpoint : public BufferedSocketListener {
public:
    void on(Connected) noexcept override { mark(connected); }
    void on(Data, const uint8_t*, size_t length) noexcept override;
    void on(TransmitDone) noexcept override { mark(complete); }
    void on(Failed, const std::string& error) noexcept override;

    // False when the connection failed first or nothing happened for a minute.
    bool waitFor(const bool& flag);

    std::atomic<uint64_t> received{0};
    uint64_t target = UINT64_MAX;
    bool connected = false;
    bool complete = false;
    std::string failure;

private:
    void mark(bool& flag);

    std::mutex mutex;
    std::condition_variable changed;
};

// A sender and a receiver over 127.0.0.1; the receiver takes everything in data mode.
class Connection {
public:
    // A secure connection pins the keyprint given, as a client-to-client connection does.
    Connection(Socket& listener, const std::string& port, bool throttled, const std::string& pinnedKeyprint = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool send(InputStream& stream, uint64_t size);

    BufferedSocket* sender = new BufferedSocket('\n', true);
    BufferedSocket* receiver = new BufferedSocket('\n', true);
    Endpoint senderEvents;
    Endpoint receiverEvents;
};

// One listening socket on 127.0.0.1 for the whole run; its port in the argument.
Socket& loopbackListener(std::string& port);
// Waits until no more sockets live than the count given: those the caller had before.
void waitForSocketsToEnd(int liveBefore = 0);

// The bytes of a ZeroStream through one connection, in bytes per second from the send to the last
// byte received; 0 when the transfer failed, with the reason in the failure text. The TLS
// description of the sender's socket goes to tlsInfo.
double socketTransfer(uint64_t bytes, const std::string& pinnedKeyprint, std::string& tlsInfo, std::string& failure);

} // namespace vesk::bench

#endif

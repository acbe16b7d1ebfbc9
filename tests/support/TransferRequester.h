#ifndef TORVANE_TESTS_TRANSFERREQUESTER_H
#define TORVANE_TESTS_TRANSFERREQUESTER_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vesk::test {

// The downloading end of a client connection on 127.0.0.1, played step by step on the test's own
// thread: lines out, lines and raw transfer bytes in. Every read waits a few seconds at most and
// answers empty on a time-out or a closed connection.
class TransferRequester {
public:
    TransferRequester(char separator, const std::string& port);
    // Closes its side and waits a few seconds at most until the other side has closed too: a user
    // without MCN1 gets one upload connection at a time, so the next requester of that user is
    // refused while the daemon has not yet put this connection away.
    ~TransferRequester();
    TransferRequester(const TransferRequester&) = delete;
    TransferRequester& operator=(const TransferRequester&) = delete;

    // Adds the separator.
    void send(const std::string& line);
    // Without its separator.
    std::optional<std::string> readLine();
    std::optional<std::string> readBytes(size_t count);
    // Whether the other side closed the connection (nothing more arrives) within the time.
    bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    bool runFor(std::chrono::milliseconds timeout);

    const char separator;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
    boost::asio::streambuf input;
};

} // namespace vesk::test

#endif

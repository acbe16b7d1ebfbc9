/*
 * Acts as a blocking loopback client whose reads have time limits. Each read starts one
 * asynchronous operation and lets runFor drive it to completion or cancellation, while send writes
 * synchronously. readLine and readBytes share the input buffer, so bytes that arrive behind a line
 * serve the next read.
 */
#include "support/TransferRequester.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace vesk::test {

namespace {

constexpr std::chrono::milliseconds patience{10000};

} // namespace

TransferRequester::TransferRequester(char separator, const std::string& port) : separator(separator), socket(io) {
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<uint16_t>(std::stoi(port))));
}

// Ends the sending side, then discards incoming data until the peer closes or five seconds have
// passed in total. Closing with unread data could make the system reset the connection and cost
// the peer data it has not read yet.
TransferRequester::~TransferRequester() {
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char discarded[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        boost::system::error_code failure;
        socket.async_read_some(boost::asio::buffer(discarded),
                               [&](const boost::system::error_code& error, size_t) { failure = error; });
        if (!runFor(left) || failure)
            return;
    }
}

void TransferRequester::send(const std::string& line) { boost::asio::write(socket, boost::asio::buffer(line + separator)); }

bool TransferRequester::runFor(std::chrono::milliseconds timeout) {
    // An io_context that ran out of work stays stopped, and without the restart run_for would
    // return at once.
    io.restart();
    io.run_for(timeout);
    if (!io.stopped()) {
        // After a timeout the cancelled operation's handler must still run before returning,
        // because it refers to local variables of the caller.
        socket.cancel();
        io.restart();
        io.run();
        return false;
    }
    return true;
}

std::optional<std::string> TransferRequester::readLine() {
    boost::system::error_code failure;
    size_t length = 0;
    boost::asio::async_read_until(socket, input, separator, [&](const boost::system::error_code& error, size_t read) {
        failure = error;
        length = read;
    });
    if (!runFor(patience) || failure)
        return std::nullopt;
    // length includes the separator, hence the -1. With separator "|" and "AB|CD" buffered, length
    // is 3, "AB" is returned and "CD" stays for the next read.
    std::string line(boost::asio::buffers_begin(input.data()), boost::asio::buffers_begin(input.data()) + length - 1);
    input.consume(length);
    return line;
}

std::optional<std::string> TransferRequester::readBytes(size_t count) {
    boost::system::error_code failure;
    const size_t buffered = input.size();
    if (buffered < count) {
        // Only the missing bytes are requested: with 4 of 10 buffered, it reads 6. If enough is
        // buffered, the socket is not touched.
        boost::asio::async_read(socket, input, boost::asio::transfer_exactly(count - buffered),
                                [&](const boost::system::error_code& error, size_t) { failure = error; });
        if (!runFor(patience) || failure)
            return std::nullopt;
    }
    std::string bytes(boost::asio::buffers_begin(input.data()), boost::asio::buffers_begin(input.data()) + count);
    input.consume(count);
    return bytes;
}

bool TransferRequester::waitForClose(std::chrono::milliseconds timeout) {
    boost::system::error_code failure;
    char byte = 0;
    // Buffered bytes mean the peer sent something not yet consumed, which counts as no close.
    if (input.size() > 0)
        return false;
    socket.async_read_some(boost::asio::buffer(&byte, 1),
                           [&](const boost::system::error_code& error, size_t) { failure = error; });
    // Only an orderly end of stream gives true; a received byte, a reset or a timeout gives false.
    return runFor(timeout) && failure == boost::asio::error::eof;
}

} // namespace vesk::test

/*
 * Drives one WebSocket connection with blocking connects and writes, and with reads bounded by a
 * time limit. A Connection holds either a plain or a TLS stream in a variant, and the calls are
 * dispatched to the one in use. read() goes through Beast's protocol layer, while readClose()
 * reads beneath it and parses the frames itself. Bytes taken that way are gone for a later read(),
 * so readClose() belongs at the end of a connection's use.
 */
#include "support/WebSocketTestClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>
#include <variant>

namespace vesk::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

class WebSocketTestClient::Connection {
public:
    using PlainStream = websocket::stream<beast::tcp_stream>;
    using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    Connection(uint16_t port, const std::string& target, bool tls, int receiveBuffer)
        : tlsContext(boost::asio::ssl::context::tls_client) {
        tlsContext.set_verify_mode(boost::asio::ssl::verify_none);
        const tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
        if (tls) {
            // The layers come up from the bottom: TCP, then TLS, then the WebSocket upgrade, each
            // running over the one before.
            auto& ws = stream.emplace<TlsStream>(context, tlsContext);
            connect(beast::get_lowest_layer(ws), server, receiveBuffer);
            ws.next_layer().handshake(boost::asio::ssl::stream_base::client);
            ws.handshake("127.0.0.1", target);
        } else {
            auto& ws = stream.emplace<PlainStream>(context);
            connect(beast::get_lowest_layer(ws), server, receiveBuffer);
            ws.handshake("127.0.0.1", target);
        }
    }

    // The buffer is set before the connection is made, so that the window the server sees is that small.
    static void connect(beast::tcp_stream& lowest, const tcp::endpoint& server, int receiveBuffer) {
        if (receiveBuffer > 0) {
            // An option can only be set on an open socket, and connecting keeps a socket that is
            // already open.
            lowest.socket().open(server.protocol());
            lowest.socket().set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
        }
        lowest.connect(server);
    }

    template <typename Function>
    auto with(Function&& function) {
        // std::visit compiles the function for each alternative and needs one return type from all
        // of them, so callers also have to cover monostate.
        return std::visit([&](auto& ws) { return function(ws); }, stream);
    }

    // The order matters: members are destroyed in reverse, so the stream goes while both contexts
    // it uses still exist.
    boost::asio::io_context context;
    boost::asio::ssl::context tlsContext;
    // monostate fills the place until the constructor body has chosen the stream type.
    std::variant<std::monostate, PlainStream, TlsStream> stream;
};

namespace {

// Runs one asynchronous read to its end, so that a read the server never answers ends at the
// deadline; the read is started by the function given, which receives the completion handler.
template <typename Stream, typename StartRead>
beast::error_code readBefore(boost::asio::io_context& context, Stream& ws,
                             std::chrono::steady_clock::time_point deadline, const std::string& timeout,
                             StartRead&& startRead) {
    std::optional<beast::error_code> result;
    startRead([&](beast::error_code error) { result = error; });
    // A context that has run out of work stays stopped; without the restart the next read would
    // return at once with nothing done.
    context.restart();
    context.run_until(deadline);
    if (!result) {
        // Cancelling completes the pending read with an error, and running the context again lets
        // its handler finish while the result and the caller's buffer still exist. Otherwise a
        // later run would write through references to a stack frame that is gone.
        beast::get_lowest_layer(ws).cancel();
        context.restart();
        context.run();
        throw std::runtime_error(timeout);
    }
    return *result;
}

template <typename Stream>
std::optional<std::string> readText(boost::asio::io_context& context, Stream& ws, std::chrono::milliseconds limit) {
    beast::flat_buffer buffer;
    const auto result = readBefore(context, ws, std::chrono::steady_clock::now() + limit, "websocket read timed out",
                                   [&](auto done) {
                                       ws.async_read(buffer, [done](beast::error_code error, std::size_t) { done(error); });
                                   });
    // A close by the server is the empty answer, not a failure; a connection that ends in another
    // way throws below.
    if (result == websocket::error::closed) {
        return std::nullopt;
    }
    if (result) {
        throw std::runtime_error("websocket read failed: " + result.message());
    }
    return beast::buffers_to_string(buffer.data());
}

// Reads the raw frames that follow, without answering any: the server may drop the connection
// right after a close frame, so a reply (a pong, the closing answer) could fail before the close
// frame is seen.
template <typename Stream>
WebSocketTestClient::Close readRawClose(boost::asio::io_context& context, Stream& ws, std::chrono::milliseconds limit) {
    std::string received;
    // One deadline covers the whole loop, so a server that keeps sending other frames does not
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Parsing starts again at the first received byte after each chunk, so a frame cut off
        // anywhere is simply tried again with more data.
        size_t offset = 0;
        while (received.size() >= offset + 2) {
            const auto opcode = static_cast<unsigned char>(received[offset]) & 0x0f;
            size_t length = static_cast<unsigned char>(received[offset + 1]) & 0x7f;
            size_t header = 2;
            // 126 and 127 mean that the real length follows in 2 or 8 bytes, highest byte first.
            // After 126, the bytes 0x01 0x2c give (1 << 8) | 0x2c = 300, and the header grows to 4
            // bytes.
            if (length == 126 || length == 127) {
                const size_t bytes = length == 126 ? 2 : 8;
                if (received.size() < offset + 2 + bytes) {
                    break;
                }
                length = 0;
                for (size_t i = 0; i < bytes; ++i) {
                    length = (length << 8) | static_cast<unsigned char>(received[offset + 2 + i]);
                }
                header += bytes;
            }
            if (received.size() < offset + header + length) {
                break;
            }
            if (opcode == 0x8) {
                const auto payload = received.substr(offset + header, length);
                WebSocketTestClient::Close close;
                // A close frame may carry no code, which leaves 0 and an empty reason. The bytes
                // 0x03 0xe8 give 3 * 256 + 232 = 1000.
                if (payload.size() >= 2) {
                    close.code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                       static_cast<unsigned char>(payload[1]));
                    close.reason = payload.substr(2);
                }
                return close;
            }
            offset += header + length;
        }

        char chunk[4096];
        size_t got = 0;
        const auto result = readBefore(context, ws, deadline, "no close frame before the time limit", [&](auto done) {
            // The layer beneath the WebSocket stream: over TLS it still decrypts, so the parser
            // above sees plain frames either way.
            ws.next_layer().async_read_some(boost::asio::buffer(chunk), [&got, done](beast::error_code error, std::size_t n) {
                got = n;
                done(error);
            });
        });
        if (result) {
            throw std::runtime_error("connection ended without a close frame: " + result.message());
        }
        received.append(chunk, got);
    }
}

} // namespace

WebSocketTestClient::WebSocketTestClient(uint16_t port, const std::string& target, bool tls, int receiveBuffer)
    : connection(std::make_unique<Connection>(port, target, tls, receiveBuffer)) {}

WebSocketTestClient::~WebSocketTestClient() = default;

void WebSocketTestClient::send(const std::string& text) {
    connection->with([&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
            ws.text(true);
            ws.write(boost::asio::buffer(text));
        }
    });
}

namespace {

// A client frame with a zero mask, which leaves the payload as it stands.
std::string maskedTextFrame(const std::string& text) {
    // The second byte holds the mask bit 0x80 plus the length, or 0xfe (0x80 | 126) when two
    // length bytes follow. A text of 300 bytes starts with 0x81 0xfe 0x01 0x2c, then the four mask
    // bytes.
    std::string frame(1, '\x81');
    if (text.size() < 126) {
        frame += static_cast<char>(0x80 | text.size());
    } else if (text.size() <= 0xffff) {
        frame += '\xfe';
        frame += static_cast<char>(text.size() >> 8);
        frame += static_cast<char>(text.size() & 0xff);
    } else {
        throw std::invalid_argument("frame too long for the test client");
    }
    frame.append(4, '\0');
    return frame + text;
}

} // namespace

void WebSocketTestClient::sendTogether(const std::vector<std::string>& texts) {
    std::string frames;
    for (const auto& text : texts) {
        frames += maskedTextFrame(text);
    }
    auto* ws = std::get_if<Connection::PlainStream>(&connection->stream);
    if (!ws) {
        throw std::logic_error("sendTogether needs a plain connection");
    }
    // Writes straight to the socket, past the WebSocket layer. Over TLS this would also go past
    // the encryption, hence the check for a plain stream.
    boost::asio::write(beast::get_lowest_layer(*ws).socket(), boost::asio::buffer(frames));
}

std::optional<std::string> WebSocketTestClient::read(std::chrono::milliseconds limit) {
    return connection->with([&](auto& ws) -> std::optional<std::string> {
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
            return std::nullopt;
        } else {
            return readText(connection->context, ws, limit);
        }
    });
}

WebSocketTestClient::Close WebSocketTestClient::readClose(std::chrono::milliseconds limit) {
    return connection->with([&](auto& ws) {
        if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) {
            return Close();
        } else {
            return readRawClose(connection->context, ws, limit);
        }
    });
}

} // namespace vesk::test

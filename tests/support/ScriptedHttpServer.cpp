/*
 * Runs a blocking accept loop on one thread: each connection has one request parsed, recorded and
 * passed to the handler, and is then shut down before the next is accepted. The constructor binds
 * the port and starts the loop; the destructor ends it by making the pending accept fail. The
 * record of requests is shared with callers' threads and guarded by requestLock.
 */
#include "support/ScriptedHttpServer.h"

#include "support/TestCertificates.h"

#include <torvane/Util.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <istream>

namespace vesk::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ScriptedHttpServer::Impl {
    Impl(StreamHandler handler, const TestCertificate* certificate)
        : handler(std::move(handler)), acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          tlsContext(asio::ssl::context::tls_server) {
        if (certificate) {
            tlsContext.use_certificate_chain_file(certificate->certificatePath);
            tlsContext.use_private_key_file(certificate->keyPath, asio::ssl::context::pem);
        }
    }

    StreamHandler handler;
    // Must stay declared before the acceptor, which is built from it.
    asio::io_context context;
    tcp::acceptor acceptor;
    asio::ssl::context tlsContext;
};

namespace {

template <typename Stream>
ScriptedHttpServer::Writer writerTo(Stream& stream) {
    // Holds the stream by reference, so the writer must not be kept after the handler returns.
    // asio::write returns once all bytes are written or an error occurs.
    return [&stream](const std::string& bytes) {
        boost::system::error_code error;
        asio::write(stream, asio::buffer(bytes), error);
        return !error;
    };
}

template <typename Stream>
ScriptedHttpServer::Request readRequest(Stream& stream) {
    asio::streambuf buffer;
    ScriptedHttpServer::Request request;
    // read_until may take in more than the head; the returned length ends just after the empty
    // line, and the surplus is the start of the body. With a 10-byte body of which 4 bytes came
    // along, 6 more are read below.
    const size_t headLength = asio::read_until(stream, buffer, "\r\n\r\n");
    request.head.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + headLength);
    buffer.consume(headLength);
    // For "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from
    // position 4.
    const auto firstBlank = request.head.find(' ');
    const auto secondBlank = request.head.find(' ', firstBlank + 1);
    request.method = request.head.substr(0, firstBlank);
    request.target = request.head.substr(firstBlank + 1, secondBlank - firstBlank - 1);

    const std::string length = request.header("Content-Length");
    // Without the header the body is empty. A value that is no number makes stoul throw, which
    // drops this connection in the accept loop.
    const size_t bodyLength = length.empty() ? 0 : std::stoul(length);
    if (buffer.size() < bodyLength)
        asio::read(stream, buffer, asio::transfer_exactly(bodyLength - buffer.size()));
    request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + bodyLength);
    return request;
}

} // namespace

// The search starts at the first "\r\n", which passes over the request line. The closing empty
// line has no colon and ends the loop.
std::string ScriptedHttpServer::Request::header(const std::string& name) const {
    size_t position = head.find("\r\n");
    while (position != std::string::npos && position + 2 < head.size()) {
        const size_t start = position + 2;
        const size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && Util::compareNoCase(line.substr(0, colon), name) == 0)
            return boost::trim_copy(line.substr(colon + 1));
        position = end;
    }
    return {};
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler, const TestCertificate* certificate)
    : ScriptedHttpServer(StreamHandler([handler = std::move(handler)](const Request& request, const Writer& write) {
                             write(handler(request));
                         }),
                         certificate) {}

ScriptedHttpServer::ScriptedHttpServer(StreamHandler handler, const TestCertificate* certificate)
    : impl(std::make_unique<Impl>(std::move(handler), certificate)), tls(certificate != nullptr) {
    // Port 0 let the system choose; the real number is read back before the thread starts.
    boundPort = impl->acceptor.local_endpoint().port();
    thread = std::thread([this] {
        for (;;) {
            tcp::socket connection(impl->context);
            boost::system::error_code error;
            // An accept error is the loop's only way out, and the destructor relies on it.
            impl->acceptor.accept(connection, error);
            if (error)
                return;
            try {
                if (tls) {
                    // Wraps the socket by reference, so the connection can still be shut down
                    // below after the TLS stream is gone.
                    asio::ssl::stream<tcp::socket&> stream(connection, impl->tlsContext);
                    stream.handshake(asio::ssl::stream_base::server);
                    serve(readRequest(stream), writerTo(stream));
                    stream.shutdown(error);
                } else {
                    serve(readRequest(connection), writerTo(connection));
                }
            } catch (const std::exception&) {
                // A client that refused the certificate or went away; the next one is served.
            }
            connection.shutdown(tcp::socket::shutdown_both, error);
        }
    });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    boost::system::error_code error;
    // Unblocks the accept: shutting the listening descriptor down is safe from another thread.
    ::shutdown(impl->acceptor.native_handle(), SHUT_RDWR);
    // Waits for the connection being served, so a handler that is still blocked holds up
    // destruction. The acceptor is closed only once the thread has stopped using it.
    thread.join();
    impl->acceptor.close(error);
}

std::string ScriptedHttpServer::url(const std::string& path, const std::string& host) const {
    return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(boundPort) + path;
}

void ScriptedHttpServer::serve(const Request& request, const Writer& write) {
    {
        // Released before the handler runs, so requests() already shows this request and can be
        // called while the handler waits.
        std::lock_guard<std::mutex> lock(requestLock);
        received.push_back(request);
    }
    impl->handler(request, write);
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(requestLock);
    return received;
}

// Each extra header must bring its own "\r\n", as in "X: 1\r\n", because the empty line is
// appended straight after them.
std::string ScriptedHttpServer::answer(const std::string& body, const std::string& status, const std::string& headers) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

std::string ScriptedHttpServer::redirect(const std::string& location, const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

} // namespace vesk::test

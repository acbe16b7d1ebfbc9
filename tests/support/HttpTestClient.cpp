/*
 * Sends one blocking HTTP request over a new connection and turns the reply into a plain `Answer`.
 * `request` opens the TCP or TLS stream, and the `exchange` template does the same writing and
 * reading on either. No error codes are passed to the library calls, so a failed connect,
 * handshake, write or read reaches the caller as an exception.
 */
#include "support/HttpTestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace vesk::test {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

namespace {

template <typename Stream>
HttpTestClient::Answer exchange(Stream& stream, const std::string& method, const std::string& target,
                                const std::map<std::string, std::string>& headers, const std::string& body) {
    // The 11 is the library's notation for HTTP/1.1.
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    if (request.method() == http::verb::unknown) {
        // A method name that the library does not know is sent as the caller spelt it.
        request.method_string(method);
    }
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) {
        // `set` replaces a field of the same name whatever its case, so a caller's "host" header
        // takes the place of the default above.
        request.set(name, value);
    }
    request.body() = body;
    // A body sent in chunks, as a client that does not know its length sends it.
    if (request[http::field::transfer_encoding] == "chunked") {
        request.chunked(true);
    } else {
        // Works out Content-Length from the body, so the body must be set first, and a length
        // passed in the headers does not survive.
        request.prepare_payload();
    }
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raised to 1 GiB, because reading fails once a body passes the parser's limit and the default
    // is far smaller.
    parser.body_limit(1024 * 1024 * 1024);
    http::read(stream, buffer, parser);
    const auto& response = parser.get();

    HttpTestClient::Answer answer;
    answer.status = static_cast<int>(response.result_int());
    answer.reason = std::string(response.reason());
    answer.body = response.body();
    for (const auto& field : response) {
        std::string name(field.name_string());
        // The map compares names by exact case, so "Content-Type" is stored as "content-type" for
        // lookups. The unsigned char parameter keeps bytes above 127 from reaching tolower as
        // negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        answer.headers[name] = std::string(field.value());
    }
    return answer;
}

} // namespace

std::string HttpTestClient::Answer::header(const std::string& lowerCaseName) const {
    const auto i = headers.find(lowerCaseName);
    // The marker tells an absent header from one that is present with an empty value.
    return i == headers.end() ? "<none>" : i->second;
}

HttpTestClient::Answer HttpTestClient::request(uint16_t port, const std::string& method, const std::string& target,
                                               const std::map<std::string, std::string>& headers,
                                               const std::string& body, bool tls) {
    boost::asio::io_context context;
    const tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    if (!tls) {
        tcp::socket socket(context);
        socket.connect(server);
        return exchange(socket, method, target, headers, body);
    }

    boost::asio::ssl::context tlsContext(boost::asio::ssl::context::tls_client);
    tlsContext.set_verify_mode(boost::asio::ssl::verify_none);
    boost::asio::ssl::stream<tcp::socket> stream(context, tlsContext);
    stream.next_layer().connect(server);
    // The handshake travels over the TCP connection, so that must be made first.
    stream.handshake(boost::asio::ssl::stream_base::client);
    return exchange(stream, method, target, headers, body);
}

} // namespace vesk::test

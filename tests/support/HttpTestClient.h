#ifndef TORVANE_TESTS_HTTPTESTCLIENT_H
#define TORVANE_TESTS_HTTPTESTCLIENT_H

#include <cstdint>
#include <map>
#include <string>

namespace vesk::test {

// One HTTP/1.1 request to 127.0.0.1 over plain TCP or TLS (the server's certificate is not
// checked), read until the server ends the answer. A "Transfer-Encoding" header of "chunked" sends
// the body in chunks, without its length.
class HttpTestClient {
public:
    struct Answer {
        int status = 0;
        std::string reason;
        std::string body;
        // Names in lower case; repeated headers keep the last value.
        std::map<std::string, std::string> headers;

        std::string header(const std::string& lowerCaseName) const;
    };

    static Answer request(uint16_t port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers = {}, const std::string& body = {},
                          bool tls = false);
};

} // namespace vesk::test

#endif

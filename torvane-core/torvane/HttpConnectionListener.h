#ifndef TORVANE_HTTPCONNECTIONLISTENER_H
#define TORVANE_HTTPCONNECTIONLISTENER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

class HttpConnection;

// Events of one HTTP request, fired on a thread of the connection (never its creator's).
class HttpConnectionListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Data = X<0>;
    using Failed = X<1>;
    using Complete = X<2>;
    using Redirected = X<3>;

    virtual ~HttpConnectionListener() = default;

    // A piece of the response body.
    virtual void on(Data, HttpConnection*, const uint8_t*, size_t) noexcept {}
    // The request failed; the last event of the request.
    virtual void on(Failed, HttpConnection*, const std::string&) noexcept {}
    // The whole body has arrived; the last event of the request. Carries the final URL.
    virtual void on(Complete, HttpConnection*, const std::string&) noexcept {}
    // A redirect to the URL is about to be followed.
    virtual void on(Redirected, HttpConnection*, const std::string&) noexcept {}
};

} // namespace vesk

#endif

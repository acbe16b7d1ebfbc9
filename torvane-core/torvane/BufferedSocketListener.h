#ifndef TORVANE_BUFFEREDSOCKETLISTENER_H
#define TORVANE_BUFFEREDSOCKETLISTENER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

// Events of a BufferedSocket, all fired on the socket's own thread.
class BufferedSocketListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using Connecting = X<0>;
    using Connected = X<1>;
    using Line = X<2>;
    using Data = X<3>;
    using BytesSent = X<4>;
    using ModeChange = X<5>;
    using TransmitDone = X<6>;
    using Failed = X<7>;
    using DataArea = X<8>;

    virtual ~BufferedSocketListener() = default;

    virtual void on(Connecting) noexcept {}
    // An outgoing connection (and its TLS handshake) has completed; accepted ones fire nothing.
    virtual void on(Connected) noexcept {}
    // One non-empty line, without its separator.
    virtual void on(Line, const std::string&) noexcept {}
    virtual void on(Data, const uint8_t*, size_t) noexcept {}
    // Before each read in data mode: a listener may set where the read's bytes go and how many fit
    // there (at most the length given), so that they reach it without a copy; Data then carries
    // that place. Left null, the socket reads into its own buffer.
    virtual void on(DataArea, uint8_t*& /*area*/, size_t& /*length*/) noexcept {}
    // Progress of a file send: bytes taken from the file's source, bytes written to the socket.
    virtual void on(BytesSent, size_t, size_t) noexcept {}
    // The byte count of data mode has been reached; the socket is back in line mode.
    virtual void on(ModeChange) noexcept {}
    virtual void on(TransmitDone) noexcept {}
    // Once per socket; the connection is closed afterwards.
    virtual void on(Failed, const std::string&) noexcept {}
};

} // namespace vesk

#endif

#ifndef TORVANE_USERCONNECTIONLISTENER_H
#define TORVANE_USERCONNECTIONLISTENER_H

#include "ChatMessage.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

class AdcCommand;
class UserConnection;

// Events of a client-to-client connection, all fired on its socket's thread with the connection
// first. A listener drops every reference to the connection while it handles Failed: the
// connection deletes itself right after that event.
class UserConnectionListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using BytesSent = X<2>;
    using Connected = X<3>;
    using Data = X<4>;
    using Failed = X<5>;
    using ProtocolError = X<6>;
    using PeerLock = X<7>;
    using Key = X<8>;
    using Direction = X<9>;
    using Get = X<10>;
    using Send = X<11>;
    using GetListLength = X<12>;
    using MaxedOut = X<13>;
    using ModeChange = X<14>;
    using MyNick = X<15>;
    using TransmitDone = X<16>;
    using Supports = X<17>;
    using FileNotAvailable = X<18>;
    using ListLength = X<19>;
    using PrivateMessage = X<20>;
    using AdcSup = X<21>;
    using AdcInf = X<22>;
    using AdcGet = X<23>;
    using AdcSnd = X<24>;
    using AdcSta = X<25>;
    using AdcRes = X<26>;
    using AdcGfi = X<27>;
    using AdcMsg = X<28>;
    using AdcPmi = X<29>;
    using DataArea = X<30>;

    virtual ~UserConnectionListener() = default;

    // Bytes taken from the file's source, bytes written to the socket.
    virtual void on(BytesSent, UserConnection*, size_t, size_t) noexcept {}
    virtual void on(Connected, UserConnection*) noexcept {}
    virtual void on(Data, UserConnection*, const uint8_t*, size_t) noexcept {}
    // Where the socket may read the next data bytes to (see BufferedSocketListener::DataArea).
    virtual void on(DataArea, UserConnection*, uint8_t*& /*area*/, size_t& /*length*/) noexcept {}
    virtual void on(Failed, UserConnection*, const std::string&) noexcept {}
    virtual void on(ProtocolError, UserConnection*, const std::string&) noexcept {}
    // The lock alone, without its Pk part.
    virtual void on(PeerLock, UserConnection*, const std::string&) noexcept {}
    virtual void on(Key, UserConnection*, const std::string&) noexcept {}
    // The direction word and the number text.
    virtual void on(Direction, UserConnection*, const std::string&, const std::string&) noexcept {}
    // The file name in UTF-8 and the zero-based start (-1 for a start of 0 on the wire).
    virtual void on(Get, UserConnection*, const std::string&, int64_t) noexcept {}
    virtual void on(Send, UserConnection*) noexcept {}
    virtual void on(GetListLength, UserConnection*) noexcept {}
    // The queue position text; empty when the peer gave none.
    virtual void on(MaxedOut, UserConnection*, const std::string&) noexcept {}
    virtual void on(ModeChange, UserConnection*) noexcept {}
    // The nick as received, not converted.
    virtual void on(MyNick, UserConnection*, const std::string&) noexcept {}
    virtual void on(TransmitDone, UserConnection*) noexcept {}
    virtual void on(Supports, UserConnection*, const std::vector<std::string>&) noexcept {}
    virtual void on(FileNotAvailable, UserConnection*) noexcept {}
    virtual void on(ListLength, UserConnection*, const std::string&) noexcept {}
    virtual void on(PrivateMessage, UserConnection*, const ChatMessagePtr&) noexcept {}
    virtual void on(AdcSup, UserConnection*, const AdcCommand&) noexcept {}
    virtual void on(AdcInf, UserConnection*, const AdcCommand&) noexcept {}
    virtual void on(AdcGet, UserConnection*, const AdcCommand&) noexcept {}
    virtual void on(AdcSnd, UserConnection*, const AdcCommand&) noexcept {}
    // A status that is not fatal.
    virtual void on(AdcSta, UserConnection*, const AdcCommand&) noexcept {}
    virtual void on(AdcRes, UserConnection*, const AdcCommand&) noexcept {}
    virtual void on(AdcGfi, UserConnection*, const AdcCommand&) noexcept {}
    virtual void on(AdcMsg, UserConnection*, const AdcCommand&) noexcept {}
    virtual void on(AdcPmi, UserConnection*, const AdcCommand&) noexcept {}
};

} // namespace vesk

#endif

#ifndef TORVANE_USERCONNECTION_H
#define TORVANE_USERCONNECTION_H

#include "AdcCommand.h"
#include "BufferedSocket.h"
#include "BufferedSocketListener.h"
#include "Flags.h"
#include "HintedUser.h"
#include "Speaker.h"
#include "Thread.h"
#include "UserConnectionListener.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

class Socket;
class Transfer;
struct OutgoingChatMessage;

// One client-to-client connection, NMDC or ADC, plain or TLS, used for one purpose at a time:
// downloading, uploading or private chat. It frames and parses the protocol and turns each line
// into a UserConnectionListener event; the handshake, the transfers and the chat belong to the
// managers that listen.
//
// Threads and ownership: every event is fired on the socket's thread. The connection manager
// creates the connection; the connection deletes itself on that thread right after Failed, so no
// one may use it afterwards. send and disconnect may be called from any thread once connect or
// accept has run. The managers move the state on the socket thread or under their own locks;
// the flags, lastActivity, state and speed are atomics since the listener, timer and API threads
// read them while the handshake and the transfers change them, and the texts and the user are
// guarded by fieldsCS.
class UserConnection : public Speaker<UserConnectionListener>,
                       public BufferedSocketListener,
                       public AtomicFlags,
                       public CommandHandler<UserConnection> {
public:
    // Feature names of the two protocols, fixed texts and the product token.
    static const std::string FEATURE_MINISLOTS;
    static const std::string FEATURE_XML_BZLIST;
    static const std::string FEATURE_ADCGET;
    static const std::string FEATURE_ZLIB_GET;
    static const std::string FEATURE_TTHL;
    static const std::string FEATURE_TTHF;
    static const std::string FEATURE_ADC_BAS0;
    static const std::string FEATURE_ADC_BASE;
    static const std::string FEATURE_ADC_BZIP;
    static const std::string FEATURE_ADC_TIGR;
    static const std::string FEATURE_ADC_MCN1;
    static const std::string FEATURE_ADC_UBN1;
    static const std::string FEATURE_ADC_CPMI;
    static const std::string FILE_NOT_AVAILABLE;
    static const std::string UPLOAD;
    static const std::string DOWNLOAD;
    static const std::string PRODUCT_TOKEN;

    enum ConnectionFlags : Flags::MaskType {
        FLAG_NMDC = 0x1,
        FLAG_OP = 0x2,
        FLAG_UPLOAD = 0x4,
        FLAG_DOWNLOAD = 0x8,
        FLAG_PM = 0x10,
        FLAG_INCOMING = 0x20,
        FLAG_ASSOCIATED = 0x40,
        FLAG_SUPPORTS_MINISLOTS = 0x80,
        FLAG_SUPPORTS_XML_BZLIST = 0x100,
        FLAG_SUPPORTS_ADCGET = 0x200,
        FLAG_SUPPORTS_ZLIB_GET = 0x400,
        FLAG_SUPPORTS_TTHL = 0x800,
        FLAG_SUPPORTS_TTHF = 0x1000,
        FLAG_MCN_REQUESTED = 0x2000,
        FLAG_MCN1 = 0x4000,
        FLAG_SMALL_SLOT = 0x8000,
        FLAG_UBN1 = 0x10000,
        FLAG_CPMI = 0x20000,
        FLAG_TRUSTED = 0x40000,
    };
    // What the ADC base feature set brings.
    static constexpr Flags::MaskType FLAGS_ADC_BASE = FLAG_SUPPORTS_MINISLOTS | FLAG_SUPPORTS_XML_BZLIST |
                                                      FLAG_SUPPORTS_ADCGET | FLAG_SUPPORTS_TTHL |
                                                      FLAG_SUPPORTS_TTHF;

    enum States {
        STATE_UNCONNECTED = 0,
        STATE_CONNECT = 1,
        STATE_SUPNICK = 2,
        STATE_INF = 3,
        STATE_LOCK = 4,
        STATE_DIRECTION = 5,
        STATE_KEY = 6,
        STATE_GET = 7,
        STATE_SEND = 8,
        STATE_SND = 9,
        STATE_IDLE = 10,
        STATE_RUNNING = 11,
    };

    explicit UserConnection(bool secure);
    ~UserConnection() override;
    UserConnection(const UserConnection&) = delete;
    UserConnection& operator=(const UserConnection&) = delete;

    // Outgoing; the user may be null. Creating the socket may throw.
    void connect(const AddressInfo& address, const std::string& port, const std::string& localPort,
                 BufferedSocket::NatRoles natRole, const UserPtr& user);
    // Incoming, on the listener's thread; throws SocketException when the filter refuses the peer.
    void accept(const Socket& listeningSocket, const BufferedSocket::AcceptFilter& filter);

    // Replaces the peer and decides whether the socket is throttled: always, unless the user is a
    // favourite marked as super user.
    void setUser(const UserPtr& newUser);
    UserPtr getUser() const;
    HintedUser getHintedUser() const;

    // One whole protocol line, terminator included.
    void send(const std::string& line);
    // In the tunnel form on NMDC connections.
    void send(const AdcCommand& command);
    // Lines that arrive afterwards, before the socket has closed, are ignored.
    void disconnect(bool graceless = false);
    bool isClosing() const noexcept { return closing; }

    void supports(const std::vector<std::string>& features);
    void error(const std::string& text, AdcCommand::Error code);
    void sup(const std::vector<std::string>& features);
    void inf(bool withToken, int connections);
    void maxedOut(size_t queuePosition);
    void myNick(const std::string& nick);
    void lock(const std::string& lockText, const std::string& pk);

    // Runs the function on the socket thread, unless the connection has deleted itself by then.
    void callAsync(std::function<void()> function);

    // False when the text is a chat command or a hook refused it (error then names the hook).
    bool sendPrivateMessageHooked(const OutgoingChatMessage& message, std::string& error);
    // Its two halves, for callers that must not hold the connection while the hooks run.
    static bool passOutgoingHooks(const OutgoingChatMessage& message, const HintedUser& user, std::string& error);
    bool sendPrivateMessage(const OutgoingChatMessage& message);

    // Never below MinSegmentSize.
    int64_t getChunkSize() const;
    void updateChunkSize(int64_t leafSize, int64_t lastChunkBytes, uint64_t milliseconds);

    // Acts on the calling thread: the connection manager queues it onto the socket's thread.
    static void setThreadPriority(Thread::Priority priority);

    // Empty while there is no socket.
    std::string getRemoteIp() const;
    bool isSecure() const noexcept { return secure; }
    // Whether the socket itself is encrypted, whatever was asked for.
    bool isSecureSocket() const noexcept { return socket && socket->isTls(); }
    BufferedSocket* getSocket() const noexcept { return socket; }

    std::string getHubUrl() const;
    void setHubUrl(const std::string& url);
    std::string getToken() const;
    void setToken(const std::string& value);
    std::string getLastBundle() const;
    void setLastBundle(const std::string& value);
    const std::string& getEncoding() const noexcept { return encoding; }
    void setEncoding(const std::string& value) { encoding = value; }

    int64_t getSpeed() const noexcept { return speed; }
    void setSpeed(int64_t value) noexcept { speed = value; }
    uint64_t getLastActivity() const noexcept { return lastActivity; }
    void setLastActivity(uint64_t tick) noexcept { lastActivity = tick; }
    // Fixed for the connection's life; settles which side downloads when both want to.
    int getNumber() const noexcept { return number; }
    States getState() const noexcept { return state; }
    void setState(States value) noexcept { state = value; }
    uint8_t getSlotType() const noexcept { return slotType; }
    void setSlotType(uint8_t value) noexcept { slotType = value; }
    // The download or upload running on the connection, set and cleared by the transfer itself;
    // not owned. Read and written on the socket thread only.
    Transfer* getTransfer() const noexcept { return transfer; }
    void setTransfer(Transfer* value) noexcept { transfer = value; }

    // BufferedSocketListener, on the socket thread; public so that tests and fuzzers feed lines.
    void on(BufferedSocketListener::Connected) noexcept override;
    void on(BufferedSocketListener::Line, const std::string& line) noexcept override;
    void on(BufferedSocketListener::Data, const uint8_t* data, size_t length) noexcept override;
    void on(BufferedSocketListener::DataArea, uint8_t*& area, size_t& length) noexcept override;
    void on(BufferedSocketListener::BytesSent, size_t bytes, size_t actual) noexcept override;
    void on(BufferedSocketListener::ModeChange) noexcept override;
    void on(BufferedSocketListener::TransmitDone) noexcept override;
    void on(BufferedSocketListener::Failed, const std::string& error) noexcept override;

    // ADC commands, through the CommandHandler dispatch.
    void handle(AdcCommand::STA, AdcCommand& command);
    void handle(AdcCommand::MSG, AdcCommand& command);
    void handle(AdcCommand::SND, AdcCommand& command);
    void handle(AdcCommand::INF, AdcCommand& command);
    void handle(AdcCommand::GFI, AdcCommand& command);
    void handle(AdcCommand::PMI, AdcCommand& command);
    void handle(AdcCommand::SUP, AdcCommand& command);
    void handle(AdcCommand::RES, AdcCommand& command);
    void handle(AdcCommand::GET, AdcCommand& command);

private:
    BufferedSocket* createSocket();
    void touch() noexcept;
    void protocolError(const std::string& text);
    void handleNmdcLine(const std::string& line);
    // Receipt of a private message, or of the echo of an own one; disconnects when a party is not
    // online or a hook refuses the message.
    void handlePM(const AdcCommand& command, bool echo);

    // Guards hubUrl, token, lastBundle and user: the managers read them from other threads while
    // the handshake sets them.
    mutable CriticalSection fieldsCS;
    std::string hubUrl;
    std::string token;
    std::string lastBundle;
    std::atomic<int64_t> speed{0};
    std::atomic<uint64_t> lastActivity{0};
    std::string encoding;
    std::atomic<States> state{STATE_UNCONNECTED};
    std::atomic<bool> closing{false};
    uint8_t slotType = 0;
    int64_t chunkSize = 0;
    BufferedSocket* socket = nullptr;
    Transfer* transfer = nullptr;
    const bool secure;
    const int number;
    UserPtr user;
    // Expires with the connection; queued calls check it on the socket thread.
    const std::shared_ptr<void> lifetime = std::make_shared<int>(0);
};

} // namespace vesk

#endif

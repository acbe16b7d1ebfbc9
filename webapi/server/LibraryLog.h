#ifndef TORVANE_WEBAPI_LIBRARYLOG_H
#define TORVANE_WEBAPI_LIBRARYLOG_H

#include "server/LogRateLimiter.h"
#include "server/ServerLog.h"
#include "server/TrafficRedactor.h"

#include <websocketpp/logger/levels.hpp>

#include <atomic>
#include <string>

namespace webserver {

// The logger type of both endpoints: the library's own lines go to the core log under the web
// server's label, with their secrets hidden. Access lines are notifications (shown to the log's
// listeners, kept in no file); error lines keep their weight. Nearly all error lines are about single
// connections that were cut or stalled, which any client can cause at will, so one of them is
// written a minute and the rest are counted; fatal lines are always written, but for the two that
// the library calls fatal though a peer causes them at will.
template <typename Concurrency, typename Names>
class LibraryLog {
public:
    using level = websocketpp::log::level;
    using channel_type_hint = websocketpp::log::channel_type_hint;

    explicit LibraryLog(channel_type_hint::value hint = channel_type_hint::access)
        : LibraryLog(0xffffffff, hint) {}
    LibraryLog(level staticChannels, channel_type_hint::value hint)
        : staticChannels(staticChannels), errorLog(hint == channel_type_hint::error) {}
    LibraryLog(const LibraryLog& other)
        : staticChannels(other.staticChannels), dynamicChannels(other.dynamicChannels.load()),
          errorLog(other.errorLog) {}
    LibraryLog& operator=(const LibraryLog&) = delete;

    void set_channels(level channels) {
        if (channels == Names::none) {
            clear_channels(Names::all);
            return;
        }
        dynamicChannels |= channels & staticChannels;
    }

    void clear_channels(level channels) { dynamicChannels &= ~channels; }

    void write(level channel, const std::string& message) {
        if (!dynamic_test(channel)) {
            return;
        }
        const auto severity = severityOf(channel);
        if (errorLog && isAboutOneConnection(channel, message)) {
            const auto decision = limiter.next();
            if (!decision.write) {
                return;
            }
            if (decision.dropped != 0) {
                ServerLog::log(std::to_string(decision.dropped) +
                                   " more library lines were left out of the log in the last minute",
                               severity);
            }
        }
        ServerLog::log(std::string(Names::channel_name(channel)) + ": " + TrafficRedactor::redact(message), severity);
    }

    // The library writes many lines without testing the channel first.
    void write(level channel, const char* message) {
        if (dynamic_test(channel)) {
            write(channel, std::string(message));
        }
    }

    constexpr bool static_test(level channel) const { return (channel & staticChannels) != 0; }
    bool dynamic_test(level channel) const { return (channel & dynamicChannels) != 0; }

private:
    // A frame that could not be written (the peer went away meanwhile) and a close refused after a
    // peer's protocol error (the connection was closing already) concern that connection alone.
    static bool isAboutOneConnection(level channel, const std::string& message) {
        return (channel & websocketpp::log::elevel::fatal) == 0 || message.rfind("handle_write_frame ", 0) == 0 ||
               message.rfind("Protocol error close frame ", 0) == 0;
    }

    vesk::LogMessage::Severity severityOf(level channel) const {
        using websocketpp::log::elevel;
        if (!errorLog) {
            return vesk::LogMessage::SEV_NOTIFY;
        }
        if (channel & (elevel::fatal | elevel::rerror)) {
            return vesk::LogMessage::SEV_ERROR;
        }
        return channel & elevel::warn ? vesk::LogMessage::SEV_WARNING : vesk::LogMessage::SEV_VERBOSE;
    }

    const level staticChannels;
    std::atomic<level> dynamicChannels{0};
    const bool errorLog;
    LogRateLimiter limiter;
};

} // namespace webserver

#endif

#ifndef TORVANE_LOGMESSAGE_H
#define TORVANE_LOGMESSAGE_H

#include "MessageHighlight.h"
#include "MessageId.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace vesk {

// One status line: a system message of the log, a status line of a hub or a private chat, or a
// line of history read back from a log file.
class LogMessage {
public:
    enum Severity : uint8_t {
        SEV_NOTIFY,
        SEV_VERBOSE,
        SEV_INFO,
        SEV_WARNING,
        SEV_ERROR,
        // As a filter: every severity but verbose.
        SEV_LAST
    };

    enum Type {
        TYPE_SYSTEM,
        TYPE_PRIVATE,
        TYPE_HISTORY,
        TYPE_SPAM,
        TYPE_SERVER
    };

    // A history message is born read and carries no time.
    LogMessage(const std::string& text, Severity severity, Type type, const std::string& label, bool history = false);

    MessageId getId() const noexcept { return id; }
    const std::string& getText() const noexcept { return text; }
    const std::string& getLabel() const noexcept { return label; }
    time_t getTime() const noexcept { return time; }
    Severity getSeverity() const noexcept { return severity; }
    Type getType() const noexcept { return type; }
    // Links and release names found at creation; never the own nick.
    const MessageHighlightList& getHighlights() const noexcept { return highlights; }

    // Without carriage returns, each byte that is no UTF-8 replaced by one that is.
    static std::string cleanText(std::string text);

    // Changed only by the message cache that holds the message, under its lock; read by the API's
    // serialisers without it.
    bool getRead() const noexcept { return read; }
    void setRead(bool isRead) noexcept { read = isRead; }

private:
    std::atomic<bool> read;
    const MessageId id;
    const std::string text;
    const std::string label;
    const time_t time;
    const Severity severity;
    const MessageHighlightList highlights;
    const Type type;
};

using LogMessagePtr = std::shared_ptr<LogMessage>;

} // namespace vesk

#endif

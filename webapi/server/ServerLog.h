#ifndef TORVANE_WEBAPI_SERVERLOG_H
#define TORVANE_WEBAPI_SERVERLOG_H

#include <torvane/LogMessage.h>

#include <functional>
#include <string>

namespace webserver {

// The web server's lines in the core log, under its own label.
class ServerLog {
public:
    static const std::string label;

    // Dropped when the core log does not exist (yet or any more).
    static void log(const std::string& text, vesk::LogMessage::Severity severity) noexcept;

    // Runs work handed to a server thread; an exception it lets out is logged and goes no further,
    // so the thread and its pool stay whole.
    static void runGuarded(const std::function<void()>& work, const char* what) noexcept;
};

} // namespace webserver

#endif

#ifndef TORVANE_TESTS_LOGRECORDER_H
#define TORVANE_TESTS_LOGRECORDER_H

#include <torvane/LogManagerListener.h>

#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// Keeps every message the log delivers; messages may arrive on any thread.
class LogRecorder : public LogManagerListener {
public:
    void on(Message, const LogMessagePtr& message) noexcept override;

    std::vector<LogMessagePtr> received();
    // Waits a few seconds at most for a message of exactly this text.
    bool waitForText(const std::string& text);
    // "label severity text" of each message whose label starts with the prefix.
    std::vector<std::string> lines(const std::string& labelPrefix);
    void clear();

private:
    std::mutex cs;
    std::vector<LogMessagePtr> messages;
};

} // namespace vesk::test

#endif

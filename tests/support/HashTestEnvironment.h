#ifndef TORVANE_TESTS_HASHTESTENVIRONMENT_H
#define TORVANE_TESTS_HASHTESTENVIRONMENT_H

#include <torvane/LogManagerListener.h>
#include <torvane/LogMessage.h>
#include <torvane/StartupLoader.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// Fresh settings and log for the hash database's tests: records every log message and what the
// start-up steps announce and tell the user.
class HashTestEnvironment : public LogManagerListener {
public:
    HashTestEnvironment();
    ~HashTestEnvironment() override;
    HashTestEnvironment(const HashTestEnvironment&) = delete;
    HashTestEnvironment& operator=(const HashTestEnvironment&) = delete;

    StartupLoader& loader() { return *startupLoader; }
    std::vector<std::string> steps() const;
    std::vector<std::string> messages() const;

    std::vector<std::string> loggedTexts() const;
    bool logged(const std::string& text) const;
    bool loggedStartsWith(const std::string& prefix) const;
    // Of the first message that begins with the prefix; SEV_LAST when there is none.
    LogMessage::Severity severityOf(const std::string& prefix) const;
    std::string lastLabel() const;
    // Of the first message that begins with the prefix.
    std::string labelOf(const std::string& prefix) const;
    void clearLog();

    void on(Message, const LogMessagePtr& message) noexcept override;

private:
    LogMessagePtr firstWithPrefix(const std::string& prefix) const;

    mutable std::mutex mutex;
    std::vector<LogMessagePtr> log;
    std::vector<std::string> announcedSteps;
    std::vector<std::string> shownMessages;

    StartupLoader::ProgressFunction progress;
    StartupLoader::MessageFunction message;
    std::unique_ptr<StartupLoader> startupLoader;
};

} // namespace vesk::test

#endif

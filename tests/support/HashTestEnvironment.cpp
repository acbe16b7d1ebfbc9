/*
 * Gives a test its own settings and log, and records what the log and the start-up loader report.
 * Log messages arrive through the listener callback, steps and user messages through the functions
 * handed to the loader. The three lists share one mutex, and the readers return copies, so a test
 * can look at them while other threads still add entries.
 */
#include "support/HashTestEnvironment.h"

#include <torvane/CoreUtil.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>

#include <algorithm>

namespace vesk::test {

HashTestEnvironment::HashTestEnvironment() {
    SettingsManager::newInstance();
    // Nothing of the tests belongs in a log file.
    SettingsManager::getInstance()->setBool(SettingsManager::LogSystem, false);
    // The settings come first, so that file logging is already off when the log manager is
    // created.
    LogManager::newInstance();
    LogManager::getInstance()->addListener(this);
    CoreUtil::init();

    progress = [](float) {};
    // The text is only recorded and the answer is always true, so no test waits for a user here.
    message = [this](const std::string& text, bool, bool) {
        std::lock_guard<std::mutex> l(mutex);
        shownMessages.push_back(text);
        return true;
    };
    startupLoader = std::make_unique<StartupLoader>(
        [this](const std::string& step) {
            std::lock_guard<std::mutex> l(mutex);
            announcedSteps.push_back(step);
        },
        progress, message);
}

HashTestEnvironment::~HashTestEnvironment() {
    // The listener goes before its manager does, and the log manager before the settings, the
    // reverse of their creation.
    LogManager::getInstance()->removeListener(this);
    LogManager::deleteInstance();
    SettingsManager::deleteInstance();
}

void HashTestEnvironment::on(Message, const LogMessagePtr& logMessage) noexcept {
    std::lock_guard<std::mutex> l(mutex);
    log.push_back(logMessage);
}

std::vector<std::string> HashTestEnvironment::steps() const {
    std::lock_guard<std::mutex> l(mutex);
    return announcedSteps;
}

std::vector<std::string> HashTestEnvironment::messages() const {
    std::lock_guard<std::mutex> l(mutex);
    return shownMessages;
}

std::vector<std::string> HashTestEnvironment::loggedTexts() const {
    std::lock_guard<std::mutex> l(mutex);
    std::vector<std::string> texts;
    for (const auto& entry : log) {
        texts.push_back(entry->getText());
    }
    return texts;
}

bool HashTestEnvironment::logged(const std::string& text) const {
    // loggedTexts takes the mutex itself, so this method must not hold it: std::mutex is not
    // recursive.
    const auto texts = loggedTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool HashTestEnvironment::loggedStartsWith(const std::string& prefix) const {
    // SEV_LAST serves as the mark for "no such message", not as a severity that a message is
    // expected to have.
    return severityOf(prefix) != LogMessage::SEV_LAST;
}

LogMessagePtr HashTestEnvironment::firstWithPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> l(mutex);
    for (const auto& entry : log) {
        // A text shorter than the prefix compares unequal, and an empty prefix matches the first
        // entry. With "Hash" the text "Hash database loaded" matches, but "No Hash" does not.
        if (entry->getText().compare(0, prefix.size(), prefix) == 0) {
            return entry;
        }
    }
    return nullptr;
}

LogMessage::Severity HashTestEnvironment::severityOf(const std::string& prefix) const {
    const auto entry = firstWithPrefix(prefix);
    return entry ? entry->getSeverity() : LogMessage::SEV_LAST;
}

std::string HashTestEnvironment::lastLabel() const {
    std::lock_guard<std::mutex> l(mutex);
    return log.empty() ? std::string() : log.back()->getLabel();
}

std::string HashTestEnvironment::labelOf(const std::string& prefix) const {
    const auto entry = firstWithPrefix(prefix);
    // An empty result can mean either no matching message or a message with an empty label.
    return entry ? entry->getLabel() : std::string();
}

void HashTestEnvironment::clearLog() {
    std::lock_guard<std::mutex> l(mutex);
    log.clear();
}

} // namespace vesk::test

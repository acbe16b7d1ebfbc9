/*
 * Collects log messages under a mutex, while the reading methods work on a copy taken by received,
 * so the lock is not held during their text comparisons.
 */
#include "support/LogRecorder.h"

#include "support/Eventually.h"

namespace vesk::test {

void LogRecorder::on(Message, const LogMessagePtr& message) noexcept {
    std::lock_guard<std::mutex> l(cs);
    messages.push_back(message);
}

std::vector<LogMessagePtr> LogRecorder::received() {
    std::lock_guard<std::mutex> l(cs);
    return messages;
}

bool LogRecorder::waitForText(const std::string& text) {
    return eventually([&] {
        // Each poll takes a new copy, so messages that arrive during the wait are seen.
        for (const auto& message : received()) {
            if (message->getText() == text)
                return true;
        }
        return false;
    });
}

std::vector<std::string> LogRecorder::lines(const std::string& labelPrefix) {
    std::vector<std::string> found;
    for (const auto& message : received()) {
        // A label shorter than the prefix does not match, and an empty prefix matches every label.
        if (message->getLabel().compare(0, labelPrefix.size(), labelPrefix) == 0)
            found.push_back(message->getLabel() + " " + std::to_string(message->getSeverity()) + " " + message->getText());
    }
    return found;
}

void LogRecorder::clear() {
    std::lock_guard<std::mutex> l(cs);
    messages.clear();
}

} // namespace vesk::test

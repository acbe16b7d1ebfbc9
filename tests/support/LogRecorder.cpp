#include "support/LogRecorder.h"

namespace vesk::test {

void LogRecorder::on(Message, const LogMessagePtr& message) noexcept {
    std::lock_guard<std::mutex> l(cs);
    messages.push_back(message);
}

std::vector<LogMessagePtr> LogRecorder::received() {
    std::lock_guard<std::mutex> l(cs);
    return messages;
}

void LogRecorder::clear() {
    std::lock_guard<std::mutex> l(cs);
    messages.clear();
}

} // namespace vesk::test

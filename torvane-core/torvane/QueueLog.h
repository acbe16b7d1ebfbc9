#ifndef TORVANE_QUEUELOG_H
#define TORVANE_QUEUELOG_H

#include "LogManager.h"
#include "ResourceManager.h"

#include <string>

namespace vesk {

// A log line of the download queue, under its "Queue" label.
inline void logQueueMessage(const std::string& message, LogMessage::Severity severity = LogMessage::SEV_INFO) {
    LogManager::getInstance()->postMessage(message, severity,
                                           ResourceManager::getString(ResourceManager::SettingsQueue));
}

} // namespace vesk

#endif

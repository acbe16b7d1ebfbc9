#ifndef TORVANE_LOGMANAGER_H
#define TORVANE_LOGMANAGER_H

#include "CID.h"
#include "CriticalSection.h"
#include "DispatcherQueue.h"
#include "LogManagerListener.h"
#include "LogMessage.h"
#include "MessageCache.h"
#include "SettingsManager.h"
#include "Singleton.h"
#include "Speaker.h"
#include "Util.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesk {

// Where the core reports what happens (the system messages) and keeps its log files.
// Every file write goes through the log's own low-priority queue, so no caller waits for the disk.
class LogManager : public Singleton<LogManager>, public Speaker<LogManagerListener> {
public:
    enum Area {
        CHAT,
        PM,
        DOWNLOAD,
        UPLOAD,
        SYSTEM,
        STATUS,
        LAST
    };

    // Delivered to the listeners; unless only a notification, also cached and written to the system log.
    void postMessage(const std::string& text, LogMessage::Severity severity, const std::string& label) noexcept;

    void logToArea(Area area, const ParameterMap& params);
    std::string getPath(Area area, const ParameterMap& params) const;

    // Private-chat logs of users met on ADC hubs are kept by CID, so a log begun under an earlier
    // nick goes on in the same file.
    void logPrivateChat(const CID& cid, bool nmdc, const ParameterMap& params);
    std::string getPmLogPath(const CID& cid, bool nmdc, const ParameterMap& params, bool remember);
    void removePmLogPath(const CID& cid);

    // Queues the append of one line (ended by CR LF) to a file.
    void log(const std::string& path, const std::string& line) noexcept;

    // The last lines of a log file within the byte count, each followed by CR LF; a line that the
    // count cuts is left out. Empty when the file cannot be read.
    static std::string readLastLines(const std::string& path, size_t lineCount, size_t byteCount) noexcept;

    void markMessagesRead();
    void clearMessages();

    const MessageCache& getCache() const noexcept { return cache; }

    LogManager();
    ~LogManager() override;

private:
    struct AreaSettings {
        SettingsManager::StrSetting fileName;
        SettingsManager::StrSetting lineFormat;
    };

    void writeLine(const std::string& path, const std::string& line) noexcept;
    std::string pmFileNameFormat() const;

    static const std::array<AreaSettings, LAST> areas;

    MessageCache cache;

    std::unordered_map<CID, std::string> pmPaths;
    std::mutex pmPathsCS;

    DispatcherQueue writeQueue;
};

} // namespace vesk

#endif

#include "LogManager.h"

#include "CoreUtil.h"
#include "File.h"
#include "ResourceManager.h"
#include "Utf8.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <future>
#include <vector>

namespace vesk {

const std::array<LogManager::AreaSettings, LogManager::LAST> LogManager::areas = { {
    { SettingsManager::LogFileMainChat, SettingsManager::LogFormatMainChat },
    { SettingsManager::LogFilePrivateChat, SettingsManager::LogFormatPrivateChat },
    { SettingsManager::LogFileDownload, SettingsManager::LogFormatPostDownload },
    { SettingsManager::LogFileUpload, SettingsManager::LogFormatPostUpload },
    { SettingsManager::LogFileSystem, SettingsManager::LogFormatSystem },
    { SettingsManager::LogFileStatus, SettingsManager::LogFormatStatus },
} };

namespace {

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

const std::string userCidParam = "%[userCID]";
const std::string lineEnd = "\r\n";
const std::string utf8ByteOrderMark = "\xEF\xBB\xBF";

// Parameter values are file-name parts, so they cannot add directory levels.
const Util::ValueFilter fileNameFilter = Util::cleanFileName;

// The file system takes at most this many bytes in one name.
constexpr size_t maxNameBytes = NAME_MAX;

// Hubs and users choose names longer than a file name may be; a name that fits stays as it is,
// and a cut one keeps keptPart (what tells its file apart from others) where it can.
std::string shortenLongNames(const std::string& path, const std::string& keptPart) {
    std::string shortened;
    size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        const auto name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        shortened += CoreUtil::shortenFileName(name, maxNameBytes, keptPart);
        if (end == std::string::npos)
            return shortened;
        shortened += '/';
        start = end + 1;
    }
}

std::string inLogDirectory(const std::string& fileName, const std::string& keptPart = {}) {
    // A folder named without its final slash would put the logs beside it, their names run on.
    const auto directory = Util::ensureTrailingSlash(settings().getStr(SettingsManager::LogDirectory), '/');
    // Cut once cleaned: cleaning takes the slash after a ".." away ("a/../b" becomes "a/___b"), which
    // joins two names into one. A cut name may end in a dot, which the second cleaning defuses.
    const auto cleaned = Util::validatePath(directory + fileName, false);
    return Util::validatePath(shortenLongNames(cleaned, keptPart), false);
}

// The CID with the fixed text the format puts right before it: a cut name keeps both, so that
// the search for the user's logs under other nicks still finds it.
std::string cidWithItsLead(const std::string& format, const std::string& cid) {
    const auto at = format.rfind(userCidParam);
    if (at == std::string::npos || at == 0)
        return cid;
    const auto fieldEnd = format.find_last_of("]%/\\", at - 1);
    if (fieldEnd == std::string::npos)
        return format.substr(0, at) + cid;
    // A time field is "%" and one letter.
    const auto leadStart = std::min(at, fieldEnd + (format[fieldEnd] == '%' ? 2 : 1));
    return format.substr(leadStart, at - leadStart) + cid;
}

std::vector<std::string> splitAtLineEnds(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        auto end = text.find(lineEnd, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + lineEnd.size();
    }
}

// The text read from inside a file begins with the rest of a line, maybe inside a character:
// only what follows its first line end is whole. False when no whole line is left.
bool dropCutLine(std::string& text) {
    const auto end = text.find(lineEnd);
    text.erase(0, end == std::string::npos ? std::string::npos : end + lineEnd.size());
    return !text.empty();
}

// Opening a pipe waits for its other end, which would hold up every line queued behind it, the
// shut-down's wait for them, or the reader of a log's history.
void refuseSpecialFile(const std::string& path) {
    if (File::isSpecialFile(path))
        throw FileException("Not a regular file");
}

// Appends the text whole or not at all: the part of a line that fitted before the disk filled up
// would have the next line run on from it.
void appendWhole(File& file, const std::string& text) {
    const auto end = file.setEndPos(0);
    try {
        file.write(text.data(), text.size());
    } catch (const FileException&) {
        try {
            file.setSize(end);
        } catch (const FileException&) {
            // The write's own failure is the one reported.
        }
        throw;
    }
}

} // namespace

LogManager::LogManager() : cache(SettingsManager::LogMessageCache), writeQueue(true, Thread::LOW) {}

LogManager::~LogManager() {
    // Lines queued before the shut-down still reach their files: wait until the queue has run
    // everything ahead of this marker before it is stopped.
    std::promise<void> drained;
    writeQueue.addTask([&drained] { drained.set_value(); });
    drained.get_future().wait();
}

void LogManager::postMessage(const std::string& text, LogMessage::Severity severity, const std::string& label) noexcept {
    auto message = std::make_shared<LogMessage>(text, severity, LogMessage::TYPE_SYSTEM, label);
    if (severity != LogMessage::SEV_NOTIFY) {
        if (settings().getBool(SettingsManager::LogSystem))
            logToArea(SYSTEM, { { "message", text } });
        cache.addMessage(MessageCache::Message(message));
    }
    fire(LogManagerListener::Message(), message);
}

std::string LogManager::getPath(Area area, const ParameterMap& params) const {
    const auto format = settings().getStr(areas[area].fileName);
    return inLogDirectory(Util::formatParams(format, params, fileNameFilter, std::time(nullptr)));
}

void LogManager::logToArea(Area area, const ParameterMap& params) {
    // The time fields are those of the moment of logging, not of the later write.
    const auto line = Util::formatParams(settings().getStr(areas[area].lineFormat), params, nullptr, std::time(nullptr));
    log(getPath(area, params), line);
}

void LogManager::logPrivateChat(const CID& cid, bool nmdc, const ParameterMap& params) {
    if (nmdc || !settings().getBool(SettingsManager::AdcLogGroupCID)) {
        logToArea(PM, params);
        return;
    }

    const auto path = getPmLogPath(cid, nmdc, params, true);
    log(path, Util::formatParams(settings().getStr(SettingsManager::LogFormatPrivateChat), params, nullptr,
                  std::time(nullptr)));
}

std::string LogManager::pmFileNameFormat() const {
    auto format = settings().getStr(SettingsManager::LogFilePrivateChat);
    if (format.find(userCidParam) != std::string::npos)
        return format;

    const auto lastSeparator = format.find_last_of("/\\");
    const auto dot = format.rfind('.');
    const bool hasExtension = dot != std::string::npos && (lastSeparator == std::string::npos || dot > lastSeparator);
    format.insert(hasExtension ? dot : format.size(), "." + userCidParam);
    return format;
}

std::string LogManager::getPmLogPath(const CID& cid, bool nmdc, const ParameterMap& params, bool remember) {
    if (nmdc || !settings().getBool(SettingsManager::AdcLogGroupCID))
        return getPath(PM, params);

    {
        std::lock_guard<std::mutex> l(pmPathsCS);
        auto known = pmPaths.find(cid);
        if (known != pmPaths.end() &&
            Util::getFilePath(known->second, '/') == Util::getFilePath(getPath(PM, params), '/'))
            return known->second;
    }

    const auto format = pmFileNameFormat();
    const auto now = std::time(nullptr);
    const auto ownCid = cid.toBase32();
    // Long nicks that begin alike must not share a file once cut.
    auto path = inLogDirectory(Util::formatParams(format, params, fileNameFilter, now), cidWithItsLead(format, ownCid));

    // A log begun under an earlier nick of the same user goes on in the same file: the one named
    // by the format with this CID in its place and anything in the other fields. Any name that
    // merely holds the CID would let another user's nick that holds it take this user's log.
    const auto anyButOwnCid = [&ownCid](const std::string& value) { return value == ownCid ? value : "*"; };
    // A format that ends in a folder names no file to look for: its writes fail, and say so.
    const auto earlierName = Util::getFileName(Util::formatParams(format, params, anyButOwnCid, now), '/');
    if (!earlierName.empty()) {
        // A nick may begin with a dot, and so may the name of its log.
        const auto existing =
            File::findFiles(Util::getFilePath(path, '/'), earlierName, File::TYPE_FILE | File::FLAG_HIDDEN);
        if (!existing.empty())
            path = existing.front();
    }

    if (remember) {
        std::lock_guard<std::mutex> l(pmPathsCS);
        pmPaths.emplace(cid, path);
    }
    return path;
}

void LogManager::removePmLogPath(const CID& cid) {
    std::lock_guard<std::mutex> l(pmPathsCS);
    pmPaths.erase(cid);
}

void LogManager::log(const std::string& path, const std::string& line) noexcept {
    writeQueue.addTask([this, path, line] { writeLine(path, line); });
}

void LogManager::writeLine(const std::string& path, const std::string& line) noexcept {
    const auto target = Util::validatePath(path, false);
    try {
        File::ensureDirectory(target);
        refuseSpecialFile(target);
        File file(target, File::WRITE, File::CREATE, File::BUFFER_NORMAL);
        appendWhole(file, line + lineEnd);
    } catch (const FileException& e) {
        // A notification reaches no log file, so a failing log directory cannot loop.
        postMessage(formatText(ResourceManager::getString(ResourceManager::WriteFailedX), target, e.getError()),
            LogMessage::SEV_NOTIFY, ResourceManager::getString(ResourceManager::Application));
    }
}

std::string LogManager::readLastLines(const std::string& path, size_t lineCount, size_t byteCount) noexcept {
    if (lineCount == 0)
        return {};

    std::string text;
    try {
        refuseSpecialFile(path);
        File file(path, File::READ, 0, File::BUFFER_NORMAL);
        // Up to two bytes before the budget tell whether it begins a line: only a line end there does.
        const auto size = static_cast<uint64_t>(std::max<int64_t>(file.getFileSize(), 0));
        const auto before =
            size > byteCount ? static_cast<size_t>(std::min<uint64_t>(size - byteCount, lineEnd.size())) : 0;
        text = file.readFromEnd(byteCount + before);
        if (before > 0 && !dropCutLine(text))
            return {};
    } catch (const FileException&) {
        return {};
    }

    if (text.compare(0, utf8ByteOrderMark.size(), utf8ByteOrderMark) == 0)
        text.erase(0, utf8ByteOrderMark.size());

    const auto pieces = splitAtLineEnds(text);
    const size_t first = pieces.size() > lineCount + 1 ? pieces.size() - lineCount - 1 : 0;
    std::string lines;
    for (size_t i = first; i < pieces.size(); ++i)
        lines += pieces[i] + lineEnd;
    return lines;
}

void LogManager::markMessagesRead() {
    const auto unread = cache.setRead();
    if (unread.first > 0 || unread.second > 0)
        fire(LogManagerListener::MessagesRead());
}

void LogManager::clearMessages() {
    if (cache.clear() > 0)
        fire(LogManagerListener::MessagesCleared());
}

} // namespace vesk

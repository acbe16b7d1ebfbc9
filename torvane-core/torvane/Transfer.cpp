/*
 * Tracks how far a transfer has come, derives its average speed and time left, and offers these
 * values as named parameters. addPos moves the position, and repeated tick calls turn it into a
 * window of time and position samples; the speed stays 0 until two samples lie apart in time. The
 * segment and the samples are guarded by cs, while user and token queries go straight to the
 * connection.
 */
#include "Transfer.h"

#include "BufferedSocket.h"
#include "ClientManager.h"
#include "ResourceManager.h"
#include "TimerManager.h"
#include "UserConnection.h"

#include <vector>

namespace vesk {

// Indices 0 and 1 share one text, so the type cannot be told from the name alone.
const std::string Transfer::names[TYPE_LAST] = {"file", "file", "list", "tthl"};
const std::string Transfer::USER_LIST_NAME = "files.xml";
const std::string Transfer::USER_LIST_NAME_BZ = "files.xml.bz2";

namespace {

// The window keeps at least this span of samples before it is trimmed.
constexpr int64_t WINDOW_SPAN_MS = 16000;
// How many of the newest samples survive a trim.
constexpr size_t WINDOW_SAMPLES = 14;

using Deferred = std::function<std::string()>;

// No hub gives the offline text, one gives its bare URL, and several give a bracketed list such as
// "[a, b]".
std::string hubUrlsText(const UserPtr& user) {
    const auto urls = ClientManager::getInstance()->getHubUrls(user->getCID());
    if (urls.empty())
        return ResourceManager::getString(ResourceManager::Offline);
    if (urls.size() == 1)
        return urls.front();
    std::string joined = "[";
    for (size_t i = 0; i < urls.size(); ++i)
        joined += (i > 0 ? ", " : "") + urls[i];
    return joined + "]";
}

} // namespace

Transfer::Transfer(UserConnection& connection, std::string path, const TTHValue& tth)
    : path(std::move(path)), tth(tth), userConnection(connection) {}

Segment Transfer::getSegment() const {
    RLock l(cs);
    return segment;
}

void Transfer::setSegment(const Segment& value) {
    WLock l(cs);
    segment = value;
}

void Transfer::setSegmentSize(int64_t size) {
    WLock l(cs);
    // Only the size changes; the start and the overlapped flag are carried over.
    segment = Segment(segment.getStart(), size, segment.getOverlapped());
}

void Transfer::setSegmentOverlapped(bool overlapped) {
    WLock l(cs);
    segment.setOverlapped(overlapped);
}

void Transfer::addPos(int64_t bytes, int64_t actualBytes) noexcept {
    pos += bytes;
    actual += actualBytes;
}

// Only ever lowers the position: with a limit of 1000, 1200 becomes 1000 and 800 stays. The actual
// count is not touched.
void Transfer::limitPos(int64_t bytes) noexcept {
    if (pos > bytes)
        pos = bytes;
}

void Transfer::resetPos() {
    WLock l(cs);
    pos = 0;
    actual = 0;
    // Samples from before the reset hold higher positions and would make the byte difference
    // negative.
    samples.clear();
}

void Transfer::tick() {
    const uint64_t now = TimerManager::getTick();
    const int64_t position = pos;
    WLock l(cs);
    if (!samples.empty() &&
        static_cast<int64_t>(samples.back().first - samples.front().first) >= WINDOW_SPAN_MS &&
        samples.size() > WINDOW_SAMPLES) {
        // With one sample a second, 17 samples span 16000 ms, so the oldest three go and 14
        // remain.
        samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(WINDOW_SAMPLES));
    }
    // A stalled transfer only moves its newest sample on.
    if (samples.size() > 1 && samples.back().second == position) {
        // Moving the time on stretches the window, so the speed decays during a stall: 8192 bytes
        // over 4000 ms is 2048 a second, and after 4000 ms more it is 1024. A lone sample is never
        // moved, as it marks the window's start.
        samples.back().first = now;
    } else {
        samples.emplace_back(now, position);
    }
}

int64_t Transfer::getAverageSpeed() const {
    RLock l(cs);
    if (samples.size() < 2)
        return 0;
    const uint64_t ticks = samples.back().first - samples.front().first;
    // Two samples can carry the same millisecond; this avoids dividing by zero.
    if (ticks == 0)
        return 0;
    const int64_t bytes = samples.back().second - samples.front().second;
    return static_cast<int64_t>(static_cast<double>(bytes) / static_cast<double>(ticks) * 1000.0);
}

int64_t Transfer::getSecondsLeft() const {
    // Both getters take cs themselves, one after the other, so it must not be held here. The
    // division rounds down: 10000 bytes left at 3000 a second gives 3. Speed 0 gives 0, which
    // therefore also stands for an unknown time.
    const int64_t speed = getAverageSpeed();
    return speed > 0 ? (getSegment().getSize() - pos) / speed : 0;
}

UserPtr Transfer::getUser() const { return userConnection.getUser(); }

HintedUser Transfer::getHintedUser() const { return userConnection.getHintedUser(); }

std::string Transfer::getConnectionToken() const { return userConnection.getToken(); }

// The values are closures that read the connection and this transfer when called, not now. They
// hold plain pointers, so they may be called only while both objects live.
void Transfer::getParams(const UserConnection& source, ParameterMap& params) const {
    const auto* connection = &source;
    params["userCID"] = Deferred([connection] { return connection->getUser()->getCID().toBase32(); });
    params["userNI"] = Deferred([connection] {
        return ClientManager::getInstance()->getNicksText(connection->getHintedUser());
    });
    params["userI4"] = Deferred([connection] { return connection->getRemoteIp(); });
    const Deferred hubNames = [connection] {
        return ClientManager::getInstance()->getHubNamesText(connection->getHintedUser());
    };
    params["hub"] = hubNames;
    params["hubNI"] = hubNames;
    params["hubURL"] = Deferred([connection] { return hubUrlsText(connection->getUser()); });
    params["fileSI"] = Deferred([this] { return std::to_string(getSegment().getSize()); });
    params["fileSIshort"] = Deferred([this] { return Util::formatBytes(getSegment().getSize()); });
    params["fileSIchunk"] = Deferred([this] { return std::to_string(getPos()); });
    params["fileSIchunkshort"] = Deferred([this] { return Util::formatBytes(getPos()); });
    params["fileSIactual"] = Deferred([this] { return std::to_string(getActual()); });
    params["fileSIactualshort"] = Deferred([this] { return Util::formatBytes(getActual()); });
    params["speed"] = Deferred([this] { return Util::formatBytes(getAverageSpeed()) + "/s"; });
    params["time"] = Deferred([this] {
        // Whole seconds, rounded down: 65400 ms counts as 65.
        return Util::formatSeconds(static_cast<int64_t>((TimerManager::getTick() - start) / 1000));
    });
    params["fileTR"] = Deferred([this] { return tth.toBase32(); });
}

void Transfer::appendFlags(std::set<std::string>& flags) const {
    if (userConnection.isSet(UserConnection::FLAG_MCN1))
        flags.insert("M");
    // Without a secure socket neither "S" nor "U" is added.
    if (userConnection.isSecureSocket())
        flags.insert(userConnection.isSet(UserConnection::FLAG_TRUSTED) ? "S" : "U");
}

} // namespace vesk

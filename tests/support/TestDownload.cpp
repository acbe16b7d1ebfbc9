/*
 * Assembles a connection, a queue item and a download on top of them, and simulates transfer speed
 * with a test clock. Both public constructors delegate to the private one, a bare target with file
 * token 0.
 */
#include "support/TestDownload.h"

#include "support/TestTimerClock.h"
#include "support/TestUserConnection.h"

#include <chrono>

namespace vesk::test {

TestDownload::TestDownload(const HintedUser& user, const std::string& token, const std::string& target)
    : TestDownload(user, token, target, 0) {}

TestDownload::TestDownload(const HintedUser& user, const std::string& token, const QueueItem& file)
    : TestDownload(user, token, file.getTarget(), file.getToken()) {}

TestDownload::TestDownload(const HintedUser& user, const std::string& token, const std::string& target,
                           uint32_t fileToken)
    : connection(makeUserConnection(user, token)),
      item(target, -1, Priority::DEFAULT, 0, 0, TTHValue(), target + QueueItem::TEMP_EXTENSION, fileToken),
      download(std::make_unique<Download>(*connection, item)) {}

// Two ticks one clock second apart enclose exactly bytesPerSecond bytes. For pos 5000 at speed
// 1000, 4000 bytes come before the first tick and 1000 before the second. A pos below the speed
// would make the first step negative.
void setProgress(Transfer& transfer, TestTimerClock& clock, int64_t pos, int64_t bytesPerSecond) {
    transfer.resetPos();
    transfer.addPos(pos - bytesPerSecond, pos - bytesPerSecond);
    transfer.tick();
    clock.advance(std::chrono::seconds(1));
    transfer.addPos(bytesPerSecond, bytesPerSecond);
    transfer.tick();
}

} // namespace vesk::test

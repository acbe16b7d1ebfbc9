#ifndef TORVANE_TESTS_TESTDOWNLOAD_H
#define TORVANE_TESTS_TESTDOWNLOAD_H

#include <torvane/Download.h>
#include <torvane/HintedUser.h>
#include <torvane/QueueItem.h>
#include <torvane/UserConnection.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vesk::test {

class TestTimerClock;

// A download of the target from the user, made the way the queue makes one but outside it, on a
// socketless connection of its own that lives as long as this object: for tests that put
// running downloads into queued files and bundles themselves. The segment starts unknown.
class TestDownload {
public:
    TestDownload(const HintedUser& user, const std::string& token, const std::string& target = "test.bin");
    // One the queue takes for a download of that queued file when it is handed back.
    TestDownload(const HintedUser& user, const std::string& token, const QueueItem& file);

    Download* operator->() const noexcept { return download.get(); }
    Download& operator*() const noexcept { return *download; }
    Download* get() const noexcept { return download.get(); }
    // For the queue, which destroys what it is handed; this object must still outlive that.
    Download* release() noexcept { return download.release(); }
    UserConnection& getConnection() const noexcept { return *connection; }

private:
    TestDownload(const HintedUser& user, const std::string& token, const std::string& target, uint32_t fileToken);

    std::unique_ptr<UserConnection> connection;
    QueueItem item;
    std::unique_ptr<Download> download;
};

// Moves the transfer's position to pos at the speed, measured over the last second of the clock,
// which advances by that second.
void setProgress(Transfer& transfer, TestTimerClock& clock, int64_t pos, int64_t bytesPerSecond);

} // namespace vesk::test

#endif

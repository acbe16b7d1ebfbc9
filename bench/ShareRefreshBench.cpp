// An unchanged refresh of a share of many small files, already hashed, timed from the call to its
// completion, alone and with the forced generation of the default list; beside ncdc refreshing the
// same tree until it has replaced its list, in alternating rounds.
#include "BenchStatistics.h"
#include "support/NcdcProcess.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TempDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/HashManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace vesk;

// The 100,000 files of the benchmark make 1000 directories.
constexpr size_t filesPerDirectory = 100;
constexpr int rounds = 5;

// 1 to 8 KiB, different for each file.
size_t sizeOf(size_t index) {
    // The remainder stays below 7168, so sizes run from 1024 to 8191 and fit the buffer that
    // writeTree writes from. Index 1 gives 7919 % 7168 = 751, so 1775 bytes.
    return 1024 + (index * 7919) % (7 * 1024);
}

// Puts the file's index into its first 16 bytes, which even the smallest file contains, so that no
// two files have the same content. The root is used as a plain prefix and must end in a slash.
void writeTree(const std::string& root, size_t files) {
    std::string content(8 * 1024, '\0');
    for (size_t i = 0; i < files; ++i) {
        // The directory is made at its first file, since opening a stream does not create it.
        if (i % filesPerDirectory == 0)
            ::mkdir((root + "d" + std::to_string(i / filesPerDirectory)).c_str(), 0755);
        // Byte b takes one of the index's eight bytes, plus b. For index 258 bytes 0 and 1 both
        // become 2 (2 + 0 and 1 + 1), and byte 8 becomes 10 (2 + 8).
        for (size_t b = 0; b < 16; ++b)
            content[b] = static_cast<char>((i >> (b % 8 * 8)) + b);
        std::ofstream(root + "d" + std::to_string(i / filesPerDirectory) + "/f" + std::to_string(i) + ".bin",
                      std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(sizeOf(i)));
    }
}

// Our share over the tree, every file hashed by a first refresh.
class Share : private ShareManagerListener, private HashManagerListener {
public:
    Share(const std::string& root, size_t files) {
        settings().setBool(SettingsManager::LogSystem, false);
        settings().load(message);
        // Set again in case the load brought back another value.
        settings().setBool(SettingsManager::LogSystem, false);
        // Both listeners are in place before hashing starts and the root is added, so no hashed
        // file goes uncounted.
        ShareManager::getInstance()->addListener(this);
        HashManager::getInstance()->addListener(this);
        HashManager::getInstance()->startHashing(loader);
        ShareManager::getInstance()->addRootDirectory(std::make_shared<ShareDirectoryInfo>(
            root, "Bench", false, ShareManager::ProfileTokenSet{settings().getInt(SettingsManager::DefaultShareProfile)}));
        std::unique_lock<std::mutex> l(cs);
        // Hashing runs on other threads and may finish files before this wait begins; the
        // condition looks at the count, so those are included.
        changed.wait_for(l, std::chrono::minutes(10), [&] { return hashed >= files; });
        ready = hashed >= files;
        l.unlock();
        // The lock is released first because the completion handler needs it. Waiting for an empty
        // queue keeps the first timed refresh from running behind the one that adding the root
        // caused.
        while (!ShareManager::getInstance()->getRefreshTasks().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Share() override {
        // Refreshing and hashing are stopped before the listeners are removed, and all of it
        // happens while the mutex and counters that the handlers use still exist.
        ShareManager::getInstance()->abortRefresh();
        HashManager::getInstance()->shutdownHashing();
        HashManager::getInstance()->removeListener(this);
        ShareManager::getInstance()->removeListener(this);
    }

    bool isReady() const { return ready; }

    // Milliseconds of an unchanged refresh (and of the list), or nothing when it did not complete.
    std::optional<double> refresh(bool withList) {
        // Taken before the request, as the refresh may complete before the wait starts; any higher
        // count then ends the wait at once.
        const auto before = completedCount();
        double milliseconds = bench::millisecondsOf([&] {
            ShareManager::getInstance()->refresh(REFRESH_ALL, PRIORITY_MANUAL);
            {
                // The lock is held for the wait only, not during the list's generation. A wait
                // that runs out is not reported here but by the check after the timing.
                std::unique_lock<std::mutex> l(cs);
                changed.wait_for(l, std::chrono::minutes(5), [&] { return completed > before; });
            }
            if (withList)
                ShareManager::getInstance()->generateFileList(settings().getInt(SettingsManager::DefaultShareProfile),
                                                              true);
        });
        // The task leaves the queue just after its completion; the next refresh must find it gone.
        while (!ShareManager::getInstance()->getRefreshTasks().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> l(cs);
        // A time counts only if the refresh finished, was complete and found nothing to hash. A
        // hash size other than 0 means some file was taken as new or changed, which would not be
        // an unchanged refresh.
        if (completed <= before || !lastComplete || lastHashSize != 0)
            return std::nullopt;
        return milliseconds;
    }

private:
    static SettingsManager& settings() { return *SettingsManager::getInstance(); }
    size_t completedCount() {
        std::lock_guard<std::mutex> l(cs);
        return completed;
    }
    void on(ShareManagerListener::RefreshCompleted, const ShareRefreshTask&, bool complete,
            const ShareRefreshStats& stats) noexcept override {
        // Count, outcome and hash size change under one lock, so a thread woken by the count reads
        // the figures that belong to it.
        std::lock_guard<std::mutex> l(cs);
        ++completed;
        lastComplete = complete;
        lastHashSize = stats.hashSize;
        changed.notify_all();
    }
    void on(HashManagerListener::FileHashed, const std::string&, const HashedFile&) noexcept override {
        std::lock_guard<std::mutex> l(cs);
        ++hashed;
        changed.notify_all();
    }

    // Guards the counters and the last refresh's outcome, which the managers' callbacks write.
    // ready is written in the constructor only and is read without it.
    std::mutex cs;
    std::condition_variable changed;
    size_t hashed = 0;
    size_t completed = 0;
    bool lastComplete = false;
    int64_t lastHashSize = -1;
    bool ready = false;
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    // Declared after progress and message because members are initialised in that order and the
    // loader is built from both.
    StartupLoader loader{nullptr, progress, message};
};

// ncdc over the same tree, every file hashed.
class Ncdc {
public:
    Ncdc(const std::string& root, size_t files) {
        // Keeps ncdc from refreshing by itself, so that a replaced list can be put down to the
        // command.
        ncdc.command("/set autorefresh 0");
        ncdc.command("/share bench " + root);
        // Expects one log line for each file.
        ready = ncdc.waitForLogCount("Completed hashing", files, 10 * 60 * 1000);
    }
    bool isReady() const { return ready; }

    // Milliseconds until its list has been replaced, or nothing when it was not.
    std::optional<double> refresh() {
        const auto list = ncdc.file("files.xml.bz2");
        // Must be read before the command is sent. It is empty when there is no list yet, and then
        // the list's first appearance counts as the replacement.
        const auto before = stamp(list);
        std::optional<std::pair<int64_t, int64_t>> after;
        const double milliseconds = bench::millisecondsOf([&] {
            ncdc.command("/refresh");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while (std::chrono::steady_clock::now() < deadline) {
                const auto now = stamp(list);
                // An absent file is passed over; otherwise a changed inode or a changed time is
                // enough.
                if (now && now != before) {
                    after = now;
                    // Leaves the lambda only, which stops the clock.
                    return;
                }
                // The polling interval bounds the precision: the figure can be about 2 ms too
                // long.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        if (!after)
            return std::nullopt;
        return milliseconds;
    }

private:
    // Inode and modification time in nanoseconds: the list is written anew and renamed into place.
    static std::optional<std::pair<int64_t, int64_t>> stamp(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return std::nullopt;
        // Either half can be the one that shows the change: a new file may reuse an inode number,
        // and two files may have the same time. Seconds and nanoseconds become one number, so 5 s
        // and 7 ns give 5000000007.
        return std::make_pair(static_cast<int64_t>(info.st_ino),
                              static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
    }

    test::NcdcProcess ncdc;
    bool ready = false;
};

void BM_UnchangedRefreshBesideNcdc(benchmark::State& state) {
    const auto files = static_cast<size_t>(state.range(0));
    test::TempDirectory tree;
    writeTree(tree.path(), files);
    test::TempConfigDirectory config;
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, HashManager, ShareManager, ClientManager,
                          ConnectionManager, QueueManager>
        instances;
    // Declared after the instances, so it is destroyed before them and its destructor can still
    // reach the managers.
    Share share(tree.path(), files);
    if (!share.isReady()) {
        state.SkipWithError("the share did not hash the tree");
        return;
    }
    // Without ncdc installed the benchmark still runs and reports the share's own figures.
    std::optional<Ncdc> ncdc;
    if (test::NcdcProcess::available()) {
        ncdc.emplace(tree.path(), files);
        if (!ncdc->isReady()) {
            state.SkipWithError("ncdc did not hash the tree");
            return;
        }
    }

    std::vector<double> refreshes, withLists, references;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto refresh = share.refresh(false);
            const auto withList = share.refresh(true);
            // The 0.0 stands for a missing ncdc, so that the check below stops only for an ncdc
            // that failed. It never reaches a counter, since those are set only when ncdc ran.
            const auto reference = ncdc ? ncdc->refresh() : std::optional<double>(0.0);
            if (!refresh || !withList || !reference) {
                state.SkipWithError("a refresh did not complete unchanged");
                return;
            }
            refreshes.push_back(*refresh);
            withLists.push_back(*withList);
            references.push_back(*reference);
        }
    }
    // With five rounds the median ignores a single slow one: 10, 11, 12, 13 and 90 give 12.
    const auto refreshMedian = bench::median(refreshes);
    const auto withListMedian = bench::median(withLists);
    state.counters["refresh_ms"] = refreshMedian;
    state.counters["refresh_list_ms"] = withListMedian;
    if (ncdc) {
        const auto ncdcMedian = bench::median(references);
        state.counters["ncdc_ms"] = ncdcMedian;
        state.counters["refresh_ratio"] = refreshMedian / ncdcMedian;
        // The closer comparison of the two, since ncdc's time also runs until a new list is in
        // place.
        state.counters["refresh_list_ratio"] = withListMedian / ncdcMedian;
    }
}
BENCHMARK(BM_UnchangedRefreshBesideNcdc)->ArgName("files")->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

#include <torvane/CoreUtil.h>
#include <torvane/HashManager.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/StartupLoader.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;
namespace fs = std::filesystem;

constexpr int smallFileCount = 3000;
constexpr size_t smallFileSize = 96 * 1024;
constexpr size_t largeFileSize = 256 * 1024 * 1024;

// Memory-backed by default, so that the files stay cached however the hasher reads them.
fs::path benchRoot() {
    const char* configured = std::getenv("TORVANE_BENCH_DIR");
    return fs::path(configured ? configured : (fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().c_str())) /
           "torvane-hasher-bench";
}

void fillPseudoRandom(std::vector<char>& bytes, uint64_t seed) {
    uint64_t x = seed | 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<char>(x);
    }
}

struct FileSet {
    std::vector<std::pair<std::string, int64_t>> files;
    int64_t totalBytes = 0;
};

const FileSet& fileSet() {
    static const FileSet set = [] {
        FileSet created;
        const auto root = benchRoot() / "share";
        fs::remove_all(benchRoot());
        std::vector<char> content(smallFileSize);
        for (int i = 0; i < smallFileCount; ++i) {
            const auto dir = root / ("dir" + std::to_string(i / 100));
            fs::create_directories(dir);
            const auto path = (dir / ("file" + std::to_string(i) + ".bin")).string();
            fillPseudoRandom(content, static_cast<uint64_t>(i) + 1);
            std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
            created.files.emplace_back(path, static_cast<int64_t>(content.size()));
        }
        std::vector<char> large(largeFileSize);
        fillPseudoRandom(large, 0xC0FFEE);
        const auto largePath = (root / "large.bin").string();
        std::ofstream(largePath, std::ios::binary).write(large.data(), static_cast<std::streamsize>(large.size()));
        created.files.emplace_back(largePath, static_cast<int64_t>(large.size()));
        for (const auto& file : created.files) {
            created.totalBytes += file.second;
        }
        return created;
    }();
    return set;
}

class CountingListener : public HashManagerListener {
public:
    std::atomic<int> done{0};
    void on(FileHashed, const std::string&, const HashedFile&) noexcept override { ++done; }
    void on(FileFailed, const std::string&, const HashedFile&) noexcept override { ++done; }
};

// Queues the whole set into a fresh database and waits until every file is hashed and stored.
void hashEverything(int hashers) {
    const auto& set = fileSet();
    const auto databaseDirectory = (benchRoot() / "config").string() + "/";
    fs::remove_all(databaseDirectory);

    SettingsManager::getInstance()->setInt(SettingsManager::MaxHashingThreads, hashers);
    SettingsManager::getInstance()->setInt(SettingsManager::HashersPerVolume, hashers == 1 ? 1 : 0);

    HashManager::newInstance(databaseDirectory);
    auto& manager = *HashManager::getInstance();
    CountingListener listener;
    manager.addListener(&listener);

    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    manager.startHashing(loader);

    for (const auto& file : set.files) {
        manager.queueFileForHashing(file.first, file.second);
    }
    while (listener.done < static_cast<int>(set.files.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    manager.shutdownHashing();
    manager.removeListener(&listener);
    HashManager::deleteInstance();
}

void BM_HashDirectoryIntoDatabase(benchmark::State& state) {
    SettingsManager::newInstance();
    SettingsManager::getInstance()->setBool(SettingsManager::LogSystem, false);
    LogManager::newInstance();
    CoreUtil::init();
    const auto& set = fileSet();

    for (auto _ : state) {
        hashEverything(static_cast<int>(state.range(0)));
    }

    state.SetBytesProcessed(state.iterations() * set.totalBytes);
    state.counters["files"] = static_cast<double>(set.files.size());
    LogManager::deleteInstance();
    SettingsManager::deleteInstance();
}
BENCHMARK(BM_HashDirectoryIntoDatabase)->ArgName("hashers")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

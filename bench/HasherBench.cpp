#include <torvane/CoreUtil.h>
#include <torvane/HashManager.h>
#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/StartupLoader.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;
namespace fs = std::filesystem;

// A fresh directory of its own below the parent, removed with everything in it at exit.
class PrivateDirectory {
public:
    explicit PrivateDirectory(const fs::path& parent) {
        auto pattern = (parent / "torvane-hasher-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("cannot create a directory in " + parent.string());
        }
        path = pattern;
    }
    ~PrivateDirectory() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    fs::path path;
};

// The shared files are memory-backed by default, so that they stay cached however the hasher reads
// them; the databases lie on the disk of the temporary directory, where their syncs cost what they
// cost on a user's disk.
const PrivateDirectory& shareDirectory() {
    static const PrivateDirectory directory([] {
        if (const char* configured = std::getenv("TORVANE_BENCH_DIR")) {
            return fs::path(configured);
        }
        return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    }());
    return directory;
}

const PrivateDirectory& databaseParent() {
    static const PrivateDirectory directory(fs::temp_directory_path());
    return directory;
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

    void add(const fs::path& path, std::vector<char>& content, uint64_t seed) {
        fs::create_directories(path.parent_path());
        fillPseudoRandom(content, seed);
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        files.emplace_back(path.string(), static_cast<int64_t>(content.size()));
        totalBytes += static_cast<int64_t>(content.size());
    }
};

// 3000 files of 96 KiB in directories of 100 and one file of 256 MiB.
const FileSet& mixedSet() {
    static const FileSet set = [] {
        FileSet created;
        const auto root = shareDirectory().path / "mixed";
        std::vector<char> content(96 * 1024);
        for (int i = 0; i < 3000; ++i) {
            created.add(root / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".bin"), content,
                        static_cast<uint64_t>(i) + 1);
        }
        std::vector<char> large(256 * 1024 * 1024);
        created.add(root / "large.bin", large, 0xC0FFEE);
        return created;
    }();
    return set;
}

// 100,000 files of 1 to 8 KiB in directories of 500.
const FileSet& smallSet() {
    static const FileSet set = [] {
        FileSet created;
        const auto root = shareDirectory().path / "small";
        std::vector<char> content;
        for (int i = 0; i < 100000; ++i) {
            content.resize(1024 + static_cast<size_t>(i) * 7919 % (7 * 1024 + 1));
            created.add(root / ("dir" + std::to_string(i / 500)) / ("file" + std::to_string(i) + ".bin"), content,
                        static_cast<uint64_t>(i) + 1);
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

// The process-wide managers that hashing needs, for one benchmark.
class HashingEnvironment {
public:
    HashingEnvironment() {
        SettingsManager::newInstance();
        SettingsManager::getInstance()->setBool(SettingsManager::LogSystem, false);
        LogManager::newInstance();
        CoreUtil::init();
    }
    ~HashingEnvironment() {
        LogManager::deleteInstance();
        SettingsManager::deleteInstance();
    }
    HashingEnvironment(const HashingEnvironment&) = delete;
    HashingEnvironment& operator=(const HashingEnvironment&) = delete;
};

// A hash manager on a fresh database, deleted (and its databases closed) with the object.
class FreshHashManager {
public:
    explicit FreshHashManager(int hashers) {
        const auto databaseDirectory = (databaseParent().path / "config").string() + "/";
        fs::remove_all(databaseDirectory);
        SettingsManager::getInstance()->setInt(SettingsManager::MaxHashingThreads, hashers);
        SettingsManager::getInstance()->setInt(SettingsManager::HashersPerVolume, hashers == 1 ? 1 : 0);

        HashManager::newInstance(databaseDirectory);
        StartupLoader::ProgressFunction progress = [](float) {};
        StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        StartupLoader loader(nullptr, progress, message);
        manager().startHashing(loader);
    }
    ~FreshHashManager() {
        manager().shutdownHashing();
        HashManager::deleteInstance();
    }
    FreshHashManager(const FreshHashManager&) = delete;
    FreshHashManager& operator=(const FreshHashManager&) = delete;

    static HashManager& manager() { return *HashManager::getInstance(); }
};

// Queues the whole set and waits until every file is hashed and announced.
void hashAll(const FileSet& set) {
    auto& manager = FreshHashManager::manager();
    CountingListener listener;
    manager.addListener(&listener);
    for (const auto& file : set.files) {
        manager.queueFileForHashing(file.first, file.second);
    }
    while (listener.done < static_cast<int>(set.files.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    manager.removeListener(&listener);
}

void reportSet(benchmark::State& state, const FileSet& set) {
    state.SetBytesProcessed(state.iterations() * set.totalBytes);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(set.files.size()));
}

// Hashing into the database until every file is stored: shutting down writes the last results.
void hashSetIntoDatabase(benchmark::State& state, const FileSet& set) {
    for (auto _ : state) {
        FreshHashManager hashing(static_cast<int>(state.range(0)));
        hashAll(set);
    }
    reportSet(state, set);
}

void BM_HashDirectoryIntoDatabase(benchmark::State& state) {
    HashingEnvironment environment;
    hashSetIntoDatabase(state, mixedSet());
}
BENCHMARK(BM_HashDirectoryIntoDatabase)->ArgName("hashers")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashSmallFilesIntoDatabase(benchmark::State& state) {
    HashingEnvironment environment;
    hashSetIntoDatabase(state, smallSet());
}
BENCHMARK(BM_HashSmallFilesIntoDatabase)->ArgName("hashers")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a share refresh asks of the database for every file it finds, read with checksums verified.
void BM_CheckIndexedSmallFiles(benchmark::State& state) {
    HashingEnvironment environment;
    const auto& set = smallSet();
    FreshHashManager hashing(1);
    hashAll(set);
    std::vector<HashedFile> entries;
    for (const auto& file : set.files) {
        HashedFile entry(TTHValue(), 0, file.second);
        FreshHashManager::manager().getIndexedFileInfo(file.first, entry);
        entries.emplace_back(TTHValue(), entry.timestamp, file.second);
    }

    for (auto _ : state) {
        for (size_t i = 0; i < set.files.size(); ++i) {
            auto entry = entries[i];
            if (!FreshHashManager::manager().checkIndexedFile(set.files[i].first, entry)) {
                state.SkipWithError("an indexed file was not found");
                return;
            }
        }
    }
    reportSet(state, set);
}
BENCHMARK(BM_CheckIndexedSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

#include <torvane/FileReader.h>
#include <torvane/MerkleTree.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vesk::TigerTree;

extern "C" char** environ;

constexpr size_t contentSize = 256 * 1024 * 1024;
constexpr size_t readBlock = vesk::FileReader::DefaultBlockSize;

const std::vector<char>& content() {
    static const std::vector<char> data = [] {
        std::vector<char> bytes(contentSize);
        uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<char>(x);
        }
        return bytes;
    }();
    return data;
}

// A scratch file removed when the program ends.
class ContentFile {
public:
    ContentFile() {
        char pattern[] = "/tmp/tigertree-bench-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            std::perror("mkstemp");
            std::exit(1);
        }
        close(fd);
        path = pattern;
        std::ofstream(path, std::ios::binary).write(content().data(), content().size());
    }
    ~ContentFile() { std::remove(path.c_str()); }

    // The reader drops the pages it has hashed, so bring them back before each run.
    void warmPageCache() const {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buffer(readBlock);
        while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        }
    }

    std::string path;
};

const ContentFile& contentFile() {
    static const ContentFile file;
    return file;
}

TigerTree newTree() {
    return TigerTree(TigerTree::getHashingBlockSize(static_cast<int64_t>(contentSize)));
}

// Hashing alone: an in-memory file fed in the reader's block size.
void BM_TigerTreeMemory(benchmark::State& state) {
    const auto& data = content();
    for (auto _ : state) {
        TigerTree tree = newTree();
        for (size_t pos = 0; pos < data.size(); pos += readBlock)
            tree.update(data.data() + pos, std::min(readBlock, data.size() - pos));
        benchmark::DoNotOptimize(tree.finalize());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
// Every benchmark here runs on the wall clock: rhash works in a child process, whose time the
// benchmark's own CPU clock would not see, and ours is timed the same way to compare the two.
BENCHMARK(BM_TigerTreeMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hashers' path: a page-cached file read by FileReader into the tree.
void BM_TigerTreeFile(benchmark::State& state) {
    const ContentFile& file = contentFile();
    vesk::FileReader reader;
    for (auto _ : state) {
        state.PauseTiming();
        file.warmPageCache();
        state.ResumeTiming();

        TigerTree tree = newTree();
        reader.read(file.path, [&tree](const void* data, size_t size) {
            tree.update(data, size);
            return true;
        });
        benchmark::DoNotOptimize(tree.finalize());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * contentSize));
}
BENCHMARK(BM_TigerTreeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs `rhash --tth file` with its output discarded; false when it cannot run or fails.
bool runRhash(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "rhash", option = "--tth", file = path;
    char* argv[] = {program.data(), option.data(), file.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "rhash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The yardstick beside the file benchmark: the same page-cached file hashed
// by rhash, where it is installed.
void BM_RhashTthFile(benchmark::State& state) {
    const ContentFile& file = contentFile();
    for (auto _ : state) {
        state.PauseTiming();
        file.warmPageCache();
        state.ResumeTiming();
        if (!runRhash(file.path)) {
            state.SkipWithError("rhash --tth is not available");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * contentSize));
}
BENCHMARK(BM_RhashTthFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

#include <torvane/MerkleTree.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using vesk::TigerTree;

constexpr size_t contentSize = 256 * 1024 * 1024;
constexpr size_t readBlock = 1024 * 1024;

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
BENCHMARK(BM_TigerTreeMemory)->Unit(benchmark::kMillisecond);

} // namespace

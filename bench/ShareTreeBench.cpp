// The share tree's memory per file and the speed of its lookups and of the validation of one file.
#include "BenchStatistics.h"
#include "support/ShareTreeEditor.h"
#include "support/TempConfigDirectory.h"

#include <torvane/FileItem.h>
#include <torvane/QueueManager.h>
#include <torvane/TimerManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using vesk::ShareManager;
using vesk::test::ShareTreeEditor;

// The timed lookups derive their paths from this count and filesPerDirectory, so a change here
// changes the tree and the requests together. Their product is computed as an int before it is
// cast, so it has to stay within int range.
constexpr int directoryCount = 10000;
constexpr int filesPerDirectory = 100;

std::string directoryName(int d) {
    return "Album " + std::to_string(d);
}

std::string fileName(int f) {
    return "Track " + std::to_string(f) + ".mp3";
}

// One share of 1,000,000 files in 10,000 directories below one root, built once.
struct Share {
    Share() {
        vesk::SettingsManager::newInstance();
        vesk::TimerManager::newInstance();
        vesk::QueueManager::newInstance();
        ShareManager::newInstance();
        auto& share = *ShareManager::getInstance();
        ShareTreeEditor tree(share);

        // Taken once the managers exist, so their own creation stays out of the growth. What is
        // counted is the whole tree: file entries, directories and whatever the editor allocates
        // while adding them.
        const auto before = vesk::bench::residentBytes();
        auto root = tree.addRoot("/bench/share/", "Share", { 0 });
        for (int d = 0; d < directoryCount; ++d) {
            auto directory = tree.addDirectory(root, directoryName(d));
            for (int f = 0; f < filesPerDirectory; ++f)
                tree.addFile(directory, fileName(f), 1000 + f);
        }
        // Read before the file for validation is written, so that work does not count towards the
        // tree.
        growth = vesk::bench::residentBytes() - before;
        files = tree.tthIndexSize();

        // Outside the configuration directory, whose files are never shared.
        validatedFile = sharedFiles.file("Song of the year.mp3");
        std::ofstream(validatedFile) << "x";
    }
    // The managers go in reverse order of creation. Members are destroyed only after this body, so
    // both temporary directories outlive every manager deleted here.
    ~Share() {
        ShareManager::deleteInstance();
        vesk::QueueManager::deleteInstance();
        vesk::TimerManager::deleteInstance();
        vesk::SettingsManager::deleteInstance();
    }

    // Being a member, it is constructed before the constructor body runs and thus before
    // SettingsManager exists.
    vesk::test::TempConfigDirectory config;
    vesk::test::TempDirectory sharedFiles;
    int64_t growth = 0;
    size_t files = 0;
    std::string validatedFile;
};

// The first benchmark to call this pays for the build, outside its timed loop; later ones reuse
// the same tree. Whatever a benchmark adds to it must be removed again.
Share& share() {
    static Share built;
    return built;
}

void BM_ResidentMemoryPerFile(benchmark::State& state) {
    auto& built = share();
    if (built.files != static_cast<size_t>(directoryCount * filesPerDirectory))
        state.SkipWithError("the tree lacks files");
    // The loop has nothing to time: the figure was fixed when the share was built, and one
    // iteration is enough to report it.
    for (auto _ : state)
        benchmark::DoNotOptimize(built.growth);
    state.counters["bytes_per_file"] = static_cast<double>(built.growth) / static_cast<double>(built.files);
    state.counters["files"] = static_cast<double>(built.files);
}
BENCHMARK(BM_ResidentMemoryPerFile)->Iterations(1);

constexpr int requestCount = 4096;

// The requests are made before timing, so that only the lookups are timed.
template <typename Request>
void timeToRealWithSize(benchmark::State& state, Request request) {
    // Called for its side effect: ShareManager has no instance until the share is built.
    share();
    std::vector<std::pair<std::string, int64_t>> requests;
    for (int i = 0; i < requestCount; ++i) {
        // 37 shares no factor with 10,000, so the 4096 requests hit 4096 different directories in
        // scattered order. For i = 300, 11100 % 10000 gives directory 1100 and 2100 % 100 gives
        // track 0, with expected size 1000.
        const int d = (i * 37) % directoryCount;
        const int f = (i * 7) % filesPerDirectory;
        requests.emplace_back(request(d, f), 1000 + f);
    }

    auto& manager = *ShareManager::getInstance();
    size_t i = 0;
    for (auto _ : state) {
        const auto& [text, expectedSize] = requests[i++ % requests.size()];
        std::string path;
        int64_t size = 0;
        bool noAccess = false;
        manager.toRealWithSize(text, { 0 }, nullptr, path, size, noAccess);
        // Sizes run from 1000 to 1099 by track number, so a lookup that leaves size at 0 fails
        // here as well.
        if (size != expectedSize) {
            state.SkipWithError("wrong file");
            break;
        }
    }
}

void BM_ToRealWithSizeByTTH(benchmark::State& state) {
    timeToRealWithSize(state, [](int d, int f) {
        // The hash is taken from the real path below "/bench/share/", whereas the lookup by
        // virtual path starts at the root's virtual name, "/Share/".
        return "TTH/" + ShareTreeEditor::tthOf("/bench/share/" + directoryName(d) + "/" + fileName(f)).toBase32();
    });
}
BENCHMARK(BM_ToRealWithSizeByTTH);

void BM_ToRealWithSizeByVirtualPath(benchmark::State& state) {
    timeToRealWithSize(state, [](int d, int f) { return "/Share/" + directoryName(d) + "/" + fileName(f); });
}
BENCHMARK(BM_ToRealWithSizeByVirtualPath);

void BM_FindVirtuals(benchmark::State& state) {
    share();
    auto& manager = *ShareManager::getInstance();
    int i = 0;
    for (auto _ : state) {
        ShareManager::DirectoryList found;
        // Unlike the requests of timeToRealWithSize, this path is built inside the timed loop, so
        // its string work is part of the result.
        manager.findVirtuals("/Share/" + directoryName(i++ % directoryCount) + "/", 0, found);
        if (found.size() != 1) {
            state.SkipWithError("wrong directories");
            break;
        }
    }
}
BENCHMARK(BM_FindVirtuals);

void BM_ValidateFileWithDefaultSkiplist(benchmark::State& state) {
    auto& built = share();
    auto& validator = ShareManager::getInstance()->getValidator();
    const vesk::FileItem item(built.validatedFile);
    for (auto _ : state) {
        try {
            // A rejection arrives as an exception, so returning normally is the success case.
            validator.validateHooked(item, built.validatedFile, false, nullptr, true, false);
        } catch (const vesk::Exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}
BENCHMARK(BM_ValidateFileWithDefaultSkiplist);


// A subtree of releases that each hold a directory of one name, as a refresh replaces it: its
// removal from the indexes, checked to leave the indexes as they were before it was added.
void BM_RemoveSubtreeOfSameNamedDirectories(benchmark::State& state) {
    share();
    ShareTreeEditor tree(*ShareManager::getInstance());
    ShareManager::DirectoryList roots;
    ShareManager::getInstance()->getRootsByProfile(0, roots);
    // One baseline serves all iterations, since each removes exactly what it added.
    const auto entriesBefore = tree.dirNameIndexSize();
    for (auto _ : state) {
        state.PauseTiming();
        auto releases = tree.addDirectory(roots.front(), "Releases");
        // Every release adds two directories, its own and a "Sample", so an argument of 5000 puts
        // 5000 entries of the same name into the index.
        for (int64_t r = 0; r < state.range(0); ++r)
            tree.addDirectory(tree.addDirectory(releases, "Release " + std::to_string(r)), "Sample");
        state.ResumeTiming();
        tree.remove(releases);
        if (tree.dirNameIndexSize() != entriesBefore) {
            state.SkipWithError("entries left behind");
            break;
        }
    }
    // Counts releases and their "Sample" directories, 10,000 for an argument of 5000; the
    // enclosing "Releases" is left out.
    state.counters["directories"] = static_cast<double>(state.range(0) * 2);
}
// The sizes differ eightfold: removal linear in the subtree takes about 8 times as long for the
// larger one, while a scan of all same-named entries per removal would approach 64 times.
BENCHMARK(BM_RemoveSubtreeOfSameNamedDirectories)->Arg(5000)->Arg(40000)->Unit(benchmark::kMillisecond);

} // namespace

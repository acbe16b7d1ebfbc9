// A share of a million files that need not exist: their index entries go in through the hash
// results' batched path and a cache file names them. Measured: the cache load and the memory it
// takes per file, and the forced generation of the full list beside bzip2 -9 of a copy of its XML,
// in alternating rounds; the list must read back with every file.
#include "BenchStatistics.h"
#include "support/ChildProcess.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <torvane/BZUtils.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/File.h>
#include <torvane/FilteredStream.h>
#include <torvane/HashManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/Util.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace vesk;

// Shared by directoryName and writeCacheFile, which must agree on where a directory ends. A
// million files make 10,000 directories.
constexpr size_t filesPerDirectory = 100;
constexpr int rounds = 3;
// Ends in a slash because directory names are appended to it directly.
const std::string root = "/nonexistent/bench-share/";

std::string fileName(size_t index) {
    return "file " + std::to_string(index) + ".bin";
}

// Integer division puts neighbouring files together: 0 to 99 go to dir0, and file 250 goes to
// dir2.
std::string directoryName(size_t index) {
    return "dir" + std::to_string(index / filesPerDirectory);
}

// Gives each file an index entry without reading any content: the TTH is the hash of the file's
// number and the size runs from 1024 to 8023. The paths are put together from the same helpers as
// the names in the cache file; if the two differed, the load would look up files that have no
// entry.
void indexFiles(size_t files) {
    auto& hasher = *HashManager::getInstance();
    for (size_t i = 0; i < files; ++i) {
        TigerHash hash;
        hash.update(&i, sizeof(i));
        const TTHValue tth(hash.finalize());
        const int64_t size = 1024 + static_cast<int64_t>(i % 7000);
        hasher.storeHashResult(root + directoryName(i) + "/" + fileName(i), TigerTree(size, size, tth), 0,
                               HashedFile(tth, 1700000000, size), 0);
    }
    // The last results may still be waiting in a batch; they have to be in the index before the
    // cache load looks for them.
    hasher.flushHashResults(0);
}

// Writes file elements with a name alone, so size and TTH have to come from the index entries.
void writeCacheFile(const std::string& path, size_t files) {
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Share Version=\"3\" Path=\"" << root
        << "\" Date=\"1700000000\">\r\n";
    for (size_t i = 0; i < files; ++i) {
        if (i % filesPerDirectory == 0)
            out << "\t<Directory Name=\"" << directoryName(i) << "\" Date=\"1700000000\">\r\n";
        out << "\t\t<File Name=\"" << fileName(i) << "\"/>\r\n";
        // Closes a directory after its last place is filled or after the very last file. With 250
        // files, dir2 opens at file 200 and closes at 249; without the second condition its
        // element would stay open and the XML would be malformed.
        if (i % filesPerDirectory == filesPerDirectory - 1 || i + 1 == files)
            out << "\t</Directory>\r\n";
    }
    out << "</Share>";
}

struct FileCounter : SimpleXMLReader::CallBack {
    // The comparison adds 1 for a File tag and 0 for any other, so directories are not counted.
    void startTag(const std::string& name, StringPairList&, bool) override { files += name == "File"; }
    void endTag(const std::string&) override {}
    size_t files = 0;
};

// Decompresses the list while parsing it, so a damaged or cut off list shows up here as well as a
// missing file.
size_t countListedFiles(const std::string& bzPath) {
    vesk::File file(bzPath, vesk::File::READ, 0);
    FilteredInputStream<UnBZFilter, false> in(&file);
    FileCounter counter;
    SimpleXMLReader(&counter).parse(in);
    return counter.files;
}

// Large blocks are mapped apart from the heap's arenas and count too.
int64_t heapInUse() {
    const auto info = mallinfo2();
    // Signed, because the caller subtracts two readings and the heap may also have shrunk between
    // them.
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

void BM_LoadAndListAMillionFiles(benchmark::State& state) {
    const auto files = static_cast<size_t>(state.range(0));
    test::TempConfigDirectory config;
    // Token 0 is the profile that the calls below ask for, and its one directory is the root for
    // which the cache file is written.
    config.write("Veskline.xml", "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Veskline>\r\n"
                                 "<Share Token=\"0\" Name=\"Default\"><Directory Virtual=\"Bench\">" +
                                     root + "</Directory></Share>\r\n</Veskline>\r\n");
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, HashManager, ShareManager, ClientManager,
                          ConnectionManager, QueueManager>
        instances;
    StartupLoader::ProgressFunction progress = [](float) {};
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    SettingsManager::getInstance()->load(message);
    // Set after the load, so that a loaded value cannot replace it.
    SettingsManager::getInstance()->setBool(SettingsManager::LogSystem, false);
    HashManager::getInstance()->startHashing(loader);
    indexFiles(files);
    auto& share = *ShareManager::getInstance();
    // The file name is derived from the root's path, and the file must be in place before
    // loadCache runs.
    writeCacheFile(Util::getPath(Util::ShareCache) + "ShareCache_" + Util::cleanPath(root, true) + ".xml", files);

    double loadMilliseconds = 0;
    int64_t memory = 0;
    int64_t heap = 0;
    for (auto _ : state) {
        // Memory freed by the set-up would otherwise be taken again without showing.
        malloc_trim(0);
        // Both readings are taken right beside the load, after the index entries were stored, so
        // that the set-up's own memory drops out of the differences.
        const auto before = bench::residentBytes();
        const auto heapBefore = heapInUse();
        bool loaded = false;
        loadMilliseconds = bench::millisecondsOf([&] { loaded = share.loadCache(nullptr); });
        memory = bench::residentBytes() - before;
        heap = heapInUse() - heapBefore;
        int64_t size = 0;
        size_t shared = 0;
        share.getProfileInfo(0, size, shared);
        // A successful return is not enough: the count also catches files that the load left out.
        if (!loaded || shared != files) {
            state.SkipWithError("the cache did not load every file");
            return;
        }
    }

    const auto xmlCopy = config.file("copy.xml");
    {
        // The block closes the file before bzip2 opens it, so bzip2 compresses the whole XML.
        vesk::File out(xmlCopy, vesk::File::WRITE, vesk::File::CREATE | vesk::File::TRUNCATE);
        share.generateXmlList(out, "/", 0, true);
        out.flush();
    }
    std::vector<double> lists, references;
    for (int round = 0; round < rounds; ++round) {
        // Marks the profile as changed before each round, so that every round has a list to
        // generate anew.
        share.setProfilesDirty({0}, true);
        std::string listPath;
        lists.push_back(bench::millisecondsOf([&] { listPath = share.generateFileList(0, true).getFileName(); }));
        // Checked outside the timed call, so that reading the list back does not count towards
        // list_ms.
        if (countListedFiles(listPath) != files) {
            state.SkipWithError("the list does not hold every file");
            return;
        }
        int status = -1;
        // -k keeps the XML for the next round and -f lets bzip2 overwrite the output of the round
        // before. The time includes starting the process.
        references.push_back(bench::millisecondsOf([&] {
            test::ChildProcess bzip2("bzip2", {"-9", "-k", "-f", xmlCopy});
            status = bzip2.waitForExit(600000);
        }));
        if (status != 0) {
            state.SkipWithError("bzip2 failed");
            return;
        }
    }
    state.counters["load_ms"] = loadMilliseconds;
    // Growth in resident memory spread over the files: 200,000,000 bytes for a million files would
    // be 200.
    state.counters["bytes_per_file"] = static_cast<double>(memory) / static_cast<double>(files);
    // The share's own allocations; the resident figure adds the hash store's mapped tables that
    // the lookups touched, which vary with its compactions.
    state.counters["heap_bytes_per_file"] = static_cast<double>(heap) / static_cast<double>(files);
    state.counters["list_ms"] = bench::median(lists);
    state.counters["bzip2_ms"] = bench::median(references);
    // Below 1 the share generates and compresses its list faster than bzip2 compresses the
    // finished XML.
    state.counters["list_ratio"] = bench::median(lists) / bench::median(references);
}
// One iteration, because the cache should be loaded into an empty share; the repeated rounds for
// the lists are inside the function.
BENCHMARK(BM_LoadAndListAMillionFiles)->ArgName("files")->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

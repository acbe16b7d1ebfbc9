// A download queue of one bundle of 100,000 files in 1,000 directories: adding it from one online
// source; loading and saving it, each beside its reference run in alternating rounds (the load
// beside the XML reader parsing the same file with an empty callback, the save beside a plain
// buffered write, sync and rename of the same bytes); the heap it takes per file once loaded; and
// picking a download for a user who is a source of every file among 50 online users, 5 per file.
#include "BenchStatistics.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/Download.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/FileReader.h>
#include <torvane/HashManager.h>
#include <torvane/LogManagerListener.h>
#include <torvane/LogMessage.h>
#include <torvane/MerkleTree.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/UserConnection.h>

#include "support/HubUserFactory.h"
#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"
#include "support/TestUserConnection.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using vesk::bench::median;
using vesk::bench::millisecondsOf;

using namespace vesk;

// The product of these two gives indices 0 to 99999, and f / FILES_PER_DIRECTORY turns an index
// into its directory, so file 12345 lies in Dir123.
const int DIRECTORIES = 1000;
const int FILES_PER_DIRECTORY = 100;
const int FILES = DIRECTORIES * FILES_PER_DIRECTORY;
// Used both in the bundle file's name and in its Token attribute, so the two agree.
const uint32_t TOKEN = 1234567;
// The rounds run inside a single benchmark iteration, which lets each median rest on five samples
// of either series taken in turn.
const int ROUNDS = 5;

using QueueManagers =
    test::ScopedInstances<SettingsManager, LogManager, TimerManager, ShareManager, ClientManager, ConnectionManager,
                          DownloadManager, UploadManager, QueueManager>;
const std::string HUB = "adc://bench.example:1511";

// A distinct root per file: its number in the first bytes.
std::string fakeTTH(uint32_t number) {
    // The array is zeroed first, so the bytes after the copied number are fixed and one number
    // gives the same root on every call. makeFiles lays its roots out the same way, so file f has
    // one root whether it is loaded or added.
    uint8_t bytes[TTHValue::BYTES] = {};
    std::memcpy(bytes, &number, sizeof(number));
    return TTHValue(bytes).toBase32();
}

// The root has to end with a slash, because the directory name is joined to it directly.
std::string makeBundleFile(const std::string& root) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
                      "<Bundle Version=\"2\" Target=\"" + root + "\" Token=\"" + std::to_string(TOKEN) +
                      "\" Added=\"1700000000\" Date=\"1690000000\" AddedByAutoSearch=\"0\" Priority=\"4\">\r\n";
    for (int f = 0; f < FILES; ++f) {
        // For f = 12345 this gives Dir123/file12345.bin with size 1012345. Each Download element
        // holds exactly one Source element, and the tag count in BM_LoadBesideParse depends on
        // that.
        xml += "\t<Download\t Target=\"" + root + "Dir" + std::to_string(f / FILES_PER_DIRECTORY) + "/file" +
               std::to_string(f) + ".bin\" Size=\"" + std::to_string(1000000 + f) +
               "\" Added=\"1700000000\" TTH=\"" + fakeTTH(static_cast<uint32_t>(f)) +
               "\" Priority=\"4\" AutoPriority=\"0\" MaxSegments=\"1\">\r\n"
               "\t\t<Source CID=\"KR5ZXHEJF3U2N3T4YSEWTW7B3V7PEJMBQDB2EDQ\" Nick=\"source\" HubHint=\"adc://hub:1511\"/>\r\n"
               "\t</Download>\r\n";
    }
    return xml + "</Bundle>\r\n";
}

// Does next to nothing per tag, so that the time measured is the reader's own. The count is there
// to prove afterwards that the whole document was walked.
class EmptyReceiver : public SimpleXMLReader::CallBack {
public:
    // The last argument is ignored, so the self-closed Source elements count like the Download
    // elements around them.
    void startTag(const std::string&, StringPairList&, bool) override { ++tags; }
    void endTag(const std::string&) override {}
    size_t tags = 0;
};



// Needs the managers to exist already. It takes no arguments, so it can be handed to
// millisecondsOf as it is, and the little work of building the loader is then part of the measured
// time.
void loadQueue() {
    StartupLoader::ProgressFunction progress = [](float) {};
    // Whatever message the loader passes on gets the answer true at once, as there is nobody to
    // ask during a benchmark.
    StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    StartupLoader loader(nullptr, progress, message);
    QueueManager::getInstance()->loadQueue(loader);
}

// The ratio is taken between the two medians, not as a median of ratios per round. A load of 300
// ms beside a parse of 100 ms gives 3, and a value below 1 means that the queue's own run was the
// faster one.
void report(benchmark::State& state, const char* name, const char* referenceName, const std::vector<double>& own,
            const std::vector<double>& reference) {
    state.counters[std::string(name) + "_ms"] = median(own);
    state.counters[std::string(referenceName) + "_ms"] = median(reference);
    state.counters["ratio"] = median(own) / median(reference);
}

// The document is written once, while the managers are made anew in every round, so that each load
// starts from an empty queue and reads the same bytes.
void BM_LoadBesideParse(benchmark::State& state) {
    test::TempConfigDirectory config;
    const std::string document = makeBundleFile(config.path() + "dl/Big/");
    const std::string path = config.file("Bundles/Bundle" + std::to_string(TOKEN) + ".xml");
    config.write("Bundles/Bundle" + std::to_string(TOKEN) + ".xml", document);

    std::vector<double> loads, parses;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            EmptyReceiver receiver;
            // Opening the file belongs to the timed part, since the load has to open it too. The
            // parse goes first in each round, so the load that follows reads a file that has just
            // been read.
            parses.push_back(millisecondsOf([&] {
                File file(path, File::READ, 0, File::BUFFER_SEQUENTIAL);
                SimpleXMLReader(&receiver).parse(file);
            }));
            // One Bundle, 100,000 Download and 100,000 Source elements make 200,001 start tags.
            if (receiver.tags != 1 + 2 * FILES)
                state.SkipWithError("the reference parse missed tags");

            // Made after the parse and destroyed at the end of the round, so that neither their
            // construction nor their destruction falls into a measured span.
            QueueManagers managers;
            loads.push_back(millisecondsOf(loadQueue));
            // Without this check a load that gave up early would show up as a fast one.
            // SkipWithError only marks the run as failed; the remaining rounds are still executed.
            if (QueueManager::getInstance()->getBundleFileCount() != static_cast<size_t>(FILES))
                state.SkipWithError("the load missed files");
        }
    }
    report(state, "load", "parse", loads, parses);
}

// The queue is loaded once and stays as it is over all rounds, so every save has the same content
// to write.
void BM_SaveBesidePlainWrite(benchmark::State& state) {
    test::TempConfigDirectory config;
    // The bundle file has to be in place before loadQueue runs, because that is where the queue
    // gets its content.
    config.write("Bundles/Bundle" + std::to_string(TOKEN) + ".xml", makeBundleFile(config.path() + "dl/Big/"));
    QueueManagers managers;
    loadQueue();
    const std::string path = config.file("Bundles/Bundle" + std::to_string(TOKEN) + ".xml");

    std::vector<double> saves, writes;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            saves.push_back(millisecondsOf([] { QueueManager::getInstance()->saveQueue(true); }));
            // Read back outside the timed part. These very bytes are what the plain write below
            // puts on disk, so both sides of a round write the same amount.
            const std::string saved = config.read("Bundles/Bundle" + std::to_string(TOKEN) + ".xml");
            // This is the file with the highest index, FILES - 1, so the literal has to change
            // together with the constants at the top.
            if (saved.find("file99999.bin") == std::string::npos)
                state.SkipWithError("the save missed files");

            writes.push_back(millisecondsOf([&] {
                {
                    // The inner block closes the file before it is renamed, and the closing is
                    // counted in the measured time.
                    File file(path + ".plain", File::WRITE, File::CREATE | File::TRUNCATE, File::BUFFER_SEQUENTIAL);
                    file.write(saved.data(), saved.size());
                    file.flush(true);
                }
                // The target is a name of its own, which leaves the queue's bundle file alone.
                // From the second round on, the copy of the round before is already there under
                // that name.
                File::renameFile(path + ".plain", path + ".copy");
            }));
        }
    }
    report(state, "save", "write", saves, writes);
}

// Gives the same names, sizes and roots as makeBundleFile, but with paths relative to the bundle:
// entry 250 is Dir2/file250.bin with size 1000250.
BundleFileAddDataList makeFiles(int count) {
    BundleFileAddDataList files;
    files.reserve(static_cast<size_t>(count));
    for (int f = 0; f < count; ++f) {
        uint8_t bytes[TTHValue::BYTES] = {};
        const auto number = static_cast<uint32_t>(f);
        std::memcpy(bytes, &number, sizeof(number));
        files.emplace_back("Dir" + std::to_string(f / FILES_PER_DIRECTORY) + "/file" + std::to_string(f) + ".bin",
                           TTHValue(bytes), 1000000 + f);
    }
    return files;
}

// The list is taken by value because the callers use theirs again, so a timed call includes
// copying it. The error text is dropped and the callers ignore the result; those that need
// certainty check the file count of the queue instead.
bool addBundle(const std::string& downloads, const HintedUser& user, BundleFileAddDataList files) {
    BundleAddData data("Big", Priority::DEFAULT, 0);
    std::string error;
    return static_cast<bool>(
        QueueManager::getInstance()->createDirectoryBundleHooked({downloads, user, nullptr}, data, files, error));
}

// One round's empty queue over a fresh configuration, with a source user online.
struct EmptyQueueRound {
    EmptyQueueRound() {
        // The configuration directory holds no bundle file at this point, so the load brings in
        // nothing. The hub comes after it, once the managers its user depends on are running.
        loadQueue();
        hub.emplace(HUB);
        source = HintedUser(hub->join("source")->getUser(), HUB);
    }
    std::string downloads() const { return config.path() + "dl/"; }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the user and the hub go before the managers, and the managers before their
    // configuration directory.
    test::TempConfigDirectory config;
    QueueManagers managers;
    // Optional so that its construction can wait until the constructor body has loaded the queue.
    std::optional<test::HubUserFactory> hub;
    HintedUser source;
};

void BM_AddDirectoryBundle(benchmark::State& state) {
    // Built once outside the rounds, so that making 100,000 names and roots is not measured.
    const auto files = makeFiles(FILES);
    std::vector<double> adds;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            // Each round gets its own queue; otherwise the second add would meet files that are
            // already queued.
            EmptyQueueRound queue;
            adds.push_back(millisecondsOf([&] { addBundle(queue.downloads(), queue.source, files); }));
            if (QueueManager::getInstance()->getBundleFileCount() != static_cast<size_t>(FILES))
                state.SkipWithError("the add missed files");
        }
    }
    state.counters["add_ms"] = median(adds);
}

// Removing the bundle must not cost more than adding it: its lock covers the bookkeeping only.
void BM_RemoveBesideAdd(benchmark::State& state) {
    const auto files = makeFiles(FILES);
    std::vector<double> adds;
    std::vector<double> removals;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            EmptyQueueRound emptyQueue;
            auto* queue = QueueManager::getInstance();
            adds.push_back(millisecondsOf([&] { addBundle(emptyQueue.downloads(), emptyQueue.source, files); }));
            // The bundle's path is the download directory followed by the name that addBundle
            // gives it.
            const auto bundle = queue->findBundleByPath(emptyQueue.downloads() + "Big/");
            // Without a complete bundle there is nothing meaningful to remove, so the benchmark
            // ends here instead of timing a smaller removal.
            if (!bundle || queue->getBundleFileCount() != static_cast<size_t>(FILES)) {
                state.SkipWithError("the add missed files");
                return;
            }
            removals.push_back(millisecondsOf([&] { queue->removeBundle(bundle, false); }));
            // The removal has to show in both places: no files left in the count, and no bundle
            // found under the token.
            if (queue->getBundleFileCount() != 0 || queue->findBundle(bundle->getToken()))
                state.SkipWithError("the removal left files");
        }
    }
    report(state, "remove", "add", removals, adds);
}

void BM_HeapPerLoadedFile(benchmark::State& state) {
    test::TempConfigDirectory config;
    config.write("Bundles/Bundle" + std::to_string(TOKEN) + ".xml", makeBundleFile(config.path() + "dl/Big/"));
    for (auto _ : state) {
        QueueManagers managers;
        // Taken after the managers are made, so their own memory is left out. The document text
        // was a temporary and is already freed by now.
        const int64_t before = vesk::bench::heapBytesInUse();
        loadQueue();
        const int64_t after = vesk::bench::heapBytesInUse();
        if (QueueManager::getInstance()->getBundleFileCount() != static_cast<size_t>(FILES))
            state.SkipWithError("the load missed files");
        // The growth includes whatever the load allocates, such as the bundle and its source user,
        // spread over the files: 50,000,000 more bytes would be reported as 500 per file. The cast
        // keeps the fraction that an integer division would drop.
        state.counters["bytes_per_file"] = static_cast<double>(after - before) / FILES;
    }
}

// Every file has the picking user and four of 49 others as sources.
std::vector<HintedUser> queueSharedBundle(const std::string& downloads, test::HubUserFactory& hub) {
    std::vector<HintedUser> users;
    for (int u = 0; u < 50; ++u)
        users.emplace_back(hub.join("user" + std::to_string(u))->getUser(), HUB);
    const auto files = makeFiles(FILES);
    // User 0 queues the whole bundle first. The later calls use the same bundle name and the same
    // files, so they add sources to what is queued instead of new files.
    addBundle(downloads, users[0], files);
    std::vector<BundleFileAddDataList> shares(50);
    // Spreads the four other sources evenly. File 0 goes to users 1, 13, 25 and 37, and file 40 to
    // users 41, 4, 16 and 28. The offsets 0, 12, 24 and 36 differ modulo 49, so the four are
    // always distinct, and the added 1 keeps user 0 out. Each of the 49 ends up with about 8,163
    // files.
    for (int f = 0; f < FILES; ++f) {
        for (int k = 0; k < 4; ++k)
            shares[static_cast<size_t>(1 + (f + 12 * k) % 49)].push_back(files[static_cast<size_t>(f)]);
    }
    // Starts at 1 because user 0 has every file already and its share is empty.
    for (size_t u = 1; u < users.size(); ++u)
        addBundle(downloads, users[u], shares[u]);
    return users;
}

// One pick for the connection's user, timed into times; null when nothing is picked.
Download* timedPick(UserConnection& connection, const std::set<std::string>& hubs, std::vector<double>& times) {
    std::string error;
    std::string url;
    // The caller has to give a picked download back with putDownload, or its file stays occupied
    // for the picks that follow.
    Download* download = nullptr;
    times.push_back(millisecondsOf(
        [&] { download = QueueManager::getInstance()->getDownload(connection, {}, hubs, error, url, SLOT_ANY); }));
    return download;
}

// One pick is timed per iteration, so the number of samples is the iteration count given at the
// registration, not ROUNDS.
void BM_PickDownload(benchmark::State& state) {
    test::TempConfigDirectory config;
    QueueManagers managers;
    loadQueue();
    test::HubUserFactory hub(HUB);
    const auto users = queueSharedBundle(config.path() + "dl/", hub);

    const auto connection = test::makeUserConnection(users[0], "bench");
    const std::set<std::string> hubs{HUB};
    std::vector<double> picks;
    for (auto _ : state) {
        Download* download = timedPick(*connection, hubs, picks);
        // A null pick leaves nothing to hand back, so the loop ends here.
        if (!download) {
            state.SkipWithError("nothing was picked");
            break;
        }
        // Handed back unfinished, so that the next round finds the same free file.
        QueueManager::getInstance()->putDownload(download, false, false, false);
    }
    // The samples are in milliseconds: a median of 0.05 becomes 50 microseconds.
    state.counters["pick_us"] = median(picks) * 1000;
}

// The first 10,000 files of the user run at their segment limit: the pick beside a naive walk
// asking every queued file whether it has a segment for the user.
void BM_PickPastBusyFilesBesideNaiveWalk(benchmark::State& state) {
    const int BUSY = 10000;
    test::TempConfigDirectory config;
    QueueManagers managers;
    loadQueue();
    test::HubUserFactory hub(HUB);
    const auto users = queueSharedBundle(config.path() + "dl/", hub);
    const std::set<std::string> hubs{HUB};
    // Holds the downloads for the whole run, because the files count as busy only as long as their
    // downloads have not been handed back.
    std::vector<std::unique_ptr<Download>> busy;
    for (int i = 0; i < BUSY; ++i) {
        // Every busy download gets a connection token of its own, by which it is taken off its
        // file at the end.
        const auto connection = test::makeUserConnection(users[0], "busy" + std::to_string(i));
        std::string error;
        std::string url;
        busy.emplace_back(QueueManager::getInstance()->getDownload(*connection, {}, hubs, error, url, SLOT_ANY));
        if (!busy.back()) {
            state.SkipWithError("a busy file was not picked");
            return;
        }
    }
    // All files belong to one bundle, so any of the busy downloads leads to it.
    const auto bundle = QueueManager::getInstance()->findFile(busy.front()->getPath())->getBundle();

    std::vector<double> picks, walks;
    const auto connection = test::makeUserConnection(users[0], "bench");
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            Download* download = timedPick(*connection, hubs, picks);
            if (!download) {
                state.SkipWithError("nothing was picked past the busy files");
                return;
            }
            // Handed back before the walk. Otherwise the file just picked could be missing from
            // the walk's count, which has to be exactly 90,000.
            QueueManager::getInstance()->putDownload(download, false, false, false);

            size_t free = 0;
            std::string error;
            walks.push_back(millisecondsOf([&] {
                // The walk does not stop at the first free file but asks all 100,000. Summing the
                // answers gives a number to check, which also shows that the 10,000 busy files
                // really are at their limit.
                for (const auto& file : bundle->getQueuedFiles())
                    free += file->hasSegment(users[0].user, hubs, error, 0, 0, SLOT_ANY, false) ? 1 : 0;
            }));
            if (free != static_cast<size_t>(FILES - BUSY))
                state.SkipWithError("the walk found another number of free files");
        }
    }
    report(state, "pick", "walk", picks, walks);
    // The busy downloads are destroyed before the managers, being declared after them, and they
    // were never handed back. Each file therefore has to let go of its download first, or it would
    // go on listing one that no longer exists.
    for (auto& download : busy) {
        const auto file = QueueManager::getInstance()->findFile(download->getPath());
        file->removeDownload(download->getConnectionToken());
    }
}

// ---- Rechecking ----

constexpr int64_t RECHECK_SIZE = int64_t(1) << 30;
const std::string RECHECK_NAME = "big.bin";

// Counts the finished checks of files.
class RecheckDone : public QueueManagerListener {
public:
    void on(FileRecheckDone, const std::string&) noexcept override { ++done; }
    // Atomic, so that the count holds whichever thread fires the event.
    std::atomic<int> done{0};
};

// Counts the CRC32 errors a recheck logs.
class CrcErrors : public LogManagerListener {
public:
    void on(Message, const LogMessagePtr& message) noexcept override {
        // Recognises an error by the text of the message alone, so rewording that message would
        // make this listener miss it.
        if (message->getText().find("CRC32") != std::string::npos)
            ++errors;
    }
    std::atomic<int> errors{0};
};

// Writes the file in 1 MiB blocks, each different, and gives its tree and CRC-32.
std::pair<TigerTree, uint32_t> writeRecheckFile(const std::string& path) {
    std::string block(1024 * 1024, '\0');
    // The block size is derived from the file size here and in plainTreeRoot alike, so both trees
    // are built with the same granularity.
    TigerTree tree(TigerTree::getHashingBlockSize(RECHECK_SIZE));
    // With a null buffer zlib returns the starting value for a new checksum.
    auto crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    File file(path, File::WRITE, File::CREATE | File::TRUNCATE);
    // The start value is fixed, so each run writes the same data, and it carries on from block to
    // block, which is what makes the blocks differ.
    uint32_t state = 12345;
    // 1 GiB in blocks of 1 MiB takes 1,024 passes. The size has to stay a multiple of the block,
    // or the last write would make the file longer than the size it is queued with.
    for (int64_t written = 0; written < RECHECK_SIZE; written += static_cast<int64_t>(block.size())) {
        // Fills the block four bytes at a time, 262,144 values in all. The block's length must be
        // a multiple of four, or the last copy would run past its end.
        for (size_t i = 0; i < block.size(); i += sizeof(state)) {
            state = state * 1664525u + 1013904223u;
            std::memcpy(&block[i], &state, sizeof(state));
        }
        // The same bytes go to the file, the tree and the checksum, so nothing has to be read back
        // to know the expected values.
        file.write(block.data(), block.size());
        tree.update(block.data(), block.size());
        crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(block.data()),
                                          static_cast<uInt>(block.size())));
    }
    tree.finalize();
    return {tree, crc};
}

TTHValue plainTreeRoot(const std::string& path) {
    TigerTree tree(TigerTree::getHashingBlockSize(RECHECK_SIZE));
    FileReader().read(path, [&tree](const void* data, size_t size) {
        tree.update(data, size);
        return true;
    });
    tree.finalize();
    return tree.getRoot();
}

// recheckFiles of a finished 1 GiB file in /dev/shm against its stored tree, beside a plain tree
// fed by FileReader over the same file and rhash --tth, in alternating rounds; with the argument
// set, an .sfv file lists the file's CRC-32, so the check computes it in the same pass.
void BM_RecheckBesidePlainTree(benchmark::State& state) {
    const bool withSfv = state.range(0) != 0;
    // The process number keeps two runs at the same time apart, and on Linux /dev/shm lies in
    // memory, so disk speed does not enter the comparison.
    const std::string directory = "/dev/shm/torvane-recheck-" + std::to_string(::getpid()) + "/";
    const std::string path = directory + "Rel/" + RECHECK_NAME;
    File::ensureDirectory(path);
    {
        // The inner scope ends the managers and their configuration before the files they worked
        // on are deleted below.
        test::TempConfigDirectory config;
        test::ScopedInstances<SettingsManager, LogManager, TimerManager, HashManager, ShareManager, ClientManager,
                              ConnectionManager, DownloadManager, UploadManager, QueueManager>
            managers;
        StartupLoader::ProgressFunction progress = [](float) {};
        StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
        StartupLoader loader(nullptr, progress, message);
        // Hashing is started by hand here and has to be shut down by hand before the managers are
        // destroyed.
        HashManager::getInstance()->startHashing(loader);
        QueueManager::getInstance()->loadQueue(loader);

        // A file on disk may not be queued: it is written aside and moved to its target once queued.
        const std::string written = directory + RECHECK_NAME + ".new";
        const auto [tree, crc] = writeRecheckFile(written);
        if (withSfv) {
            char line[64];
            // The checksum is padded to eight hexadecimal digits, giving a line such as "big.bin
            // 0012ABCD". That is 17 characters with the line break, well within the buffer.
            std::snprintf(line, sizeof(line), "%s %08X\n", RECHECK_NAME.c_str(), crc);
            File(directory + "Rel/Rel.sfv", File::WRITE, File::CREATE | File::TRUNCATE).write(line, std::strlen(line));
        }
        HashManager::getInstance()->storeTree(tree);
        BundleAddData data("Rel", Priority::DEFAULT, 0);
        // The root and the size must be those of the file just written, because the recheck
        // compares the file with the tree stored for this root.
        BundleFileAddDataList files = {{RECHECK_NAME, tree.getRoot(), RECHECK_SIZE}};
        std::string error;
        auto* queue = QueueManager::getInstance();
        queue->createDirectoryBundleHooked({directory, HintedUser(), nullptr}, data, files, error);
        // The result of the call above is not looked at. A null here means that the file was not
        // queued, and it is reported after the loop together with the error text.
        const auto file = queue->findFile(path);
        File::renameFile(written, path);
        RecheckDone recheckDone;
        CrcErrors crcErrors;
        // Both listeners are in place before the first check, so a CRC32 error logged there counts
        // as well.
        queue->addListener(&recheckDone);
        LogManager::getInstance()->addListener(&crcErrors);
        // The first check finds the file whole and finishes it; the timed ones check a finished file.
        if (file)
            queue->recheckFiles({file});

        std::vector<double> rechecks, plains, rhashes;
        for (auto _ : state) {
            // Without a queued file the rounds are passed over instead of returning, so that the
            // listeners, the hashing and the files on disk are still cleaned up below.
            for (int round = 0; round < ROUNDS && file; ++round) {
                const int doneBefore = recheckDone.done;
                rechecks.push_back(millisecondsOf([&] { queue->recheckFiles({file}); }));
                // The counter is read right after the call, so this relies on the check being
                // finished, with exactly one event fired, when recheckFiles returns.
                if (recheckDone.done != doneBefore + 1 || !file->isDownloaded())
                    state.SkipWithError("the recheck did not find the file good");
                TTHValue root;
                plains.push_back(millisecondsOf([&] { root = plainTreeRoot(path); }));
                if (root != tree.getRoot())
                    state.SkipWithError("the plain tree differs");
                // The path is made of fixed text and the process number, so it needs no quoting.
                // The time taken includes starting a shell and the program.
                const std::string command = "rhash --tth " + path + " >/dev/null 2>&1";
                rhashes.push_back(millisecondsOf([&] {
                    if (std::system(command.c_str()) != 0)
                        state.SkipWithError("rhash --tth is not available");
                }));
            }
        }
        if (!file)
            state.SkipWithError(("the file was not queued: " + error).c_str());
        if (crcErrors.errors != 0)
            state.SkipWithError("the recheck logged a CRC32 error");
        // Both listeners are local objects and must be taken off before they go out of scope.
        LogManager::getInstance()->removeListener(&crcErrors);
        queue->removeListener(&recheckDone);
        // The series are empty when the file was not queued, and then there is no median to
        // report.
        if (!rechecks.empty()) {
            report(state, "recheck", "plain", rechecks, plains);
            state.counters["rhash_ms"] = median(rhashes);
        }
        HashManager::getInstance()->shutdownHashing();
    }
    // rmdir removes only empty directories, so the files go first, then Rel, then its parent.
    File::deleteFile(path);
    File::deleteFile(directory + "Rel/Rel.sfv");
    ::rmdir((directory + "Rel").c_str());
    ::rmdir(directory.c_str());
}

// A single iteration is enough where the function repeats its rounds itself.
BENCHMARK(BM_AddDirectoryBundle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveBesideAdd)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeapPerLoadedFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PickDownload)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PickPastBusyFilesBesideNaiveWalk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBesideParse)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveBesidePlainWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
// Runs once without and once with the .sfv file. Real time is used because the work of other
// threads and of the rhash process would not show in this thread's CPU time.
BENCHMARK(BM_RecheckBesidePlainTree)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

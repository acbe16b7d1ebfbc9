// Client-to-client transfers over 127.0.0.1 through a real uhub, all in one run: a large file of
// random data and a directory of small files, fetched by ncdc from ncdc, by this core (linked
// in) from ncdc, by this core from a torvaned and by ncdc from that torvaned, beside a bare
// BufferedSocket transfer of the same size; plain and over ADCS with TLS client connections.
// Every copy is compared with its source before it counts. A figure runs from the first byte of the
// copy on disk to its last (the finished file in place), after one warm-up round of every pair;
// rounds alternate the order of the pairs, and the figures are the rounds' medians and their
// ratios. ncdc reconnects to a user only a minute after its last connection to it closed, so every
// round's downloading ncdc is a fresh one. Over plain ADC, this core's heap and the daemon's
// resident memory are also sampled while 16 downloads from the daemon run at once. Everything
// lives in /dev/shm and goes with the run; TORVANE_TRANSFER_BENCH_MIB makes the large file smaller,
// TORVANE_TRANSFER_BENCH_ROUNDS sets the measured rounds, and TORVANE_TRANSFER_BENCH_ROWS (names separated by commas, "files" and "memory" among them)
// runs only the rows named, for a quick look at one of them.
#include "BenchStatistics.h"
#include "support/BenchDaemon.h"
#include "support/SocketTransfer.h"

#include "support/ChildProcess.h"
#include "support/HubClientEnvironment.h"
#include "support/HubEvents.h"
#include "support/NcdcProcess.h"
#include "support/PeerDownload.h"
#include "support/UhubProcess.h"

#include <torvane/ConnectionManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/File.h>
#include <torvane/MerkleTree.h>
#include <torvane/QueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

uint64_t largeFileBytes() {
    const char* mebibytes = std::getenv("TORVANE_TRANSFER_BENCH_MIB");
    return (mebibytes && std::atoi(mebibytes) > 0 ? std::strtoull(mebibytes, nullptr, 10) : 1024) << 20;
}

// The rows asked for; none named means all.
bool rowWanted(const std::string& name) {
    const char* rows = std::getenv("TORVANE_TRANSFER_BENCH_ROWS");
    if (!rows || !*rows)
        return true;
    std::stringstream list(rows);
    for (std::string item; std::getline(list, item, ',');) {
        if (item == name)
            return true;
    }
    return false;
}

// Downloads at once for the memory figures, each of a file a 32nd of the large one, under a
// limit that keeps all of them running for a few seconds. This core opens a user's connections
// one a second, and under the full limit the first files could end before the last connection
// came; so the limit stays at a trickle until all of them run, or until the ramp's time is up.
constexpr size_t parallelDownloads = 16;
constexpr int parallelLimitKiB = 16 * 1024;
constexpr int parallelRampLimitKiB = 16;
constexpr auto parallelRampTime = std::chrono::seconds(90);
uint64_t parallelFileBytes() { return largeFileBytes() / 32; }

// ncdc fetches about three small files a second here, one after the other, so 10,000 would take
// about an hour per round: a hundred show the same per-file costs.
constexpr size_t smallFiles = 100;
constexpr size_t smallFileBytes = 4096;
// Measured rounds after the warm-up; three keep a whole run near a quarter of an hour here, and
// TORVANE_TRANSFER_BENCH_ROUNDS asks more where two rows lie close together.
int measuredRounds() {
    const char* rounds = std::getenv("TORVANE_TRANSFER_BENCH_ROUNDS");
    return rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 3;
}
constexpr auto transferLimit = std::chrono::minutes(5);
constexpr std::chrono::milliseconds pollInterval(1);
// Every name is read at every look: not every millisecond.
constexpr std::chrono::milliseconds smallFilesPollInterval(20);

const std::string sharerNick = "ncdcsharer";
const std::string daemonNick = "benchdaemon";

// The run's directory in /dev/shm, made TMPDIR so that every peer's directory lands in it too.
class Workspace {
public:
    Workspace() : root("/dev/shm/torvane-transfer-bench-" + std::to_string(::getpid()) + "/") {
        fs::create_directories(root);
        ::setenv("TMPDIR", root.c_str(), 1);
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    const std::string root;
};

// The shared tree: big/payload.bin of random bytes, many/ of small random files and parallel/ of the
// files downloaded at once.
struct SourceTree {
    explicit SourceTree(const std::string& root) : path(root + "source/") {
        fs::create_directories(path + "big");
        fs::create_directories(path + "many");
        fs::create_directories(path + "parallel");
        std::mt19937_64 random(20261228);
        writeRandom(largePath(), largeFileBytes(), random);
        largeTth = test::rhashTth(largePath());
        for (size_t i = 0; i < parallelDownloads; ++i) {
            writeRandom(parallelPath(i), parallelFileBytes(), random);
            parallelTths.emplace_back(test::rhashTth(parallelPath(i)));
        }
        for (size_t i = 0; i < smallFiles; ++i) {
            const auto name = smallName(i);
            const auto content = writeRandom(path + "many/" + name, smallFileBytes, random);
            TigerTree tree(TigerTree::getHashingBlockSize(smallFileBytes));
            tree.update(content.data(), content.size());
            tree.finalize();
            smallTths.push_back(tree.getRoot());
        }
    }

    static std::string smallName(size_t index) {
        char name[32];
        std::snprintf(name, sizeof(name), "f%05zu.bin", index);
        return name;
    }
    static std::string parallelName(size_t index) { return "p" + std::to_string(index) + ".bin"; }
    std::string largePath() const { return path + "big/payload.bin"; }
    std::string parallelPath(size_t index) const { return path + "parallel/" + parallelName(index); }
    // What ncdc shares; the daemon shares the parallel files besides.
    int64_t sharedBytes() const { return static_cast<int64_t>(largeFileBytes() + smallFiles * smallFileBytes); }
    int64_t daemonSharedBytes() const {
        return sharedBytes() + static_cast<int64_t>(parallelDownloads * parallelFileBytes());
    }

    // Writes the file in blocks; the last block's bytes are returned, which for a small file are all.
    static std::string writeRandom(const std::string& file, uint64_t size, std::mt19937_64& random) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::string block(std::min<uint64_t>(size, 1 << 20), '\0');
        for (uint64_t left = size; left > 0;) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            block.resize(count);
            for (size_t i = 0; i + 8 <= count; i += 8) {
                const uint64_t word = random();
                std::memcpy(&block[i], &word, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(count));
            left -= count;
        }
        if (!out)
            throw std::runtime_error("cannot write " + file);
        return block;
    }

    const std::string path;
    std::string largeTth;
    std::vector<TTHValue> smallTths;
    std::vector<std::string> parallelTths;
};

bool sameContent(const std::string& copy, const std::string& source) {
    std::ifstream a(copy, std::ios::binary), b(source, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(a.gcount())) != 0)
            return false;
    }
    return a.eof() && b.eof();
}

int64_t fileSize(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// The bytes written under the directories: allocated blocks, since a sparse file of the full size
// may be made before its first byte arrives.
int64_t bytesOnDisk(const std::vector<std::string>& directories) {
    int64_t total = 0;
    std::error_code error;
    for (const auto& directory : directories) {
        for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            struct stat info{};
            if (::stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
                total += static_cast<int64_t>(info.st_blocks) * 512;
        }
    }
    return total;
}

// Finished files of the directory: none that still carries our temporary extension.
size_t finishedFiles(const std::string& directory) {
    size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() != QueueItem::TEMP_EXTENSION)
            ++count;
    return count;
}

double ownCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// One timed transfer: its seconds from the first byte on disk to the finished copy, and the CPU
// seconds the uploading and downloading processes spent over the whole of it.
struct Timing {
    double seconds = 0;
    double uploaderCpu = 0;
    double downloaderCpu = 0;
};

// Watches the copy's directories every interval until done() holds, calling tick() about once a
// second and look() at every look; throws
// when nothing is finished within the limit.
Timing timeTransfer(const std::vector<std::string>& directories, const std::function<bool()>& done,
                    const std::function<double()>& uploaderCpu, const std::function<double()>& downloaderCpu,
                    const std::function<void()>& tick, std::chrono::milliseconds interval,
                    const std::function<void()>& look = [] {}) {
    const double uploaderBefore = uploaderCpu(), downloaderBefore = downloaderCpu();
    const auto deadline = Clock::now() + transferLimit;
    auto nextTick = Clock::now();
    std::optional<Clock::time_point> firstByte;
    while (!done()) {
        if (!firstByte && bytesOnDisk(directories) > 0)
            firstByte = Clock::now();
        look();
        if (Clock::now() > deadline)
            throw std::runtime_error("the transfer into " + directories.front() + " did not finish");
        if (Clock::now() >= nextTick) {
            tick();
            nextTick += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(interval);
    }
    const auto lastByte = Clock::now();
    Timing timing;
    timing.seconds = std::chrono::duration<double>(lastByte - firstByte.value_or(lastByte)).count();
    timing.uploaderCpu = uploaderCpu() - uploaderBefore;
    timing.downloaderCpu = downloaderCpu() - downloaderBefore;
    return timing;
}

// A downloading ncdc on the hub: every browse opens the next tab, and every copy lands in dl/.
class NcdcDownloader {
public:
    NcdcDownloader(const std::string& nick, const std::string& hubUrl, bool tls) {
        if (!ncdc.activate(nick))
            throw std::runtime_error("ncdc did not take its settings: " + ncdc.screen());
        ncdc.command(std::string("/set tls_policy ") + (tls ? "prefer" : "disabled"));
        ncdc.command("/open benchhub " + hubUrl);
        if (tls)
            ncdc.command("/accept");
        // This core, the sharing ncdc, the daemon and itself.
        if (!ncdc.waitForScreen("4 users", 60000))
            throw std::runtime_error("ncdc did not join the hub: " + ncdc.screen());
    }

    // Browses the user's list and downloads the root's first directory ("big"), or its second
    // ("many"); waits for the list only.
    void startDownload(const std::string& nick, bool second) {
        // Commands go to the hub tab: a list tab takes keys of its own.
        ncdc.type("\x1b" "2");
        ncdc.command("/browse " + nick);
        const std::string tab = std::to_string(++lists + 2);
        if (!ncdc.waitForScreen(tab + "!/" + nick, 60000))
            throw std::runtime_error("ncdc got no list of " + nick + ": " + ncdc.screen());
        ncdc.type("\x1b" + tab);
        if (!ncdc.waitForScreen("many", 30000))
            throw std::runtime_error("ncdc shows no list of " + nick + ": " + ncdc.screen());
        if (second)
            ncdc.pressKey("Down");
        ncdc.type("d");
    }

    std::vector<std::string> directories() const { return {ncdc.file("inc"), ncdc.file("dl")}; }
    std::string copy(const std::string& relative) const { return ncdc.file("dl/" + relative); }
    double cpu() const { return bench::cpuSecondsOf(ncdc.pid()); }
    std::string log() const { return ncdc.log(); }

private:
    test::NcdcProcess ncdc;
    int lists = 0;
};

// The uploaders and this core on one hub: uhub, an ncdc and a torvaned sharing the source tree, and
// this core as the downloader, active on free ports.
class Swarm {
public:
    Swarm(const SourceTree& source, bool tls) : tls(tls), uhub(hubOptions(tls)), download(env) {
        hubUrl = tls ? uhub.url() + "/?kp=" + uhub.keyprint() : uhub.url();
        if (tls)
            CryptoManager::getInstance()->setupCertificates();
        SettingsManager::getInstance()->setInt(SettingsManager::InPort, 0);
        SettingsManager::getInstance()->setInt(SettingsManager::TLSPort, 0);
        ConnectionManager::getInstance()->listen();
        client = env.connect(hubUrl, hubEvents);
        if (!hubEvents.waitFor(hubEvents.states, std::to_string(Client::STATE_NORMAL)))
            throw std::runtime_error("the core did not join uhub");

        if (!sharer.activate(sharerNick))
            throw std::runtime_error("ncdc did not take its settings: " + sharer.screen());
        sharer.command(std::string("/set tls_policy ") + (tls ? "prefer" : "disabled"));
        sharer.command("/share big " + source.path + "big");
        sharer.command("/share many " + source.path + "many");
        if (!sharer.waitForLogCount("Completed hashing", smallFiles + 1, 600000))
            throw std::runtime_error("ncdc did not hash the source");
        sharer.command("/refresh");
        sharer.command("/open benchhub " + hubUrl);
        if (tls)
            sharer.command("/accept");
        // Slots and parallel connections for all the downloads at once.
        daemon = std::make_unique<bench::BenchDaemon>(
            daemonNick, hubUrl,
            bench::BenchDaemon::Directories{{"big", source.path + "big/"},
                                            {"many", source.path + "many/"},
                                            {"parallel", source.path + "parallel/"}},
            "\t\t<ULAutoDetect type=\"int\">0</ULAutoDetect>\r\n\t\t<Slots type=\"int\">" +
                std::to_string(parallelDownloads) + "</Slots>\r\n\t\t<MCNAutoDetect type=\"int\">0</MCNAutoDetect>\r\n\t\t<MaxMCNUploads "
                "type=\"int\">" +
                std::to_string(parallelDownloads) + "</MaxMCNUploads>\r\n");
        sharerUser = userSharing(sharerNick, source.sharedBytes());
        daemonUser = userSharing(daemonNick, source.daemonSharedBytes());
    }

    ~Swarm() { daemon.reset(); }

    // This core's download of the files as one bundle from the user.
    Timing fetch(const OnlineUserPtr& from, const std::string& bundle, const BundleFileAddDataList& files,
                 const std::function<double()>& uploaderCpu, std::chrono::milliseconds interval,
                 const std::function<void()>& look = [] {}) {
        download.queueBundle(from, client->getHubUrl(), bundle, files);
        const std::string directory = directoryOf(bundle);
        fs::create_directories(directory);
        return timeTransfer(
            {directory}, [&] { return finishedFiles(directory) == files.size() && allFinished(directory, files); },
            uploaderCpu, ownCpuSeconds, [this] { tick(); }, interval, look);
    }

    // Takes the finished bundle out of the queue, its files stay.
    void forget(const std::string& bundle) {
        const auto found = QueueManager::getInstance()->findBundleByPath(download.downloadDirectory() + bundle + "/");
        if (found)
            QueueManager::getInstance()->removeBundle(found, false);
    }

    std::string directoryOf(const std::string& bundle) { return download.downloadDirectory() + bundle + "/"; }
    double sharerCpu() const { return bench::cpuSecondsOf(sharer.pid()); }
    double daemonCpu() const { return bench::cpuSecondsOf(daemon->getPid()); }
    pid_t daemonPid() const { return daemon->getPid(); }
    void tick() { env.passTime(std::chrono::seconds(1)); }
    std::string ownKeyprint() const {
        return CryptoManager::formatKeyprint(CryptoManager::getInstance()->getOwnKeyprint());
    }

    const bool tls;
    std::string hubUrl;
    OnlineUserPtr sharerUser;
    OnlineUserPtr daemonUser;

private:
    static test::UhubProcess::Options hubOptions(bool tls) {
        test::UhubProcess::Options options;
        options.tls = tls;
        return options;
    }

    static bool allFinished(const std::string& directory, const BundleFileAddDataList& files) {
        for (const auto& file : files)
            if (fileSize(directory + file.name) != file.size)
                return false;
        return true;
    }

    // The user once the hub announces at least the bytes as its share, so that its hashing is done.
    OnlineUserPtr userSharing(const std::string& nick, int64_t bytes) {
        const auto deadline = Clock::now() + std::chrono::minutes(10);
        while (Clock::now() < deadline) {
            const auto user = client->findUser(nick);
            if (user && user->getIdentity().getShareSize() >= bytes)
                return user;
            tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        throw std::runtime_error(nick + " never announced its share");
    }

    test::HubEvents hubEvents;
    test::HubClientEnvironment env;
    test::UhubProcess uhub;
    test::PeerDownload download;
    ClientPtr client;
    test::NcdcProcess sharer;
    std::unique_ptr<bench::BenchDaemon> daemon;
};

// The medians of a pair's rounds.
struct Row {
    std::vector<double> rates, uploaderCpuPerGiB, downloaderCpuPerGiB;

    void add(const Timing& timing, double bytes) {
        rates.push_back(bytes / timing.seconds);
        uploaderCpuPerGiB.push_back(timing.uploaderCpu * (1ULL << 30) / bytes);
        downloaderCpuPerGiB.push_back(timing.downloaderCpu * (1ULL << 30) / bytes);
    }
    double rate() const { return bench::median(rates); }
};

void requireSame(const std::string& copy, const std::string& source) {
    if (!sameContent(copy, source))
        throw std::runtime_error(copy + " differs from its source");
}

const SourceTree& sourceTree(const Workspace& workspace) {
    static const SourceTree tree(workspace.root);
    return tree;
}

Workspace& workspace() {
    static Workspace instance;
    return instance;
}

// This core's copy of the files from the user as one bundle, checked and gone again.
Timing fetchChecked(Swarm& swarm, const OnlineUserPtr& from, const std::string& bundle,
                    const BundleFileAddDataList& files, const std::vector<std::string>& sources, bool fromNcdc,
                    std::chrono::milliseconds interval) {
    const auto uploaderCpu = [&] { return fromNcdc ? swarm.sharerCpu() : swarm.daemonCpu(); };
    const auto timing = swarm.fetch(from, bundle, files, uploaderCpu, interval);
    for (size_t i = 0; i < files.size(); ++i)
        requireSame(swarm.directoryOf(bundle) + files[i].name, sources[i]);
    swarm.forget(bundle);
    fs::remove_all(swarm.directoryOf(bundle));
    return timing;
}

// ncdc's copy of the root directory (first or second) of the user's list, checked and gone again.
Timing ncdcFetchChecked(Swarm& swarm, NcdcDownloader& ncdc, const std::string& nick, const std::string& directory,
                        const std::vector<std::string>& names, const std::string& sourceDirectory,
                        std::chrono::milliseconds interval) {
    ncdc.startDownload(nick, directory == "many");
    const std::string copies = ncdc.copy(directory + "/");
    const auto done = [&] {
        if (names.size() == 1)
            return fileSize(copies + names.front()) == fileSize(sourceDirectory + names.front());
        return finishedFiles(copies) == names.size();
    };
    const auto uploaderCpu = [&] { return nick == sharerNick ? swarm.sharerCpu() : swarm.daemonCpu(); };
    const auto timing = timeTransfer(ncdc.directories(), done, uploaderCpu, [&] { return ncdc.cpu(); },
                                     [&] { swarm.tick(); }, interval);
    for (const auto& name : names)
        requireSame(copies + name, sourceDirectory + name);
    fs::remove_all(copies);
    return timing;
}

using Pair = std::pair<std::string, std::function<Timing(NcdcDownloader&, int)>>;

std::vector<Pair> wantedPairs(std::vector<Pair> pairs) {
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const Pair& pair) { return !rowWanted(pair.first); }),
                pairs.end());
    return pairs;
}

// A warm-up round of every pair, then the measured ones, the order turned round every other round;
// the rounds' figures of each pair, with amount the bytes or files of one transfer. Each round's
// downloading ncdc is a fresh one: ncdc waits a minute before it reconnects to a user.
std::map<std::string, Row> runRounds(Swarm& swarm, const std::string& nickPrefix, const std::vector<Pair>& pairs,
                                     double amount) {
    std::map<std::string, Row> rows;
    for (int round = 0, rounds = measuredRounds(); round <= rounds; ++round) {
        NcdcDownloader ncdc(nickPrefix + std::to_string(round), swarm.hubUrl, swarm.tls);
        for (size_t i = 0; i < pairs.size(); ++i) {
            const auto& [name, run] = pairs[round % 2 ? pairs.size() - 1 - i : i];
            const auto timing = run(ncdc, round);
            if (round > 0)
                rows[name].add(timing, amount);
        }
    }
    return rows;
}

void reportRates(benchmark::State& state, std::map<std::string, Row>& rows, const std::string& unit, double scale,
                 std::string& label) {
    for (const auto& [name, row] : rows) {
        state.counters[name + "_" + unit] = row.rate() * scale;
        label += name + " " + unit + " " + bench::figureList(row.rates, scale, 0) + "; ";
    }
}

std::vector<Pair> largeFilePairs(Swarm& swarm, const SourceTree& source) {
    const BundleFileAddDataList payload{{"payload.bin", TTHValue(source.largeTth),
                                         static_cast<int64_t>(largeFileBytes())}};
    const std::string sourceDirectory = source.path + "big/";
    const auto fetch = [&swarm, payload, sourceDirectory](bool fromNcdc) {
        return [&swarm, payload, sourceDirectory, fromNcdc](NcdcDownloader&, int round) {
            const auto from = fromNcdc ? swarm.sharerUser : swarm.daemonUser;
            return fetchChecked(swarm, from, std::string(fromNcdc ? "ncdc-" : "daemon-") + std::to_string(round),
                                payload, {sourceDirectory + "payload.bin"}, fromNcdc, pollInterval);
        };
    };
    const auto ncdcFetch = [&swarm, sourceDirectory](const std::string& nick) {
        return [&swarm, sourceDirectory, nick](NcdcDownloader& ncdc, int) {
            return ncdcFetchChecked(swarm, ncdc, nick, "big", {"payload.bin"}, sourceDirectory, pollInterval);
        };
    };
    return {
        {"ncdc_ncdc", ncdcFetch(sharerNick)},
        {"daemon_ncdc", ncdcFetch(daemonNick)},
        {"ncdc_us", fetch(true)},
        {"daemon_us", fetch(false)},
        {"socket",
         [&swarm](NcdcDownloader&, int) {
             std::string tlsInfo, failure;
             const double rate =
                 bench::socketTransfer(largeFileBytes(), swarm.tls ? swarm.ownKeyprint() : "", tlsInfo, failure);
             if (rate == 0)
                 throw std::runtime_error(failure);
             return Timing{static_cast<double>(largeFileBytes()) / rate, 0, 0};
         }},
    };
}

std::vector<Pair> smallFilePairs(Swarm& swarm, const SourceTree& source) {
    BundleFileAddDataList files;
    std::vector<std::string> names, sources;
    for (size_t i = 0; i < smallFiles; ++i) {
        names.push_back(SourceTree::smallName(i));
        sources.push_back(source.path + "many/" + names.back());
        files.push_back({names.back(), source.smallTths[i], static_cast<int64_t>(smallFileBytes)});
    }
    const std::string sourceDirectory = source.path + "many/";
    const auto ncdcFetch = [&swarm, names, sourceDirectory](const std::string& nick) {
        return [&swarm, names, sourceDirectory, nick](NcdcDownloader& ncdc, int) {
            return ncdcFetchChecked(swarm, ncdc, nick, "many", names, sourceDirectory, smallFilesPollInterval);
        };
    };
    return {
        {"files_ncdc_ncdc", ncdcFetch(sharerNick)},
        {"files_daemon_ncdc", ncdcFetch(daemonNick)},
        {"files_ncdc_us",
         [&swarm, files, sources](NcdcDownloader&, int round) {
             return fetchChecked(swarm, swarm.sharerUser, "many-" + std::to_string(round), files, sources, true,
                                 smallFilesPollInterval);
         }},
    };
}

struct ParallelMemory {
    double heapPerDownload = 0;
    double residentPerUpload = 0;
};

// This core downloads the parallel files from the daemon at once over parallel connections; this
// core's heap and the daemon's resident memory beyond their baselines, per transfer, are sampled
// while all of them run (medians of the samples).
ParallelMemory measureParallel(Swarm& swarm, const SourceTree& source) {
    auto& settings = *SettingsManager::getInstance();
    // Slots and connections as set, not as the detected speed would make them.
    settings.setBool(SettingsManager::DLAutoDetect, false);
    settings.setBool(SettingsManager::MCNAutoDetect, false);
    settings.setInt(SettingsManager::MaxMCNDownloads, static_cast<int>(parallelDownloads));
    settings.setInt(SettingsManager::MaxDownloadSpeedPrimary, parallelRampLimitKiB);
    BundleFileAddDataList files;
    std::vector<std::string> sources;
    for (size_t i = 0; i < parallelDownloads; ++i) {
        files.push_back({SourceTree::parallelName(i), TTHValue(source.parallelTths[i]),
                         static_cast<int64_t>(parallelFileBytes())});
        sources.push_back(source.parallelPath(i));
    }
    const int64_t heapBefore = bench::heapBytesInUse();
    const int64_t residentBefore = bench::residentBytesOf(swarm.daemonPid());
    std::vector<double> heap, resident;
    size_t most = 0;
    const auto rampEnd = Clock::now() + parallelRampTime;
    bool ramping = true;
    const auto sample = [&] {
        const size_t running = DownloadManager::getInstance()->getDownloadCount();
        most = std::max(most, running);
        if (ramping && (running == parallelDownloads || Clock::now() > rampEnd)) {
            ramping = false;
            settings.setInt(SettingsManager::MaxDownloadSpeedPrimary, parallelLimitKiB);
        }
        if (running < parallelDownloads)
            return;
        heap.push_back(static_cast<double>(bench::heapBytesInUse() - heapBefore) / parallelDownloads);
        resident.push_back(static_cast<double>(bench::residentBytesOf(swarm.daemonPid()) - residentBefore) /
                           parallelDownloads);
    };
    swarm.fetch(swarm.daemonUser, "parallel", files, [] { return 0.0; }, std::chrono::milliseconds(50), sample);
    for (size_t i = 0; i < files.size(); ++i)
        requireSame(swarm.directoryOf("parallel") + files[i].name, sources[i]);
    swarm.forget("parallel");
    fs::remove_all(swarm.directoryOf("parallel"));
    settings.setInt(SettingsManager::MaxDownloadSpeedPrimary, 0);
    settings.setInt(SettingsManager::MaxMCNDownloads, 1);
    settings.setBool(SettingsManager::MCNAutoDetect, true);
    settings.setBool(SettingsManager::DLAutoDetect, true);
    if (heap.empty())
        throw std::runtime_error("at most " + std::to_string(most) + " downloads ran at once");
    return {bench::median(heap), bench::median(resident)};
}

// Every pair of the large file; over plain ADC the small files' pairs and the memory figures too.
void measureTransfers(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const auto& source = sourceTree(workspace());
    const double loadBefore = loadAverage();
    try {
        Swarm swarm(source, tls);
        std::string label;
        for (auto _ : state) {
            auto rows = runRounds(swarm, "ncdcfetch", wantedPairs(largeFilePairs(swarm, source)),
                                  static_cast<double>(largeFileBytes()));
            reportRates(state, rows, "MB/s", 1e-6, label);
            // A row left out leaves out the figures that need it.
            const auto has = [&rows](const char* name) { return rows.count(name) != 0; };
            for (const char* name : {"ncdc_us", "daemon_us", "daemon_ncdc"}) {
                if (has(name) && has("ncdc_ncdc"))
                    state.counters[std::string(name) + "_vs_ncdc"] = rows[name].rate() / rows["ncdc_ncdc"].rate();
            }
            for (const char* name : {"ncdc_us", "daemon_us"}) {
                if (has(name) && has("socket"))
                    state.counters[std::string(name) + "_vs_socket"] = rows[name].rate() / rows["socket"].rate();
            }
            // CPU per GiB: our downloader beside ncdc's, our uploader beside ncdc's.
            if (has("ncdc_us"))
                state.counters["cpu_down_us_s/GiB"] = bench::median(rows["ncdc_us"].downloaderCpuPerGiB);
            if (has("daemon_ncdc"))
                state.counters["cpu_up_daemon_s/GiB"] = bench::median(rows["daemon_ncdc"].uploaderCpuPerGiB);
            if (has("ncdc_ncdc")) {
                state.counters["cpu_down_ncdc_s/GiB"] = bench::median(rows["ncdc_ncdc"].downloaderCpuPerGiB);
                state.counters["cpu_up_ncdc_s/GiB"] = bench::median(rows["ncdc_ncdc"].uploaderCpuPerGiB);
            }
            if (!tls && rowWanted("files")) {
                auto files = runRounds(swarm, "ncdcfiles", wantedPairs(smallFilePairs(swarm, source)), smallFiles);
                reportRates(state, files, "files/s", 1, label);
                for (const char* name : {"files_ncdc_us", "files_daemon_ncdc"}) {
                    if (files.count(name) && files.count("files_ncdc_ncdc"))
                        state.counters[std::string(name) + "_vs_ncdc"] =
                            files[name].rate() / files["files_ncdc_ncdc"].rate();
                }
            }
            if (!tls && rowWanted("memory")) {
                // The transfer figures stand without the memory ones.
                try {
                    const auto memory = measureParallel(swarm, source);
                    state.counters["heap_per_download_KiB"] = memory.heapPerDownload / 1024;
                    state.counters["resident_per_upload_KiB"] = memory.residentPerUpload / 1024;
                } catch (const std::exception& e) {
                    label += std::string("memory: ") + e.what() + "; ";
                }
            }
        }
        state.counters["load_before"] = loadBefore;
        state.counters["load_after"] = loadAverage();
        state.SetLabel(label);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

} // namespace

BENCHMARK(measureTransfers)->Name("Transfers")->ArgName("tls")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

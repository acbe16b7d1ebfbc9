// Client-to-client transfers over 127.0.0.1 through a real uhub, all in one run: a large file of
// random data and a directory of 10,000 small files, fetched by ncdc from ncdc, by this core (linked
// in) from ncdc, by this core from a torvaned and by ncdc from that torvaned, beside a bare
// BufferedSocket transfer of the same size; plain and over ADCS with TLS client connections.
// Every copy is compared with its source before it counts. A figure runs from the first byte of the
// copy on disk to its last (the finished file in place), after one warm-up round of every pair;
// rounds alternate the order of the pairs, and the figures are the rounds' medians and their
// ratios. ncdc reconnects to a user only a minute after its last connection to it closed, so every
// round's downloading ncdc is a fresh one. Everything lives in /dev/shm and goes with the run.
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
#include <torvane/File.h>
#include <torvane/MerkleTree.h>
#include <torvane/QueueItem.h>
#include <torvane/QueueManager.h>
#include <torvane/SettingsManager.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// TORVANE_TRANSFER_BENCH_MIB makes the large file smaller, for a quick look.
uint64_t largeFileBytes() {
    const char* mebibytes = std::getenv("TORVANE_TRANSFER_BENCH_MIB");
    return (mebibytes && std::atoi(mebibytes) > 0 ? std::strtoull(mebibytes, nullptr, 10) : 1024) << 20;
}

constexpr size_t smallFiles = 10000;
constexpr size_t smallFileBytes = 4096;
// Measured rounds after the warm-up; three keep a whole run near a quarter of an hour here.
constexpr int measuredRounds = 3;
constexpr auto transferLimit = std::chrono::minutes(5);
constexpr auto pollInterval = std::chrono::milliseconds(1);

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

// The shared tree: big/payload.bin of random bytes, and many/ of 10,000 random 4 KiB files.
struct SourceTree {
    explicit SourceTree(const std::string& root) : path(root + "source/") {
        fs::create_directories(path + "big");
        fs::create_directories(path + "many");
        std::mt19937_64 random(20261228);
        writeRandom(largePath(), largeFileBytes(), random);
        largeTth = test::rhashTth(largePath());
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
    std::string largePath() const { return path + "big/payload.bin"; }
    int64_t sharedBytes() const { return static_cast<int64_t>(largeFileBytes() + smallFiles * smallFileBytes); }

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

// CPU seconds a process has used, all its threads; -1 when it cannot be read.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int index = 0; index < 13 && fields >> field; ++index)
        if (index == 11 || index == 12)
            ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

// Watches the copy's directories until done() holds, calling tick() about once a second; throws
// when nothing is finished within the limit.
Timing timeTransfer(const std::vector<std::string>& directories, const std::function<bool()>& done,
                    const std::function<double()>& uploaderCpu, const std::function<double()>& downloaderCpu,
                    const std::function<void()>& tick) {
    const double uploaderBefore = uploaderCpu(), downloaderBefore = downloaderCpu();
    const auto deadline = Clock::now() + transferLimit;
    auto nextTick = Clock::now();
    std::optional<Clock::time_point> firstByte;
    while (!done()) {
        if (!firstByte && bytesOnDisk(directories) > 0)
            firstByte = Clock::now();
        if (Clock::now() > deadline)
            throw std::runtime_error("the transfer into " + directories.front() + " did not finish");
        if (Clock::now() >= nextTick) {
            tick();
            nextTick += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(pollInterval);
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
    double cpu() const { return cpuSecondsOf(ncdc.pid()); }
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
        daemon = std::make_unique<bench::BenchDaemon>(
            daemonNick, hubUrl,
            bench::BenchDaemon::Directories{{"big", source.path + "big/"}, {"many", source.path + "many/"}});
        sharerUser = userSharing(sharerNick, source.sharedBytes());
        daemonUser = userSharing(daemonNick, source.sharedBytes());
    }

    ~Swarm() { daemon.reset(); }

    // This core's download of the files as one bundle from the user.
    Timing fetch(const OnlineUserPtr& from, const std::string& bundle, const BundleFileAddDataList& files,
                 const std::function<double()>& uploaderCpu) {
        download.queueBundle(from, client->getHubUrl(), bundle, files);
        const std::string directory = directoryOf(bundle);
        fs::create_directories(directory);
        return timeTransfer(
            {directory}, [&] { return finishedFiles(directory) == files.size() && allFinished(directory, files); },
            uploaderCpu, ownCpuSeconds, [this] { tick(); });
    }

    // Takes the finished bundle out of the queue, its files stay.
    void forget(const std::string& bundle) {
        const auto found = QueueManager::getInstance()->findBundleByPath(download.downloadDirectory() + bundle + "/");
        if (found)
            QueueManager::getInstance()->removeBundle(found, false);
    }

    std::string directoryOf(const std::string& bundle) { return download.downloadDirectory() + bundle + "/"; }
    double sharerCpu() const { return cpuSecondsOf(sharer.pid()); }
    double daemonCpu() const { return cpuSecondsOf(daemon->getPid()); }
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

std::string figureList(const std::vector<double>& values, double scale) {
    std::string text;
    char figure[32];
    for (double value : values) {
        std::snprintf(figure, sizeof(figure), text.empty() ? "%.0f" : " %.0f", value * scale);
        text += figure;
    }
    return text;
}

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

// This core's copy of the large file from the user, checked and gone again.
Timing fetchLarge(Swarm& swarm, const OnlineUserPtr& from, int round, const BundleFileAddDataList& payload,
                  const SourceTree& source, bool fromNcdc) {
    const std::string bundle = std::string(fromNcdc ? "ncdc" : "daemon") + "-" + std::to_string(round);
    const auto uploaderCpu = [&] { return fromNcdc ? swarm.sharerCpu() : swarm.daemonCpu(); };
    const auto timing = swarm.fetch(from, bundle, payload, uploaderCpu);
    requireSame(swarm.directoryOf(bundle) + "payload.bin", source.largePath());
    swarm.forget(bundle);
    fs::remove_all(swarm.directoryOf(bundle));
    return timing;
}

// The pairs of the large file, each a function of the round that returns its timing once the
// copy is checked and gone again.
void measureLargeFile(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    const auto& source = sourceTree(workspace());
    const double bytes = static_cast<double>(largeFileBytes());
    const double loadBefore = loadAverage();
    try {
        Swarm swarm(source, tls);
        const BundleFileAddDataList payload{{"payload.bin", TTHValue(source.largeTth),
                                             static_cast<int64_t>(largeFileBytes())}};
        std::unique_ptr<NcdcDownloader> ncdc;
        std::map<std::string, Row> rows;
        using Pair = std::pair<std::string, std::function<Timing(int)>>;
        const std::vector<Pair> pairs = {
            {"ncdc_ncdc",
             [&](int) {
                 ncdc->startDownload(sharerNick, false);
                 const auto copy = ncdc->copy("big/payload.bin");
                 const auto timing = timeTransfer(
                     ncdc->directories(), [&] { return fileSize(copy) == static_cast<int64_t>(bytes); },
                     [&] { return swarm.sharerCpu(); }, [&] { return ncdc->cpu(); }, [&] { swarm.tick(); });
                 requireSame(copy, source.largePath());
                 fs::remove(copy);
                 return timing;
             }},
            {"daemon_ncdc",
             [&](int) {
                 ncdc->startDownload(daemonNick, false);
                 const auto copy = ncdc->copy("big/payload.bin");
                 const auto timing = timeTransfer(
                     ncdc->directories(), [&] { return fileSize(copy) == static_cast<int64_t>(bytes); },
                     [&] { return swarm.daemonCpu(); }, [&] { return ncdc->cpu(); }, [&] { swarm.tick(); });
                 requireSame(copy, source.largePath());
                 fs::remove(copy);
                 return timing;
             }},
            {"ncdc_us", [&](int round) { return fetchLarge(swarm, swarm.sharerUser, round, payload, source, true); }},
            {"daemon_us", [&](int round) { return fetchLarge(swarm, swarm.daemonUser, round, payload, source, false); }},
            {"socket",
             [&](int) {
                 std::string tlsInfo, failure;
                 const double rate = bench::socketTransfer(largeFileBytes(), tls ? swarm.ownKeyprint() : "",
                                                           tlsInfo, failure);
                 if (rate == 0)
                     throw std::runtime_error(failure);
                 return Timing{bytes / rate, 0, 0};
             }},
        };
        for (auto _ : state) {
            for (int round = 0; round <= measuredRounds; ++round) {
                // A fresh downloading ncdc each round: ncdc waits a minute before it reconnects to a user.
                const std::string nick = "ncdcfetch" + std::to_string(round);
                ncdc = std::make_unique<NcdcDownloader>(nick, swarm.hubUrl, tls);
                for (size_t i = 0; i < pairs.size(); ++i) {
                    const auto& [name, run] = pairs[round % 2 ? pairs.size() - 1 - i : i];
                    const auto timing = run(round);
                    if (round > 0)
                        rows[name].add(timing, bytes);
                }
                ncdc.reset();
            }
        }
        const double reference = rows["ncdc_ncdc"].rate();
        std::string label;
        for (const auto& [name, row] : rows) {
            state.counters[name + "_MB/s"] = row.rate() / 1e6;
            label += name + " MB/s " + figureList(row.rates, 1e-6) + "; ";
        }
        for (const char* name : {"ncdc_us", "daemon_us", "daemon_ncdc"})
            state.counters[std::string(name) + "_vs_ncdc"] = rows[name].rate() / reference;
        for (const char* name : {"ncdc_us", "daemon_us"})
            state.counters[std::string(name) + "_vs_socket"] = rows[name].rate() / rows["socket"].rate();
        // CPU per GiB: our downloader beside ncdc's, our uploader beside ncdc's.
        state.counters["cpu_down_us_s/GiB"] = bench::median(rows["ncdc_us"].downloaderCpuPerGiB);
        state.counters["cpu_down_ncdc_s/GiB"] = bench::median(rows["ncdc_ncdc"].downloaderCpuPerGiB);
        state.counters["cpu_up_daemon_s/GiB"] = bench::median(rows["daemon_ncdc"].uploaderCpuPerGiB);
        state.counters["cpu_up_ncdc_s/GiB"] = bench::median(rows["ncdc_ncdc"].uploaderCpuPerGiB);
        state.counters["load_before"] = loadBefore;
        state.counters["load_after"] = loadAverage();
        state.SetLabel(label);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

} // namespace

BENCHMARK(measureLargeFile)->Name("LargeFile")->ArgName("tls")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

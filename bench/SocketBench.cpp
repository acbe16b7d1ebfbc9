#include "BenchStatistics.h"
#include "support/SocketTransfer.h"

#include <torvane/BufferedSocket.h>
#include <torvane/ClientManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/LogManager.h>
#include <torvane/SSLSocket.h>
#include <torvane/DownloadManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Streams.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

#include "support/RunningUploads.h"
#include <torvane/Util.h>

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::bench::Connection;
using vesk::bench::loopbackListener;
using vesk::bench::median;
using vesk::bench::socketTransfer;
using vesk::bench::waitForSocketsToEnd;
using vesk::bench::ZeroStream;

using namespace vesk;
using namespace std::chrono_literals;

constexpr uint64_t transferBytes = 1ULL << 30;
constexpr int throttledTransfers = 4;
constexpr int uploadLimitKiB = 10 * 1024;
constexpr int measuredSeconds = 10;

// Rounds of iperf3 and our transfer side by side; their medians are compared.
constexpr int comparedRounds = 5;

// A configuration directory of the run, taken before the settings exist so that their defaults
// (the certificate paths among them) point into it, as in the daemon.
class BenchConfigDirectory {
public:
    BenchConfigDirectory()
        : path(std::filesystem::temp_directory_path() / ("torvane-socket-bench-" + std::to_string(::getpid()))) {
        Util::initialize(path.string() + "/");
    }
    ~BenchConfigDirectory() { std::filesystem::remove_all(path); }

    static void use() { static const BenchConfigDirectory directory; }

private:
    std::filesystem::path path;
};

// The core singletons that sockets and the throttle read.
struct Core {
    Core() {
        ::signal(SIGPIPE, SIG_IGN);
        BenchConfigDirectory::use();
        SettingsManager::newInstance();
        TimerManager::newInstance();
        DownloadManager::newInstance();
        UploadManager::newInstance();
        ThrottleManager::newInstance();
        ConnectivityManager::newInstance();
    }
    ~Core() {
        ConnectivityManager::deleteInstance();
        ThrottleManager::deleteInstance();
        UploadManager::deleteInstance();
        DownloadManager::deleteInstance();
        TimerManager::deleteInstance();
        SettingsManager::deleteInstance();
    }
};

// Our own certificate, for both ends of a TLS connection; made within the core.
struct TlsCore {
    TlsCore() {
        SettingsManager::getInstance()->setBool(SettingsManager::LogSystem, false);
        LogManager::newInstance();
        ClientManager::newInstance();
        CryptoManager::newInstance();
        CryptoManager::getInstance()->setupCertificates();
        keyprint = CryptoManager::formatKeyprint(CryptoManager::getInstance()->getOwnKeyprint());
    }
    ~TlsCore() {
        CryptoManager::deleteInstance();
        ClientManager::deleteInstance();
        LogManager::deleteInstance();
    }

    std::string keyprint;
};

// Runs a shell command and returns its standard output; empty when it cannot run.
std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    for (size_t count; (count = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        output.append(buffer, count);
    pclose(pipe);
    return output;
}

// iperf3's receiver figure from its JSON report; 0 when there is none.
double receivedBitsPerSecond(const std::string& report) {
    const auto section = report.find("\"sum_received\"");
    const auto field = report.find("\"bits_per_second\":", section);
    if (section == std::string::npos || field == std::string::npos)
        return 0;
    return std::strtod(report.c_str() + field + 18, nullptr);
}

// The reference: one iperf3 stream of 1 GiB over 127.0.0.1, in bytes per second; 0 when iperf3 is
// absent or gave no figure.
double iperfSingleStream() {
    static const bool installed = !commandOutput("command -v iperf3").empty();
    if (!installed)
        return 0;
    std::string port;
    {
        Socket probe;
        probe.setV4Only(true);
        probe.setBindAddress4("127.0.0.1");
        port = probe.listen("0");
    }
    // Bounded, so that a server no client reached cannot hold the run.
    std::thread server([&] { commandOutput("timeout 120 iperf3 -s -1 -B 127.0.0.1 -p " + port + " >/dev/null 2>&1"); });
    std::string report;
    for (int attempt = 0; attempt < 50 && receivedBitsPerSecond(report) == 0; ++attempt) {
        std::this_thread::sleep_for(100ms);
        report = commandOutput("iperf3 -c 127.0.0.1 -p " + port + " -n 1G -J 2>/dev/null");
    }
    server.join();
    return receivedBitsPerSecond(report) / 8;
}

// Every iteration is one round of iperf3 and our transfer side by side, in turns of order (iperf3
// first in one round, ours first in the next), so that a change of load between the two cannot
// decide the ratio; the figures reported are the medians of the rounds and the ratio of the medians.
void compareWithIperf(benchmark::State& state, const std::string& pinnedKeyprint) {
    std::vector<double> ours;
    std::vector<double> reference;
    std::string tlsInfo;
    for (auto _ : state) {
        const bool iperfFirst = ours.size() % 2 == 0;
        const double iperfBefore = iperfFirst ? iperfSingleStream() : 0;
        std::string failure;
        const double rate = socketTransfer(transferBytes, pinnedKeyprint, tlsInfo, failure);
        if (rate == 0) {
            state.SkipWithError(failure.c_str());
            return;
        }
        const double iperf = iperfFirst ? iperfBefore : iperfSingleStream();
        ours.push_back(rate);
        if (iperf > 0)
            reference.push_back(iperf);
        state.SetIterationTime(transferBytes / rate);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transferBytes));
    state.counters["MB/s"] = median(ours) / 1e6;
    std::string label = tlsInfo.empty() ? "ours MB/s " : tlsInfo + "; ours MB/s ";
    label += bench::figureList(ours, 1e-6, 2);
    if (!reference.empty()) {
        state.counters["iperf3_MB/s"] = median(reference) / 1e6;
        state.counters["vs_iperf3"] = median(ours) / median(reference);
        label += "; iperf3 MB/s " + bench::figureList(reference, 1e-6, 2);
    }
    state.SetLabel(label);
}

void BM_PlainTransfer(benchmark::State& state) {
    Core core;
    compareWithIperf(state, {});
}

// The same through TLS 1.3: with the server's suite order (AES-128-GCM), and, to compare, with the
// client's (AES-256-GCM first).
void BM_TlsTransfer(benchmark::State& state) {
    Core core;
    TlsCore tls;
    if (state.range(0) != 0)
        SSL_CTX_clear_options(CryptoManager::getInstance()->getTlsContext(CryptoManager::CONTEXT_SERVER),
                              SSL_OP_CIPHER_SERVER_PREFERENCE);
    compareWithIperf(state, tls.keyprint);
}

// One mutual handshake of our client and server sockets (RSA 2048, P-256), both ends on this thread.
void BM_TlsHandshake(benchmark::State& state) {
    Core core;
    TlsCore tls;
    std::string port;
    Socket& listener = loopbackListener(port);
    for (auto _ : state) {
        SSLSocket client(CryptoManager::CONTEXT_CLIENT, false, tls.keyprint);
        client.connect(AddressInfo("127.0.0.1", AddressInfo::Ipv4), port, "");
        if (!listener.wait(10000, true, false).first) {
            state.SkipWithError("no connection");
            return;
        }
        SSLSocket server(CryptoManager::CONTEXT_SERVER, false, "");
        server.accept(listener);
        bool connected = false;
        bool accepted = false;
        while (!(connected && accepted)) {
            connected = connected || client.waitForConnect(0);
            accepted = accepted || server.waitForAccept(0);
        }
    }
}

// Samples the bytes received at every second of the timer, just after the throttle refilled.
class SecondSampler : public TimerManagerListener {
public:
    explicit SecondSampler(const std::vector<std::unique_ptr<Connection>>& connections) : connections(connections) {}

    void on(Second, uint64_t) noexcept override {
        uint64_t total = 0;
        for (const auto& connection : connections)
            total += connection->receiverEvents.received;
        std::lock_guard<std::mutex> lock(mutex);
        samples.push_back(total);
        changed.notify_all();
    }

    std::vector<uint64_t> waitForSamples(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(count + 10), [&] { return samples.size() >= count; });
        return samples;
    }

private:
    const std::vector<std::unique_ptr<Connection>>& connections;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> samples;
};

// Four throttled uploads under a 10 MiB/s limit, measured over ten whole seconds of the timer.
void BM_ThrottledUploads(benchmark::State& state) {
    Core core;
    std::string port;
    Socket& listener = loopbackListener(port);
    SettingsManager::getInstance()->setInt(SettingsManager::MaxUploadSpeedPrimary, uploadLimitKiB);
    const vesk::test::RunningUploads uploads(throttledTransfers);

    for (auto _ : state) {
        std::vector<std::unique_ptr<Connection>> connections;
        std::vector<std::unique_ptr<ZeroStream>> streams;
        SecondSampler sampler(connections);
        for (int i = 0; i < throttledTransfers; ++i) {
            connections.push_back(std::make_unique<Connection>(listener, port, true));
            streams.push_back(std::make_unique<ZeroStream>(transferBytes));
            connections.back()->send(*streams.back(), transferBytes);
        }
        TimerManager::getInstance()->addListener(&sampler);
        TimerManager::getInstance()->start();
        // The first second fills the buckets; the next ten are measured.
        const auto samples = sampler.waitForSamples(measuredSeconds + 2);
        TimerManager::getInstance()->shutdown();
        TimerManager::getInstance()->removeListener(&sampler);
        connections.clear();
        waitForSocketsToEnd();

        if (samples.size() < measuredSeconds + 2) {
            state.SkipWithError("the timer did not tick");
            return;
        }
        const double rate = static_cast<double>(samples[measuredSeconds + 1] - samples[1]) / measuredSeconds;
        const double limit = uploadLimitKiB * 1024.0;
        state.SetIterationTime(measuredSeconds);
        state.counters["MiB/s"] = rate / (1024 * 1024);
        state.counters["off_limit_%"] = std::abs(rate - limit) / limit * 100;
    }
}

} // namespace

BENCHMARK(BM_PlainTransfer)->Iterations(comparedRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsTransfer)->Arg(0)->Arg(1)->ArgName("client_order")->Iterations(comparedRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThrottledUploads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

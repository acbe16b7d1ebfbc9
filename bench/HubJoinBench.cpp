// Joining a big hub: a hub sends the list of 50,000 realistic users to one hub client of ours. The
// time runs from the first user's line reaching the client to the last user registered; the
// client's memory per online user is reported beside it.
#include "BenchStatistics.h"

#include <torvane/AdcHub.h>
#include <torvane/BufferedSocket.h>
#include <torvane/CID.h>
#include <torvane/ClientManager.h>
#include <torvane/CoreUtil.h>
#include <torvane/LogManager.h>
#include <torvane/OnlineUser.h>
#include <torvane/SettingsManager.h>

#include "support/HubClientManagers.h"
#include "support/ScriptedAdcHub.h"
#include "support/TempConfigDirectory.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace vesk;
using vesk::bench::heapBytesInUse;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t hubUsers = 50000;

// The hub runs in a child process, so that its buffers and the list it sends do not count in the
// client's memory. It ends when the parent closes the pipe.
class ForkedHub {
public:
    explicit ForkedHub(size_t users) {
        int portPipe[2];
        int stopPipe[2];
        if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0)
            throw std::runtime_error("pipe");
        child = ::fork();
        if (child == 0) {
            ::close(portPipe[0]);
            ::close(stopPipe[1]);
            serve(users, portPipe[1], stopPipe[0]);
            ::_exit(0);
        }
        ::close(portPipe[1]);
        ::close(stopPipe[0]);
        stop = stopPipe[1];
        char text[16] = {};
        const bool started = ::read(portPipe[0], text, sizeof(text) - 1) > 0;
        ::close(portPipe[0]);
        if (!started)
            throw std::runtime_error("the hub did not start");
        port = text;
    }

    ~ForkedHub() {
        ::close(stop);
        ::waitpid(child, nullptr, 0);
    }
    ForkedHub(const ForkedHub&) = delete;
    ForkedHub& operator=(const ForkedHub&) = delete;

    std::string url() const { return "adc://127.0.0.1:" + port; }

private:
    static void serve(size_t users, int portOut, int stopIn) {
        test::ScriptedAdcHub hub;
        test::ScriptedAdcHub::Login login;
        login.usersBefore = test::adcUserList(users);
        hub.login(login);
        const std::string port = hub.getPort();
        const bool told = ::write(portOut, port.data(), port.size()) == static_cast<ssize_t>(port.size());
        ::close(portOut);
        char ignored;
        while (told && ::read(stopIn, &ignored, 1) > 0) {
        }
    }

    pid_t child = -1;
    int stop = -1;
    std::string port;
};

int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0;
    int64_t resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Growth per user; negative when the process shrank.
double perUser(int64_t before, int64_t after) {
    return static_cast<double>(after - before) / static_cast<double>(hubUsers);
}

// The processor time of the calling thread.
double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// When the first user came and when the count was reached, on the hub's socket thread, whose
// processor time in between tells the cost apart from the machine's load.
class JoinWatch : public ClientListener {
public:
    explicit JoinWatch(size_t expected) : expected(expected) {}

    void on(UserConnected, const Client*, const OnlineUserPtr&) noexcept override {
        std::lock_guard<std::mutex> lock(mutex);
        if (joined++ == 0) {
            first = Clock::now();
            firstCpu = threadSeconds();
        }
        if (joined == expected) {
            last = Clock::now();
            cpuSeconds = threadSeconds() - firstCpu;
            changed.notify_all();
        }
    }

    // Valid once waitForAll has returned a time.
    double socketThreadSeconds() {
        std::lock_guard<std::mutex> lock(mutex);
        return cpuSeconds;
    }

    // The seconds from the first user to the last; negative when they did not all come in a minute.
    double waitForAll() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, 60s, [this] { return joined >= expected; }))
            return -1;
        return std::chrono::duration<double>(last - first).count();
    }

private:
    const size_t expected;
    std::mutex mutex;
    std::condition_variable changed;
    size_t joined = 0;
    Clock::time_point first;
    Clock::time_point last;
    double firstCpu = 0;
    double cpuSeconds = 0;
};

// The managers a hub client talks to.
class Core {
public:
    Core() {
        ::signal(SIGPIPE, SIG_IGN);
        SettingsManager::newInstance();
        SettingsManager::getInstance()->setBool(SettingsManager::LogSystem, false);
        // As loading the settings at start-up makes sure of.
        SettingsManager::getInstance()->setStr(SettingsManager::CID, CID::generate().toBase32());
        LogManager::newInstance();
        CoreUtil::init();
        managers = std::make_unique<test::HubClientManagers>();
    }
    ~Core() {
        managers.reset();
        LogManager::deleteInstance();
        SettingsManager::deleteInstance();
    }

private:
    test::TempConfigDirectory config;
    std::unique_ptr<test::HubClientManagers> managers;
};

void waitForSocketsToEnd(int before) {
    for (int i = 0; i < 6000 && BufferedSocket::liveCount > before; ++i)
        std::this_thread::sleep_for(10ms);
}

void BM_JoinBigHub(benchmark::State& state) {
    double heapPerUser = 0;
    double firstResidentPerUser = 0;
    double cpuSeconds = 0;
    bool first = true;
    for (auto _ : state) {
        ForkedHub hub(hubUsers);
        Core core;
        const int socketsBefore = BufferedSocket::liveCount;
        JoinWatch watch(hubUsers);
        const int64_t heapBefore = heapBytesInUse();
        const int64_t residentBefore = residentBytes();

        const ClientPtr client = ClientManager::getInstance()->createClient(hub.url());
        client->addListener(&watch);
        client->connect();
        const double seconds = watch.waitForAll();
        const int64_t heapAfter = heapBytesInUse();
        const int64_t residentAfter = residentBytes();
        client->removeListener(&watch);
        ClientManager::getInstance()->removeClient(client);
        waitForSocketsToEnd(socketsBefore);
        if (seconds < 0) {
            state.SkipWithError("not every user arrived within a minute");
            break;
        }
        state.SetIterationTime(seconds);
        cpuSeconds += watch.socketThreadSeconds();
        heapPerUser = std::max(heapPerUser, perUser(heapBefore, heapAfter));
        // Later repetitions reuse the pages the first one freed, so only its resident growth counts.
        if (first)
            firstResidentPerUser = perUser(residentBefore, residentAfter);
        first = false;
    }
    state.counters["users"] = hubUsers;
    state.counters["heap_bytes_per_user"] = heapPerUser;
    state.counters["first_resident_bytes_per_user"] = firstResidentPerUser;
    state.counters["socket_thread_cpu_ms"] = state.iterations() ? 1000 * cpuSeconds / state.iterations() : 0;
}
BENCHMARK(BM_JoinBigHub)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

#include "CrashHandler.h"

#include "ConfigPrompt.h"
#include "Console.h"

#include <torvane/Util.h>
#include <torvane/Version.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <unistd.h>

namespace torvaned {

namespace {

constexpr size_t textCapacity = 4096;

// Filled before any crash can need them; read-only inside the handler.
char pidFilePath[textCapacity];
char osVersion[256];
long utcOffsetSeconds = 0;
bool runsAsDaemon = false;
// The signal of the report under way, -1 before any; lock-free, so the handler may use it.
std::atomic<int> crashSignal{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// An exception that nobody caught is a failure too, not a normal end.
int exitCodeFor(int signal) noexcept {
    return signal == 0 ? 1 : signal;
}

void copyText(char* target, size_t capacity, const std::string& text) noexcept {
    const auto length = std::min(text.size(), capacity - 1);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

void writeText(int fd, const char* text) noexcept {
    Console::writeAll(fd, text, std::strlen(text));
}

// Decimal digits without the C library, which may not be called here.
void writeNumber(int fd, long value) noexcept {
    char digits[24];
    size_t position = sizeof(digits);
    const bool negative = value < 0;
    unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--position] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    if (negative) {
        digits[--position] = '-';
    }
    Console::writeAll(fd, digits + position, sizeof(digits) - position);
}

void writeTwoDigits(int fd, long value) noexcept {
    const char digits[2] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
    Console::writeAll(fd, digits, 2);
}

// The local time of day from the offset measured at start-up.
void writeTimeOfDay(int fd) noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long seconds = static_cast<long>((now.tv_sec + utcOffsetSeconds) % 86400);
    if (seconds < 0) {
        seconds += 86400;
    }
    writeTwoDigits(fd, seconds / 3600);
    writeText(fd, ":");
    writeTwoDigits(fd, seconds / 60 % 60);
    writeText(fd, ":");
    writeTwoDigits(fd, seconds % 60);
}

void onFatalSignal(int signal) {
    CrashHandler::handleCrash(signal);
}

void onTerminate() {
    CrashHandler::handleCrash(0);
}

} // namespace

void CrashHandler::install(bool asDaemon) {
    runsAsDaemon = asDaemon;
    copyText(osVersion, sizeof(osVersion), vesk::Util::getOsVersion());
    const time_t now = std::time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) {
        utcOffsetSeconds = local.tm_gmtoff;
    }

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGBUS, SIGFPE, SIGSEGV, SIGILL}) {
        sigaction(signal, &action, nullptr);
    }
    std::set_terminate(onTerminate);
}

void CrashHandler::setPidFilePath(const std::string& path) noexcept {
    copyText(pidFilePath, sizeof(pidFilePath), path);
}

bool CrashHandler::isCrashing() noexcept {
    return crashSignal.load() >= 0;
}

void CrashHandler::endAfterCrash() noexcept {
    _exit(exitCodeFor(crashSignal.load()));
}

void CrashHandler::handleCrash(int signal) noexcept {
    int none = -1;
    if (!crashSignal.compare_exchange_strong(none, signal)) {
        abort();
    }
    // A password prompt must not leave the terminal without echo, whatever ends the report.
    ConfigPrompt::restoreTerminalEcho();
    if (pidFilePath[0] != '\0') {
        unlink(pidFilePath);
    }

    const int err = STDERR_FILENO;
    writeText(err, "\n\nSignal: ");
    writeNumber(err, signal);
    writeText(err, "\nProcess ID: ");
    writeNumber(err, getpid());
    writeText(err, "\nTime: ");
    writeTimeOfDay(err);
    writeText(err, "\nOS version: ");
    writeText(err, osVersion);
    writeText(err, "\nClient version: ");
    writeText(err, vesk::fullVersionString.c_str());
    writeText(err, "\n\n");

    const int out = STDOUT_FILENO;
    writeText(out, "\nStacktrace is not available\n"
                   "Please see https://torvaned.example.org/crash-reports\n"
                   "for information about getting the crash log to post on the bug tracker\n");

    if (!runsAsDaemon) {
        writeText(out, "\nAttach debugger in a separate terminal window to get the necessary information for the bug "
                       "report and press enter to exit when you are finished\n");
        char answer = 0;
        while (read(STDIN_FILENO, &answer, 1) < 0 && errno == EINTR) {
        }
    }
    _exit(exitCodeFor(signal));
}

} // namespace torvaned

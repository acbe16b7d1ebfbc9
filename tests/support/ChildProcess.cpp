/*
 * Starts a program with posix_spawnp and, when asked to talk, keeps the test's ends of two pipes
 * to it. Reading goes through readOutput, which appends to the received text; waitForOutput,
 * waitForExit and killNow call it in loops. A positive pid means the child has not been reaped:
 * killNow and waitForExit reset it after reaping, so that the destructor does not signal a process
 * id that is no longer the child's.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace vesk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative time as a wait without limit.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, bool talk) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and stay
    // alive until the spawn.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_CLOEXEC keeps the original descriptors out of the started program; the dup2 copies on 0, 1
    // and 2 stay open there.
    if (talk && pipe2(toChild, O_CLOEXEC) == 0 && pipe2(fromChild, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDERR_FILENO);
    } else {
        for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null", O_RDWR, 0);
    }
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);

    // If the test kept the child's writing end open, the output would never reach its end and
    // readOutput could not return false.
    for (int unused : {toChild[0], fromChild[1]}) {
        if (unused != -1)
            ::close(unused);
    }
    input = toChild[1];
    outputPipe = fromChild[0];
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (outputPipe != -1)
        ::close(outputPipe);
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool ChildProcess::available(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        if (access((directory + "/" + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

void ChildProcess::writeInput(const std::string& bytes) {
    // A pipe may take only part of the bytes, so each round goes on from where the last write
    // stopped.
    for (size_t written = 0; input != -1 && written < bytes.size();) {
        const ssize_t result = ::write(input, bytes.data() + written, bytes.size() - written);
        if (result <= 0)
            return;
        written += static_cast<size_t>(result);
    }
}

void ChildProcess::closeInput() {
    if (input != -1)
        ::close(input);
    // Makes a second call harmless; the destructor calls this even when the test already has.
    input = -1;
}

bool ChildProcess::readOutput(int milliseconds) {
    if (outputPipe == -1)
        return false;
    pollfd entry{outputPipe, POLLIN, 0};
    // A timeout returns true, because the output has not ended. Callers must watch their own
    // deadline.
    if (::poll(&entry, 1, milliseconds) <= 0)
        return true;
    char buffer[4096];
    const ssize_t result = ::read(outputPipe, buffer, sizeof(buffer));
    if (result <= 0)
        return false;
    received.append(buffer, static_cast<size_t>(result));
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, int milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // The whole received text is searched, so a match split over two reads is found, and so is one
    // read earlier.
    while (received.find(text) == std::string::npos) {
        const int left = millisecondsLeft(deadline);
        if (left == 0 || !readOutput(left))
            return received.find(text) != std::string::npos;
    }
    return true;
}

void ChildProcess::killNow() {
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    // Without a time limit, this reads until the pipe's end; with no pipe it stops at once.
    while (readOutput(-1)) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

int ChildProcess::waitForExit(int milliseconds) {
    if (pid <= 0)
        return -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // The output first: a program blocked on a full pipe would never end.
    while (millisecondsLeft(deadline) > 0 && readOutput(millisecondsLeft(deadline))) {
    }
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // The pid is kept on a timeout, so a later call or the destructor can still reap the
        // child.
        if (millisecondsLeft(deadline) == 0)
            return -1;
        ::poll(nullptr, 0, 10);
    }
    pid = -1;
    // A death by signal is reported as shells do: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string rhashTth(const std::string& path) {
    // Talking is on because the hash is read from the output, which stays empty when rhash cannot
    // be started.
    ChildProcess rhash("rhash", {"--tth", "--printf=%{tth}", path}, true);
    rhash.closeInput();
    rhash.waitForExit();
    return rhash.output();
}

} // namespace vesk::test

/*
 * Drives ncdc through tmux commands: keys go in with send-keys, and results are read from the
 * captured screen or from stderr.log. Each tmux call is a child process that is waited for, and
 * the wait methods poll until the text shows up or the time is over. The constructor returns only
 * once the prompt is up and debug logging is on, which the log methods depend on.
 */
#include "support/NcdcProcess.h"

#include "support/ChildProcess.h"
#include "support/LoopbackPort.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vesk::test {

namespace {

constexpr int commandMilliseconds = 10000;
constexpr const char* readyPrompt = "main>";

// Together with the process id this gives each instance its own server name, also across test
// programs running side by side.
std::atomic<int> instances{0};

template <typename Condition>
bool waitUntil(int milliseconds, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

size_t countOccurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa". The needle must not be empty, or
    // the search would not move forward.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace

bool NcdcProcess::available() {
    return ChildProcess::available("ncdc") && ChildProcess::available("tmux");
}

// The session directory does not exist yet, so ncdc makes it as on a first run.
NcdcProcess::NcdcProcess()
    : sessionDirectory(workspace.file("ncdc/")),
      name("torvane-ncdc-" + std::to_string(getpid()) + "-" + std::to_string(++instances)) {
    // The empty configuration keeps the user's tmux settings out, the wide window keeps long lines
    // from wrapping, and exec puts ncdc in place of the shell, which is what makes the pane's
    // process id that of ncdc.
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", name, "-x", "250", "-y", "50",
          "exec ncdc -c '" + sessionDirectory + "'"});
    if (!waitForScreen(readyPrompt, commandMilliseconds))
        throw std::runtime_error("ncdc did not start:\n" + screen());
    command("/set log_debug true");
    if (!waitForScreen("log_debug = true", commandMilliseconds))
        throw std::runtime_error("ncdc did not take log_debug:\n" + screen());
}

// The server leaves its socket file behind.
NcdcProcess::~NcdcProcess() {
    // Asked first, because a killed server can no longer tell its socket path.
    auto socketPath = tmux({"display-message", "-p", "-t", name, "#{socket_path}"});
    tmux({"kill-server"});
    // The output ends in a line break, which is not part of the path.
    while (!socketPath.empty() && (socketPath.back() == '\n' || socketPath.back() == '\r'))
        socketPath.pop_back();
    if (!socketPath.empty())
        ::unlink(socketPath.c_str());
}

std::string NcdcProcess::tmux(const std::vector<std::string>& arguments) const {
    // -L selects the server by name, so no command reaches a tmux the user has running.
    std::vector<std::string> words{"-L", name};
    words.insert(words.end(), arguments.begin(), arguments.end());
    ChildProcess process("tmux", words, true);
    process.waitForExit(commandMilliseconds);
    return process.output();
}

void NcdcProcess::type(const std::string& text) {
    // With -l the words are typed as they are: "Enter" gives five letters here, but a key press in
    // pressKey.
    tmux({"send-keys", "-t", name, "-l", text});
}

void NcdcProcess::pressKey(const std::string& key) {
    tmux({"send-keys", "-t", name, key});
}

void NcdcProcess::command(const std::string& line) {
    type(line);
    pressEnter();
}

bool NcdcProcess::activate(const std::string& nick) {
    // Address and port are set before active mode is switched on, so that it starts with them.
    command("/set active_ip 127.0.0.1");
    command("/set active_port " + std::to_string(LoopbackPort::pickFreeForLaterListening()));
    command("/set active true");
    command("/set nick " + nick);
    return waitForScreen("active = true") && waitForScreen("nick = " + nick);
}

std::string NcdcProcess::activateAndShare(const std::string& nick, const std::string& directory, size_t files,
                                          const std::string& tlsPolicy) {
    if (!activate(nick)) {
        return "ncdc did not take its settings:\n" + screen();
    }
    if (!tlsPolicy.empty()) {
        command("/set tls_policy " + tlsPolicy);
    }
    command("/share ncdcshare " + directory);
    // Counts over the whole log, so files hashed by an earlier share count too, and 0 files
    // returns at once.
    if (!waitForLogCount("Completed hashing", files)) {
        return "ncdc did not hash " + std::to_string(files) + " file(s):\n" + log();
    }
    return {};
}

pid_t NcdcProcess::pid() const {
    const auto text = tmux({"display-message", "-p", "-t", name, "#{pane_pid}"});
    // Output that does not start with a number becomes 0 and so -1.
    const int value = std::atoi(text.c_str());
    return value > 0 ? value : -1;
}

std::string NcdcProcess::screen() const {
    return tmux({"capture-pane", "-p", "-t", name});
}

bool NcdcProcess::waitForScreen(const std::string& text, int milliseconds) const {
    // Sees the visible rows only; text that has scrolled away between two polls is missed.
    return waitUntil(milliseconds, [&] { return screen().find(text) != std::string::npos; });
}

std::string NcdcProcess::log() const {
    // Read from the start on each call; a log that does not exist yet gives an empty string.
    std::ifstream in(sessionDirectory + "stderr.log", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

size_t NcdcProcess::countInLog(const std::string& text) const {
    return countOccurrences(log(), text);
}

bool NcdcProcess::waitForLogCount(const std::string& text, size_t count, int milliseconds) const {
    return waitUntil(milliseconds, [&] { return countInLog(text) >= count; });
}

} // namespace vesk::test

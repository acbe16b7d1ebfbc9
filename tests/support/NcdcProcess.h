#ifndef TORVANE_TESTS_NCDCPROCESS_H
#define TORVANE_TESTS_NCDCPROCESS_H

#include "support/TempDirectory.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::test {

// A real ncdc (the Debian text-mode client) as an independent peer, run in a fresh session
// directory inside a tmux server of its own, since it needs a terminal. The test types to it as a
// user would and reads its screen; with log_debug on (set at start) ncdc writes its wire lines and
// its hashing progress to stderr.log in the session directory. The tmux server and the directory
// go away with the object. Throws std::runtime_error when ncdc does not come up.
class NcdcProcess {
public:
    // Whether ncdc and tmux are installed; tests that need them skip without them.
    static bool available();

    NcdcProcess();
    ~NcdcProcess();
    NcdcProcess(const NcdcProcess&) = delete;
    NcdcProcess& operator=(const NcdcProcess&) = delete;

    // The session directory, with a trailing "/".
    const std::string& directory() const { return sessionDirectory; }
    std::string file(const std::string& relative) const { return sessionDirectory + relative; }

    // Types the text literally, without pressing Enter.
    void type(const std::string& text);
    void pressEnter() { pressKey("Enter"); }
    // Presses a key by its tmux name, such as "Down".
    void pressKey(const std::string& key);
    // Types a line (such as "/share name path") and presses Enter.
    void command(const std::string& line);

    // Sets the nick and makes ncdc active on 127.0.0.1 with a free port (TCP and UDP); false when
    // the settings did not take.
    bool activate(const std::string& nick);
    // Activates ncdc as the nick with the TLS policy (ncdc's own when empty), shares the directory
    // as "ncdcshare" and waits until it has hashed that many files. Empty when all that happened,
    // else what did not, with ncdc's screen or log (benchmarks use this class without GoogleTest).
    std::string activateAndShare(const std::string& nick, const std::string& directory, size_t files = 1,
                                 const std::string& tlsPolicy = "disabled");

    // The process id of ncdc itself (tmux runs it in place of the pane's shell); -1 when unknown.
    pid_t pid() const;

    // The visible screen as text, one line per row.
    std::string screen() const;
    // Waits are bounded by the milliseconds given and false when the text did not appear in time.
    bool waitForScreen(const std::string& text, int milliseconds = 10000) const;

    // What stderr.log holds so far.
    std::string log() const;
    size_t countInLog(const std::string& text) const;
    bool waitForLogCount(const std::string& text, size_t count, int milliseconds = 10000) const;

private:
    // Runs a tmux command against this instance's server; its output.
    std::string tmux(const std::vector<std::string>& arguments) const;

    TempDirectory workspace;
    const std::string sessionDirectory;
    const std::string name;
};

} // namespace vesk::test

#endif

#ifndef TORVANE_TESTS_CHILDPROCESS_H
#define TORVANE_TESTS_CHILDPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::test {

// A program run beside a test, such as a real peer from the system: started with its arguments
// (found through PATH) and stopped with SIGTERM when the object goes away. Its output is discarded
// unless the test talks to it: then its standard input is a pipe from the test and its standard
// output and error one pipe back.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments, bool talk = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid > 0; }
    pid_t getPid() const { return pid; }

    // Whether the program is installed; tests that need it skip without it.
    static bool available(const std::string& program);

    // For a program the test talks to. Waits are bounded by the milliseconds given.
    void writeInput(const std::string& bytes);
    void closeInput();
    // Reads output until it holds the text; false when it did not appear in time.
    bool waitForOutput(const std::string& text, int milliseconds = 10000);
    // Everything read so far.
    const std::string& output() const { return received; }
    // Ends the program at once, as a crash would, and keeps what it had written.
    void killNow();
    // The exit status once the program has ended, after reading what it left; -1 when it still
    // runs after the time given.
    int waitForExit(int milliseconds = 10000);

private:
    // Appends what arrives within the time; false at the end of the output.
    bool readOutput(int milliseconds);

    pid_t pid = -1;
    int input = -1;
    int outputPipe = -1;
    std::string received;
};

// The TTH that rhash computes for a file, in base32.
std::string rhashTth(const std::string& path);

} // namespace vesk::test

#endif

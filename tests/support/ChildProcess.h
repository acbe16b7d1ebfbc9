#ifndef TORVANE_TESTS_CHILDPROCESS_H
#define TORVANE_TESTS_CHILDPROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::test {

// A program run beside a test, such as a real peer from the system: started with its arguments
// (found through PATH, output discarded) and stopped with SIGTERM when the object goes away.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid > 0; }

    // Whether the program is installed; tests that need it skip without it.
    static bool available(const std::string& program);

private:
    pid_t pid = -1;
};

} // namespace vesk::test

#endif

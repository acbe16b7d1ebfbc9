#ifndef TORVANE_TESTS_THREADSTACKSHORTAGE_H
#define TORVANE_TESTS_THREADSTACKSHORTAGE_H

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace vesk::test {

// For as long as it lives, the process may map only a little more than it has mapped already: too
// little for a new thread's stack, so creating a thread fails. The limit is the whole process's, so
// a test takes it in the child of a death test, where no other thread starts meanwhile.
class ThreadStackShortage {
public:
    ThreadStackShortage() {
        ::getrlimit(RLIMIT_AS, &previous);
        unsigned long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit capped = previous;
        capped.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (2UL << 20);
        ::setrlimit(RLIMIT_AS, &capped);
    }
    ~ThreadStackShortage() { ::setrlimit(RLIMIT_AS, &previous); }
    ThreadStackShortage(const ThreadStackShortage&) = delete;
    ThreadStackShortage& operator=(const ThreadStackShortage&) = delete;

private:
    rlimit previous{};
};

} // namespace vesk::test

#endif

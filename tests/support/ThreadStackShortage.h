#ifndef TORVANE_TESTS_THREADSTACKSHORTAGE_H
#define TORVANE_TESTS_THREADSTACKSHORTAGE_H

#include <torvane/Exception.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

// Runs the attempt under a shortage: the text of the thread failure it threw, or an empty text
// when it threw none.
template <typename Attempt>
std::string threadRefusalOf(Attempt&& attempt) {
    ThreadStackShortage shortage;
    try {
        attempt();
    } catch (const ThreadException& e) {
        return e.what();
    }
    return {};
}

} // namespace vesk::test

#endif

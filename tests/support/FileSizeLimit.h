#ifndef TORVANE_TESTS_FILESIZELIMIT_H
#define TORVANE_TESTS_FILESIZELIMIT_H

#include <sys/resource.h>

#include <csignal>

namespace vesk::test {

// Writes past the limit fail (EFBIG) for as long as it lives, as a full disk would. The limit is the
// whole process's: every file written meanwhile is held to it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous;
        limited.rlim_cur = bytes;
        active = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active = false;

private:
    rlimit previous{};
    void (*previousHandler)(int) = SIG_DFL;
};

} // namespace vesk::test

#endif

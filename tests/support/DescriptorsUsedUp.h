#ifndef TORVANE_TESTS_DESCRIPTORSUSEDUP_H
#define TORVANE_TESTS_DESCRIPTORSUSEDUP_H

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

// No new descriptor can be opened while it lives (EMFILE), as when a daemon has used up its
// limit: the limit is lowered to the descriptors open now and every gap below it is filled. The
// limit is the whole process's, so every thread is held to it meanwhile. With spare descriptors,
// that many can still be opened at once, as when a daemon is near its limit.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(size_t spare = 0) {
        ::getrlimit(RLIMIT_NOFILE, &previous);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit lowered = previous;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        active = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int descriptor; active && (descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(descriptor);
        for (; spare > 0 && !taken.empty(); --spare) {
            ::close(taken.back());
            taken.pop_back();
        }
    }
    ~DescriptorsUsedUp() {
        for (const int descriptor : taken)
            ::close(descriptor);
        ::setrlimit(RLIMIT_NOFILE, &previous);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    bool active = false;

private:
    rlimit previous{};
    std::vector<int> taken;
};

} // namespace vesk::test

#endif

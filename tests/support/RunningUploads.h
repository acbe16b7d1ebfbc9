#ifndef TORVANE_TESTS_RUNNINGUPLOADS_H
#define TORVANE_TESTS_RUNNINGUPLOADS_H

#include <torvane/UserConnection.h>

#include <memory>
#include <vector>

namespace vesk::test {

// Uploads running in the upload manager on connections without a socket, for code that counts
// them; their connections fail when it goes. The upload manager must outlive it.
class RunningUploads {
public:
    explicit RunningUploads(int count);
    ~RunningUploads();
    RunningUploads(const RunningUploads&) = delete;
    RunningUploads& operator=(const RunningUploads&) = delete;

private:
    std::vector<std::unique_ptr<UserConnection>> connections;
};

} // namespace vesk::test

#endif

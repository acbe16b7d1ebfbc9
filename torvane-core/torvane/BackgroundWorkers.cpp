#include "BackgroundWorkers.h"

#include <algorithm>
#include <thread>

namespace vesk {

namespace {

// Three workers hash faster than a loopback link delivers. More only spread the same jobs over more
// busy cores, and on machines whose cores share their speed each byte then costs more CPU time and
// the in-order writes slow down.
constexpr unsigned MAX_WORKERS = 3;

} // namespace

boost::asio::thread_pool& backgroundWorkers() {
    static auto* pool =
        new boost::asio::thread_pool(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, MAX_WORKERS));
    return *pool;
}

} // namespace vesk

#include "BackgroundWorkers.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace vesk {

namespace {

// Three workers hash faster than a loopback link delivers. More only spread the same jobs over more
// busy cores, and on machines whose cores share their speed each byte then costs more CPU time and
// the in-order writes slow down.
constexpr unsigned MAX_WORKERS = 3;

// Asio's own pool, when a later thread cannot start, waits for its first ones forever; these start
// all together or not at all.
class Workers {
public:
    explicit Workers(unsigned count) {
        try {
            for (unsigned i = 0; i < count; ++i)
                threads.emplace_back([this] { context.run(); });
        } catch (...) {
            context.stop();
            for (auto& thread : threads)
                thread.join();
            throw;
        }
    }

    boost::asio::io_context context;

private:
    // Keeps the workers waiting while no job is queued.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning =
        boost::asio::make_work_guard(context);
    std::vector<std::thread> threads;
};

} // namespace

boost::asio::io_context& backgroundWorkers() {
    static auto* workers = new Workers(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, MAX_WORKERS));
    return workers->context;
}

} // namespace vesk

#ifndef TORVANE_BACKGROUNDWORKERS_H
#define TORVANE_BACKGROUNDWORKERS_H

#include <boost/asio/thread_pool.hpp>

namespace vesk {

// The few threads that take processor-bound work off the socket threads: checking received
// blocks against their trees and checksumming what is sent from the page cache. Never destroyed:
// a stream still waiting for its jobs at exit must not find the pool stopped.
boost::asio::thread_pool& backgroundWorkers();

} // namespace vesk

#endif

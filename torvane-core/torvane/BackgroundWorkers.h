#ifndef TORVANE_BACKGROUNDWORKERS_H
#define TORVANE_BACKGROUNDWORKERS_H

#include <boost/asio/io_context.hpp>

namespace vesk {

// The few threads that take processor-bound work off the socket threads: checking received
// blocks against their trees and checksumming what is sent from the page cache. Never destroyed:
// a stream still waiting for its jobs at exit must not find the workers stopped. Throws
// std::system_error when not all of them can start; the next use tries again.
boost::asio::io_context& backgroundWorkers();

} // namespace vesk

#endif

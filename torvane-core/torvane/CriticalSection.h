#ifndef TORVANE_CRITICALSECTION_H
#define TORVANE_CRITICALSECTION_H

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <mutex>

namespace vesk {

// Recursive, so that a listener may call back into the object that is notifying it.
using CriticalSection = std::recursive_mutex;
using Lock = std::lock_guard<CriticalSection>;

// Writers take it exclusively, readers share it.
using SharedMutex = boost::shared_mutex;
using WLock = boost::unique_lock<SharedMutex>;
using RLock = boost::shared_lock<SharedMutex>;

} // namespace vesk

#endif

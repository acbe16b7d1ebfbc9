#ifndef TORVANE_THREAD_H
#define TORVANE_THREAD_H

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vesk {

// Base of every long-running activity: derived classes put their loop in run().
class Thread {
public:
    // Nice values handed to the operating system.
    enum Priority {
        NORMAL = 0,
        LOW = 19
    };

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // A thread that was never joined is detached; owners stop and join it first.
    virtual ~Thread();

    // Waits for a previous run to end, then runs run() on a new system thread. run() may end by
    // deleting the object; nothing touches it after that.
    void start();
    void join();

    // Called by the thread on itself; returns after another thread's resume().
    void suspend();
    void resume();

    // Acts on the calling thread, whichever object it is called through.
    static void setCurrentThreadPriority(Priority priority);
    static void yield();
    static void sleep(uint64_t milliseconds);

protected:
    virtual int run() = 0;

private:
    static void* starter(void* thread);

    std::mutex suspendMutex;
    std::condition_variable suspendCondition;
    bool suspended = false;

    // Held by start() until it has recorded the new thread, which waits for that before it runs.
    std::mutex startMutex;
    pthread_t handle{};
    bool started = false;
};

} // namespace vesk

#endif

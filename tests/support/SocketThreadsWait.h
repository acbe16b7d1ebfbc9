#ifndef TORVANE_TESTS_SOCKETTHREADSWAIT_H
#define TORVANE_TESTS_SOCKETTHREADSWAIT_H

#include <torvane/BufferedSocket.h>

#include <chrono>
#include <thread>

namespace vesk::test {

// Waits when it goes, a few seconds at most, until the socket threads started in its life have
// ended: a socket thread reads the settings up to its last step, after its owner let it go. Declare
// it after the instances the threads read, so that it goes first.
class SocketThreadsWait {
public:
    SocketThreadsWait() = default;
    SocketThreadsWait(const SocketThreadsWait&) = delete;
    SocketThreadsWait& operator=(const SocketThreadsWait&) = delete;
    ~SocketThreadsWait() {
        for (int i = 0; i < 500 && BufferedSocket::liveCount > liveBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    const int liveBefore = BufferedSocket::liveCount;
};

} // namespace vesk::test

#endif

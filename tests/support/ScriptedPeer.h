#ifndef TORVANE_TESTS_SCRIPTEDPEER_H
#define TORVANE_TESTS_SCRIPTEDPEER_H

#include "support/LoopbackListener.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// A TCP peer on 127.0.0.1 that plays a fixed script on the first connection it accepts: each step
// reads a number of bytes and then sends its answer. After the last step it closes the connection,
// or keeps it open until the other side closes when asked to.
class ScriptedPeer {
public:
    struct Step {
        size_t expect;
        std::string answer;
    };

    explicit ScriptedPeer(std::vector<Step> script, bool holdOpen = false);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    const std::string& getPort() const { return listener.getPort(); }
    // Everything read so far.
    std::string received() const;
    // Waits until the script has run; everything it read.
    std::string finish();

private:
    void play(std::vector<Step> script, bool holdOpen);

    LoopbackListener listener;
    mutable std::mutex receivedLock;
    std::string bytes;
    std::thread player;
};

} // namespace vesk::test

#endif

#ifndef TORVANE_TESTS_FULLBACKLOGLISTENER_H
#define TORVANE_TESTS_FULLBACKLOGLISTENER_H

#include <string>
#include <vector>

namespace vesk::test {

// A listener on 127.0.0.1 whose accept queue is full: the system leaves further connection
// requests waiting, so a socket connecting to it stays connecting until the queue is drained.
class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();

    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    // Empty when no full queue could be made.
    const std::string& getPort() const { return port; }

    // Takes the connections that fill the queue and closes them.
    void drain();
    // The next connection waiting, or -1 after the time.
    int acceptWithin(int milliseconds) const;

private:
    void fill();

    const int listening;
    std::string port;
    std::vector<int> fillers;
};

} // namespace vesk::test

#endif

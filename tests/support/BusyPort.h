#ifndef TORVANE_TESTS_BUSYPORT_H
#define TORVANE_TESTS_BUSYPORT_H

namespace vesk::test {

// A TCP port listened on for every address of both families, so that no other socket can take it;
// port stays 0 when none could be taken.
class BusyPort {
public:
    BusyPort();
    ~BusyPort();
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;

    int port = 0;

private:
    const int socket;
};

} // namespace vesk::test

#endif

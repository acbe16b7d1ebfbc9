/*
 * Fills the accept queue of a loopback listener by connecting to it without accepting. The
 * constructor binds and listens, then `fill` connects until one attempt stalls; the connections
 * that got through stay open in `fillers` and keep their places. `drain` later accepts as many as
 * were kept.
 */
#include "support/FullBacklogListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk::test {

FullBacklogListener::FullBacklogListener() : listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
    // back.
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listening, 0) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port = std::to_string(ntohs(address.sin_port));
    fill();
}

FullBacklogListener::~FullBacklogListener() {
    for (const int filler : fillers)
        ::close(filler);
    ::close(listening);
}

// Connects until one connection is left waiting: the queue is full then.
void FullBacklogListener::fill() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    for (int i = 0; i < 16; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        pollfd entry{filler, POLLOUT, 0};
        // A loopback connection that finds room completes almost at once, so 200 ms without any
        // event means it was left waiting. If the queue holds one, the first filler is kept and
        // the second ends the loop.
        if (::poll(&entry, 1, 200) == 0) {
            ::close(filler);
            return;
        }
        fillers.push_back(filler);
    }
    // None of the 16 attempts stalled, so the port is withdrawn to report the failure.
    port.clear();
}

void FullBacklogListener::drain() {
    for (size_t i = 0; i < fillers.size(); ++i) {
        const int accepted = acceptWithin(5000);
        if (accepted >= 0)
            ::close(accepted);
    }
}

int FullBacklogListener::acceptWithin(int milliseconds) const {
    pollfd entry{listening, POLLIN, 0};
    // A timeout and a poll error both give -1; an accepted descriptor is the caller's to close.
    return ::poll(&entry, 1, milliseconds) == 1 ? ::accept(listening, nullptr, nullptr) : -1;
}

} // namespace vesk::test

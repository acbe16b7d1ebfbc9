/*
 * Builds a network namespace for tests with ioctl calls for the loopback and the ip command for a
 * veth pair. Enter the namespace before adding an adapter, and add it from that thread or one
 * started later; otherwise the adapter would be made in the namespace the caller is still in.
 */
#include "support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vesk::test {

namespace {

const std::string adapterName = "tv0";
const std::string peerName = "tv1";

bool run(const std::string& command) {
    // The shell is a child of the calling thread and so works in that thread's network namespace.
    // Only the exit status counts.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

sockaddr ipv4Address(const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, text, &address.sin_addr);
    sockaddr generic{};
    // The route entry takes generic socket addresses; both structures have the same size on Linux,
    // so the copy fits.
    std::memcpy(&generic, &address, sizeof(address));
    return generic;
}

bool raiseLoopback(int control) {
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, because the later call sets the whole flag word and would
    // clear those left out.
    if (::ioctl(control, SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
    return ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
}

// Multicast leaves through the loopback, also for senders that name no interface.
bool routeMulticastToLoopback(int control) {
    char device[] = "lo";
    rtentry route{};
    route.rt_dst = ipv4Address("224.0.0.0");
    // The mask covers the top four bits, so the route takes destinations whose first byte is 224
    // to 239.
    route.rt_genmask = ipv4Address("240.0.0.0");
    route.rt_flags = RTF_UP;
    route.rt_dev = device;
    return ::ioctl(control, SIOCADDRT, &route) == 0;
}

// Once per namespace: a second address goes onto the same adapter.
bool makeAdapter() {
    // An adapter that is already there ends the chain at once. Both ends are raised, since a veth
    // end has no carrier while its peer is down.
    return run("ip link show " + adapterName) ||
           (run("ip link add " + adapterName + " type veth peer name " + peerName) && run("ip link set " + peerName + " up") &&
            run("ip link set " + adapterName + " up"));
}

} // namespace

bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    // Only a handle for the ioctl calls. It is opened after unshare because a socket belongs to
    // the namespace it was created in.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0)
        return false;
    // The loopback comes up first, since the kernel refuses a route through a device that is down.
    const bool ready = raiseLoopback(control) && routeMulticastToLoopback(control);
    ::close(control);
    // On false the thread is nevertheless in the new namespace already.
    return ready;
}

bool addNetworkAdapter(const std::string& address, bool v6) {
    // Without duplicate address detection the address is usable at once.
    const std::string prefix = v6 ? "/64 nodad" : "/24";
    return makeAdapter() &&
           run(std::string("ip ") + (v6 ? "-6 " : "") + "addr add " + address + prefix + " dev " + adapterName);
}

std::string networkAdapterPeer() {
    return peerName;
}

} // namespace vesk::test

#ifndef TORVANE_TESTS_PRIVATENETWORK_H
#define TORVANE_TESTS_PRIVATENETWORK_H

#include <string>

namespace vesk::test {

// Moves the calling thread, and every thread and process it starts from then on, into a network
// namespace of its own whose loopback carries all multicast: tests that multicast (UPnP discovery)
// never reach the machine's own networks. Needs the right to make network namespaces (root);
// false where the system does not allow it. A test process never leaves it again.
bool enterPrivateNetwork();

// Gives the private network an adapter beside the loopback (one end of a veth pair) with the
// address. Multicast still leaves through the loopback, where the scripted peers listen. False when
// the adapter cannot be made.
bool addNetworkAdapter(const std::string& address, bool v6);
// The name of the adapter's other end, where what is sent on the adapter arrives.
std::string networkAdapterPeer();

} // namespace vesk::test

#endif

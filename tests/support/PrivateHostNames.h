#ifndef TORVANE_TESTS_PRIVATEHOSTNAMES_H
#define TORVANE_TESTS_PRIVATEHOSTNAMES_H

#include <string>

namespace vesk::test {

// Moves the calling thread, and every thread and process it starts from then on, into a mount
// namespace of its own whose /etc/hosts is the machine's with the lines appended: a test can give a
// name the addresses it needs, such as one IPv6 and one IPv4 address. Needs the right to make
// mount namespaces (root); false where the system does not allow it. The machine's own hosts file
// is never touched, and a test thread never leaves the namespace again.
bool addPrivateHostNames(const std::string& lines);

} // namespace vesk::test

#endif

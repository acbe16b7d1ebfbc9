#include "WebServerTestEnvironment.h"

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/WebSocketTestClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

using namespace webserver;

namespace {

// The inode numbers of this process's sockets whose local port is one of the ports: the web
// server's listening and accepted sockets, not the clients connected to them.
std::set<ino_t> socketsOnPorts(const std::set<uint16_t>& ports) {
    std::set<ino_t> found;
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) {
        return found;
    }
    while (const auto* entry = ::readdir(directory)) {
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        if (entry->d_name[0] == '.' || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            continue;
        }
        uint16_t port = 0;
        if (address.ss_family == AF_INET) {
            port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        } else if (address.ss_family == AF_INET6) {
            port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        }
        if (ports.count(port) > 0) {
            found.insert(info.st_ino);
        }
    }
    ::closedir(directory);
    return found;
}

ino_t inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

std::string socketLink(ino_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
}

// What a program started now finds open: the links of the shell's own descriptors.
std::string descriptorsOfAChild() {
    vesk::test::ChildProcess child("sh", {"-c", "ls -l /proc/$$/fd"}, true);
    EXPECT_EQ(child.waitForExit(), 0);
    return child.output();
}

TEST(ServerSocketInheritanceTest, ChildProcessesInheritNoListeningOrAcceptedSocket) {
    test::WebServerTestEnvironment env;
    ASSERT_TRUE(env.start());
    vesk::test::WebSocketTestClient client(env.plainPort);
    ASSERT_TRUE(vesk::test::eventually([&env] { return env.lastConnectedSocket() != nullptr; }));

    const auto serverSockets = socketsOnPorts({env.plainPort, env.tlsPort});
    // Both listeners and the accepted connection.
    ASSERT_GE(serverSockets.size(), 3u);

    // A socket left inheritable on purpose shows that the child's listing sees sockets at all.
    const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(inheritable, 0);
    const auto listing = descriptorsOfAChild();
    EXPECT_NE(listing.find(socketLink(inodeOf(inheritable))), std::string::npos) << listing;
    ::close(inheritable);

    for (const auto inode : serverSockets) {
        EXPECT_EQ(listing.find(socketLink(inode)), std::string::npos) << listing;
    }
    env.stop();
}

} // namespace

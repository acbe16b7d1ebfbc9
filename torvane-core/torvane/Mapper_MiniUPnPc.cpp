/*
 * Forwards ports over UPnP with miniupnpc. The first successful initialize discovers the gateway
 * and stores its control URL and service type, which the rule and address calls then send their
 * requests to, so it must come before them. A filled control URL also marks the discovery as done;
 * after a failure it is still empty and the next initialize searches again. When no local address
 * was given, one is chosen here for the rules to point to.
 */
#include "Mapper_MiniUPnPc.h"

#include "CoreUtil.h"
#include "ResourceManager.h"
#include "Socket.h"
#include "Util.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace vesk {

namespace {

constexpr int discoveryMilliseconds = 2000;
constexpr unsigned char discoveryTtl = 2;

struct DeviceListDeleter {
    void operator()(UPNPDev* devices) const noexcept { freeUPNPDevlist(devices); }
};

// The name of the adapter that holds the IPv6 address; empty when none does.
std::string adapterHolding(const std::string& address) {
    // The address is compared in binary form, so different spellings of one IPv6 address still
    // match.
    in6_addr wanted{};
    ifaddrs* interfaces = nullptr;
    // getifaddrs runs only when the text parsed, and it allocates nothing when it fails, so this
    // return has no list to free.
    if (inet_pton(AF_INET6, address.c_str(), &wanted) != 1 || getifaddrs(&interfaces) != 0)
        return {};
    std::string name;
    for (const ifaddrs* entry = interfaces; entry && name.empty(); entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET6 &&
            IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, &wanted))
            name = entry->ifa_name;
    }
    // The name was copied into the string, so the list can go.
    freeifaddrs(interfaces);
    return name;
}

} // namespace

const std::string Mapper_MiniUPnPc::name = "MiniUPnP";

Mapper_MiniUPnPc::Mapper_MiniUPnPc(const std::string& localIp, bool v6) : Mapper(localIp, v6) {}

bool Mapper_MiniUPnPc::initialize() {
    if (!controlUrl.empty())
        return true;

    // The library takes an IPv4 multicast interface by its address, an IPv6 one only by its name;
    // an IPv6 address that no adapter holds leaves no adapter to search on.
    const std::string multicastInterface = v6 && !localIp.empty() ? adapterHolding(localIp) : localIp;
    if (multicastInterface.empty() && !localIp.empty())
        return false;
    int error = 0;
    // Owns the device list, so that every return below frees it.
    const std::unique_ptr<UPNPDev, DeviceListDeleter> devices(
        upnpDiscover(discoveryMilliseconds, multicastInterface.empty() ? nullptr : multicastInterface.c_str(),
                     nullptr, UPNP_LOCAL_PORT_ANY, v6 ? 1 : 0, discoveryTtl, &error));
    if (!devices)
        return false;

    UPNPUrls urls{};
    IGDdatas data{};
    // Zero means that no device was found and nothing was allocated in the URLs.
    const int result = UPNP_GetValidIGD(devices.get(), &urls, &data, nullptr, 0);
    if (result == 0)
        return false;
    // The URL data exists whenever a device was chosen, connected or not.
    const std::unique_ptr<UPNPUrls, void (*)(UPNPUrls*)> chosen(&urls, FreeUPNPUrls);
    // Only 1 stands for a connected gateway. With another result the deleter above still frees the
    // strings inside the URLs; the structure itself is on the stack.
    if (result != 1)
        return false;

    // A configured address is left alone. A device may leave its base URL empty; the control URL
    // then supplies the host.
    if (localIp.empty())
        findLocalAddress(data.urlbase[0] ? data.urlbase : urls.controlURL);
    // Copied, because the library's strings are freed on return.
    controlUrl = urls.controlURL ? urls.controlURL : "";
    serviceType = data.first.servicetype;
    device = ResourceManager::getString(ResourceManager::Generic);
    return !controlUrl.empty();
}

// The first adapter of the family, once the device's host resolves for it.
void Mapper_MiniUPnPc::findLocalAddress(const std::string& deviceUrl) {
    std::string protocol, host, port, path, query, fragment;
    Util::decodeUrl(deviceUrl, protocol, host, port, path, query, fragment);
    if (Socket::resolve(host, v6 ? AF_INET6 : AF_INET).empty())
        return;
    const auto adapters = CoreUtil::getNetworkAdapters(v6);
    if (!adapters.empty())
        localIp = adapters.front().address;
}

// The port is the same on the router and on this machine. The two null arguments leave the remote
// host open and the lease without an end, which is why this mapper asks for no renewal.
bool Mapper_MiniUPnPc::addRule(const std::string& port, Protocol protocol, const std::string& description) {
    return UPNP_AddPortMapping(controlUrl.c_str(), serviceType.c_str(), port.c_str(), port.c_str(), localIp.c_str(),
                               description.c_str(), protocolText(protocol), nullptr, nullptr) == UPNPCOMMAND_SUCCESS;
}

// The router finds the rule by its outside port and protocol, with the remote host left open as
// when it was added.
bool Mapper_MiniUPnPc::removeRule(const std::string& port, Protocol protocol) {
    return UPNP_DeletePortMapping(controlUrl.c_str(), serviceType.c_str(), port.c_str(), protocolText(protocol),
                                  nullptr) == UPNPCOMMAND_SUCCESS;
}

std::string Mapper_MiniUPnPc::externalAddress() {
    // Room for the longest dotted IPv4 address, 15 characters, and its terminator; strnlen keeps
    // the read within the array.
    char address[16] = {};
    if (UPNP_GetExternalIPAddress(controlUrl.c_str(), serviceType.c_str(), address) != UPNPCOMMAND_SUCCESS)
        return {};
    return std::string(address, strnlen(address, sizeof(address)));
}

} // namespace vesk

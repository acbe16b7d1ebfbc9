/*
 * Plays a UPnP internet gateway for port mapping tests. A thread of its own answers SSDP searches
 * on one or two UDP sockets with the URL of the device description; the HTTP server hands out that
 * description and passes SOAP calls to control. Added and deleted rules are logged there under the
 * lock, where the test reads them. A test can also refuse a protocol, or hold back the answer with
 * the external address until it releases it.
 */
#include "support/ScriptedGateway.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vesk::test {

namespace {

const char* const service = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The port mapping service sits two devices down, in the WANConnectionDevice inside the WANDevice;
// its type must equal the constant above, which the responses name.
const char* const description =
    "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
    "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
    "</deviceType><friendlyName>Test gateway</friendlyName><deviceList><device><deviceType>"
    "urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>"
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
    "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>"
    "/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>"
    "urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn"
    "</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList></device>"
    "</deviceList></device></root>";

// A plain text search, enough for flat arguments without attributes. In
// "<NewProtocol>TCP</NewProtocol>" the value starts at 0 + 11 + 2 = 13 and ends at 16. A missing
// or empty element gives an empty string.
std::string element(const std::string& body, const std::string& name) {
    const auto start = body.find("<" + name + ">");
    const auto end = body.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos)
        return {};
    const auto from = start + name.size() + 2;
    return end > from ? body.substr(from, end - from) : std::string();
}

std::string envelope(const std::string& content) {
    return ScriptedHttpServer::answer(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" + content + "</s:Body></s:Envelope>",
        "200 OK", "Content-Type: text/xml; charset=\"utf-8\"\r\n");
}

std::string response(const std::string& action, const std::string& values = {}) {
    return envelope("<u:" + action + "Response xmlns:u=\"" + service + "\">" + values + "</u:" + action + "Response>");
}

// SOAP errors travel with HTTP status 500; the UPnP code itself is in the body.
std::string fault(int code, const std::string& text) {
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
        "<faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
        "<errorCode>" + std::to_string(code) + "</errorCode><errorDescription>" + text +
        "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    return ScriptedHttpServer::answer(body, "500 Internal Server Error", "Content-Type: text/xml; charset=\"utf-8\"\r\n");
}

int openDiscoverySocket() {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    // Has to be set before bind, so that the port can be shared with other SSDP programs that set
    // it too.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1900);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    // Joined on the loopback interface, so searches sent to the group there are heard.
    membership.imr_interface.s_addr = inet_addr("127.0.0.1");
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// The link-local and the site-local group of UPnP devices, on the adapter.
int openIpv6DiscoverySocket(const std::string& adapter) {
    // Index 0 means there is no such adapter, and then no socket is opened.
    const unsigned int index = ::if_nametoindex(adapter.c_str());
    const int socket = index == 0 ? -1 : ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    // IPV6_V6ONLY keeps IPv4 datagrams off this socket; the other one takes those.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(1900);
    address.sin6_addr = in6addr_any;
    bool ready = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    for (const char* group : { "ff02::c", "ff05::c" }) {
        ipv6_mreq membership{};
        inet_pton(AF_INET6, group, &membership.ipv6mr_multiaddr);
        // Link-local groups exist on each adapter separately, so the index says which is meant.
        // After a first failure no further group is joined and the socket is given up.
        membership.ipv6mr_interface = index;
        ready = ready && ::setsockopt(socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof(membership)) == 0;
    }
    if (!ready) {
        ::close(socket);
        return -1;
    }
    return socket;
}

} // namespace

ScriptedGateway::ScriptedGateway(std::string address, const std::string& ipv6Adapter)
    : externalAddress(std::move(address)),
      http([this](const ScriptedHttpServer::Request& request) { return control(request); }),
      ssdp(openDiscoverySocket()), searchesIpv6(!ipv6Adapter.empty()),
      ssdp6(searchesIpv6 ? openIpv6DiscoverySocket(ipv6Adapter) : -1) {
    // The HTTP server is a member and already built, so its URL can go into the first answer.
    if (listening())
        responder = std::thread([this] { answerSearches(); });
}

ScriptedGateway::~ScriptedGateway() {
    // A call still held in control would otherwise wait forever. The sockets are closed only after
    // the join, so the thread never polls a descriptor that has been closed.
    releaseAddress();
    stopping = true;
    if (responder.joinable())
        responder.join();
    for (int socket : { ssdp, ssdp6 }) {
        if (socket >= 0)
            ::close(socket);
    }
}

void ScriptedGateway::answerSearches() {
    while (!stopping) {
        // poll skips an entry with a negative descriptor, so a socket that was not opened needs no
        // special case.
        pollfd entries[] = { { ssdp, POLLIN, 0 }, { ssdp6, POLLIN, 0 } };
        // The 50 ms bound how long the destructor waits for the thread, as stopping is only looked
        // at between polls.
        if (::poll(entries, 2, 50) <= 0)
            continue;
        for (const pollfd& entry : entries) {
            if (entry.revents & POLLIN)
                answerSearch(entry.fd);
        }
    }
}

void ScriptedGateway::answerSearch(int socket) {
    char buffer[2048];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t length = ::recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length <= 0)
        return;
    const std::string search(buffer, static_cast<size_t>(length));
    // True only for a match at position 0; other SSDP traffic, such as NOTIFY, gets no answer.
    if (search.rfind("M-SEARCH", 0) != 0)
        return;
    const auto stStart = search.find("ST:");
    std::string target = stStart == std::string::npos ? "upnp:rootdevice"
                                                      : search.substr(stStart + 3, search.find("\r\n", stStart) - stStart - 3);
    target.erase(0, target.find_first_not_of(' '));
    // LOCATION leads the client from here to the description and so to control. The answer goes
    // straight to the sender, not to the group.
    const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target +
                               "\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::" + target +
                               "\r\nEXT:\r\nSERVER: Test/1.0 UPnP/1.1 Gateway/1.0\r\nLOCATION: " +
                               http.url("/rootDesc.xml") + "\r\n\r\n";
    ::sendto(socket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    ++answered;
}

std::string ScriptedGateway::control(const ScriptedHttpServer::Request& request) {
    if (request.method == "GET")
        return request.target == "/rootDesc.xml" ? ScriptedHttpServer::answer(description, "200 OK", "Content-Type: text/xml\r\n")
                                                 : ScriptedHttpServer::answer("", "404 Not Found");
    const std::string action = request.header("SOAPAction");
    const auto hash = action.find('#');
    // The action stands between '#' and the closing quote: a header ending in "#AddPortMapping"
    // and a quote gives AddPortMapping. Without '#' the name stays empty and ends in fault 401.
    const std::string name = hash == std::string::npos ? std::string() : action.substr(hash + 1, action.find('"', hash) - hash - 1);
    // Read for every action; arguments the call does not carry stay empty, so a deleted rule may
    // have less filled in than the added one.
    const Rule rule{ element(request.body, "NewExternalPort"), element(request.body, "NewProtocol"),
                     element(request.body, "NewInternalClient"), element(request.body, "NewPortMappingDescription") };

    std::unique_lock<std::mutex> guard(lock);
    if (name == "GetStatusInfo")
        return response(name, "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                              "</NewLastConnectionError><NewUptime>100</NewUptime>");
    if (name == "GetExternalIPAddress") {
        // Holds only once a rule has been added, so address queries before that are answered at
        // once. Waiting gives up the lock, which lets other calls and the test go on meanwhile.
        if (holdingAddress && !added.empty()) {
            addressHeld = true;
            addressChanged.notify_all();
            addressChanged.wait(guard, [this] { return !holdingAddress; });
        }
        return response(name, "<NewExternalIPAddress>" + externalAddress + "</NewExternalIPAddress>");
    }
    if (name == "AddPortMapping") {
        // A refused protocol is not logged, so rules() shows just the accepted mappings.
        if (rule.protocol == refused)
            return fault(718, "ConflictInMappingEntry");
        added.push_back(rule);
        return response(name);
    }
    if (name == "DeletePortMapping") {
        // Both lists only grow: a deleted rule stays in added too, and deleting one that was never
        // added also succeeds.
        deleted.push_back(rule);
        return response(name);
    }
    return fault(401, "Invalid Action");
}

void ScriptedGateway::holdAddressAfterRules() {
    std::lock_guard<std::mutex> guard(lock);
    holdingAddress = true;
}

bool ScriptedGateway::waitForHeldAddress() {
    std::unique_lock<std::mutex> guard(lock);
    // False when no query was held within ten seconds. addressHeld is not reset on release, so a
    // query held earlier still counts.
    return addressChanged.wait_for(guard, std::chrono::seconds(10), [this] { return addressHeld; });
}

void ScriptedGateway::releaseAddress() {
    {
        std::lock_guard<std::mutex> guard(lock);
        holdingAddress = false;
    }
    // Notified after unlocking, so the woken call can take the lock at once.
    addressChanged.notify_all();
}

void ScriptedGateway::refuse(const std::string& protocol) {
    std::lock_guard<std::mutex> guard(lock);
    refused = protocol;
}

std::vector<ScriptedGateway::Rule> ScriptedGateway::rules() const {
    std::lock_guard<std::mutex> guard(lock);
    // A copy made under the lock, as the HTTP side may still be adding rules.
    return added;
}

std::vector<ScriptedGateway::Rule> ScriptedGateway::removed() const {
    std::lock_guard<std::mutex> guard(lock);
    return deleted;
}

} // namespace vesk::test

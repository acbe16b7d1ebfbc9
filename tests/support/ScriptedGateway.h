#ifndef TORVANE_TESTS_SCRIPTEDGATEWAY_H
#define TORVANE_TESTS_SCRIPTEDGATEWAY_H

#include "support/ScriptedHttpServer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// A UPnP Internet Gateway Device on 127.0.0.1: it answers SSDP searches on the multicast group of
// the loopback (and, given an adapter's name, IPv6 searches arriving on that adapter), serves its
// description and takes WANIPConnection port rules over SOAP. Meant for a private network
// (enterPrivateNetwork), where port 1900 is free.
class ScriptedGateway {
public:
    struct Rule {
        std::string port;
        std::string protocol;
        std::string client;
        std::string description;
    };

    // The client library counts a gateway whose external address is reserved (documentation ranges
    // too) as not connected, so the default is an ordinary public address; nothing is sent to it.
    explicit ScriptedGateway(std::string externalAddress = "11.22.33.44", const std::string& ipv6Adapter = {});
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    // False when a discovery socket asked for could not be set up.
    bool listening() const noexcept { return ssdp >= 0 && (!searchesIpv6 || ssdp6 >= 0); }
    // Refuses new rules of the protocol ("TCP", "UDP") with a conflict.
    void refuse(const std::string& protocol);
    // From now on an external address asked for once a rule is in place is answered only after
    // releaseAddress: a test can act while a mapping waits for it.
    void holdAddressAfterRules();
    // Whether such a question came within a few seconds.
    bool waitForHeldAddress();
    void releaseAddress();
    std::vector<Rule> rules() const;
    std::vector<Rule> removed() const;
    int searchesAnswered() const noexcept { return answered; }

private:
    std::string control(const ScriptedHttpServer::Request& request);
    void answerSearches();
    void answerSearch(int socket);

    const std::string externalAddress;
    mutable std::mutex lock;
    std::vector<Rule> added;
    std::vector<Rule> deleted;
    std::string refused;
    bool holdingAddress = false;
    bool addressHeld = false;
    std::condition_variable addressChanged;
    ScriptedHttpServer http;
    int ssdp = -1;
    const bool searchesIpv6;
    int ssdp6 = -1;
    std::atomic<bool> stopping{ false };
    std::atomic<int> answered{ 0 };
    std::thread responder;
};

} // namespace vesk::test

#endif

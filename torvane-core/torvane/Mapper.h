#ifndef TORVANE_MAPPER_H
#define TORVANE_MAPPER_H

#include <set>
#include <string>
#include <utility>

namespace vesk {

// One way of forwarding the listening ports on the router, for one address family. Each use is
// enclosed in initialize and release; the mapper remembers the rules it added so that they can be
// removed again at shut-down.
//
// Used by one thread at a time (the mapping worker, or the thread that closes the mappings).
class Mapper {
public:
    enum Protocol { PROTOCOL_TCP = 0, PROTOCOL_UDP = 1 };

    Mapper(std::string localIp, bool v6) : localIp(std::move(localIp)), v6(v6) {}
    virtual ~Mapper() = default;
    Mapper(const Mapper&) = delete;
    Mapper& operator=(const Mapper&) = delete;

    virtual bool initialize() = 0;
    virtual void release() = 0;
    // After how many minutes the rules must be added again; 0 never.
    virtual int renewalMinutes() = 0;
    virtual std::string deviceName() = 0;
    // Empty when the router does not tell.
    virtual std::string externalAddress() = 0;
    virtual std::string mapperName() const = 0;
    virtual bool supportsFamily(bool v6) const = 0;

    // Adds the rule and remembers it when the router took it.
    bool openRule(const std::string& port, Protocol protocol, const std::string& description);
    // Removes every remembered rule, also after a failure; true when all went.
    bool closeRules();
    bool hasOpenRules() const noexcept { return !rules.empty(); }

    static const char* protocolText(Protocol protocol) noexcept { return protocol == PROTOCOL_TCP ? "TCP" : "UDP"; }

protected:
    virtual bool addRule(const std::string& port, Protocol protocol, const std::string& description) = 0;
    virtual bool removeRule(const std::string& port, Protocol protocol) = 0;

    // The address the ports are forwarded to; empty while not known.
    std::string localIp;
    const bool v6;

private:
    std::set<std::pair<std::string, Protocol>> rules;
};

} // namespace vesk

#endif

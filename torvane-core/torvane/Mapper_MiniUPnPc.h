#ifndef TORVANE_MAPPER_MINIUPNPC_H
#define TORVANE_MAPPER_MINIUPNPC_H

#include "Mapper.h"

#include <string>

namespace vesk {

// Port rules on an Internet Gateway Device through UPnP (miniupnpc): the device is discovered by
// SSDP on the first initialize and reused afterwards.
class Mapper_MiniUPnPc : public Mapper {
public:
    static const std::string name;

    Mapper_MiniUPnPc(const std::string& localIp, bool v6);

    bool initialize() override;
    void release() override {}
    int renewalMinutes() override { return 0; }
    std::string deviceName() override { return device; }
    std::string externalAddress() override;
    std::string mapperName() const override { return name; }
    bool supportsFamily(bool) const override { return true; }

protected:
    bool addRule(const std::string& port, Protocol protocol, const std::string& description) override;
    bool removeRule(const std::string& port, Protocol protocol) override;

private:
    void findLocalAddress(const std::string& deviceUrl);

    std::string controlUrl;
    std::string serviceType;
    std::string device;
};

} // namespace vesk

#endif

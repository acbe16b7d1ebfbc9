#ifndef TORVANE_MAPPINGMANAGER_H
#define TORVANE_MAPPINGMANAGER_H

#include "LogMessage.h"
#include "Mapper.h"
#include "Thread.h"
#include "TimerManagerListener.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// The listening ports to forward, as text; an empty one is not listening and gets no rule.
struct MappedPorts {
    std::string transfer;
    std::string encryptedTransfer;
    std::string search;

    // The ports the client-to-client and search listeners run on now.
    static MappedPorts current();
};

// Forwards the listening ports on the router for one address family. An attempt runs on the
// manager's own worker thread and tries the registered mappers in turn, the preferred one (the
// Mapper setting) first, until one maps every port; the outcome goes to ConnectivityManager.
// Rules that expire are added again after their renewal interval; closeMapping removes them.
//
// Threads: beginMapping, closeMapping and getMapperNames come from any thread, the minute event from
// the timer thread. busy (test-and-set) lets one run at a time; closeMapping waits for the worker
// first, so the working mapper itself is only ever used by one thread at a time. cs guards the
// mapper list and the working mapper's pointer; workerCS the starting and joining of the worker.
class MappingManager : public Thread, private TimerManagerListener {
public:
    using MapperFactory = std::function<std::unique_ptr<Mapper>(const std::string& localIp, bool v6)>;
    using PortSource = std::function<MappedPorts()>;
    using MapperEntry = std::pair<std::string, MapperFactory>;

    explicit MappingManager(bool v6, PortSource ports = MappedPorts::current);
    ~MappingManager() override;

    template <typename T>
    void addMapper() {
        addMapper(T::name, [](const std::string& localIp, bool v6) { return std::make_unique<T>(localIp, v6); });
    }
    // A mapper made by the factory, under the name.
    void addMapper(const std::string& name, MapperFactory factory);
    std::vector<std::string> getMapperNames() const;

    // Whether an attempt was started; none while the ports are mapped or an attempt runs.
    bool beginMapping();
    bool hasWorkingMapper() const;
    void closeMapping();

    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;

protected:
    int run() override;

private:
    bool startWorker(bool renewalOnly);
    void renewRules(Mapper& mapper, const MappedPorts& ports);
    bool createMappings(const MappedPorts& ports);
    bool tryMapper(const MapperEntry& entry, const MappedPorts& ports);
    bool mapPort(Mapper& mapper, const std::string& port, Mapper::Protocol protocol, const std::string& description);
    void storeExternalAddress(Mapper& mapper);
    void scheduleRenewal(Mapper& mapper);
    void stopRenewals();
    std::vector<MapperEntry> preferConfiguredMapper();
    std::string deviceText(Mapper& mapper) const;
    void post(const std::string& message, LogMessage::Severity severity) const;

    mutable std::mutex cs;
    std::vector<MapperEntry> mappers;
    std::unique_ptr<Mapper> working;
    std::mutex workerCS;
    std::atomic<bool> busy{ false };
    std::atomic<uint64_t> renewal{ 0 };
    const bool v6;
    const PortSource ports;
};

} // namespace vesk

#endif

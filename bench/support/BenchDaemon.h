#ifndef TORVANE_BENCH_BENCHDAEMON_H
#define TORVANE_BENCH_BENCHDAEMON_H

#include "support/ChildProcess.h"
#include "support/TempDirectory.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::bench {

// A torvaned in a configuration directory of its own, with its web server on a free port of
// 127.0.0.1 and an admin user, joining the hub from its favorites; passive, so that it needs no
// port of its own. It shares the directories given (virtual name, real path), and the settings lines
// given go into its core settings. Stopped with SIGTERM when the object goes away. The benchmark
// target defines TORVANED_BINARY.
class BenchDaemon {
public:
    using Directories = std::vector<std::pair<std::string, std::string>>;

    BenchDaemon(const std::string& nick, const std::string& hubUrl, const Directories& shared = {},
                const std::string& settingLines = {});

    uint16_t getPort() const { return port; }
    pid_t getPid() const { return process ? process->getPid() : -1; }
    void stop() { process.reset(); }

    // An API call, as the admin unless anonymous; the status and the decoded body (null when empty).
    std::pair<int, nlohmann::json> call(const std::string& method, const std::string& path,
                                        const nlohmann::json& body = nullptr, bool anonymous = false) const;

private:
    std::string option() const { return "-c=" + config.path(); }
    void configure();
    void writeCoreSettings(const std::string& nick, const Directories& shared, const std::string& settingLines);
    void waitForApi() const;

    test::TempDirectory config;
    const uint16_t port;
    std::unique_ptr<test::ChildProcess> process;
};

} // namespace vesk::bench

#endif

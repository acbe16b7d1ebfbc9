#ifndef TORVANE_BENCH_BENCHWEBSERVER_H
#define TORVANE_BENCH_BENCHWEBSERVER_H

#include "api/WebUser.h"
#include "settings/WebServerSettings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace vesk::bench {

// A started web server for a benchmark: the core instances it needs in a fresh settings directory
// under /tmp (removed again at the end), both endpoints on free ports of 127.0.0.1 with a
// self-signed certificate, and an index page. Exits the program when the server does not start.
// Made and destroyed on one thread; destroy it before the end of main, while the library's error
// categories still exist.
class BenchWebServer {
public:
    BenchWebServer(const std::string& name, int serverThreads);
    ~BenchWebServer();
    BenchWebServer(const BenchWebServer&) = delete;
    BenchWebServer& operator=(const BenchWebServer&) = delete;

    webserver::WebUserPtr addUser(const std::string& name, const std::string& password);
    std::string certificatePath() const { return directory + "cert.pem"; }

    uint16_t plainPort = 0;
    uint16_t tlsPort = 0;

private:
    void writeCertificate() const;
    void writeIndexPage() const;
    static void set(webserver::WebServerSettings::Setting setting, const nlohmann::json& value);

    std::string directory;
};

} // namespace vesk::bench

#endif

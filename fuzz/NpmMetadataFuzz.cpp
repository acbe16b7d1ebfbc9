// Registry answers about a package: any document ends in at most one update, messages or an
// error of the JSON library or the version parser, never a crash. The first line of the input is
// the installed version.
#include "support/FuzzEnvironment.h"

#include "extensions/NpmRepository.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vesk::fuzz::FuzzEnvironment;
    FuzzEnvironment::get();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto lineEnd = input.find('\n');
    const std::string installed = input.substr(0, lineEnd);
    const std::string body = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

    int updates = 0;
    webserver::NpmRepository repository(
        [&](const std::string& name, const std::string&, const std::string&) {
            ++updates;
            FuzzEnvironment::require(name == "torvane-fuzz", "an update names the checked package");
        },
        [&](const std::string& message, vesk::LogMessage::Severity severity) {
            FuzzEnvironment::require(severity == vesk::LogMessage::SEV_INFO && !installed.empty(),
                                     "only newer majors of an installed package are announced");
            FuzzEnvironment::require(message.find("torvane-fuzz") != std::string::npos, "a message names the package");
        });
    try {
        repository.onPackageInfoDownloaded(body, "torvane-fuzz", installed);
    } catch (const nlohmann::json::exception&) {
    } catch (const std::invalid_argument&) {
    }
    FuzzEnvironment::require(updates <= 1, "at most one update per answer");
    return 0;
}

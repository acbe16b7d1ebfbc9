// Package descriptions posted by API clients and read from package.json: any text ends in a
// package or an exception, never a crash, and an accepted package always names an engine.
#include "support/FuzzEnvironment.h"

#include "extensions/Extension.h"

#include <torvane/Exception.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vesk::fuzz::FuzzEnvironment;
    FuzzEnvironment::get();
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false, false);
    if (document.is_discarded())
        return 0;
    try {
        webserver::Extension extension(nullptr, document);
        FuzzEnvironment::require(!extension.getEngines().empty(), "an accepted package names an engine");
        try {
            extension.checkApiCompatibility();
            FuzzEnvironment::require(extension.getApiVersion() == webserver::Extension::ApiVersion,
                                     "only the application's API version fits");
        } catch (const vesk::Exception&) {
        }
    } catch (const nlohmann::json::exception&) {
    } catch (const vesk::Exception&) {
    }
    return 0;
}

#ifndef TORVANE_WEBAPI_EXTENSIONLISTENER_H
#define TORVANE_WEBAPI_EXTENSIONLISTENER_H

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace webserver {

class Extension;

// Events of one extension, fired on the thread of the operation that causes them.
class ExtensionListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using ExtensionStarted = X<0>;
    using ExtensionStopped = X<1>;
    using SettingsUpdated = X<2>;
    using StateUpdated = X<3>;
    using PackageUpdated = X<4>;

    virtual ~ExtensionListener() = default;

    virtual void on(ExtensionStarted, const Extension*) noexcept {}
    // Failed when the process ended by itself.
    virtual void on(ExtensionStopped, const Extension*, bool /*failed*/) noexcept {}
    // The values as they were posted.
    virtual void on(SettingsUpdated, const Extension*, const std::map<std::string, nlohmann::json>&) noexcept {}
    // The setting definitions were set or cleared.
    virtual void on(StateUpdated, const Extension*) noexcept {}
    virtual void on(PackageUpdated, const Extension*) noexcept {}
};

} // namespace webserver

#endif

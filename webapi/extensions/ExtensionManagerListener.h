#ifndef TORVANE_WEBAPI_EXTENSIONMANAGERLISTENER_H
#define TORVANE_WEBAPI_EXTENSIONMANAGERLISTENER_H

#include <memory>
#include <string>

namespace webserver {

class Extension;
using ExtensionPtr = std::shared_ptr<Extension>;

// Events of the extension manager, fired on the thread of the operation that causes them and
// after the manager's mutex was released; ExtensionStateUpdated alone comes later, on a task thread
// of the web server.
class ExtensionManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using ExtensionAdded = X<0>;
    using ExtensionStateUpdated = X<1>;
    using ExtensionRemoved = X<2>;
    using InstallationStarted = X<3>;
    using InstallationSucceeded = X<4>;
    using InstallationFailed = X<5>;
    using ExtensionsStarted = X<6>;
    using ExtensionsStopped = X<7>;

    virtual ~ExtensionManagerListener() = default;

    virtual void on(ExtensionAdded, const ExtensionPtr&) noexcept {}
    virtual void on(ExtensionStateUpdated, const Extension*) noexcept {}
    virtual void on(ExtensionRemoved, const ExtensionPtr&) noexcept {}
    virtual void on(InstallationStarted, const std::string& /*installId*/) noexcept {}
    virtual void on(InstallationSucceeded, const std::string& /*installId*/, const ExtensionPtr&, bool /*updated*/) noexcept {}
    virtual void on(InstallationFailed, const std::string& /*installId*/, const std::string& /*error*/) noexcept {}
    virtual void on(ExtensionsStarted) noexcept {}
    virtual void on(ExtensionsStopped) noexcept {}
};

} // namespace webserver

#endif

#ifndef TORVANE_UPDATEMANAGERLISTENER_H
#define TORVANE_UPDATEMANAGERLISTENER_H

#include <string>

namespace vesk {

class SimpleXML;

// Events of the update checks, fired on the socket thread of the download that ended (or on the
// thread that asked for a check that needed no download).
class UpdateManagerListener {
public:
    template <int I>
    struct X {
        enum { TYPE = I };
    };

    using UpdateFailed = X<2>;
    using VersionData = X<4>;
    using AddressChecked = X<5>;
    using LanguageDownloading = X<6>;
    using LanguageFinished = X<7>;
    using LanguageFailed = X<8>;

    virtual ~UpdateManagerListener() = default;

    // A version check asked for by hand was refused or failed.
    virtual void on(UpdateFailed, const std::string&) noexcept {}
    // Verified version information; the cursor is inside the root element, at its first child.
    virtual void on(VersionData, SimpleXML&) noexcept {}
    // An address check ended: the setting key (ExternalIp or ExternalIp6) and the address found,
    // empty when none was.
    virtual void on(AddressChecked, int, const std::string&) noexcept {}
    virtual void on(LanguageDownloading) noexcept {}
    // The language check or update ended without error, or none was needed.
    virtual void on(LanguageFinished) noexcept {}
    virtual void on(LanguageFailed, const std::string&) noexcept {}
};

} // namespace vesk

#endif

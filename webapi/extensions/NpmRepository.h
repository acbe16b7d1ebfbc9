#ifndef TORVANE_WEBAPI_NPMREPOSITORY_H
#define TORVANE_WEBAPI_NPMREPOSITORY_H

#include "PendingDownloads.h"

#include <torvane/LogMessage.h>

#include <cstdint>
#include <functional>
#include <string>

namespace webserver {

// Asks the package registry whether a newer release of an installed extension package exists:
// the newest stable release of the installed major version is handed to the owner for
// installation, newer majors are only announced. The client logs and installs nothing itself.
//
// Checks run in the background, at most one per package; completions arrive on HTTP threads. The
// destructor waits for the pending checks, so the owner must not destroy the client from a callback.
class NpmRepository {
public:
    using UpdateCallback = std::function<void(const std::string& name, const std::string& tarballUrl,
                                              const std::string& shasum)>;
    using MessageCallback = std::function<void(const std::string& message, vesk::LogMessage::Severity severity)>;

    enum class PreRelease : uint8_t { Alpha, Beta, Rc, None };

    struct Version {
        uint8_t major = 0;
        uint8_t minor = 0;
        uint8_t patch = 0;
        PreRelease preRelease = PreRelease::None;
        uint8_t preReleaseNumber = 0;

        bool isStable() const noexcept { return preRelease == PreRelease::None; }
        bool operator<(const Version& other) const noexcept;
        bool operator==(const Version& other) const noexcept;
    };

    static constexpr const char* defaultRegistryUrl = "https://registry.npmjs.org/";
    // A registry document larger than this is refused.
    static constexpr uint64_t maxDocumentBytes = 32 * 1024 * 1024;
    static constexpr uint64_t noDataTimeoutMillis = 60 * 1000;
    // A registry that keeps sending slowly is given up after this; the destructor waits for no longer.
    static constexpr uint64_t timeLimitMillis = 15 * 60 * 1000;

    NpmRepository(UpdateCallback updateCallback, MessageCallback messageCallback);
    ~NpmRepository();
    NpmRepository(const NpmRepository&) = delete;
    NpmRepository& operator=(const NpmRepository&) = delete;

    // An empty installed version stands for a package of which nothing is installed.
    void checkUpdates(const std::string& name, const std::string& installedVersion);
    bool hasPendingRequests() const;

    // Throws std::invalid_argument for anything but MAJOR.MINOR.PATCH[-alpha|-beta|-rc[.N]].
    static Version parseVersion(const std::string& text);

    // Where the registry is asked (a URL ending in "/"); tests point it at their own server.
    static void setRegistryUrl(const std::string& url);
    static std::string getRegistryUrl();

    // The decision on a registry answer, through the callbacks; throws the JSON library's and the
    // version parser's errors.
    void onPackageInfoDownloaded(const std::string& body, const std::string& name, const std::string& installedVersion);

private:
    void onDownloadCompleted(const std::string& name, const std::string& installedVersion);

    PendingDownloads pendingChecks;
    const UpdateCallback updateCallback;
    const MessageCallback messageCallback;
};

} // namespace webserver

#endif

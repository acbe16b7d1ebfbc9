#ifndef TORVANE_SETTINGHOLDER_H
#define TORVANE_SETTINGHOLDER_H

#include <functional>
#include <string>

namespace vesk {

// Makes long-lived services follow a settings write: records the values in force of the settings
// they depend on when it is made, and apply, run after the write, calls the services whose inputs
// changed, and has every connected hub announce the own identity again. Made on the thread that
// writes the settings; apply runs later on a task thread. Nothing is locked of its own: writes
// made by other threads before apply runs count as part of this change.
class SettingHolder {
public:
    using MessageFunction = std::function<void(const std::string&)>;

    // What apply calls. The running services are the core's singletons; one that was never
    // created is skipped, so that a test can leave out what it does not need.
    struct Services {
        // With whether IPv4 and IPv6 changed; throws an Exception when a port cannot be opened.
        std::function<void(bool, bool)> applyConnectivity;
        // Throws a SocketException when the proxy cannot be reached.
        std::function<void()> updateSocks;
        std::function<void()> resendOwnInfo;
        std::function<void()> reloadShareSkiplist;
        std::function<void()> reloadQueueMatchers;
        std::function<void()> reloadFreeSlotMatcher;
        std::function<void()> openGeoDatabase;
        std::function<void()> checkGeoDatabaseAge;
        std::function<void()> closeGeoDatabase;
        std::function<void()> checkVersion;
        std::function<void()> checkLanguage;

        static Services running();
    };

    explicit SettingHolder(MessageFunction onMessage, Services services = Services::running());

    // Only the failures of the connectivity and SOCKS steps are caught; their texts go to the
    // message function (when there is one) and the later steps still run.
    void apply();

private:
    bool v4Changed() const;
    bool v6Changed() const;
    bool portsChanged() const;
    bool socksChanged() const;

    void applyConnectivity();
    void updateSocks();
    void followQueueMatchers();
    void followFreeSlotMatcher();
    void followShareSkiplist();
    void followCountrySetting();
    void followUpdateSettings();
    void report(const std::string& text) const;

    const int inPort;
    const int udpPort;
    const int tlsPort;
    const int incomingConnections;
    const int incomingConnections6;
    const std::string mapper;
    const std::string bindAddress;
    const std::string bindAddress6;
    const int outgoingConnections;
    const std::string socksServer;
    const int socksPort;
    const std::string highPrioFiles;
    const bool highestPriorityUseRegexp;
    const std::string downloadSkiplist;
    const bool downloadSkiplistUseRegexp;
    const std::string shareSkiplist;
    const std::string freeSlotsExtensions;
    const bool shareSkiplistUseRegexp;
    const std::string socksUser;
    const std::string socksPassword;
    const bool getUserCountry;
    const std::string languageFile;
    const int updateChannel;

    const MessageFunction onMessage;
    const Services services;
};

} // namespace vesk

#endif

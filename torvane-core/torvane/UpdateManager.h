#ifndef TORVANE_UPDATEMANAGER_H
#define TORVANE_UPDATEMANAGER_H

#include "HttpDownload.h"
#include "LanguageList.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "UpdateManagerListener.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

// Where the update service lives and the key its version information is signed with. The
// built-in values name the service; tests give their own.
struct UpdateEndpoints {
    // By update channel: stable, beta, development builds.
    std::array<std::string, 3> versionUrls;
    std::string geoUrl;
    std::string languageBaseUrl;
    std::string ipCheckUrl;
    std::string ipCheckUrl6;
    // DER-encoded PKCS #1 RSA public key; without one no version information verifies.
    std::vector<uint8_t> publicKey;

    static UpdateEndpoints builtIn();
};

// Keeps the daemon's outside data current: the signed version information (whose links replace the
// endpoints and whose content goes to the listeners), the interface language file, the country
// database and the external addresses. Every fetch is an HttpDownload; at most one of each kind
// runs, and starting one replaces the one before.
//
// Threads: checks start on the start-up thread, the settings writers' threads and the timer thread;
// downloads end on their socket threads. downloadLock guards the download slots and the endpoints;
// it is never held while a download is made or destroyed (both take the connection's listener lock,
// under which its completion runs) nor while a completion's work runs.
class UpdateManager : public Singleton<UpdateManager>,
                      public Speaker<UpdateManagerListener>,
                      private TimerManagerListener {
public:
    enum DownloadKind { Version, Geo, LanguageFile, LanguageCheck, Signature, Ipv4Check, Ipv6Check, DownloadKinds };

    static constexpr uint64_t ipCheckInterval = 3600 * 1000;
    // A country database this old (in seconds) is fetched again.
    static constexpr int64_t geoDatabaseMaxAge = 7775999;
    // Every download is held to these, so a server that sends without end, falls silent or sends
    // slowly for ever costs neither the daemon's memory nor the next check of its kind.
    static constexpr uint64_t maxDownloadBytes = 32 * 1024 * 1024;
    static constexpr uint64_t downloadNoDataTimeout = 60 * 1000;
    static constexpr uint64_t downloadTimeLimit = 15 * 60 * 1000;

    explicit UpdateManager(UpdateEndpoints endpoints = UpdateEndpoints::builtIn());
    ~UpdateManager() override;

    // The daemon's start-up step.
    void startChecks();
    void checkVersion(bool manual);
    void checkLanguage();
    void checkGeoDatabaseAge();
    void checkIP(bool manual, bool ipv6);
    void updateGeo();

    bool isDownloading(DownloadKind kind) const;
    std::string getGeoUrl() const;
    std::string getLanguageBaseUrl() const;
    std::string getIpCheckUrl(bool ipv6) const;
    // The version URL of the channel in use: the larger of the own release type and UpdateChannel.
    std::string getVersionUrl() const;

    // The first address the check server's answer holds; empty when none.
    static std::string findAddress(const std::string& body, bool ipv6);
    // Whether the signature is an RSA-SHA1 (PKCS #1 v1.5) signature of the data under the key.
    static bool verifySignature(const std::string& data, const std::vector<uint8_t>& signature,
                                const std::vector<uint8_t>& publicKey);
    // The revision number a language check answers, with '.' or ',' as the decimal separator.
    static double parseRevision(const std::string& body);

    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;

private:
    // What a download's completion does with its body and result text.
    using Handler = std::function<void(const std::string& body, const std::string& resultText)>;
    using CheckHandler = void (UpdateManager::*)(const std::string& body, const std::string& resultText, bool manual);

    struct Slot {
        std::unique_ptr<HttpDownload> download;
        // Of the download held, and of the one started last (not yet held while it is being made).
        uint64_t serial = 0;
        uint64_t latest = 0;

        bool running() const noexcept;
    };

    bool startDownload(DownloadKind kind, const std::string& url, Handler handler,
                       const HttpRequestOptions& options = {});
    void downloadEnded(DownloadKind kind, uint64_t serial, const Handler& handler);
    Handler checkHandler(CheckHandler handler, bool manual);

    void completeSignatureDownload(const std::string& body, const std::string& resultText, bool manual);
    void handleVersionData(const std::string& body, const std::string& resultText, bool manual);
    // Both belong to the language that was current when its check started, whatever the setting
    // names by the time they end.
    void completeLanguageCheck(const std::string& body, const std::string& resultText,
                               const LanguageList::Language& language);
    void saveLanguageFile(const std::string& body, const std::string& resultText,
                          const LanguageList::Language& language);
    void saveGeoDatabase(const std::string& body, const std::string& resultText, bool manual);
    void handleIpv4Check(const std::string& body, const std::string& resultText, bool manual);
    void handleIpv6Check(const std::string& body, const std::string& resultText, bool manual);
    void handleAddressCheck(const std::string& body, bool manual, bool ipv6);

    void applyLinks(SimpleXML& xml);
    void logVersionFailure(const std::string& text, bool manual);
    void reportVersionFailure(const std::string& text, bool manual);
    void runFollowUpChecks(bool manual);
    void log(const std::string& text, int severity) const;

    mutable std::mutex downloadLock;
    std::array<Slot, DownloadKinds> slots;
    bool stopping = false;
    // Completions whose work runs outside the lock; the destructor waits for them.
    int activeCompletions = 0;
    std::condition_variable completionsDone;
    std::condition_variable slotFilled;
    UpdateEndpoints endpoints;
    std::vector<uint8_t> versionSignature;
    uint64_t lastIpCheck;
};

} // namespace vesk

#endif

#ifndef TORVANE_SEARCHMANAGER_H
#define TORVANE_SEARCHMANAGER_H

#include "CriticalSection.h"
#include "HintedUser.h"
#include "QueueManager.h"
#include "Search.h"
#include "SearchManagerListener.h"
#include "SearchType.h"
#include "SettingsManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "UDPServer.h"
#include "User.h"

#include <boost/intrusive_ptr.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class AdcCommand;
class OnlineUser;
class SearchInstance;
using OnlineUserPtr = boost::intrusive_ptr<OnlineUser>;
using SearchInstancePtr = std::shared_ptr<SearchInstance>;

// Where a search was queued and how long it waits there.
struct SearchQueueInfo {
    std::set<std::string> queuedHubUrls;
    // The longest wait of those hubs, in ms.
    uint64_t queueTime = 0;
    // The refusal of the last hub that did not take it.
    std::string error;
};

// Searches leaving and entering the daemon: outgoing searches go to the hubs' queues, searches of
// other users are answered from the share, incoming results are parsed and announced, and the
// manager keeps the search types, the web API's search instances and the keys of encrypted UDP
// results.
//
// Threads: cs guards searchKeys, searchTypes and searchInstances; events are fired after it is
// released. respond and relayed results run on the hubs' socket threads, UDP results on the
// listener's, the minute tick on the timer's, the rest on the API's and the queue's threads.
// listen and disconnect come from the connectivity setup.
class SearchManager : public Speaker<SearchManagerListener>,
                      public Singleton<SearchManager>,
                      private TimerManagerListener,
                      private SettingsManagerListener {
public:
    static constexpr size_t SUDP_KEY_SIZE = 16;
    // A key is kept this long after its search.
    static constexpr uint64_t SEARCH_KEY_LIFETIME_MS = 15 * 60 * 1000;

    SearchManager();
    ~SearchManager() override;

    // ---- Outgoing searches ----
    // To every connected hub, with no owner.
    SearchQueueInfo search(const SearchPtr& search);
    // Gives the search its owner and, while EnableSUDP is on, a fresh key; then queues it on each hub.
    SearchQueueInfo search(const std::vector<std::string>& hubUrls, const SearchPtr& search, const void* owner);

    // (Re)starts the UDP search listener on the current settings; a socket failure goes to the caller.
    void listen();
    // Stops the listener; nothing happens when it is not running.
    void disconnect() noexcept;
    // The listener's bound port; empty while it is not listening.
    std::string getPort() const;

    // ---- Searches of others ----
    // An ADC search from a hub user, to be answered from the share of the profile.
    void respond(const AdcCommand& search, const OnlineUserPtr& searcher, bool searcherActive,
                 const std::string& hubIpPort, int shareProfile);
    // Whether a search that the share leaves without results, on a hub of the profile, may be told
    // what the queue holds of the file: on either hub protocol.
    static bool mayAnswerFromQueue(int shareProfile);

    // ---- Incoming results and partial sources (malformed ones are dropped silently) ----
    void onRES(const AdcCommand& result, const UserPtr& from, const std::string& remoteIp);
    // The user is empty for one from an NMDC user.
    void onPSR(const AdcCommand& partialSources, const UserPtr& from, const std::string& remoteIp);
    void onPBD(const AdcCommand& partialBundle, const UserPtr& from);
    // An NMDC search result as received, the leading '$' included; the IP is empty for one relayed by a hub.
    void onSR(const std::string& line, const std::string& remoteIp);
    // The UDP command about a bundle being downloaded: "HI" hub address, "BU" bundle token, "TH" the
    // TTH, then "NO1" when notify, else "RE1" when a reply is wanted, then "AD1" when add.
    AdcCommand toPBD(const std::string& hubIpPort, const std::string& bundleToken, const std::string& tth, bool reply,
                     bool add, bool notify) const;
    // The UDP command that tells a searcher which parts of a file we have: "NI" the own nick (in the
    // encoding of the NMDC hub at the address; left out when empty), "HI" the hub's "ip:port", "U4"
    // our search port when a reply is wanted (else "0"), "TR" the TTH, "PC" the number of ranges and
    // "PI" their bounds.
    AdcCommand toPSR(bool wantResponse, const std::string& myNick, const std::string& hubIpPort,
                     const std::string& tth, const PartsInfo& parts) const;

    // ---- Search types (failures throw SearchTypeException and change nothing) ----
    void setSearchTypeDefaults();
    SearchTypePtr addSearchType(const std::string& name, const std::vector<std::string>& extensions);
    void delSearchType(const std::string& id);
    // An empty name or list keeps what is there; built-in types keep their names. The changed type
    // is a new object; one handed out before stays as it was.
    SearchTypePtr modSearchType(const std::string& id, const std::string& name,
                                const std::vector<std::string>& extensions);
    SearchTypePtr getSearchType(const std::string& id) const;
    SearchTypeList getSearchTypes() const;
    // The file type and the extensions of the type id, and its display name; the extensions stay
    // untouched for the types without a list (0 any, 7 directory, 8 TTH, 9 file).
    void getSearchTypeInfo(const std::string& id, Search::FileTypes& fileType, std::vector<std::string>& extensions,
                           std::string& name) const;
    // The first type in id order whose list holds the extension; empty when none.
    std::string getTypeIdByExtension(const std::string& extension, bool defaultsOnly) const;
    static void validateName(const std::string& name);

    // ---- Search instances ----
    // The expiration is in ms from now; 0 never expires.
    SearchInstancePtr createSearchInstance(const std::string& ownerId, uint64_t expirationMs);
    SearchInstancePtr getSearchInstance(uint32_t token) const;
    // In token order.
    std::vector<SearchInstancePtr> getSearchInstances() const;
    SearchInstancePtr removeSearchInstance(uint32_t token);

    // ---- Keys of encrypted UDP results ----
    // While EnableSUDP is on, a fresh key for an outgoing search, kept for the answers to it; its
    // base32 text goes with the search. Empty while the setting is off.
    std::string createSearchKey();
    // The key of a search that leaves now lives on from now: a search may wait in a hub's queue
    // longer than a key lives. A key that has already expired comes back.
    void renewSearchKey(const std::string& text);

    // A UDP command for a searcher that gave a key with its search: AES-128-CBC with a zero IV over
    // a random block, the text and p bytes of value p (1 to 16). Empty when it cannot be
    // encrypted, so that nothing goes out in the clear.
    static std::string encryptSUDP(const uint8_t* key, const std::string& command);
    // Tries the keys of the outstanding searches, the newest first; when one fits and gives a command
    // line, text becomes that command (text may hold the data itself). False, and text unchanged,
    // when none does.
    bool decryptSUDP(std::string& text, size_t length, const uint8_t* data) const;
    // One key: the text after the random block up to its first zero byte, when the padding fits.
    static bool decryptSUDP(const uint8_t* key, const uint8_t* data, size_t length, std::string& output);

    UDPServer& getUdpServer() noexcept { return udpServer; }

private:
    using SearchKey = std::pair<std::array<uint8_t, SUDP_KEY_SIZE>, uint64_t>;

    // Answers to a hub search; a direct search may ask for fewer, never more.
    static constexpr int64_t MAX_ACTIVE_RESULTS = 10;
    static constexpr int64_t MAX_PASSIVE_RESULTS = 5;
    static constexpr int64_t MAX_ACTIVE_DIRECT_RESULTS = 20;
    static constexpr int64_t MAX_PASSIVE_DIRECT_RESULTS = 10;

    // A D-type status to the searcher through its hub, with the token and, when given, the result count.
    static void sendStatus(const OnlineUser& searcher, AdcCommand status, const std::string& token,
                           const std::string& resultCount = std::string());
    // What the queue has of a file that the share lacks.
    void answerWithPartialSources(const OnlineUser& searcher, bool searcherActive, const std::string& hubIpPort,
                                  const std::string& tth);
    // The PBD branches that need the sender's hub.
    void handlePartialBundle(const AdcCommand& partialBundle, const HintedUser& from, const std::string& hubIpPort,
                             const TTHValue& root, const std::string& bundleToken);

    // A custom type id: a random number not in use, never a single digit. Under the exclusive lock.
    std::string drawSearchTypeId() const;
    void resetSearchTypes();

    // Drops the expired instances and the keys older than their lifetime.
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;
    void on(SettingsManagerListener::Load, SimpleXML& xml) noexcept override;
    void on(SettingsManagerListener::Save, SimpleXML& xml) noexcept override;

    // Oldest first.
    std::vector<SearchKey> searchKeys;
    std::map<std::string, SearchTypePtr> searchTypes;
    std::map<uint32_t, SearchInstancePtr> searchInstances;
    mutable SharedMutex cs;

    // Declared last, so that it stops before the keys it decrypts with go.
    UDPServer udpServer;
};

} // namespace vesk

#endif

#ifndef TORVANE_SEARCHMANAGER_H
#define TORVANE_SEARCHMANAGER_H

#include "CriticalSection.h"
#include "QueueManager.h"
#include "Singleton.h"
#include "TimerManagerListener.h"
#include "UDPServer.h"
#include "User.h"

#include <boost/intrusive_ptr.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class AdcCommand;
class OnlineUser;
using OnlineUserPtr = boost::intrusive_ptr<OnlineUser>;

// The searches as far as the hubs, the connectivity setup and the settings API need them until
// they are built: the UDP search listener with its port, the keys of encrypted UDP results, and
// the places where the hubs and the listener hand on search traffic, which is dropped until then.
//
// Threads: cs guards searchKeys; the listener's worker tries the keys while searches add them and
// the timer drops old ones. listen and disconnect come from the connectivity setup.
class SearchManager : public Singleton<SearchManager>, private TimerManagerListener {
public:
    static constexpr size_t SUDP_KEY_SIZE = 16;
    // A key is kept this long after its search.
    static constexpr uint64_t SEARCH_KEY_LIFETIME_MS = 15 * 60 * 1000;

    SearchManager();
    ~SearchManager() override;

    // (Re)starts the UDP search listener on the current settings; a socket failure goes to the caller.
    void listen();
    // Stops the listener; nothing happens when it is not running.
    void disconnect() noexcept;
    // The listener's bound port; empty while it is not listening.
    std::string getPort() const;

    // An ADC search from a hub user, to be answered from the share of the profile.
    void respond(const AdcCommand& search, const OnlineUserPtr& searcher, bool searcherActive,
                 const std::string& hubIpPort, int shareProfile);
    void onRES(const AdcCommand& result, const UserPtr& from, const std::string& remoteIp);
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

    // While EnableSUDP is on, a fresh key for an outgoing search, kept for the answers to it; its
    // base32 text goes with the search. Empty while the setting is off.
    std::string createSearchKey();

    // A UDP command for a searcher that gave a key with its search: AES-128-CBC with a zero IV over
    // a random block, the text and p bytes of value p (1 to 16). Empty when it cannot be
    // encrypted, so that nothing goes out in the clear.
    static std::string encryptSUDP(const uint8_t* key, const std::string& command);
    // Tries the keys of the outstanding searches, the newest first; when one fits, text becomes the
    // plain command (text may hold the data itself). False, and text unchanged, when none fits.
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

    // Drops the keys older than their lifetime.
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;

    // Oldest first.
    std::vector<SearchKey> searchKeys;
    mutable SharedMutex cs;

    // Declared last, so that it stops before the keys it decrypts with go.
    UDPServer udpServer;
};

} // namespace vesk

#endif

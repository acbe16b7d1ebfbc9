#ifndef TORVANE_SEARCHMANAGER_H
#define TORVANE_SEARCHMANAGER_H

#include "Singleton.h"
#include "User.h"

#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk {

class AdcCommand;
class OnlineUser;
using OnlineUserPtr = boost::intrusive_ptr<OnlineUser>;

// The searches as far as the settings API and the hubs need them until they are built: the UDP
// search port, and the places where the hubs hand on search traffic, which is dropped until then.
class SearchManager : public Singleton<SearchManager> {
public:
    // Empty while no UDP listener runs, which is always the case until the listener exists.
    std::string getPort() const;
    // Start and stop the UDP listener for the connectivity set-up; until it exists nothing listens.
    void listen();
    void disconnect() noexcept;

    // An ADC search from a hub user, to be answered from the share of the profile.
    void respond(const AdcCommand& search, const OnlineUserPtr& searcher, bool searcherActive,
                 const std::string& hubIpPort, int shareProfile);
    void onRES(const AdcCommand& result, const UserPtr& from, const std::string& remoteIp);
    void onPSR(const AdcCommand& partialSources, const UserPtr& from, const std::string& remoteIp);
    void onPBD(const AdcCommand& partialBundle, const UserPtr& from);

    // A UDP command for a searcher that gave a key with its search: AES-128-CBC with a zero IV over
    // a random block, the text and p bytes of value p (1 to 16). Empty when it cannot be
    // encrypted, so that nothing goes out in the clear.
    static std::string encryptSUDP(const uint8_t* key, const std::string& command);
    static constexpr size_t SUDP_KEY_SIZE = 16;
};

} // namespace vesk

#endif

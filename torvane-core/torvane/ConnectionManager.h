#ifndef TORVANE_CONNECTIONMANAGER_H
#define TORVANE_CONNECTIONMANAGER_H

#include "Singleton.h"

#include <string>

namespace vesk {

// The client-to-client connections as far as the settings API needs them until the transfers are
// built: the ports that incoming connections are accepted on.
class ConnectionManager : public Singleton<ConnectionManager> {
public:
    // Empty while no listener runs, which is always the case until the listeners exist.
    std::string getPort() const;
    std::string getSecurePort() const;
};

} // namespace vesk

#endif

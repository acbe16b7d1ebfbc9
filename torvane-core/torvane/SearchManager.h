#ifndef TORVANE_SEARCHMANAGER_H
#define TORVANE_SEARCHMANAGER_H

#include "Singleton.h"

#include <string>

namespace vesk {

// The searches as far as the settings API needs them until they are built: the UDP search port.
class SearchManager : public Singleton<SearchManager> {
public:
    // Empty while no UDP listener runs, which is always the case until the listener exists.
    std::string getPort() const;
};

} // namespace vesk

#endif

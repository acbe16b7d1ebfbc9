#include "SearchManager.h"

namespace vesk {

std::string SearchManager::getPort() const {
    return std::string();
}

} // namespace vesk

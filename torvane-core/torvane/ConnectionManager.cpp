#include "ConnectionManager.h"

namespace vesk {

std::string ConnectionManager::getPort() const {
    return std::string();
}

std::string ConnectionManager::getSecurePort() const {
    return std::string();
}

} // namespace vesk

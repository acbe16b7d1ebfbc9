/*
 * Adds and removes port rules through the derived class, keeping a set of those accepted; a rule
 * added again on renewal is still removed once.
 */
#include "Mapper.h"

namespace vesk {

bool Mapper::openRule(const std::string& port, Protocol protocol, const std::string& description) {
    if (!addRule(port, protocol, description))
        return false;
    rules.emplace(port, protocol);
    return true;
}

bool Mapper::closeRules() {
    bool removed = true;
    // The removal stands before the && so that it runs even after an earlier one failed.
    for (const auto& [port, protocol] : rules)
        removed = removeRule(port, protocol) && removed;
    rules.clear();
    return removed;
}

} // namespace vesk

#include "ExpectedConnections.h"

namespace vesk {

void ExpectedConnections::add(const std::string& key, const std::string& first, const std::string& second) {
    Lock l(cs);
    expected.emplace(key, Entry(first, second));
}

ExpectedConnections::Entry ExpectedConnections::remove(const std::string& key) {
    Lock l(cs);
    auto i = expected.find(key);
    if (i == expected.end())
        return {};
    Entry entry = std::move(i->second);
    expected.erase(i);
    return entry;
}

ExpectedConnections::Entry ExpectedConnections::find(const std::string& key) const {
    Lock l(cs);
    auto i = expected.find(key);
    return i == expected.end() ? Entry() : i->second;
}

} // namespace vesk

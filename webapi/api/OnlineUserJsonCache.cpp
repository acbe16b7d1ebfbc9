#include "api/OnlineUserJsonCache.h"

#include "api/Serializer.h"

#include <torvane/Client.h>
#include <torvane/GeoManager.h>

#include <tuple>

namespace webserver {

bool OnlineUserJsonCache::Source::operator==(const Source& other) const {
    return std::tie(identityRevision, userFlags, ownIncomingV4, geoGeneration, hubUrl, hubName) ==
           std::tie(other.identityRevision, other.userFlags, other.ownIncomingV4, other.geoGeneration, other.hubUrl,
                    other.hubName);
}

// Read before the text is made: a change while it is made leaves a source that no longer matches.
OnlineUserJsonCache::Source OnlineUserJsonCache::sourceOf(const vesk::OnlineUser& user) {
    const auto& identity = user.getIdentity();
    const auto& client = user.getClient();
    Source source;
    source.identityRevision = identity.getRevision();
    source.userFlags = user.getUser()->getFlags();
    source.ownIncomingV4 = identity.isMe() && client->isActiveV4();
    source.geoGeneration = vesk::GeoManager::getDatabaseGeneration();
    source.hubUrl = user.getHubUrl();
    source.hubName = client->getHubName();
    return source;
}

std::string OnlineUserJsonCache::getText(const vesk::OnlineUserPtr& user) {
    auto source = sourceOf(*user);
    {
        std::lock_guard<std::mutex> l(mutex);
        const auto i = entries.find(user.get());
        if (i != entries.end() && i->second.source == source) {
            return i->second.text;
        }
    }
    auto text = Serializer::toJsonText(Serializer::onlineUserToJson(user));
    std::lock_guard<std::mutex> l(mutex);
    if (entries.size() >= maxEntries && entries.count(user.get()) == 0) {
        entries.clear();
    }
    entries[user.get()] = Entry{std::move(source), text};
    return text;
}

size_t OnlineUserJsonCache::size() const {
    std::lock_guard<std::mutex> l(mutex);
    return entries.size();
}

OnlineUserJsonCache& OnlineUserJsonCache::shared() {
    static OnlineUserJsonCache cache;
    return cache;
}

} // namespace webserver

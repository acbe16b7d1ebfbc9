/*
 * Keeps the serialised text of online users and hands it out again while the values it was made
 * from are unchanged. getText looks the user up, compares the entry's source with the user as it
 * is now, and on a miss or mismatch builds a new entry that replaces the old one. Entries are
 * swapped whole and not edited, so holders of an earlier text are not disturbed.
 */
#include "api/OnlineUserJsonCache.h"

#include "api/Serializer.h"

#include <torvane/Client.h>
#include <torvane/GeoManager.h>

namespace webserver {

namespace {

// False for everyone but the own user, so a change of the own incoming mode leaves the other
// users' texts valid.
bool ownIncomingV4Of(const vesk::OnlineUser& user) {
    return user.getIdentity().isMe() && user.getClient()->isActiveV4();
}

} // namespace

// Read before the text is made: a change while it is made leaves a source that no longer matches.
OnlineUserJsonCache::Source OnlineUserJsonCache::Source::of(const vesk::OnlineUser& user) {
    Source source;
    source.identityRevision = user.getIdentity().getRevision();
    source.userFlags = user.getUser()->getFlags();
    source.ownIncomingV4 = ownIncomingV4Of(user);
    source.geoGeneration = vesk::GeoManager::getDatabaseGeneration();
    source.hubUrl = user.getHubUrl();
    source.hubName = user.getClient()->getHubName();
    return source;
}

// Must compare each value that of() records; one missing here would let an outdated text be handed
// out.
bool OnlineUserJsonCache::Source::matches(const vesk::OnlineUser& user) const {
    return identityRevision == user.getIdentity().getRevision() && userFlags == user.getUser()->getFlags() &&
           ownIncomingV4 == ownIncomingV4Of(user) && geoGeneration == vesk::GeoManager::getDatabaseGeneration() &&
           hubUrl == user.getHubUrl() && hubName == user.getClient()->getHubName();
}

OnlineUserJsonCache::EntryPtr OnlineUserJsonCache::find(const vesk::OnlineUser* user) const {
    std::lock_guard<std::mutex> l(mutex);
    const auto i = entries.find(user);
    return i != entries.end() ? i->second : nullptr;
}

void OnlineUserJsonCache::store(const vesk::OnlineUser* user, const EntryPtr& entry) {
    std::lock_guard<std::mutex> l(mutex);
    // Replacing a known user's entry does not grow the map and so never clears it. With the
    // default limit, the 1025th user empties it and is then its only entry.
    if (entries.size() >= maxEntries && entries.count(user) == 0) {
        entries.clear();
    }
    entries[user] = entry;
}

// The user must not be null. Two threads that miss together both build a text; the later store
// stays in the map, and each caller keeps its own result.
OnlineUserJsonCache::Text OnlineUserJsonCache::getText(const vesk::OnlineUserPtr& user) {
    auto entry = find(user.get());
    if (!entry || !entry->source.matches(*user)) {
        auto source = Source::of(*user);
        entry = std::make_shared<const Entry>(
            Entry{std::move(source), Serializer::toJsonText(Serializer::onlineUserToJson(user))});
        store(user.get(), entry);
    }
    // The text lives as long as anyone holds it, whether or not its entry is still in the map.
    return Text(entry, &entry->text);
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

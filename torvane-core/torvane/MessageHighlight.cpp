#include "MessageHighlight.h"

#include "CoreUtil.h"
#include "CriticalSection.h"
#include "FavoriteManager.h"
#include "HighlightScanner.h"
#include "SettingsManager.h"
#include "ShareManager.h"

namespace vesk {

namespace {

// Messages may be made before the settings exist (early start-up lines); the default holds then.
bool formatReleases() {
    const auto* settings = SettingsManager::getInstance();
    return !settings || settings->getBool(SettingsManager::FormatRelease);
}

} // namespace

MessageHighlight::MessageHighlight(size_t start, const std::string& text, HighlightType type, const std::string& tag,
                                   std::optional<MagnetLink> magnet)
    : start(start), end(start + text.size()), tag(tag), type(type), magnet(std::move(magnet)),
      token(nextToken.fetch_add(1)), text(text) {}

bool MessageHighlight::conflicts(const MessageHighlight& a, const MessageHighlight& b) noexcept {
    // The end is the first byte after the range, so ranges that merely touch conflict as well.
    return !(a.end < b.start || b.end < a.start);
}

std::pair<size_t, bool> MessageHighlight::insertHighlight(MessageHighlightList& highlights,
                                                          const MessageHighlightPtr& highlight) {
    if (highlights.empty()) {
        highlights.push_back(highlight);
        return {0, true};
    }
    const auto& last = *highlights.back();
    if (conflicts(last, *highlight))
        return {highlights.size() - 1, false};
    if (last.start < highlight->start) {
        highlights.push_back(highlight);
        return {highlights.size() - 1, true};
    }

    // The first element that does not lie wholly before the new one.
    size_t low = 0;
    size_t high = highlights.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const auto& probe = *highlights[middle];
        if (conflicts(probe, *highlight))
            return {middle, false};
        if (probe.end < highlight->start) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    highlights.insert(highlights.begin() + static_cast<std::ptrdiff_t>(low), highlight);
    return {low, true};
}

MessageHighlightPtr MessageHighlight::makeLink(size_t start, const std::string& text, const UserPtr& user) {
    if (text.compare(0, 8, "magnet:?") == 0) {
        if (auto magnet = MagnetLink::parse(text, user)) {
            const auto* share = ShareManager::getInstance();
            const bool tempShared = share && share->isTempShared(user, magnet->getTTH());
            return std::make_shared<MessageHighlight>(start, text, TYPE_LINK_URL, tempShared ? "temp_share" : "magnet",
                                                      std::move(magnet));
        }
    }
    return std::make_shared<MessageHighlight>(start, text, TYPE_LINK_URL, "url");
}

void MessageHighlight::addLinks(MessageHighlightList& highlights, const std::string& text, const UserPtr& user) {
    for (const auto& link : HighlightScanner::findLinks(text))
        insertHighlight(highlights, makeLink(link.start, text.substr(link.start, link.end - link.start), user));
}

void MessageHighlight::addReleaseNames(MessageHighlightList& highlights, const std::string& text) {
    for (const auto& name : HighlightScanner::findReleaseNames(text))
        insertHighlight(highlights, std::make_shared<MessageHighlight>(
                                        name.start, text.substr(name.start, name.end - name.start), TYPE_LINK_TEXT, "release"));
}

void MessageHighlight::addNickMatches(MessageHighlightList& highlights, const std::string& text, const std::string& nick,
                                      const std::string& tag) {
    for (auto found = text.find(nick); found != std::string::npos; found = text.find(nick, found + nick.size()))
        insertHighlight(highlights, std::make_shared<MessageHighlight>(found, nick, TYPE_USER, tag));
}

MessageHighlightList MessageHighlight::parseHighlights(const std::string& text, const std::string& ownNick,
                                                       const UserPtr& user) {
    MessageHighlightList highlights;
    addLinks(highlights, text, user);
    if (formatReleases())
        addReleaseNames(highlights, text);
    if (!ownNick.empty())
        addNickMatches(highlights, text, ownNick, "me");
    addFavoriteNicks(highlights, text);
    return highlights;
}

void MessageHighlight::addFavoriteNicks(MessageHighlightList& highlights, const std::string& text) {
    const auto* favorites = FavoriteManager::getInstance();
    if (!favorites)
        return;
    RLock l(favorites->getFavoriteUsersLock());
    for (const auto& [cid, favorite] : favorites->getFavoriteUsers()) {
        if (!favorite.nick.empty())
            addNickMatches(highlights, text, favorite.nick, "favorite");
    }
}

DupeType MessageHighlight::getDupe() const {
    if (type == TYPE_LINK_URL && magnet)
        return magnet->getDupeType();
    if (type == TYPE_LINK_TEXT)
        return CoreUtil::checkDirectoryDupe(text, 0);
    return DUPE_NONE;
}

} // namespace vesk

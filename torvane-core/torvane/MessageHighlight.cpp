#include "MessageHighlight.h"

#include "AhoCorasickMatcher.h"
#include "CoreUtil.h"
#include "CriticalSection.h"
#include "FavoriteManager.h"
#include "HighlightScanner.h"
#include "SettingsManager.h"
#include "ShareManager.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace vesk {

namespace {

// Messages may be made before the settings exist (early start-up lines); the default holds then.
bool formatReleases() {
    const auto* settings = SettingsManager::getInstance();
    return !settings || settings->getBool(SettingsManager::FormatRelease);
}

// The favourite users' nicks in the order of their map, with one matcher over them all; built again
// only when a nick or that order changes.
struct FavoriteNicks {
    explicit FavoriteNicks(std::vector<std::string> nicks) : nicks(std::move(nicks)), matcher(this->nicks) {}
    const std::vector<std::string> nicks;
    const AhoCorasickMatcher matcher;
};

std::shared_ptr<const FavoriteNicks> favoriteNicksCache;

bool holdsNicksOf(const FavoriteNicks& cached, const FavoriteManager::FavoriteUserMap& users) {
    size_t i = 0;
    for (const auto& entry : users) {
        const auto& nick = entry.second.nick;
        if (nick.empty())
            continue;
        if (i == cached.nicks.size() || cached.nicks[i] != nick)
            return false;
        ++i;
    }
    return i == cached.nicks.size();
}

// Called with the favourite users' lock held for reading.
std::shared_ptr<const FavoriteNicks> favoriteNicksOf(const FavoriteManager::FavoriteUserMap& users) {
    auto cached = std::atomic_load(&favoriteNicksCache);
    if (cached && holdsNicksOf(*cached, users))
        return cached;
    std::vector<std::string> nicks;
    for (const auto& entry : users) {
        if (!entry.second.nick.empty())
            nicks.push_back(entry.second.nick);
    }
    cached = std::make_shared<const FavoriteNicks>(std::move(nicks));
    std::atomic_store(&favoriteNicksCache, cached);
    return cached;
}

bool conflicts(const MessageHighlight& highlight, size_t start, size_t end) noexcept {
    // The end is the first byte after the range, so ranges that merely touch conflict as well.
    return !(highlight.getEnd() < start || end < highlight.getStart());
}

// Adds ranges that come in the order of their start as inserting them one by one would: a range that
// touches or overlaps a highlight already there, or one taken before it, is left out. One pass over
// the list however many ranges a text holds, which inserting in the middle of it is not; make gives
// the highlight of a range that is taken.
template <typename Make>
void insertInOrder(MessageHighlightList& highlights, const std::vector<HighlightScanner::Range>& ranges, Make&& make) {
    if (ranges.empty())
        return;
    MessageHighlightList merged;
    merged.reserve(highlights.size() + ranges.size());
    auto next = highlights.begin();
    for (const auto& range : ranges) {
        while (next != highlights.end() && (*next)->getStart() < range.start)
            merged.push_back(std::move(*next++));
        if ((!merged.empty() && conflicts(*merged.back(), range.start, range.end)) ||
            (next != highlights.end() && conflicts(**next, range.start, range.end)))
            continue;
        merged.push_back(make(range));
    }
    merged.insert(merged.end(), std::make_move_iterator(next), std::make_move_iterator(highlights.end()));
    highlights = std::move(merged);
}

} // namespace

MessageHighlight::MessageHighlight(size_t start, const std::string& text, HighlightType type, const std::string& tag,
                                   std::optional<MagnetLink> magnet)
    : start(start), end(start + text.size()), tag(tag), type(type), magnet(std::move(magnet)),
      token(nextToken.fetch_add(1)), text(text) {}

std::pair<size_t, bool> MessageHighlight::findPlace(const MessageHighlightList& highlights, size_t start,
                                                    size_t end) noexcept {
    if (highlights.empty())
        return {0, true};
    const auto& last = *highlights.back();
    if (conflicts(last, start, end))
        return {highlights.size() - 1, false};
    if (last.start < start)
        return {highlights.size(), true};

    // The first element that does not lie wholly before the new one.
    size_t low = 0;
    size_t high = highlights.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const auto& probe = *highlights[middle];
        if (conflicts(probe, start, end))
            return {middle, false};
        if (probe.end < start) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return {low, true};
}

std::pair<size_t, bool> MessageHighlight::insertHighlight(MessageHighlightList& highlights,
                                                          const MessageHighlightPtr& highlight) {
    const auto place = findPlace(highlights, highlight->start, highlight->end);
    if (place.second)
        highlights.insert(highlights.begin() + static_cast<std::ptrdiff_t>(place.first), highlight);
    return place;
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
    insertInOrder(highlights, HighlightScanner::findLinks(text), [&](const HighlightScanner::Range& link) {
        return makeLink(link.start, text.substr(link.start, link.end - link.start), user);
    });
}

void MessageHighlight::addReleaseNames(MessageHighlightList& highlights, const std::string& text) {
    insertInOrder(highlights, HighlightScanner::findReleaseNames(text), [&](const HighlightScanner::Range& name) {
        return std::make_shared<MessageHighlight>(name.start, text.substr(name.start, name.end - name.start),
                                                  TYPE_LINK_TEXT, "release");
    });
}

void MessageHighlight::addNickMatches(MessageHighlightList& highlights, const std::string& text, const std::string& nick,
                                      const std::string& tag) {
    std::vector<HighlightScanner::Range> finds;
    for (auto found = text.find(nick); found != std::string::npos; found = text.find(nick, found + nick.size()))
        finds.push_back({found, found + nick.size()});
    insertNickFinds(highlights, finds, nick, tag);
}

void MessageHighlight::insertNickFinds(MessageHighlightList& highlights, const std::vector<HighlightScanner::Range>& finds,
                                       const std::string& nick, const std::string& tag) {
    // Most finds of a nick in a busy text conflict with one already there: a highlight is made only for a free range.
    insertInOrder(highlights, finds, [&](const HighlightScanner::Range& find) {
        return std::make_shared<MessageHighlight>(find.start, nick, TYPE_USER, tag);
    });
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
    const auto nicks = favoriteNicksOf(favorites->getFavoriteUsers());
    if (nicks->nicks.empty())
        return;

    // Each nick's finds do not overlap one another, as a search resuming after the last find gives.
    struct Find {
        size_t nick;
        size_t start;
    };
    std::vector<Find> finds;
    std::vector<size_t> nextFree(nicks->nicks.size(), 0);
    nicks->matcher.forEachMatch(text, [&](size_t nick, size_t start) {
        if (start < nextFree[nick])
            return;
        nextFree[nick] = start + nicks->nicks[nick].size();
        finds.push_back({nick, start});
    });
    // Nick by nick in the map's order, each nick's finds from the left: which of two overlapping
    // nicks wins stays what that order decides.
    std::stable_sort(finds.begin(), finds.end(), [](const Find& a, const Find& b) { return a.nick < b.nick; });
    std::vector<HighlightScanner::Range> ranges;
    for (size_t i = 0; i < finds.size();) {
        const auto& nick = nicks->nicks[finds[i].nick];
        ranges.clear();
        for (const size_t index = finds[i].nick; i < finds.size() && finds[i].nick == index; ++i)
            ranges.push_back({finds[i].start, finds[i].start + nick.size()});
        insertNickFinds(highlights, ranges, nick, "favorite");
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

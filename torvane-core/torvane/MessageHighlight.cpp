#include "MessageHighlight.h"

#include "CoreUtil.h"
#include "SettingsManager.h"

#include <boost/regex.hpp>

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
        if (auto magnet = MagnetLink::parse(text, user))
            return std::make_shared<MessageHighlight>(start, text, TYPE_LINK_URL, "magnet", std::move(magnet));
    }
    return std::make_shared<MessageHighlight>(start, text, TYPE_LINK_URL, "url");
}

void MessageHighlight::addPatternMatches(MessageHighlightList& highlights, const std::string& text,
                                         const boost::regex& pattern, HighlightType type, const UserPtr& user) {
    // Each search runs on the rest after the previous match as a text of its own (no
    // match_prev_avail), so anchors and look-behinds do not see what precedes it.
    auto rest = text.begin();
    boost::match_results<std::string::const_iterator> match;
    try {
        while (rest != text.end() && boost::regex_search(rest, text.end(), match, pattern) && match.length(0) > 0) {
            const auto start = static_cast<size_t>(match[0].first - text.begin());
            const auto found = match.str(0);
            insertHighlight(highlights, type == TYPE_LINK_URL
                                            ? makeLink(start, found, user)
                                            : std::make_shared<MessageHighlight>(start, found, type, "release"));
            rest = match[0].second;
        }
    } catch (const std::runtime_error&) {
        // A text that makes the matcher give up keeps what was found before it.
    }
}

void MessageHighlight::addNickMatches(MessageHighlightList& highlights, const std::string& text, const std::string& nick,
                                      const std::string& tag) {
    for (auto found = text.find(nick); found != std::string::npos; found = text.find(nick, found + nick.size()))
        insertHighlight(highlights, std::make_shared<MessageHighlight>(found, nick, TYPE_USER, tag));
}

MessageHighlightList MessageHighlight::parseHighlights(const std::string& text, const std::string& ownNick,
                                                       const UserPtr& user) {
    CoreUtil::init();
    MessageHighlightList highlights;
    addPatternMatches(highlights, text, CoreUtil::linkPattern, TYPE_LINK_URL, user);
    if (formatReleases())
        addPatternMatches(highlights, text, CoreUtil::chatReleasePattern, TYPE_LINK_TEXT, user);
    if (!ownNick.empty())
        addNickMatches(highlights, text, ownNick, "me");
    return highlights;
}

} // namespace vesk

#ifndef TORVANE_MESSAGEHIGHLIGHT_H
#define TORVANE_MESSAGEHIGHLIGHT_H

#include "HighlightScanner.h"
#include "MagnetLink.h"
#include "User.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class MessageHighlight;
using MessageHighlightPtr = std::shared_ptr<MessageHighlight>;
// Ordered by start, no two conflicting.
using MessageHighlightList = std::vector<MessageHighlightPtr>;

// A range of a message's text that clients show specially: a link, a release name, a nick, or what
// a hook subscriber marks. Does not change once made, so any thread may read it.
class MessageHighlight {
public:
    enum HighlightType { TYPE_LINK_URL = 0, TYPE_LINK_TEXT = 1, TYPE_BOLD = 2, TYPE_USER = 3 };

    MessageHighlight(size_t start, const std::string& text, HighlightType type, const std::string& tag,
                     std::optional<MagnetLink> magnet = std::nullopt);

    size_t getStart() const noexcept { return start; }
    size_t getEnd() const noexcept { return end; }
    const std::string& getTag() const noexcept { return tag; }
    HighlightType getType() const noexcept { return type; }
    const std::optional<MagnetLink>& getMagnet() const noexcept { return magnet; }
    uint32_t getToken() const noexcept { return token; }
    const std::string& getText() const noexcept { return text; }
    // How the share and the queue hold what a magnet link or a release name names; none for the rest.
    DupeType getDupe() const;

    // Links, then release names, then the own nick, then favourite users' nicks: an earlier find wins over a later one that
    // touches or overlaps it. The user is whom a magnet link's file may be shared with temporarily.
    static MessageHighlightList parseHighlights(const std::string& text, const std::string& ownNick,
                                                const UserPtr& user);

    // Puts the highlight at its place by start; a highlight that touches or overlaps one already
    // there is left out. Returns the position and whether it was inserted.
    static std::pair<size_t, bool> insertHighlight(MessageHighlightList& highlights, const MessageHighlightPtr& highlight);

private:
    // Where a highlight of that range would go, and whether it is free.
    static std::pair<size_t, bool> findPlace(const MessageHighlightList& highlights, size_t start,
                                             size_t end) noexcept;
    // The finds of one nick, in the order of their start.
    static void insertNickFinds(MessageHighlightList& highlights, const std::vector<HighlightScanner::Range>& finds,
                                const std::string& nick, const std::string& tag);
    static void addLinks(MessageHighlightList& highlights, const std::string& text, const UserPtr& user);
    static void addReleaseNames(MessageHighlightList& highlights, const std::string& text);
    static MessageHighlightPtr makeLink(size_t start, const std::string& text, const UserPtr& user);
    static void addFavoriteNicks(MessageHighlightList& highlights, const std::string& text);
    static void addNickMatches(MessageHighlightList& highlights, const std::string& text, const std::string& nick,
                               const std::string& tag);

    static inline std::atomic<uint32_t> nextToken{1};

    const size_t start;
    const size_t end;
    const std::string tag;
    const HighlightType type;
    const std::optional<MagnetLink> magnet;
    const uint32_t token;
    const std::string text;
};

} // namespace vesk

#endif

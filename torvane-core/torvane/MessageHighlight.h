#ifndef TORVANE_MESSAGEHIGHLIGHT_H
#define TORVANE_MESSAGEHIGHLIGHT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

// A range of a message's text that clients show specially: a link, a release name, a nick, or what
// a hook subscriber marks. Does not change once made.
class MessageHighlight {
public:
    enum HighlightType { TYPE_LINK_URL = 0, TYPE_LINK_TEXT = 1, TYPE_BOLD = 2, TYPE_USER = 3 };

    MessageHighlight(size_t start, const std::string& text, HighlightType type, const std::string& tag)
        : start(start), end(start + text.size()), tag(tag), type(type), token(nextToken++), text(text) {}

    size_t getStart() const noexcept { return start; }
    size_t getEnd() const noexcept { return end; }
    const std::string& getTag() const noexcept { return tag; }
    HighlightType getType() const noexcept { return type; }
    uint32_t getToken() const noexcept { return token; }
    const std::string& getText() const noexcept { return text; }

private:
    static inline std::atomic<uint32_t> nextToken{1};

    const size_t start;
    const size_t end;
    const std::string tag;
    const HighlightType type;
    const uint32_t token;
    const std::string text;
};

using MessageHighlightPtr = std::shared_ptr<MessageHighlight>;
using MessageHighlightList = std::vector<MessageHighlightPtr>;

} // namespace vesk

#endif

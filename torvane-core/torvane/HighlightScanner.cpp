#include "HighlightScanner.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace vesk {

namespace {

constexpr size_t none = std::string::npos;

// Character classes of the byte, ASCII only as in the C locale.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isWord(unsigned char c) { return isDigit(c) || isLower(c) || isUpper(c) || c == '_'; }

// ---- Links ----

// Any byte of an address outside parentheses.
bool isAddressByte(unsigned char c) { return !isSpace(c) && c != '(' && c != ')' && c != '<' && c != '>'; }

// The ASCII bytes an address may end in: no punctuation.
bool isAddressEnd(unsigned char c) {
    static const std::string excluded = "`[]{};:'\".,?";
    return isAddressByte(c) && excluded.find(static_cast<char>(c)) == std::string::npos;
}

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether an address may end after the byte at the position. A character of more than one byte
// ends it only whole, and not when it is one of the typographic quotes « » “ ” ‘ ’: kept off
// byte by byte, their bytes would cut many letters in half.
bool endsAddressAt(const std::string& text, size_t position) {
    const auto c = static_cast<unsigned char>(text[position]);
    if (c < 0x80)
        return isAddressEnd(c);
    const size_t end = position + 1;
    if (end < text.size() && isContinuationByte(static_cast<unsigned char>(text[end])))
        return false;
    for (const char* quote : {"\xC2\xAB", "\xC2\xBB", "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x98", "\xE2\x80\x99"}) {
        const size_t length = std::strlen(quote);
        if (end >= length && text.compare(end - length, length, quote) == 0)
            return false;
    }
    return true;
}

bool isHostByte(unsigned char c) { return isLower(c) || isDigit(c) || c == '.' || c == '-'; }
bool isSchemeByte(unsigned char c) { return isWord(c) || c == '-'; }
bool isMagnetNameByte(unsigned char c) { return !isSpace(c) && c != '='; }

// The end of the longest run of bytes of one class from a position. Asked for increasing
// positions, it walks each run once: a position inside the run walked last gets its end at once.
class RunEnds {
public:
    RunEnds(const std::string& text, bool (*inRun)(unsigned char)) : text(text), inRun(inRun) {}

    size_t from(size_t position) {
        if (position < walkedFrom || position > walkedTo) {
            walkedFrom = position;
            walkedTo = position;
            while (walkedTo < text.size() && inRun(static_cast<unsigned char>(text[walkedTo])))
                ++walkedTo;
        }
        return walkedTo;
    }

private:
    const std::string& text;
    bool (*const inRun)(unsigned char);
    size_t walkedFrom = 1;
    size_t walkedTo = 0;
};

// One search for links in a text. An address is made of pieces: a byte of an address, or a group
// in parentheses that holds address bytes and groups of address bytes in parentheses. A link is a
// prefix, at least one piece, and a last piece that is a group or a byte an address may end in.
class LinkSearch {
public:
    explicit LinkSearch(const std::string& text)
        : text(text), hostRuns(text, isHostByte), magnetNameRuns(text, isMagnetNameByte) {}

    std::vector<HighlightScanner::Range> run() {
        std::vector<HighlightScanner::Range> links;
        for (size_t start = 0; start < text.size();) {
            const size_t end = linkAt(start);
            if (end == none) {
                ++start;
                continue;
            }
            links.push_back({start, end});
            start = end;
        }
        return links;
    }

private:
    unsigned char at(size_t position) const { return static_cast<unsigned char>(text[position]); }
    bool has(size_t position, const char* word) const { return text.compare(position, std::strlen(word), word) == 0; }

    // The end of the link that starts here: the first prefix, in the order above, after which an
    // address follows.
    size_t linkAt(size_t start) {
        const size_t afterColon = schemeEnd(start);
        if (afterColon != none) {
            // One to three slashes; those left over may begin the address.
            size_t slashes = 0;
            while (slashes < 3 && afterColon + slashes < text.size() && text[afterColon + slashes] == '/')
                ++slashes;
            for (; slashes > 0; --slashes) {
                const size_t end = addressEnd(afterColon + slashes);
                if (end != none)
                    return end;
            }
        }
        for (const size_t prefixEnd : {wwwEnd(start), magnetEnd(start), spotifyEnd(start), hostEnd(start)}) {
            if (prefixEnd == none)
                continue;
            const size_t end = addressEnd(prefixEnd);
            if (end != none)
                return end;
        }
        return none;
    }

    // After the colon of an optional scheme: a lower-case letter and up to ten word bytes or
    // dashes.
    size_t schemeEnd(size_t start) const {
        if (text[start] == ':')
            return start + 1;
        if (!isLower(at(start)))
            return none;
        size_t position = start + 1;
        while (position < text.size() && position - start <= 11 && isSchemeByte(at(position)))
            ++position;
        return position - start <= 11 && position < text.size() && text[position] == ':' ? position + 1 : none;
    }

    size_t wwwEnd(size_t start) const {
        if (!has(start, "www"))
            return none;
        size_t position = start + 3;
        while (position < text.size() && position - start <= 6 && isDigit(at(position)))
            ++position;
        return position - start <= 6 && position < text.size() && text[position] == '.' ? position + 1 : none;
    }

    size_t magnetEnd(size_t start) {
        if (!has(start, "magnet:?"))
            return none;
        const size_t nameEnd = magnetNameRuns.from(start + 8);
        return nameEnd > start + 8 && nameEnd < text.size() && text[nameEnd] == '=' ? nameEnd + 1 : none;
    }

    size_t spotifyEnd(size_t start) const { return has(start, "spotify:") ? start + 8 : none; }

    // A host name: bytes of host names up to a slash, the last of them a dot and two to four
    // lower-case letters, with at least one byte before that dot.
    size_t hostEnd(size_t start) {
        if (!isHostByte(at(start)))
            return none;
        const size_t slash = hostRuns.from(start);
        if (slash >= text.size() || text[slash] != '/')
            return none;
        size_t letters = 0;
        while (letters < 4 && slash - letters > start && isLower(at(slash - letters - 1)))
            ++letters;
        // At least one byte before the dot.
        for (size_t count = 2; count <= letters && slash >= start + count + 2; ++count) {
            if (text[slash - count - 1] == '.')
                return slash + 1;
        }
        return none;
    }

    // The end of the longest address from here whose last piece may end a link; none without one.
    // The answer depends on the position alone: many prefixes end at the same place.
    size_t addressEnd(size_t from) {
        const auto known = addressEnds.find(from);
        if (known != addressEnds.end())
            return known->second;
        size_t pieces = 0;
        size_t lastEnd = none;
        for (size_t position = from; position < text.size();) {
            size_t pieceEnd;
            bool endsLink;
            if (text[position] == '(') {
                pieceEnd = groupEnd(position);
                endsLink = true;
            } else if (isAddressByte(at(position))) {
                pieceEnd = position + 1;
                endsLink = endsAddressAt(text, position);
            } else {
                break;
            }
            if (pieceEnd == none)
                break;
            if (++pieces >= 2 && endsLink)
                lastEnd = pieceEnd;
            position = pieceEnd;
        }
        addressEnds.emplace(from, lastEnd);
        return lastEnd;
    }

    // The end of the group in parentheses that opens here; none when it does not close, or holds
    // an empty or a deeper inner group.
    size_t groupEnd(size_t open) const {
        for (size_t position = open + 1; position < text.size();) {
            const unsigned char c = at(position);
            if (c == ')')
                return position + 1;
            if (c == '(') {
                size_t inner = position + 1;
                while (inner < text.size() && isAddressByte(at(inner)))
                    ++inner;
                if (inner == position + 1 || inner >= text.size() || text[inner] != ')')
                    return none;
                position = inner + 1;
            } else if (isAddressByte(c)) {
                ++position;
            } else {
                return none;
            }
        }
        return none;
    }

    const std::string& text;
    RunEnds hostRuns;
    RunEnds magnetNameRuns;
    std::unordered_map<size_t, size_t> addressEnds;
};

// ---- Release names ----

bool isReleaseNameByte(unsigned char c) { return isUpper(c) || isLower(c) || isDigit(c) || c == '-'; }
bool isReleaseStart(unsigned char c) { return isUpper(c) || isDigit(c); }

// The end of the release name that the word [start, wordEnd) is, or none. The word's end is that
// of the text or a blank.
size_t releaseNameEnd(const std::string& text, size_t start, size_t wordEnd) {
    const auto at = [&text](size_t position) { return static_cast<unsigned char>(text[position]); };

    // A last byte that is no word character is left out, unless the text ends there.
    size_t end = wordEnd;
    if (!isWord(at(wordEnd - 1))) {
        if (wordEnd == text.size())
            return none;
        --end;
    }
    // The group: two or more word characters after the last dash.
    size_t group = end;
    while (group > start && isWord(at(group - 1)))
        --group;
    if (end - group < 2 || group == start || text[group - 1] != '-')
        return none;
    const size_t groupDash = group - 1;

    bool capital = false;
    size_t lastFourDigits = none;
    for (size_t position = start, digits = 0; position < wordEnd; ++position) {
        capital = capital || isUpper(at(position));
        digits = isDigit(at(position)) ? digits + 1 : 0;
        // Four digits with something after them in the word.
        if (digits >= 4 && position + 1 < wordEnd)
            lastFourDigits = position - 3;
    }
    if (!capital)
        return none;

    size_t nameFrom;
    if (isReleaseStart(at(start)))
        nameFrom = start + 1;
    else if (isWord(at(start)) && start + 1 < wordEnd && isReleaseStart(at(start + 1)))
        nameFrom = start + 2;
    else
        return none;
    size_t nameEnd = nameFrom;
    while (nameEnd < wordEnd && isReleaseNameByte(at(nameEnd)))
        ++nameEnd;

    // The separator before the middle part, which is at least one byte before the group's dash:
    // a dot or underscore ending the name, or a dash inside it that four digits follow later.
    if (nameEnd + 1 < groupDash && (text[nameEnd] == '.' || text[nameEnd] == '_'))
        return end;
    const size_t dash = static_cast<size_t>(std::find(text.begin() + nameFrom, text.begin() + nameEnd, '-') - text.begin());
    if (dash < nameEnd && dash + 1 < groupDash && lastFourDigits != none && lastFourDigits > dash)
        return end;
    return none;
}

} // namespace

std::vector<HighlightScanner::Range> HighlightScanner::findLinks(const std::string& text) {
    return LinkSearch(text).run();
}

std::vector<HighlightScanner::Range> HighlightScanner::findReleaseNames(const std::string& text) {
    std::vector<Range> names;
    for (size_t start = 0; start < text.size();) {
        if (isSpace(static_cast<unsigned char>(text[start]))) {
            ++start;
            continue;
        }
        size_t wordEnd = start;
        while (wordEnd < text.size() && !isSpace(static_cast<unsigned char>(text[wordEnd])))
            ++wordEnd;
        const size_t end = releaseNameEnd(text, start, wordEnd);
        if (end != none)
            names.push_back({start, end});
        start = wordEnd;
    }
    return names;
}

} // namespace vesk

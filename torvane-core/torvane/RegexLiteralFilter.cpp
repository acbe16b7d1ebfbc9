#include "RegexLiteralFilter.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace vesk {

namespace {

using Literals = std::set<std::string>;

// Beyond this many texts a part is no longer followed text by text.
constexpr size_t MaxExactTexts = 16;
// Groups are followed by recursion, so deeper nesting gets no filter rather than a stack overflow;
// the library refuses to compile nesting much deeper than this anyway.
constexpr size_t MaxGroupDepth = 100;

// What a part of the expression tells of its matches: every text it can match when there are few
// (exact), or else literals one of which each of its matches holds (none known: no literal at all).
struct Info {
    std::optional<Literals> exact;
    std::optional<Literals> required;

    static Info text(const std::string& literal) { return {Literals{literal}, std::nullopt}; }
    static Info unknown() { return {}; }
};

std::optional<Literals> requiredOf(Info info) {
    if (!info.exact)
        return std::move(info.required);
    if (info.exact->count(std::string()) > 0)
        return std::nullopt;
    return std::move(info.exact);
}

size_t shortest(const Literals& literals) {
    size_t length = std::string::npos;
    for (const auto& literal : literals)
        length = std::min(length, literal.size());
    return length;
}

// The set that passes fewer texts: longer literals first, then fewer of them.
void keepBetter(std::optional<Literals>& best, const std::optional<Literals>& candidate) {
    if (!candidate)
        return;
    if (!best || shortest(*candidate) > shortest(*best) ||
        (shortest(*candidate) == shortest(*best) && candidate->size() < best->size()))
        best = candidate;
}

class Parser {
public:
    explicit Parser(const std::string& expression) : expression(expression) {}

    // Empty when the syntax is beyond what this parser follows.
    std::optional<Info> parse() {
        auto info = alternation();
        if (!info || position != expression.size())
            return std::nullopt;
        return info;
    }

private:
    bool atEnd() const { return position >= expression.size(); }
    char peek() const { return expression[position]; }

    std::optional<Info> alternation() {
        auto result = sequence();
        while (result && !atEnd() && peek() == '|') {
            ++position;
            const auto next = sequence();
            if (!next)
                return std::nullopt;
            result = either(std::move(*result), *next);
        }
        return result;
    }

    // The alternatives so far come in by value and grow in place: copying them for each further one
    // would take quadratic time over a skiplist of thousands of names.
    static Info either(Info a, const Info& b) {
        if (a.exact && b.exact) {
            Literals joined = *a.exact;
            joined.insert(b.exact->begin(), b.exact->end());
            if (joined.size() <= MaxExactTexts)
                return {joined, std::nullopt};
        }
        auto joined = requiredOf(std::move(a));
        const auto second = requiredOf(b);
        if (!joined || !second)
            return Info::unknown();
        joined->insert(second->begin(), second->end());
        return {std::nullopt, std::move(joined)};
    }

    std::optional<Info> sequence() {
        Literals run{std::string()};
        bool exact = true;
        std::optional<Literals> best;
        const auto closeRun = [&] {
            keepBetter(best, requiredOf(Info{run, std::nullopt}));
            run = Literals{std::string()};
            exact = false;
        };
        while (!atEnd() && peek() != '|' && peek() != ')') {
            const auto item = quantified();
            if (!item)
                return std::nullopt;
            if (!item->exact) {
                closeRun();
                keepBetter(best, item->required);
                continue;
            }
            Literals product;
            for (const auto& head : run) {
                for (const auto& tail : *item->exact)
                    product.insert(head + tail);
            }
            if (product.size() > MaxExactTexts) {
                closeRun();
                product = *item->exact;
            }
            run = std::move(product);
        }
        if (exact)
            return Info{run, std::nullopt};
        closeRun();
        return Info{std::nullopt, best};
    }

    std::optional<Info> quantified() {
        auto item = atom();
        if (!item || atEnd())
            return item;
        size_t minimum = 0;
        size_t maximum = 0;
        const char c = peek();
        if (c == '*' || c == '+' || c == '?') {
            ++position;
            minimum = c == '+' ? 1 : 0;
            maximum = c == '?' ? 1 : std::string::npos;
        } else if (c == '{') {
            if (!bounds(minimum, maximum))
                return std::nullopt;
        } else {
            return item;
        }
        // Lazy and possessive forms match the same texts.
        if (!atEnd() && (peek() == '?' || peek() == '+'))
            ++position;
        if (!atEnd() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{'))
            return std::nullopt;
        return repeated(*item, minimum, maximum);
    }

    static Info repeated(const Info& item, size_t minimum, size_t maximum) {
        if (minimum == 1 && maximum == 1)
            return item;
        if (minimum == 0) {
            if (maximum == 1 && item.exact) {
                Literals optional = *item.exact;
                optional.insert(std::string());
                return {optional, std::nullopt};
            }
            return Info::unknown();
        }
        return {std::nullopt, requiredOf(item)};
    }

    // "{n}", "{n,}" or "{n,m}".
    bool bounds(size_t& minimum, size_t& maximum) {
        ++position;
        if (!number(minimum))
            return false;
        maximum = minimum;
        if (!atEnd() && peek() == ',') {
            ++position;
            maximum = std::string::npos;
            if (!atEnd() && peek() != '}' && !number(maximum))
                return false;
        }
        if (atEnd() || peek() != '}' || maximum < minimum)
            return false;
        ++position;
        return true;
    }

    bool number(size_t& value) {
        const auto begin = position;
        value = 0;
        while (!atEnd() && std::isdigit(static_cast<unsigned char>(peek())) && position - begin < 6) {
            value = value * 10 + static_cast<size_t>(peek() - '0');
            ++position;
        }
        return position > begin && (atEnd() || !std::isdigit(static_cast<unsigned char>(peek())));
    }

    std::optional<Info> atom() {
        const char c = peek();
        ++position;
        switch (c) {
        case '(':
            return group();
        case '[':
            return characterClass() ? std::optional<Info>(Info::unknown()) : std::nullopt;
        case '.':
            return Info::unknown();
        case '^':
        case '$':
            return Info::text(std::string());
        case '\\':
            return escape();
        case '*':
        case '+':
        case '?':
        case '{':
        case '}':
        case ']':
        case '\n':
        case '\r':
            return std::nullopt;
        default:
            return Info::text(std::string(1, c));
        }
    }

    std::optional<Info> group() {
        if (depth == MaxGroupDepth)
            return std::nullopt;
        ++depth;
        auto inner = groupContent();
        --depth;
        return inner;
    }

    std::optional<Info> groupContent() {
        if (!atEnd() && peek() == '?') {
            if (expression.compare(position, 2, "?:") != 0)
                return std::nullopt;
            position += 2;
        }
        auto inner = alternation();
        if (!inner || atEnd() || peek() != ')')
            return std::nullopt;
        ++position;
        return inner;
    }

    // Any one character of the class; only its end is looked for.
    bool characterClass() {
        if (!atEnd() && peek() == '^')
            ++position;
        if (!atEnd() && peek() == ']')
            ++position;
        while (!atEnd() && peek() != ']') {
            // Named classes and collating elements are not followed.
            if (peek() == '[')
                return false;
            if (peek() == '\\')
                ++position;
            ++position;
        }
        if (atEnd())
            return false;
        ++position;
        return true;
    }

    std::optional<Info> escape() {
        if (atEnd())
            return std::nullopt;
        const char c = peek();
        ++position;
        if (std::isalnum(static_cast<unsigned char>(c))) {
            // Classes of one character and assertions; every other letter or digit may take arguments
            // or change how the rest reads.
            static const std::string classes = "dDwWsSbBAzZG";
            if (classes.find(c) != std::string::npos)
                return Info::unknown();
            return std::nullopt;
        }
        // Word and buffer boundaries.
        if (c == '<' || c == '>' || c == '`' || c == '\'')
            return Info::text(std::string());
        return Info::text(std::string(1, c));
    }

    const std::string& expression;
    size_t position = 0;
    size_t depth = 0;
};

} // namespace

std::optional<RegexLiteralFilter> RegexLiteralFilter::fromExpression(const std::string& expression) {
    const auto info = Parser(expression).parse();
    if (!info)
        return std::nullopt;
    const auto literals = requiredOf(*info);
    if (!literals || literals->empty())
        return std::nullopt;
    return RegexLiteralFilter(std::vector<std::string>(literals->begin(), literals->end()));
}

bool RegexLiteralFilter::mayMatch(const std::string& text) const noexcept {
    return std::any_of(literals.begin(), literals.end(),
                       [&text](const std::string& literal) { return text.find(literal) != std::string::npos; });
}

} // namespace vesk

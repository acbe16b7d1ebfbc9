/*
 * Parses a text completely into pieces before any of it is rendered, then joins the literal runs
 * with the output of the argument callbacks. TextParser walks the text once with a single cursor,
 * pos, which its helpers move on; a failure in one of them ends the whole parse. format() then
 * drops the pieces and returns the raw text with all arguments behind it, so a half-filled text
 * never comes out.
 */
#include "TextFormatter.h"

#include <cstring>

namespace vesk {

namespace {

const std::string plainDirective = "%1%";
const char* const flagChars = "-+ #0";
const char* const lengthModifiers = "hlL";
const char* const conversions = "diouxXeEfFgGcs";
const size_t MaxNumberDigits = 3;
const size_t MaxLengthModifiers = 2;

// A run of literal text, or a placeholder with the directive its argument is rendered under.
struct Piece {
    static constexpr size_t literal = static_cast<size_t>(-1);

    std::string text;
    size_t argument = literal;
};

bool isOneOf(char c, const char* set) {
    // strchr also finds the terminating null of the set, so without the first test a null byte in
    // the text would count as a member.
    return c != '\0' && std::strchr(set, c) != nullptr;
}

class TextParser {
public:
    explicit TextParser(const std::string& text) : text(text) {}

    // False when the text is malformed; pieces then holds a part of it.
    bool parse(std::vector<Piece>& pieces) {
        while (pos < text.size()) {
            const char c = text[pos++];
            if (c != '%') {
                appendLiteral(pieces, c);
            } else if (take('%')) {
                appendLiteral(pieces, '%');
            } else if (!readPlaceholder(pieces)) {
                return false;
            }
        }
        // Numbered and ordered placeholders do not mix: which argument goes where would be a guess.
        return !(positional && sequential);
    }

private:
    bool readPlaceholder(std::vector<Piece>& pieces) {
        const size_t start = pos;
        // One digit more than allowed is taken, so that addPositional can tell an overlong number
        // from a valid one. In "%10d" no percent sign follows the digits, so the cursor goes back
        // and 10 is read again as a width.
        const std::string digits = takeWhile("0123456789", MaxNumberDigits + 1);
        if (!digits.empty() && take('%'))
            return addPositional(pieces, digits);
        pos = start;
        return addDirective(pieces);
    }

    bool addPositional(std::vector<Piece>& pieces, const std::string& digits) {
        if (digits.size() > MaxNumberDigits)
            return false;
        const unsigned position = static_cast<unsigned>(std::stoul(digits));
        if (position == 0 || position > TextFormatter::MaxPosition)
            return false;
        positional = true;
        // Positions count from 1 and arguments from 0: "%2%" takes arguments[1].
        pieces.push_back({plainDirective, position - 1});
        return true;
    }

    // printf style: flags, width, precision, length modifiers (ignored) and a conversion.
    bool addDirective(std::vector<Piece>& pieces) {
        std::string directive = "%";
        for (; pos < text.size() && isOneOf(text[pos], flagChars); ++pos) {
            // A repeated flag is kept once: "%--5d" becomes "%-5d", so the directive stays short
            // however many flags come.
            if (directive.find(text[pos]) == std::string::npos)
                directive += text[pos];
        }
        std::string width;
        if (!takeNumber(width))
            return false;
        directive += width;
        if (take('.')) {
            std::string precision;
            if (!takeNumber(precision))
                return false;
            // A point without digits means precision 0 in printf, so "%.f" is passed on as "%.0f".
            directive += '.' + (precision.empty() ? std::string("0") : precision);
        }
        // Length modifiers are read but not copied: "%lld" becomes "%d". A third one makes the
        // text malformed.
        if (takeWhile(lengthModifiers, MaxLengthModifiers + 1).size() > MaxLengthModifiers)
            return false;
        if (pos == text.size() || !isOneOf(text[pos], conversions))
            return false;
        directive += text[pos++];
        sequential = true;
        pieces.push_back({directive, nextArgument++});
        return true;
    }

    bool takeNumber(std::string& digits) {
        digits = takeWhile("0123456789", MaxNumberDigits + 1);
        // At most three digits reach std::stoul, so it cannot overflow, and the empty test keeps
        // it from throwing. An absent number is valid.
        return digits.size() <= MaxNumberDigits && (digits.empty() || std::stoul(digits) <= TextFormatter::MaxWidth);
    }

    // At most limit characters, so that a long run is refused without being read to its end.
    std::string takeWhile(const char* set, size_t limit) {
        const size_t start = pos;
        while (pos < text.size() && pos - start < limit && isOneOf(text[pos], set))
            ++pos;
        return text.substr(start, pos - start);
    }

    bool take(char c) {
        if (pos == text.size() || text[pos] != c)
            return false;
        ++pos;
        return true;
    }

    static void appendLiteral(std::vector<Piece>& pieces, char c) {
        // Only a literal piece may grow; after a placeholder the next character starts a new
        // piece, whose argument defaults to literal.
        if (pieces.empty() || pieces.back().argument != Piece::literal)
            pieces.emplace_back();
        pieces.back().text += c;
    }

    const std::string& text;
    size_t pos = 0;
    size_t nextArgument = 0;
    bool positional = false;
    bool sequential = false;
};

std::string withArgumentsAppended(const std::string& text, const std::vector<TextFormatter::Argument>& arguments) {
    std::string result = text;
    for (const auto& argument : arguments)
        result += ' ' + argument(plainDirective);
    return result;
}

} // namespace

std::string TextFormatter::format(const std::string& text, const std::vector<Argument>& arguments) {
    std::vector<Piece> pieces;
    if (!TextParser(text).parse(pieces))
        return withArgumentsAppended(text, arguments);

    std::string result;
    for (const auto& piece : pieces) {
        if (piece.argument == Piece::literal)
            result += piece.text;
        else if (piece.argument < arguments.size())
            result += arguments[piece.argument](piece.text);
    }
    return result;
}

} // namespace vesk

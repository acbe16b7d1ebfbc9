#include <torvane/SubstringSearch.h>

#include <torvane/Utf8.h>

#include <algorithm>
#include <limits>

namespace vesk {

namespace {

// A skip shorter than the true one only costs time, so long terms stay correct with 16-bit entries.
uint16_t clampShift(size_t shift) {
    return static_cast<uint16_t>(std::min<size_t>(shift, std::numeric_limits<uint16_t>::max()));
}

} // namespace

SubstringSearch::SubstringSearch(const std::string& term) {
    setPattern(term);
}

void SubstringSearch::setPattern(const std::string& newTerm) {
    term = Utf8::toLower(newTerm);
    initShifts();
}

void SubstringSearch::initShifts() {
    const auto length = term.size();
    shifts.fill(clampShift(length + 1));
    for (size_t i = 0; i < length; ++i) {
        shifts[static_cast<uint8_t>(term[i])] = clampShift(length - i);
    }
}

size_t SubstringSearch::findIn(const std::string& lowerText, size_t start) const noexcept {
    const auto length = term.size();
    const auto textSize = lowerText.size();
    if (start > textSize || textSize - start < length) {
        return NOT_FOUND;
    }
    if (length == 0) {
        return start;
    }
    // data()[size()] is the terminating zero byte, the byte behind the last window.
    const char* const text = lowerText.data();
    for (size_t position = start; position <= textSize - length;
         position += shifts[static_cast<uint8_t>(text[position + length])]) {
        // The first byte alone turns most places down without a call.
        if (text[position] == term.front() && std::equal(term.begin() + 1, term.end(), text + position + 1)) {
            return position;
        }
    }
    return NOT_FOUND;
}

bool SubstringSearch::matchesAll(const List& terms, const std::string& text) {
    const auto lowerText = Utf8::toLower(text);
    return std::all_of(terms.begin(), terms.end(),
                       [&lowerText](const SubstringSearch& search) { return search.findIn(lowerText) != NOT_FOUND; });
}

bool SubstringSearch::matchesAny(const List& terms, const std::string& lowerText) {
    return std::any_of(terms.begin(), terms.end(),
                       [&lowerText](const SubstringSearch& search) { return search.findIn(lowerText) != NOT_FOUND; });
}

bool SubstringSearch::matchesAnyText(const List& terms, const std::string& text) {
    return matchesAny(terms, Utf8::toLower(text));
}

size_t SubstringSearch::findNextAfter(const std::string& lowerText, size_t previous, size_t& passedOver) const noexcept {
    passedOver = NOT_FOUND;
    auto position = findIn(lowerText);
    while (position != NOT_FOUND && previous != NOT_FOUND && position < previous) {
        passedOver = position;
        position = findIn(lowerText, position + 1);
    }
    return position;
}

size_t SubstringSearch::matchPositions(const List& terms, const std::string& lowerText, bool allowMissing,
                                       std::vector<size_t>* positions) {
    if (positions && positions->size() < terms.size()) {
        positions->resize(terms.size(), NOT_FOUND);
    }

    size_t count = 0;
    for (size_t i = 0; i < terms.size(); ++i) {
        const auto previous = positions && i > 0 ? (*positions)[i - 1] : NOT_FOUND;
        size_t passedOver;
        auto position = terms[i].findNextAfter(lowerText, previous, passedOver);
        if (position == NOT_FOUND) {
            position = passedOver;
        }
        if (position == NOT_FOUND) {
            if (allowMissing) {
                continue;
            }
            if (positions) {
                std::fill(positions->begin(), positions->begin() + static_cast<std::ptrdiff_t>(i), NOT_FOUND);
            }
            return 0;
        }
        ++count;
        if (positions) {
            (*positions)[i] = position;
        }
    }
    return count;
}

void SubstringSearch::addTerm(List& terms, const std::string& term) {
    if (!term.empty()) {
        terms.emplace_back(term);
    }
}

} // namespace vesk

#include "FoldedString.h"

#include "Utf8.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace vesk {

namespace {

constexpr size_t bitsPerWord = 32;

// Whether getOriginal, upper-casing the lower character in its place, gives the name's one back.
// Past a change of length the marks no longer line up with the lower text at all.
bool foldsBack(wchar_t nameChar, wchar_t lowerChar, int nameLength, int lowerLength) {
    if (nameChar >= L'A' && nameChar <= L'Z')
        return true;
    return nameLength == lowerLength && Utf8::toUpperChar(lowerChar) == nameChar;
}

} // namespace

FoldedString::FoldedString(const std::string& name) : lower(Utf8::toLower(name)) {
    const char* const nameEnd = name.c_str() + name.size();
    const char* const lowerEnd = lower.c_str() + lower.size();
    const char* n = name.c_str();
    const char* l = lower.c_str();
    while (n < nameEnd) {
        // An invalid lead byte leaves the code point unwritten.
        wchar_t nameChar = 0;
        wchar_t lowerChar = 0;
        const int nameDecoded = Utf8::decodeChar(n, nameChar);
        const int nameLength = std::abs(nameDecoded);
        // Lower-casing may change a sequence's length, so the lower text can end first.
        int lowerLength = 0;
        if (l < lowerEnd)
            lowerLength = std::abs(Utf8::decodeChar(l, lowerChar));

        // An invalid sequence lower-cases to one "_", which no mark turns back into it, even where
        // the sequence reads as "_" itself.
        const bool invalid = nameDecoded < 0;
        if (nameChar != lowerChar || invalid) {
            mark(static_cast<size_t>(n - name.c_str()), (std::max(name.size(), lower.size()) + bitsPerWord - 1) / bitsPerWord);
            if (!unfoldable && (invalid || !foldsBack(nameChar, lowerChar, nameLength, lowerLength)))
                unfoldable = std::make_unique<std::string>(name);
        }
        n += nameLength;
        l += lowerLength;
    }
}

FoldedString::FoldedString(FoldedString&& other) noexcept
    : lower(std::move(other.lower)), firstMarks(std::exchange(other.firstMarks, 0)),
      markWords(std::exchange(other.markWords, 0)), moreMarks(std::move(other.moreMarks)),
      unfoldable(std::move(other.unfoldable)) {
    other.lower.clear();
}

FoldedString& FoldedString::operator=(FoldedString&& other) noexcept {
    if (this == &other)
        return *this;
    lower = std::move(other.lower);
    other.lower.clear();
    firstMarks = std::exchange(other.firstMarks, 0);
    markWords = std::exchange(other.markWords, 0);
    moreMarks = std::move(other.moreMarks);
    unfoldable = std::move(other.unfoldable);
    return *this;
}

void FoldedString::mark(size_t position, size_t words) {
    if (markWords == 0) {
        markWords = static_cast<uint32_t>(words);
        if (words > 1)
            moreMarks.reset(new uint32_t[words - 1]());
    }
    const size_t word = position / bitsPerWord;
    const uint32_t bit = 1u << (position % bitsPerWord);
    if (word == 0)
        firstMarks |= bit;
    else
        moreMarks[word - 1] |= bit;
}

bool FoldedString::isMarked(size_t position) const {
    const size_t word = position / bitsPerWord;
    if (word >= markWords)
        return false;
    const uint32_t bits = word == 0 ? firstMarks : moreMarks[word - 1];
    return (bits & (1u << (position % bitsPerWord))) != 0;
}

std::string FoldedString::getOriginal() const {
    if (isLowerOnly())
        return lower;
    if (unfoldable)
        return *unfoldable;

    std::string original;
    original.reserve(lower.size());
    size_t p = 0;
    while (p < lower.size()) {
        if (isMarked(p)) {
            wchar_t c;
            const int length = std::abs(Utf8::decodeChar(lower.c_str() + p, c));
            Utf8::encodeChar(original, Utf8::toUpperChar(c));
            p += static_cast<size_t>(length);
        } else {
            original += lower[p];
            ++p;
        }
    }
    return original;
}

} // namespace vesk

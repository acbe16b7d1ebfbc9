#include "FoldedString.h"

#include "Utf8.h"

#include <algorithm>
#include <cstdlib>

namespace vesk {

namespace {

constexpr size_t bitsPerWord = 32;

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
        const int nameLength = std::abs(Utf8::decodeChar(n, nameChar));
        // Lower-casing may change a sequence's length, so the lower text can end first.
        int lowerLength = 0;
        if (l < lowerEnd)
            lowerLength = std::abs(Utf8::decodeChar(l, lowerChar));

        if (nameChar != lowerChar) {
            if (!marks) {
                markWords = (std::max(name.size(), lower.size()) + bitsPerWord - 1) / bitsPerWord;
                marks.reset(new uint32_t[markWords]());
            }
            const auto position = static_cast<size_t>(n - name.c_str());
            marks[position / bitsPerWord] |= 1u << (position % bitsPerWord);
        }
        n += nameLength;
        l += lowerLength;
    }
}

bool FoldedString::isMarked(size_t position) const {
    const size_t word = position / bitsPerWord;
    return word < markWords && (marks[word] & (1u << (position % bitsPerWord))) != 0;
}

std::string FoldedString::getOriginal() const {
    if (!marks)
        return lower;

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

#ifndef TORVANE_FOLDEDSTRING_H
#define TORVANE_FOLDEDSTRING_H

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// A name kept lower-cased for lookups, with one bit per byte marking where
// letters were upper case so the original can still be shown. Names that
// were lower case already carry no marks at all.
class FoldedString {
public:
    explicit FoldedString(const std::string& name);
    FoldedString(FoldedString&& other) noexcept = default;
    FoldedString& operator=(FoldedString&& other) noexcept = default;
    FoldedString(const FoldedString&) = delete;
    FoldedString& operator=(const FoldedString&) = delete;

    std::string getOriginal() const;
    bool isLowerOnly() const { return !marks; }

    // Bit (p % 32) of word (p / 32) marks the byte position p; empty when lower only.
    const uint32_t* getMarks() const { return marks.get(); }

    std::string lower;

private:
    bool isMarked(size_t position) const;

    std::unique_ptr<uint32_t[]> marks;
    // Words in marks: covers every byte position of both the name and the lower text.
    size_t markWords = 0;
};

} // namespace vesk

#endif

#ifndef TORVANE_FOLDEDSTRING_H
#define TORVANE_FOLDEDSTRING_H

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

// A name kept lower-cased for lookups, with one bit per byte marking where
// letters were upper case so the original can still be shown. Names that
// were lower case already carry no marks at all. The few names the marks
// cannot rebuild (a letter whose lower case has another length, or does not
// upper-case back to it) keep a copy of the original as well.
class FoldedString {
public:
    explicit FoldedString(const std::string& name);
    // The source is left empty and lower only.
    FoldedString(FoldedString&& other) noexcept;
    FoldedString& operator=(FoldedString&& other) noexcept;
    FoldedString(const FoldedString&) = delete;
    FoldedString& operator=(const FoldedString&) = delete;

    std::string getOriginal() const;
    bool isLowerOnly() const { return markWords == 0; }
    // Whether the byte position p was marked as upper case.
    bool isMarked(size_t position) const;

    std::string lower;

private:
    void mark(size_t position, size_t words);

    // Bit (p % 32) of word (p / 32) marks the byte position p. The first word sits inline: most
    // names are under 32 bytes, and an allocation of its own would cost more than the name.
    uint32_t firstMarks = 0;
    // Words of marks, 0 when lower only: they cover every byte position of both the name and the lower text.
    uint32_t markWords = 0;
    // Words 1 to markWords - 1.
    std::unique_ptr<uint32_t[]> moreMarks;
    std::unique_ptr<std::string> unfoldable;
};

} // namespace vesk

#endif

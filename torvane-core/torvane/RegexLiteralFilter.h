#ifndef TORVANE_REGEXLITERALFILTER_H
#define TORVANE_REGEXLITERALFILTER_H

#include <optional>
#include <string>
#include <vector>

namespace vesk {

// A cheap first test for a case-sensitive regular expression: literals of which every text that
// the expression finds a match in holds at least one. A text holding none of them cannot match, so
// the expression need not run on it; one holding any still has to be matched. Expressions whose
// syntax goes beyond groups, alternatives, quantifiers, classes, escaped punctuation and anchors
// (flags, back references, letter escapes and the like) get no filter, as do those that can match
// without any literal.
class RegexLiteralFilter {
public:
    // Empty when no filter can be derived from the expression.
    static std::optional<RegexLiteralFilter> fromExpression(const std::string& expression);

    // False only when the expression cannot match anywhere in the text.
    bool mayMatch(const std::string& text) const noexcept;

    const std::vector<std::string>& getLiterals() const noexcept { return literals; }

private:
    explicit RegexLiteralFilter(std::vector<std::string> literals) : literals(std::move(literals)) {}

    std::vector<std::string> literals;
};

} // namespace vesk

#endif

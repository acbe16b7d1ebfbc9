#ifndef TORVANE_STRINGMATCH_H
#define TORVANE_STRINGMATCH_H

#include <torvane/SubstringSearch.h>

#include <boost/regex.hpp>

#include <string>
#include <variant>

namespace vesk {

// The core's reusable text matcher: the owner assigns pattern, picks a method, prepares once and
// then matches any number of texts. Matching only reads, so many threads may match with one
// prepared instance; the owner keeps pattern, setMethod and prepare from running meanwhile.
class StringMatch {
public:
    // The numbers are the web API's.
    enum Method {
        PARTIAL = 0,
        REGEX = 1,
        WILDCARD = 2,
        EXACT = 3,
    };

    // Assigned directly by the owner before prepare.
    std::string pattern;

    Method getMethod() const noexcept;
    // Empties the compiled form; a number that is no method only clears the wildcard flag.
    void setMethod(int method);
    // False, leaving the matcher as it was, for an empty pattern; false for an expression that does
    // not compile, which is logged and leaves a matcher that matches nothing.
    bool prepare();
    // Whether the pattern compiles as an expression of the REGEX method, without logging.
    static bool isValidExpression(const std::string& pattern);
    // Never true for an empty text.
    bool match(const std::string& text) const;

    bool operator==(const StringMatch& other) const;

    static StringMatch fromPattern(const std::string& pattern, Method method);

private:
    using Terms = SubstringSearch::List;
    using ExactText = std::string;
    using Expression = boost::regex;

    bool prepareExpression();

    std::variant<Terms, ExactText, Expression> matcher;
    bool wildcard = false;
};

} // namespace vesk

#endif

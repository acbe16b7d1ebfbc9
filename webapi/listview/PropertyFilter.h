#ifndef TORVANE_WEBAPI_PROPERTYFILTER_H
#define TORVANE_WEBAPI_PROPERTYFILTER_H

#include "listview/Property.h"

#include <torvane/StringMatch.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

namespace webserver {

// One filter of a list view: a pattern that may start with a comparison operator (">=5MiB", "<2d",
// "!=0") and end with a size, time or speed unit, tested against one property or all of them. It
// knows nothing of item types: the list view binds three getters to each tested item.
//
// prepare runs on request threads and holds the filter's lock exclusively; a matching pass holds a
// Matcher (the shared side) from its first item to its last, so a pattern never changes during a
// pass. The id never changes.
class PropertyFilter {
public:
    enum ComparisonOp : int32_t {
        EQUAL = 0,
        GREATER_EQUAL = 1,
        LESS_EQUAL = 2,
        GREATER = 3,
        LESS = 4,
        NOT_EQUAL = 5,
        NONE = 6,
    };

    using Ptr = std::shared_ptr<PropertyFilter>;

    // The shared side of a filter's lock for one matching pass; movable, so a pass keeps one per
    // filter in a vector.
    class Matcher {
    public:
        explicit Matcher(Ptr filter) : filter(std::move(filter)), lock(this->filter->lock) {}

        // NumberGetter: (position) -> double; TextGetter: (position) -> string;
        // CustomFilter: (position, StringMatch, double) -> bool.
        template <class NumberGetter, class TextGetter, class CustomFilter>
        bool match(const NumberGetter& number, const TextGetter& text, const CustomFilter& custom) const {
            return filter->match(number, text, custom);
        }
        bool isEmpty() const { return filter->isEmptyUnlocked(); }

    private:
        Ptr filter;
        std::shared_lock<std::shared_mutex> lock;
    };

    explicit PropertyFilter(const PropertyList& properties);
    PropertyFilter(const PropertyFilter&) = delete;
    PropertyFilter& operator=(const PropertyFilter&) = delete;

    // Never fails: a pattern that holds no number gives the number 0.
    void prepare(const std::string& pattern, int32_t method, int32_t propertyIndex);
    // False when prepare would compile the text matcher from a regular expression that does not
    // compile, which would match nothing; true where no expression is compiled.
    bool compilesPattern(const std::string& pattern, int32_t method, int32_t propertyIndex) const;
    bool empty() const;
    uint32_t getId() const noexcept { return id; }

    // The caller holds a Matcher on this filter.
    template <class NumberGetter, class TextGetter, class CustomFilter>
    bool match(const NumberGetter& number, const TextGetter& text, const CustomFilter& custom) const;

    // The unit readers: the value of the pattern, and whether a unit ended it. A time is the instant
    // that lies the duration back from now (seconds since the epoch).
    static double parseTime(const std::string& pattern, bool& hasUnit);
    static double parseSize(const std::string& pattern, bool& hasUnit);
    static double parseSpeed(const std::string& pattern, bool& hasUnit);

private:
    bool isEmptyUnlocked() const noexcept { return matcher.pattern.empty(); }
    bool isValidPosition(int32_t position) const noexcept { return position >= 0 && position < propertyCount; }
    // The pattern less a leading comparison operator, which goes to op (NONE without one).
    static std::string splitComparison(const std::string& pattern, ComparisonOp& op);
    void parseComparison(const std::string& pattern);
    void prepareNumbers();
    void prepareText();
    bool matchesNumber(double value) const;

    mutable std::shared_mutex lock;
    const uint32_t id;
    const PropertyList properties;
    int32_t matchMethod = 0;
    int32_t propertyIndex;
    FilterType numericType = FilterType::TEXT;
    const int32_t propertyCount;
    vesk::StringMatch matcher;
    double numericValue = 0;
    ComparisonOp comparisonOp = NONE;
};

template <class NumberGetter, class TextGetter, class CustomFilter>
bool PropertyFilter::match(const NumberGetter& number, const TextGetter& text, const CustomFilter& custom) const {
    if (isEmptyUnlocked()) {
        return true;
    }

    if (isValidPosition(propertyIndex)) {
        switch (properties[static_cast<size_t>(propertyIndex)].filterType) {
            case FilterType::LIST_NUMERIC:
            case FilterType::LIST_TEXT:
                return custom(propertyIndex, matcher, numericValue);
            case FilterType::TEXT:
                return matcher.match(text(propertyIndex));
            default:
                return matchesNumber(number(propertyIndex));
        }
    }

    for (int32_t position = 0; position < propertyCount; ++position) {
        if (properties[static_cast<size_t>(position)].filterType != numericType) {
            continue;
        }
        const bool passed =
            comparisonOp != NONE ? matchesNumber(number(position)) : matcher.match(text(position));
        if (passed) {
            return true;
        }
    }
    return false;
}

} // namespace webserver

#endif

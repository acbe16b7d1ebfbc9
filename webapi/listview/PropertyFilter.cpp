/*
 * Turns a filter pattern into a comparison operator plus either a number or a prepared text
 * matcher, and tests numbers against the result. prepare works in a fixed order: it splits off the
 * operator, settles the match method, then reads the rest by the chosen property's type, or by its
 * unit when no single property is chosen. match relies on the fields prepare leaves behind, so
 * both must treat each property type alike. prepare writes those fields under the exclusive lock,
 * while empty and compilesPattern take the shared one.
 */
#include "listview/PropertyFilter.h"

#include <torvane/Util.h>

#include <boost/algorithm/string/predicate.hpp>

#include <atomic>
#include <ctime>
#include <mutex>

namespace webserver {

namespace {

// Atomic, so filters created on several threads at once still get different ids; the counter wraps
// to 0 after 2^32 of them.
std::atomic<uint32_t> nextFilterId{0};

struct Unit {
    const char* name;
    double multiplier;
};

// Tried in order; the first that ends the pattern wins, so "min" never reads as months.
constexpr Unit timeUnits[] = {
    {"y", 31536000}, {"m", 2592000}, {"w", 604800}, {"d", 86400}, {"h", 3600}, {"min", 60}, {"s", 1},
};
// "1KiB" is 1024 but "1KB" is 1000. A lone "B" or "K" is not listed, so such a pattern counts as
// having no unit.
constexpr Unit sizeUnits[] = {
    {"TiB", 1099511627776.0}, {"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0},
    {"TB", 1e12},             {"GB", 1e9},           {"MB", 1e6},        {"KB", 1e3},
};
// Bits per second, as bytes per second.
constexpr Unit speedUnits[] = {
    {"tbit", 125e9},          {"gbit", 125e6},       {"mbit", 125e3},   {"kbit", 125},
    {"tibit", 137438953472.0}, {"gibit", 134217728.0}, {"mibit", 131072.0}, {"kibit", 128},
};

// The text before the unit that ends the pattern, and the unit's multiplier (1 without one).
template <size_t N>
std::string splitUnit(const std::string& pattern, const Unit (&units)[N], double& multiplier, bool& hasUnit) {
    for (const auto& unit : units) {
        // Case is ignored, so against timeUnits "5M" means five months, 12960000 seconds.
        if (boost::algorithm::iends_with(pattern, unit.name)) {
            multiplier = unit.multiplier;
            hasUnit = true;
            return pattern.substr(0, pattern.size() - std::char_traits<char>::length(unit.name));
        }
    }
    // "5s" and "5" both give the multiplier 1; only hasUnit tells them apart.
    multiplier = 1;
    hasUnit = false;
    return pattern;
}

} // namespace

// propertyIndex starts one past the last position, which isValidPosition rejects, so a new filter
// is aimed at all properties.
PropertyFilter::PropertyFilter(const PropertyList& properties)
    : id(nextFilterId++), properties(properties), propertyIndex(static_cast<int32_t>(properties.size())),
      propertyCount(static_cast<int32_t>(properties.size())) {}

bool PropertyFilter::empty() const {
    std::shared_lock<std::shared_mutex> l(lock);
    return isEmptyUnlocked();
}

double PropertyFilter::parseTime(const std::string& pattern, bool& hasUnit) {
    double multiplier;
    const auto number = vesk::Util::toInt64(splitUnit(pattern, timeUnits, multiplier, hasUnit));
    // A huge number saturates here, where a plain signed multiplication would overflow, which is
    // undefined.
    const auto duration = vesk::Util::multiplySaturated(number, static_cast<int64_t>(multiplier));
    // Zero and negative durations are returned as they are, so "=0" tests for a stored time of 0
    // and not for the present second.
    if (duration <= 0) {
        return static_cast<double>(duration);
    }
    // With the clock at 1000000, "2d" gives 1000000 - 172800 = 827200. The clock is read once per
    // parse, so the instant stays put until prepare runs again.
    return static_cast<double>(static_cast<int64_t>(std::time(nullptr)) - duration);
}

double PropertyFilter::parseSize(const std::string& pattern, bool& hasUnit) {
    double multiplier;
    return vesk::Util::toDouble(splitUnit(pattern, sizeUnits, multiplier, hasUnit)) * multiplier;
}

// "8mbit" gives 8 * 125000 = 1000000 bytes per second.
double PropertyFilter::parseSpeed(const std::string& pattern, bool& hasUnit) {
    double multiplier;
    return vesk::Util::toDouble(splitUnit(pattern, speedUnits, multiplier, hasUnit)) * multiplier;
}

std::string PropertyFilter::splitComparison(const std::string& pattern, ComparisonOp& op) {
    // The two-character operators must come first: with ">" ahead of ">=", the pattern ">=5" would
    // split into GREATER and "=5".
    static const std::pair<const char*, ComparisonOp> operators[] = {
        {">=", GREATER_EQUAL}, {"<=", LESS_EQUAL}, {"==", EQUAL}, {"!=", NOT_EQUAL},
        {"<", LESS},           {">", GREATER},     {"=", EQUAL},
    };

    for (const auto& [text, found] : operators) {
        if (boost::algorithm::starts_with(pattern, text)) {
            op = found;
            return pattern.substr(std::char_traits<char>::length(text));
        }
    }
    op = NONE;
    return pattern;
}

// The caller holds the lock exclusively. A pattern that is only an operator, such as ">=", leaves
// an empty text, and match then passes every item.
void PropertyFilter::parseComparison(const std::string& pattern) {
    matcher.pattern = splitComparison(pattern, comparisonOp);
}

// Works out which branch prepare would take without changing the filter, so a change to the
// branches of one must be made in the other.
bool PropertyFilter::compilesPattern(const std::string& pattern, int32_t method, int32_t index) const {
    std::shared_lock<std::shared_mutex> l(lock);
    ComparisonOp op;
    const auto text = splitComparison(pattern, op);
    // prepare ignores the given method when there is an operator and keeps the current one, so
    // that is the one to check.
    const auto textMethod = op == NONE ? method : matchMethod;
    if (text.empty() || textMethod != vesk::StringMatch::REGEX) {
        return true;
    }
    // With a valid position only the two text types reach prepareText. Without one, an operator
    // sends the pattern to prepareNumbers, where no expression is compiled.
    const bool matchesText =
        isValidPosition(index) ? properties[static_cast<size_t>(index)].filterType == FilterType::TEXT ||
                                     properties[static_cast<size_t>(index)].filterType == FilterType::LIST_TEXT
                               : op == NONE;
    if (!matchesText) {
        return true;
    }
    return vesk::StringMatch::isValidExpression(text);
}

void PropertyFilter::prepareText() {
    matcher.setMethod(matchMethod);
    matcher.prepare();
}

// Used for an operator without a chosen property: the unit decides which properties match visits.
// ">5MiB" tests only the SIZE ones, and ">5" only the NUMERIC_OTHER ones.
void PropertyFilter::prepareNumbers() {
    const auto& pattern = matcher.pattern;
    bool hasUnit = false;
    // Every reader overwrites hasUnit and the condition tests it straight after, so the first unit
    // table that knows the ending wins.
    if (const auto time = parseTime(pattern, hasUnit); hasUnit) {
        numericType = FilterType::TIME;
        numericValue = time;
    } else if (const auto size = parseSize(pattern, hasUnit); hasUnit) {
        numericType = FilterType::SIZE;
        numericValue = size;
    } else if (const auto speed = parseSpeed(pattern, hasUnit); hasUnit) {
        numericType = FilterType::SPEED;
        numericValue = speed;
    } else {
        numericType = FilterType::NUMERIC_OTHER;
        numericValue = vesk::Util::toDouble(pattern);
    }
}

void PropertyFilter::prepare(const std::string& pattern, int32_t method, int32_t index) {
    std::unique_lock<std::shared_mutex> l(lock);
    parseComparison(pattern);
    // An operator keeps the method the filter had: ">abc" is no regular expression.
    if (comparisonOp == NONE) {
        matchMethod = method;
    }
    // Without a chosen property or an operator this stays TEXT, which makes match try the text
    // properties alone.
    numericType = FilterType::TEXT;
    propertyIndex = index;

    bool hasUnit;
    // An index outside the table, such as -1 or propertyCount, stands for all properties.
    if (isValidPosition(index)) {
        switch (properties[static_cast<size_t>(index)].filterType) {
            case FilterType::SIZE:
                numericType = FilterType::SIZE;
                // hasUnit is not needed here, as the property fixes the type: a plain "5" on a
                // size means 5 bytes.
                numericValue = parseSize(matcher.pattern, hasUnit);
                break;
            case FilterType::TIME:
                numericType = FilterType::TIME;
                numericValue = parseTime(matcher.pattern, hasUnit);
                break;
            case FilterType::SPEED:
                numericType = FilterType::SPEED;
                numericValue = parseSpeed(matcher.pattern, hasUnit);
                break;
            case FilterType::NUMERIC_OTHER:
            case FilterType::LIST_NUMERIC:
                numericType = FilterType::NUMERIC_OTHER;
                numericValue = vesk::Util::toDouble(matcher.pattern);
                break;
            case FilterType::TEXT:
            case FilterType::LIST_TEXT:
                prepareText();
                break;
        }
    } else if (comparisonOp == NONE) {
        prepareText();
    } else {
        prepareNumbers();
    }
}

bool PropertyFilter::matchesNumber(double value) const {
    // A time is an instant that long ago, so "more than two days" lies before it.
    const bool reversed = numericType == FilterType::TIME;
    switch (comparisonOp) {
        case EQUAL:
        case NONE:
            // The equality is exact: "5MiB" on a size passes 5242880 and nothing a byte off. A
            // number property without an operator is tested the same way.
            return value == numericValue;
        case NOT_EQUAL:
            return value != numericValue;
        case GREATER_EQUAL:
            // If "2d" gave 827200, ">=2d" passes the older time 800000 and rejects 900000.
            return reversed ? value <= numericValue : value >= numericValue;
        case LESS_EQUAL:
            return reversed ? value >= numericValue : value <= numericValue;
        case GREATER:
            return reversed ? value < numericValue : value > numericValue;
        case LESS:
            return reversed ? value > numericValue : value < numericValue;
    }
    return false;
}

} // namespace webserver

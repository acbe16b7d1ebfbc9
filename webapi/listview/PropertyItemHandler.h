#ifndef TORVANE_WEBAPI_PROPERTYITEMHANDLER_H
#define TORVANE_WEBAPI_PROPERTYITEMHANDLER_H

#include "listview/Property.h"

#include <torvane/Util.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace vesk {
class StringMatch;
}

namespace webserver {

// What a custom order compares, for item types whose order can be read once per item: the group
// first, lower first, then the text in natural order. A sort reads each item once instead of twice
// per comparison, which matters when reading an item takes locks.
struct CustomSortKey {
    int group = 0;
    std::string text;
};

inline int compareCustomSortKeys(const CustomSortKey& a, const CustomSortKey& b) {
    if (a.group != b.group) {
        return a.group < b.group ? -1 : 1;
    }
    return vesk::Util::naturalCompare(a.text, b.text);
}

// The functions that read the properties of one item type. Each answers only for the ids whose
// methods need it; the callers pick the function by the property's method without a further test.
// One constant per item type, built right after its table; the table must outlive it.
template <class ItemT>
struct PropertyItemHandler {
    using TextGetter = std::function<std::string(const ItemT&, int)>;
    using NumberGetter = std::function<double(const ItemT&, int)>;
    using CustomSorter = std::function<int(const ItemT&, const ItemT&, int)>;
    using JsonGetter = std::function<nlohmann::json(const ItemT&, int)>;
    using CustomFilter = std::function<bool(const ItemT&, int, const vesk::StringMatch&, double)>;
    using CustomSortKeyGetter = std::function<CustomSortKey(const ItemT&, int)>;

    PropertyItemHandler(const PropertyList& properties, TextGetter textGetter, NumberGetter numberGetter,
                        CustomSorter customSorter, JsonGetter jsonGetter, CustomFilter customFilter = nullptr,
                        CustomSortKeyGetter customSortKeyGetter = nullptr)
        : properties(properties), textGetter(std::move(textGetter)), numberGetter(std::move(numberGetter)),
          customSorter(std::move(customSorter)), jsonGetter(std::move(jsonGetter)),
          customFilter(std::move(customFilter)), customSortKeyGetter(std::move(customSortKeyGetter)) {}

    const PropertyList& properties;
    const TextGetter textGetter;
    const NumberGetter numberGetter;
    const CustomSorter customSorter;
    const JsonGetter jsonGetter;
    // Empty for item types without a list property that it could test.
    const CustomFilter customFilter;
    // Empty where the custom order is no key; where set, it orders as customSorter does.
    const CustomSortKeyGetter customSortKeyGetter;
};

} // namespace webserver

#endif

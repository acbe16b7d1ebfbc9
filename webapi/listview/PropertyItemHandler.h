#ifndef TORVANE_WEBAPI_PROPERTYITEMHANDLER_H
#define TORVANE_WEBAPI_PROPERTYITEMHANDLER_H

#include "listview/Property.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vesk {
class StringMatch;
}

namespace webserver {

// What a custom order compares, for properties whose order can be read once per item: the group
// first, lower first, then the bytes (texts in natural order give Util::naturalSortKey). A sort
// reads each item once instead of twice per comparison, and compares plain bytes.
struct CustomSortKey {
    int group = 0;
    std::string bytes;

    bool operator<(const CustomSortKey& other) const {
        return group != other.group ? group < other.group : bytes < other.bytes;
    }
};

inline int compareCustomSortKeys(const CustomSortKey& a, const CustomSortKey& b) {
    return a < b ? -1 : b < a ? 1 : 0;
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
                        CustomSortKeyGetter customSortKeyGetter = nullptr, std::vector<int> keyedSortProperties = {})
        : properties(properties), textGetter(std::move(textGetter)), numberGetter(std::move(numberGetter)),
          customSorter(std::move(customSorter)), jsonGetter(std::move(jsonGetter)),
          customFilter(std::move(customFilter)), customSortKeyGetter(std::move(customSortKeyGetter)),
          keyedSortProperties(std::move(keyedSortProperties)) {}

    bool hasSortKey(int property) const {
        return customSortKeyGetter && std::find(keyedSortProperties.begin(), keyedSortProperties.end(), property) !=
                                          keyedSortProperties.end();
    }

    const PropertyList& properties;
    const TextGetter textGetter;
    const NumberGetter numberGetter;
    const CustomSorter customSorter;
    const JsonGetter jsonGetter;
    // Empty for item types without a list property that it could test.
    const CustomFilter customFilter;
    // Serves the custom properties listed below it, ordering them as customSorter does; the
    // others' custom order is no key.
    const CustomSortKeyGetter customSortKeyGetter;
    const std::vector<int> keyedSortProperties;
};

} // namespace webserver

#endif

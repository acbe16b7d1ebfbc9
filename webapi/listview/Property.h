#ifndef TORVANE_WEBAPI_PROPERTY_H
#define TORVANE_WEBAPI_PROPERTY_H

#include <cstdint>
#include <string>
#include <vector>

namespace webserver {

// The kind of value a list view filter compares.
enum class FilterType : int32_t {
    TEXT = 0,
    SIZE = 1,
    TIME = 2,
    SPEED = 3,
    NUMERIC_OTHER = 4,
    // Tested only by the item type's custom filter, with the pattern read as a number or as text.
    LIST_NUMERIC = 6,
    LIST_TEXT = 7,
};

// How a property becomes JSON.
enum class SerializationMethod : int32_t {
    TEXT = 0,
    NUMERIC = 1,
    BOOL = 2,
    CUSTOM = 3,
};

// How a list view orders items by a property.
enum class SortMethod : int32_t {
    TEXT = 0,
    NUMERIC = 1,
    CUSTOM = 2,
    NONE = 3,
};

// One field of a list item. The id is the entry's position in its table.
struct Property {
    int32_t id;
    std::string name;
    FilterType filterType;
    SerializationMethod serializationMethod;
    SortMethod sortMethod;
};

// Built once before main runs and never changed.
using PropertyList = std::vector<Property>;

} // namespace webserver

#endif

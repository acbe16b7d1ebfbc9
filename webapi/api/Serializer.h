#ifndef TORVANE_WEBAPI_SERIALIZER_H
#define TORVANE_WEBAPI_SERIALIZER_H

#include "listview/PropertyItemHandler.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <set>
#include <stdexcept>

namespace webserver {

// The one JSON form of each object in the API. The item serialisers need, beside the handler, a
// function itemIdOf(item) found by argument-dependent lookup: the identifier that routes address the
// item by, written as "id".
class Serializer {
public:
    using json = nlohmann::json;
    using PropertyIdSet = std::set<int>;

    Serializer() = delete;

    // Null for an empty id set.
    template <class ItemT>
    static json serializeItemProperties(const ItemT& item, const PropertyItemHandler<ItemT>& handler,
                                        const PropertyIdSet& propertyIds) {
        json result;
        for (auto id : propertyIds) {
            const auto& property = handler.properties.at(static_cast<size_t>(id));
            switch (property.serializationMethod) {
                case SerializationMethod::TEXT:
                    result[property.name] = handler.textGetter(item, id);
                    break;
                case SerializationMethod::NUMERIC:
                    result[property.name] = handler.numberGetter(item, id);
                    break;
                case SerializationMethod::BOOL:
                    result[property.name] = handler.numberGetter(item, id) != 0;
                    break;
                case SerializationMethod::CUSTOM:
                    result[property.name] = handler.jsonGetter(item, id);
                    break;
            }
        }
        return result;
    }

    template <class ItemT>
    static json serializeItem(const ItemT& item, const PropertyItemHandler<ItemT>& handler) {
        PropertyIdSet ids;
        for (const auto& property : handler.properties) {
            ids.insert(property.id);
        }
        auto result = serializeItemProperties(item, handler, ids);
        result["id"] = itemIdOf(item);
        return result;
    }

    // The last count items (all of them for 0 or a count not below the size), oldest first.
    // Throws std::domain_error "Invalid range" for a negative count, unless there are no items.
    template <class Container, class ItemSerializer>
    static json serializeFromEnd(int count, const Container& items, const ItemSerializer& serializeItem) {
        auto result = json::array();
        if (items.empty()) {
            return result;
        }
        if (count < 0) {
            throw std::domain_error("Invalid range");
        }
        auto first = items.begin();
        const auto size = items.size();
        if (count > 0 && static_cast<size_t>(count) < size) {
            std::advance(first, size - static_cast<size_t>(count));
        }
        for (auto i = first; i != items.end(); ++i) {
            result.push_back(serializeItem(*i));
        }
        return result;
    }

    // Throws std::domain_error "Invalid range" for a window outside a non-empty set.
    template <class ItemT, class Container>
    static json serializeItemRange(int start, int count, const Container& items,
                                   const PropertyItemHandler<ItemT>& handler) {
        auto result = json::array();
        if (items.empty()) {
            return result;
        }
        const auto size = static_cast<int>(items.size());
        if (start < 0 || start >= size || count < 1) {
            throw std::domain_error("Invalid range");
        }
        auto i = std::next(items.begin(), start);
        for (int taken = 0; taken < count && i != items.end(); ++taken, ++i) {
            result.push_back(serializeItem(*i, handler));
        }
        return result;
    }
};

} // namespace webserver

#endif

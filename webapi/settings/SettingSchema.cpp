/*
 * Converts between setting items and their JSON definitions, and checks JSON values against an
 * item. Posted definitions go through parseDefinition, which checks the default with the same
 * validateValueByType that validateValue uses for later values. That function passes plain values
 * to parseValueByType and the elements of struct lists to validateObject, which calls
 * validateValue again for each field. Enum options are compared last, on the converted value.
 * Refused input ends in a raised field error, and callers go on with the returned JSON, which can
 * differ from what was sent.
 */
#include "settings/SettingSchema.h"

#include "api/JsonFields.h"
#include "api/RequestDecoder.h"

#include <torvane/Util.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

namespace webserver {

using vesk::Util;

namespace {

// An item with this maximum is described without a "max" member.
constexpr int NO_MAXIMUM = std::numeric_limits<int>::max();

// A member given as null counts as missing. After a true result, at() on the same name can't fail.
bool hasMember(const nlohmann::json& object, const std::string& name) {
    if (!object.is_object())
        return false;
    const auto member = object.find(name);
    return member != object.end() && !member->is_null();
}

// Each element of a struct list is filled out with the defaults of the fields it lacks, so a short
// value of many elements and fields, or of long defaults, would grow into a vast one, and a request
// may hold many such lists. A list may grow to a bounded multiple of its own text (that of its
// elements and of the defaults): each member filled in counts a fixed cost and its default's text.
constexpr size_t FILLED_MEMBER_BYTES = 64;
constexpr size_t MAX_FILL_RATIO = 64;

// Invalid UTF-8 is replaced while dumping, as the library's default handling would throw in the
// middle of a size estimate.
size_t textSize(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// Has to run before the elements are validated, because validateObject is what fills them out. The
// defaults are measured once per field here, not again for every element.
void checkFilledSize(const std::string& field, const nlohmann::json::array_t& elements,
                     const ApiSettingItem::FieldList& objectFields) {
    std::vector<size_t> defaultSizes;
    size_t text = 0;
    for (const auto objectField : objectFields) {
        defaultSizes.push_back(textSize(objectField->getDefaultValue()));
        text += defaultSizes.back();
    }
    for (const auto& element : elements)
        text += textSize(element);

    const auto refuse = [&field] {
        JsonFields::raiseFieldError(field, INVALID, "The list holds too many elements for its fields");
    };
    // Each field is looked up in each element, so their product is bounded by the text first.
    if (elements.size() * objectFields.size() > text)
        refuse();
    size_t filled = 0;
    for (const auto& element : elements) {
        for (size_t i = 0; i < objectFields.size(); ++i) {
            // Uses the same test as validateObject: a member that is present but null is not
            // filled in, so it adds nothing. An element that isn't an object counts as lacking all
            // fields.
            if (!element.is_object() || !element.contains(objectFields[i]->name))
                filled += FILLED_MEMBER_BYTES + defaultSizes[i];
        }
    }
    // Take one field whose default is 1000 bytes long. With 50 elements of "{}" the text is 1100
    // and filled is 53200, which divides to 831 and passes; with 100 elements the text is 1200 and
    // filled is 106400, which divides to 1662 and is refused. Dividing filled, rather than
    // multiplying text, can't overflow.
    if (filled / MAX_FILL_RATIO > text)
        refuse();
}

} // namespace

std::string SettingSchema::typeToString(Type type) {
    // In the order of ApiSettingItem::Type.
    static const std::string names[] = {"number", "boolean", "string", "existing_file_path", "file_path",
                                        "directory_path", "text", "list", "struct", "hinted_user", "hub_url"};
    // Catches a type added without a name, but not two names in the wrong order.
    static_assert(std::size(names) == ApiSettingItem::TYPE_LAST);
    if (type < 0 || type >= ApiSettingItem::TYPE_LAST)
        return std::string();
    return names[type];
}

// With optional set, a missing, null or empty type gives TYPE_LAST, meaning no type; otherwise the
// member is required.
SettingSchema::Type SettingSchema::parseType(const std::string& field, const json& definition, bool optional) {
    std::string text;
    if (!optional) {
        text = JsonFields::parseString(field, JsonFields::lookupField(field, definition, true), false);
    } else {
        if (!hasMember(definition, field))
            return ApiSettingItem::TYPE_LAST;
        const auto& member = definition.at(field);
        // No type has an empty name, so the search below would refuse an empty text.
        if (member.is_string() && member.get_ref<const std::string&>().empty())
            return ApiSettingItem::TYPE_LAST;
        text = JsonFields::parseString(field, member, true);
    }

    // Searches through typeToString, so the table there is the one place that ties names to types.
    for (int type = 0; type < ApiSettingItem::TYPE_LAST; ++type) {
        if (typeToString(static_cast<Type>(type)) == text)
            return static_cast<Type>(type);
    }
    JsonFields::raiseFieldError(field, INVALID, "Invalid item type " + text);
}

// The inverse of parseDefinition, using the same member names; a member renamed in one has to be
// renamed in the other. Help, optional and options are written only when the item has them.
SettingSchema::json SettingSchema::definitionToJson(const ApiSettingItem& item) {
    json definition = {
        {"key", item.name},
        {"title", item.getTitle()},
        {"type", typeToString(item.type)},
        {"default_value", item.getDefaultValue()},
    };

    const auto help = item.getHelpText();
    if (!help.empty())
        definition["help"] = help;
    if (item.isOptional())
        definition["optional"] = true;

    const auto options = item.getEnumOptions();
    if (!options.empty()) {
        auto& list = definition["options"] = json::array();
        for (const auto& option : options)
            list.push_back({{"id", option.id}, {"name", option.name}});
    }

    // A list's limits apply to each of its numbers: without them a definition sent back (a menu
    // form) would check other limits, or refuse its own default.
    const bool numbers = item.type == ApiSettingItem::TYPE_NUMBER ||
                         (item.type == ApiSettingItem::TYPE_LIST && item.itemType == ApiSettingItem::TYPE_NUMBER);
    if (numbers) {
        const auto minMax = item.getMinMax();
        definition["min"] = minMax.min;
        if (minMax.max != NO_MAXIMUM)
            definition["max"] = minMax.max;
    }
    if (item.type == ApiSettingItem::TYPE_LIST) {
        definition["item_type"] = typeToString(item.itemType);
        const auto fields = item.getObjectFields();
        // Fields are described by the same function, so a nested definition has the same form as a
        // top-level one.
        if (item.itemType == ApiSettingItem::TYPE_STRUCT && !fields.empty()) {
            auto& list = definition["definitions"] = json::array();
            for (const auto field : fields)
                list.push_back(definitionToJson(*field));
        }
    }
    return definition;
}

// Reads the type first, since it decides which other members are required or looked at. Limits and
// field definitions must come before the default, which is checked against them. isListItem marks
// a field inside a struct list.
ExtensionSettingItem SettingSchema::parseDefinition(const json& definition, bool isListItem) {
    const auto key = JsonFields::parseString("key", JsonFields::lookupField("key", definition, true), false);
    const auto title = JsonFields::parseString("title", JsonFields::lookupField("title", definition, true), false);

    const auto type = parseType("type", definition, false);
    // Required for a list and optional for the other types.
    const auto itemType = parseType("item_type", definition, type != ApiSettingItem::TYPE_LIST);
    // This also bounds the recursion: a field can't be a list, so it never has definitions of its
    // own to parse.
    if (isListItem && type == ApiSettingItem::TYPE_LIST)
        JsonFields::raiseFieldError("type", INVALID,
                                    "Field of type " + typeToString(type) + " can't be used for list item");

    bool optional = false;
    if (hasMember(definition, "optional")) {
        optional = JsonFields::parseBool("optional", definition.at("optional"), true);
        if (optional && (type == ApiSettingItem::TYPE_NUMBER || type == ApiSettingItem::TYPE_BOOLEAN))
            JsonFields::raiseFieldError("optional", INVALID,
                                        "Field of type " + typeToString(type) + " can't be optional");
    }

    const auto help = JsonFields::readStringWithDefault("help", definition, std::string());

    // A limit that is missing or null keeps the initial value from MinMax.
    ApiSettingItem::MinMax minMax;
    if (hasMember(definition, "min"))
        minMax.min = JsonFields::parseInt("min", definition.at("min"), true);
    if (hasMember(definition, "max"))
        minMax.max = JsonFields::parseInt("max", definition.at("max"), true);

    ExtensionSettingItem::List objectDefinitions;
    if (type == ApiSettingItem::TYPE_LIST && itemType == ApiSettingItem::TYPE_STRUCT) {
        const auto fields = JsonFields::parseArray(
            "definitions", JsonFields::lookupField("definitions", definition, true), false);
        for (const auto& field : fields)
            objectDefinitions.push_back(parseDefinition(field, true));
    }

    // An item that isn't optional must state a default. An empty one is still allowed by the
    // check, unlike in validateValue, which goes by isOptional(). A refused default is reported
    // under the item's key, not under "default_value".
    const auto& defaultInput = JsonFields::lookupField("default_value", definition, !optional);
    const auto defaultValue = validateValueByType(defaultInput, key, type, itemType, true, minMax,
                                                  ApiSettingItem::pointersTo(objectDefinitions));

    // Options given for a type that doesn't support them are ignored, not refused.
    auto options = ApiSettingItem::supportsEnumOptions(type, itemType) ? parseEnumOptions(definition, type, itemType)
                                                                       : std::vector<ApiSettingItem::EnumOption>();
    if (!options.empty())
        validateEnumValue(defaultValue, key, type, itemType, options);

    // The field definitions are moved only now, as the check of the default used pointers to them.
    return ExtensionSettingItem(key, title, defaultValue, type, optional, minMax, std::move(objectDefinitions), help,
                                itemType, std::move(options));
}

std::vector<ApiSettingItem::EnumOption> SettingSchema::parseEnumOptions(const json& definition, Type type,
                                                                       Type itemType) {
    std::vector<ApiSettingItem::EnumOption> options;
    const auto& list = JsonFields::lookupField("options", definition, false);
    // No options means no restriction: callers skip the enum check when the result is empty, so an
    // empty array has the same effect as a missing one.
    if (list.is_null())
        return options;
    for (const auto& option : JsonFields::parseArray("options", list, true)) {
        auto id = parseEnumOptionId(option, type, itemType);
        auto name = JsonFields::parseString("name", JsonFields::lookupField("name", option, true), false);
        options.push_back({std::move(id), std::move(name)});
    }
    return options;
}

// Null has no elements and gives an empty result. One bad definition raises an error for the whole
// set, so no partial list is returned.
ExtensionSettingItem::List SettingSchema::parseDefinitions(const json& definitions) {
    ExtensionSettingItem::List items;
    std::set<std::string> keys;
    // An object's values count as its elements, a single value as one.
    for (const auto& definition : definitions) {
        auto item = parseDefinition(definition, false);
        // insert() reports false for a key seen earlier in this set.
        if (!keys.insert(item.name).second)
            JsonFields::raiseFieldError("type", INVALID, "Duplicate setting definition key " + item.name + " detected");
        items.push_back(std::move(item));
    }
    return items;
}

// Ids are parsed to the same JSON type as the values they will be compared with, since the number
// 2 and the text "2" are not equal. For a list, the element type decides.
SettingSchema::json SettingSchema::parseEnumOptionId(const json& option, Type type, Type itemType) {
    const auto& id = JsonFields::lookupField("id", option, true);
    const bool numeric = type == ApiSettingItem::TYPE_NUMBER ||
                         (type == ApiSettingItem::TYPE_LIST && itemType == ApiSettingItem::TYPE_NUMBER);
    if (numeric)
        return JsonFields::parseInt("id", id, false);
    return JsonFields::parseString("id", id, false);
}

// Returns the converted value and leaves the input as it was. The users argument may be null;
// otherwise it collects the users met in the value, and may already hold some when a later part is
// refused.
SettingSchema::json SettingSchema::validateValue(const json& value, const ApiSettingItem& item, UserList* users) {
    auto validated = validateValueByType(value, item.name, item.type, item.itemType, item.isOptional(),
                                         item.getMinMax(), item.getObjectFields(), users);
    const auto options = item.getEnumOptions();
    if (!options.empty())
        validateEnumValue(validated, item.name, item.type, item.itemType, options);
    return validated;
}

// Structs are missing here because validateValueByType lets them through itself and hands them to
// validateObject instead of parseValueByType.
bool SettingSchema::isListItemType(Type itemType) noexcept {
    return itemType == ApiSettingItem::TYPE_NUMBER || itemType == ApiSettingItem::TYPE_HINTED_USER ||
           ApiSettingItem::isStringType(itemType);
}

SettingSchema::json SettingSchema::validateValueByType(const json& value, const std::string& field, Type type,
                                                       Type itemType, bool allowEmpty,
                                                       const ApiSettingItem::MinMax& minMax,
                                                       const ApiSettingItem::FieldList& objectFields,
                                                       UserList* users) {
    switch (type) {
    case ApiSettingItem::TYPE_BOOLEAN:
        return JsonFields::parseBool(field, value, allowEmpty);
    case ApiSettingItem::TYPE_LIST: {
        if (itemType != ApiSettingItem::TYPE_STRUCT && !isListItemType(itemType))
            JsonFields::raiseFieldError(field, INVALID,
                                        "type " + typeToString(itemType) + " is not supported for list items");
        auto elements = JsonFields::parseArray(field, value, allowEmpty);
        // Must stay ahead of the loop, which does the filling that this check limits.
        if (itemType == ApiSettingItem::TYPE_STRUCT)
            checkFilledSize(field, elements, objectFields);
        for (auto& element : elements) {
            if (itemType == ApiSettingItem::TYPE_STRUCT) {
                element = validateObject(objectFields, JsonFields::parseObject(field, element, false), users);
            } else {
                // Elements are never empty, and a list's limits apply to each number.
                element = parseValueByType(element, field, itemType, false, minMax, users);
            }
        }
        return elements;
    }
    case ApiSettingItem::TYPE_STRUCT:
        // There is no break, so this relies on raiseFieldError not returning; otherwise a struct
        // would pass as null.
        JsonFields::raiseFieldError(field, INVALID, "object type is supported only for list items");
    case ApiSettingItem::TYPE_LAST:
        return nullptr;
    default:
        return parseValueByType(value, field, type, allowEmpty, minMax, users);
    }
}

SettingSchema::json SettingSchema::parseValueByType(const json& value, const std::string& field, Type type,
                                                    bool allowEmpty, const ApiSettingItem::MinMax& minMax,
                                                    UserList* users) {
    if (type == ApiSettingItem::TYPE_NUMBER) {
        // The range check follows even when an empty value was accepted, so whatever number
        // parseInt gives for it must lie within the limits too.
        const auto number = JsonFields::parseInt(field, value, allowEmpty);
        JsonFields::checkRange(field, number, minMax.min, minMax.max);
        return number;
    }
    if (ApiSettingItem::isStringType(type))
        return parseStringValue(field, value, allowEmpty, type);
    if (type == ApiSettingItem::TYPE_HINTED_USER)
        return parseHintedUser(value, users);
    return nullptr;
}

// Takes no allowEmpty flag, so null is accepted as no user even for an element of a list.
SettingSchema::json SettingSchema::parseHintedUser(const json& value, UserList* users) {
    if (value.is_null())
        return nullptr;
    const auto offline = RequestDecoder::readOfflineHintedUser(value, true);
    // The JSON below keeps just the CID as text, so a caller that needs the user object itself
    // gets it through this list.
    if (users)
        users->push_back(offline.user.user);
    return {{"nicks", offline.nicks}, {"cid", offline.user.user->getCID().toBase32()}, {"hub_url", offline.user.hint}};
}

// For paths, the result of validatePath is returned in place of the text sent; its second argument
// tells directories from files.
SettingSchema::json SettingSchema::parseStringValue(const std::string& field, const json& value, bool allowEmpty,
                                                    Type type) {
    auto text = JsonFields::parseString(field, value, allowEmpty);
    switch (type) {
    case ApiSettingItem::TYPE_FILE_PATH:
    case ApiSettingItem::TYPE_EXISTING_FILE_PATH:
        return Util::validatePath(text, false);
    case ApiSettingItem::TYPE_DIRECTORY_PATH:
        return Util::validatePath(text, true);
    default:
        return text;
    }
}

// The result has exactly the defined fields, and unknown members are dropped. With defaults a = 1
// and b = 2, {"a": 5, "c": 7} becomes {"a": 5, "b": 2}.
SettingSchema::json SettingSchema::validateObject(const ApiSettingItem::FieldList& objectFields, const json& value,
                                                  UserList* users) {
    json validated = json::object();
    for (const auto field : objectFields) {
        // A member given as null counts as given and is validated as null, without falling back to
        // the default. Defaults that are filled in go through validation as well.
        const bool given = value.is_object() && value.contains(field->name);
        validated[field->name] =
            validateValue(given ? value.at(field->name) : field->getDefaultValue(), *field, users);
    }
    return validated;
}

// Expects a value already converted by validateValueByType, as ids are compared by JSON type and
// content.
void SettingSchema::validateEnumValue(const json& value, const std::string& field, Type type, Type itemType,
                                      const std::vector<ApiSettingItem::EnumOption>& options) {
    if (!ApiSettingItem::supportsEnumOptions(type, itemType))
        JsonFields::raiseFieldError(field, INVALID, "options not supported for type " + typeToString(type));

    const auto isOption = [&options](const json& candidate) {
        return std::any_of(options.begin(), options.end(),
                           [&candidate](const ApiSettingItem::EnumOption& option) { return option.id == candidate; });
    };
    if (type == ApiSettingItem::TYPE_LIST) {
        // Collected once, as a search per element would cost a long list the product of its length
        // and the options. Option ids are numbers or texts, which the set orders as they compare.
        std::set<json> ids;
        for (const auto& option : options)
            ids.insert(option.id);
        // With options 1, 2 and 3, the list [1, 3] passes and [1, 4] is refused. An empty list
        // passes, as it has no element to look up.
        if (!std::all_of(value.begin(), value.end(), [&ids](const json& element) { return ids.count(element) != 0; }))
            JsonFields::raiseFieldError(field, INVALID, "All values can't be found from enum options");
    } else if (!isOption(value)) {
        JsonFields::raiseFieldError(field, INVALID, "Value is not one of the enum options");
    }
}

} // namespace webserver

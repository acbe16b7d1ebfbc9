#include "api/JsonFields.h"

#include "api/JsonException.h"

#include <torvane/SimpleXMLReader.h>

#include <algorithm>
#include <cmath>

namespace webserver {

namespace {

const std::string fieldCantBeNull = "Field can't be null";
const std::string fieldCantBeEmpty = "Field can't be empty";

} // namespace

template <typename T>
T JsonFields::convert(const std::string& field, const json& value) {
    try {
        return value.get<T>();
    } catch (const json::type_error& e) {
        raiseFieldError(field, INVALID, e.what());
    }
}

const JsonFields::json& JsonFields::lookupField(const std::string& field, const json& value, bool required) {
    static const json absent;
    if (value.is_null()) {
        if (required)
            raiseFieldError(field, MISSING_FIELD, "JSON null");
        return absent;
    }
    if (value.is_object()) {
        const auto member = value.find(field);
        if (member != value.end())
            return *member;
    }
    if (required)
        raiseFieldError(field, MISSING_FIELD, "Field missing");
    return absent;
}

void JsonFields::checkNotNull(const std::string& field, const json& value, bool allowEmpty) {
    if (value.is_null())
        raiseFieldError(field, INVALID, allowEmpty ? fieldCantBeEmpty : fieldCantBeNull);
}

std::string JsonFields::parseString(const std::string& field, const json& value, bool allowEmpty) {
    if (value.is_null()) {
        if (!allowEmpty)
            raiseFieldError(field, INVALID, fieldCantBeNull);
        return std::string();
    }
    auto text = convert<std::string>(field, value);
    const auto nul = text.find('\0');
    if (nul != std::string::npos)
        text.erase(nul);
    if (text.empty() && !allowEmpty)
        raiseFieldError(field, INVALID, fieldCantBeEmpty);
    return text;
}

bool JsonFields::parseBool(const std::string& field, const json& value, bool allowEmpty) {
    checkNotNull(field, value, allowEmpty);
    return convert<bool>(field, value);
}

int64_t JsonFields::parseInteger(const std::string& field, const json& value, bool allowEmpty, int64_t min,
                                 int64_t max) {
    checkNotNull(field, value, allowEmpty);
    switch (value.type()) {
    case json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: {
        const auto number = value.get<int64_t>();
        if (number < min || number > max)
            raiseRangeError(field, value.dump(), min, max);
        return number;
    }
    case json::value_t::number_unsigned: {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(max))
            raiseRangeError(field, value.dump(), min, max);
        return static_cast<int64_t>(number);
    }
    case json::value_t::number_float: {
        // Bounds of 32-bit types are exact doubles; checking first keeps the cast defined.
        const double number = std::trunc(value.get<double>());
        if (!(number >= static_cast<double>(min) && number <= static_cast<double>(max)))
            raiseRangeError(field, value.dump(), min, max);
        return static_cast<int64_t>(number);
    }
    default:
        // Every other type makes the library raise its type error, which names the type found.
        convert<double>(field, value);
        raiseFieldError(field, INVALID, "type must be number, but is " + std::string(value.type_name()));
    }
}

int64_t JsonFields::parseInt64(const std::string& field, const json& value, bool allowEmpty) {
    checkNotNull(field, value, allowEmpty);
    constexpr auto min = std::numeric_limits<int64_t>::min();
    constexpr auto max = std::numeric_limits<int64_t>::max();
    switch (value.type()) {
    case json::value_t::number_float: {
        const double number = std::trunc(value.get<double>());
        // -2^63 is an exact double and 2^63 the first one past the range.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
            raiseRangeError(field, value.dump(), min, max);
        return static_cast<int64_t>(number);
    }
    default:
        return parseInteger(field, value, allowEmpty, min, max);
    }
}

uint64_t JsonFields::parseUnsigned(const std::string& field, const json& value, bool allowEmpty, uint64_t max) {
    checkNotNull(field, value, allowEmpty);
    const auto refuse = [&field, &value, max] {
        raiseFieldError(field, INVALID, "Value " + value.dump() + " is not in range 0 - " + std::to_string(max));
    };
    uint64_t number = 0;
    switch (value.type()) {
    case json::value_t::number_unsigned:
        number = value.get<uint64_t>();
        break;
    case json::value_t::number_integer:
        if (value.get<int64_t>() < 0)
            refuse();
        number = value.get<uint64_t>();
        break;
    case json::value_t::number_float: {
        const double truncated = std::trunc(value.get<double>());
        // 2^64 is an exact double; anything from it up does not fit.
        if (!(truncated >= 0 && truncated < 18446744073709551616.0))
            refuse();
        number = static_cast<uint64_t>(truncated);
        break;
    }
    default:
        convert<double>(field, value);
        raiseFieldError(field, INVALID, "type must be number, but is " + std::string(value.type_name()));
    }
    if (number > max)
        refuse();
    return number;
}

uint64_t JsonFields::parseUInt64(const std::string& field, const json& value, bool allowEmpty) {
    return parseUnsigned(field, value, allowEmpty, std::numeric_limits<uint64_t>::max());
}

int64_t JsonFields::parseNonNegativeInt64(const std::string& field, const json& value, bool allowEmpty) {
    constexpr auto max = std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(parseUnsigned(field, value, allowEmpty, static_cast<uint64_t>(max)));
}

template <typename Container>
Container JsonFields::parseContainer(const std::string& field, const json& value, bool allowEmpty) {
    if (value.is_null()) {
        if (!allowEmpty)
            raiseFieldError(field, INVALID, fieldCantBeNull);
        return Container();
    }
    auto container = convert<Container>(field, value);
    if (container.empty() && !allowEmpty)
        raiseFieldError(field, INVALID, fieldCantBeEmpty);
    return container;
}

JsonFields::json::object_t JsonFields::parseObject(const std::string& field, const json& value, bool allowEmpty) {
    return parseContainer<json::object_t>(field, value, allowEmpty);
}

JsonFields::json::array_t JsonFields::parseArray(const std::string& field, const json& value, bool allowEmpty) {
    return parseContainer<json::array_t>(field, value, allowEmpty);
}

std::vector<std::string> JsonFields::parseStringList(const std::string& field, const json& value,
                                                     bool allowEmpty) {
    return parseContainer<std::vector<std::string>>(field, value, allowEmpty);
}

std::set<int> JsonFields::parseIntSet(const std::string& field, const json& value, bool allowEmpty) {
    std::set<int> numbers;
    for (const auto& element : parseArray(field, value, allowEmpty))
        numbers.insert(parseInt(field, element, false));
    return numbers;
}

std::optional<std::string> JsonFields::readOptionalString(const std::string& field, const json& holder,
                                                          bool required) {
    if (required)
        return parseString(field, lookupField(field, holder, true), false);
    const auto& value = lookupField(field, holder, false);
    if (value.is_null())
        return std::nullopt;
    auto text = parseString(field, value, true);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<bool> JsonFields::readOptionalBool(const std::string& field, const json& holder, bool required) {
    if (required)
        return parseBool(field, lookupField(field, holder, true), false);
    const auto& value = lookupField(field, holder, false);
    if (value.is_null())
        return std::nullopt;
    return parseBool(field, value, true);
}

std::string JsonFields::readStringWithDefault(const std::string& field, const json& holder,
                                              const std::string& defaultValue) {
    return readOptionalString(field, holder, false).value_or(defaultValue);
}

std::vector<std::string> JsonFields::readStringListWithDefault(const std::string& field, const json& holder,
                                                               const std::vector<std::string>& defaultValue) {
    if (!holder.is_object())
        return defaultValue;
    const auto& value = lookupField(field, holder, false);
    if (value.is_null())
        return defaultValue;
    auto list = parseStringList(field, value, true);
    return list.empty() ? defaultValue : list;
}

const JsonFields::json& JsonFields::readArrayField(const std::string& field, const json& holder, bool allowEmpty) {
    const auto& value = lookupField(field, holder, true);
    if (!value.is_array())
        raiseFieldError(field, INVALID, "Field must be an array");
    if (value.empty() && !allowEmpty)
        raiseFieldError(field, INVALID, "Array can't be empty");
    return value;
}

std::optional<std::string> JsonFields::readEnumString(const std::string& field, const json& holder, bool required,
                                                      const std::vector<std::string>& allowed) {
    const auto text = readOptionalString(field, holder, required);
    if (text && std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) {
        std::string names;
        for (const auto& name : allowed)
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
        raiseFieldError(field, INVALID, "Value \"" + *text + "\" isn't valid (allowed values: " + names + ")");
    }
    return text;
}

void JsonFields::checkRange(const std::string& field, const int& value, int min, int max) {
    if (value < min || value > max)
        raiseRangeError(field, std::to_string(value), min, max);
}

void JsonFields::checkLength(const std::string& field, const std::string& text, size_t maxBytes) {
    if (text.size() > maxBytes)
        raiseFieldError(field, INVALID, "Field can't be longer than " + std::to_string(maxBytes) + " bytes");
}

void JsonFields::checkStoredAttribute(const std::string& field, const std::string& text) {
    checkLength(field, text, vesk::SimpleXMLReader::MAX_ATTRIBUTE_SIZE);
}

void JsonFields::checkStoredText(const std::string& field, const std::string& text) {
    checkLength(field, text, vesk::SimpleXMLReader::MAX_TEXT_SIZE);
}

void JsonFields::raiseRangeError(const std::string& field, const std::string& value, int64_t min, int64_t max) {
    raiseFieldError(field, INVALID,
                    "Value " + value + " is not in range " + std::to_string(min) + " - " + std::to_string(max));
}

std::string JsonFields::fieldErrorCode(FieldErrorType type) {
    switch (type) {
    case MISSING_FIELD:
        return "missing_field";
    case INVALID:
        return "invalid";
    case ALREADY_EXISTS:
        return "already_exists";
    }
    return std::string();
}

JsonFields::json JsonFields::makeFieldError(const std::string& field, FieldErrorType type,
                                            const std::string& message) {
    return {{"message", message}, {"field", field}, {"code", fieldErrorCode(type)}};
}

void JsonFields::raiseFieldError(const std::string& field, FieldErrorType type, const std::string& message) {
    throw JsonException(message, makeFieldError(field, type, message));
}

} // namespace webserver

#ifndef TORVANE_WEBAPI_JSONFIELDS_H
#define TORVANE_WEBAPI_JSONFIELDS_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace webserver {

enum FieldErrorType { MISSING_FIELD, INVALID, ALREADY_EXISTS };

// The readers of request fields. Every failure is a JsonException naming the field; no reader
// returns a partial or default value after a failure. Stateless: callable from any thread.
class JsonFields {
public:
    using json = nlohmann::json;

    JsonFields() = delete;

    // The member, or a null value that lives as long as the process when it is absent and not
    // required (a present null member is returned as it is).
    static const json& lookupField(const std::string& field, const json& value, bool required);

    // The text ends at its first NUL character.
    static std::string parseString(const std::string& field, const json& value, bool allowEmpty);
    static bool parseBool(const std::string& field, const json& value, bool allowEmpty);
    // Booleans count as 0 and 1, fractions are cut toward zero; a number outside the range of T
    // is refused rather than wrapped.
    template <typename T = int>
    static T parseInt(const std::string& field, const json& value, bool allowEmpty) {
        static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(int32_t), "32-bit integers only");
        return static_cast<T>(parseInteger(field, value, allowEmpty, std::numeric_limits<T>::min(),
                                           std::numeric_limits<T>::max()));
    }
    // Fractions are cut toward zero; a number outside the 64-bit range is refused rather than wrapped.
    static int64_t parseInt64(const std::string& field, const json& value, bool allowEmpty);
    // Fractions are cut toward zero; negative numbers are refused rather than wrapped.
    static uint64_t parseUInt64(const std::string& field, const json& value, bool allowEmpty);
    // Sizes and dates: as parseUInt64, but a number past the signed 64-bit range is refused too.
    static int64_t parseNonNegativeInt64(const std::string& field, const json& value, bool allowEmpty);
    static json::object_t parseObject(const std::string& field, const json& value, bool allowEmpty);
    static json::array_t parseArray(const std::string& field, const json& value, bool allowEmpty);
    // Elements are taken as they are: none is cut or checked for emptiness.
    static std::vector<std::string> parseStringList(const std::string& field, const json& value,
                                                    bool allowEmpty);

    // Each element read as parseInt reads a number.
    static std::set<int> parseIntSet(const std::string& field, const json& value, bool allowEmpty);

    // Optional members: an absent or null member, a null holder and an empty text give no value;
    // a present value of the wrong type is still an error. Required ones must be present and not empty.
    static std::optional<std::string> readOptionalString(const std::string& field, const json& holder,
                                                         bool required);
    static std::optional<bool> readOptionalBool(const std::string& field, const json& holder, bool required);
    static std::string readStringWithDefault(const std::string& field, const json& holder,
                                             const std::string& defaultValue);
    // The default for a holder that is no object and for an absent, null or empty list.
    static std::vector<std::string> readStringListWithDefault(const std::string& field, const json& holder,
                                                              const std::vector<std::string>& defaultValue);
    // The required member, which must be an array.
    static const json& readArrayField(const std::string& field, const json& holder, bool allowEmpty);

    // One of the allowed texts, or no value as readOptionalString gives none.
    static std::optional<std::string> readEnumString(const std::string& field, const json& holder, bool required,
                                                     const std::vector<std::string>& allowed);

    static void checkRange(const std::string& field, const int& value, int min, int max);
    // A text longer than maxBytes is a field error with code "invalid".
    static void checkLength(const std::string& field, const std::string& text, size_t maxBytes);
    // A text that a settings or favourites file keeps as an attribute, or as an element's text: a
    // longer one could not be read back, so every later save of that file would fail.
    static void checkStoredAttribute(const std::string& field, const std::string& text);
    static void checkStoredText(const std::string& field, const std::string& text);

    // The empty text for a value that is no FieldErrorType.
    static std::string fieldErrorCode(FieldErrorType type);
    static json makeFieldError(const std::string& field, FieldErrorType type, const std::string& message);
    [[noreturn]] static void raiseFieldError(const std::string& field, FieldErrorType type,
                                             const std::string& message);

private:
    static int64_t parseInteger(const std::string& field, const json& value, bool allowEmpty, int64_t min,
                                int64_t max);
    static uint64_t parseUnsigned(const std::string& field, const json& value, bool allowEmpty, uint64_t max);
    static void checkNotNull(const std::string& field, const json& value, bool allowEmpty);
    [[noreturn]] static void raiseRangeError(const std::string& field, const std::string& value, int64_t min,
                                             int64_t max);
    // Converts through the JSON library, whose type error becomes the field error's message.
    template <typename T>
    static T convert(const std::string& field, const json& value);
    // Null is empty; an empty container is refused unless allowed.
    template <typename Container>
    static Container parseContainer(const std::string& field, const json& value, bool allowEmpty);
};

} // namespace webserver

#endif

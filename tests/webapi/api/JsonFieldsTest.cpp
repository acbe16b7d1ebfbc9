/*
 * Pins down how JsonFields turns a JSON member into a typed value and which field error a client
 * gets when it can't. The read functions cover both steps: finding the member in its holder and
 * converting it, with absent or empty values treated as their flags or defaults say. The parse
 * functions take a value already at hand, so they judge null, empty, type and range but never
 * absence. Refusals arrive as a JsonException, which fieldErrorOf turns back into its JSON object
 * so that code, field and message are compared in one go. The tests share no state and can run in
 * any order.
 */
#include "api/JsonException.h"
#include "api/JsonFields.h"

#include "support/JsonLibraryError.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace webserver {
namespace {

using json = nlohmann::json;

// The field error that the call raises; a null object when it raises none.
json fieldErrorOf(const std::function<void()>& call) {
    // Just JsonException is caught. Any other exception, such as a raw error of the JSON library,
    // leaves the helper and fails the test, so a refusal that was not turned into a field error
    // can't pass unnoticed.
    try {
        call();
    } catch (const JsonException& e) {
        // The exception carries its message twice, as what() and inside the error object, and each
        // refusal tested here also checks that both agree.
        EXPECT_EQ(e.what(), e.getErrorJson().at("message").get<std::string>());
        return e.getErrorJson();
    }
    // Becomes a null json. Comparing it with an expected error object fails, so a call that
    // wrongly accepts its input is caught by the same assertion.
    return nullptr;
}

// The expected error for a value that is present but unusable. Members are compared as a whole, so
// an extra or missing key in the real error fails the test too.
json invalid(const std::string& field, const std::string& message) {
    return {{"code", "invalid"}, {"field", field}, {"message", message}};
}

TEST(JsonFieldsTest, LookupReturnsPresentMembersAsTheyAreAndNullOtherwise) {
    const json body = {{"a", nullptr}, {"b", 5}};
    // Required means that the member exists, not that it holds something: a present null is
    // returned without an error.
    EXPECT_TRUE(JsonFields::lookupField("a", body, true).is_null());
    EXPECT_EQ(JsonFields::lookupField("b", body, true), 5);

    // Bound by reference because the address is compared below; a copy would have an address of
    // its own.
    const json& absent = JsonFields::lookupField("c", body, false);
    EXPECT_TRUE(absent.is_null());
    // The holder here is a temporary that is gone after the statement, so the null returned for an
    // absent member must not live inside the holder. An array as holder counts as one without the
    // member instead of raising a type error.
    EXPECT_EQ(&absent, &JsonFields::lookupField("x", json::array(), false)) << "one shared null value";
}

TEST(JsonFieldsTest, LookupOfARequiredMemberNamesWhatIsMissing) {
    const json missing = {{"code", "missing_field"}, {"field", "name"}, {"message", "Field missing"}};
    // An empty object, an array and a plain string all give the same error, since none of them can
    // have the member. A null holder keeps the code but says "JSON null", which tells a missing
    // body from a missing field.
    EXPECT_EQ(fieldErrorOf([] { JsonFields::lookupField("name", json::object(), true); }), missing);
    EXPECT_EQ(fieldErrorOf([] { JsonFields::lookupField("name", json::array({1}), true); }), missing);
    EXPECT_EQ(fieldErrorOf([] { JsonFields::lookupField("name", json("text"), true); }), missing);
    EXPECT_EQ(fieldErrorOf([] { JsonFields::lookupField("name", json(), true); }),
              (json{{"code", "missing_field"}, {"field", "name"}, {"message", "JSON null"}}));
}

TEST(JsonFieldsTest, NullAndEmptyValuesFollowTheAllowEmptyFlag) {
    const std::string null = "Field can't be null";
    const std::string empty = "Field can't be empty";
    // The flag has two effects on strings: null is read as "" when it is set, and without it null
    // and "" are refused with different messages.
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseString("f", json(), false); }), invalid("f", null));
    EXPECT_EQ(JsonFields::parseString("f", json(), true), "");
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseString("f", json(""), false); }), invalid("f", empty));

    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseBool("f", json(), false); }), invalid("f", null));
    // Booleans and integers have no empty value to return, so null is refused even with the flag
    // set. The flag merely changes the message from "can't be null" to "can't be empty".
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseBool("f", json(), true); }), invalid("f", empty));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseInt("f", json(), false); }), invalid("f", null));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseInt("f", json(), true); }), invalid("f", empty));

    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseObject("f", json(), false); }), invalid("f", null));
    // For objects and arrays a permitted null becomes an empty container, so the caller need not
    // tell null from {} or [].
    EXPECT_TRUE(JsonFields::parseObject("f", json(), true).empty());
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseObject("f", json::object(), false); }), invalid("f", empty));
    EXPECT_TRUE(JsonFields::parseObject("f", json::object(), true).empty());

    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseArray("f", json(), false); }), invalid("f", null));
    EXPECT_TRUE(JsonFields::parseArray("f", json(), true).empty());
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseArray("f", json::array(), false); }), invalid("f", empty));
    EXPECT_TRUE(JsonFields::parseArray("f", json::array(), true).empty());
}

TEST(JsonFieldsTest, ANullMemberIsForTheParserToJudge) {
    const json body = {{"a", nullptr}};
    // The two steps as a caller combines them: the lookup lets the null through, and the parser's
    // own flag then decides whether it is an error or "".
    const auto& member = JsonFields::lookupField("a", body, true);
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::parseString("a", member, false); }), invalid("a", "Field can't be null"));
    EXPECT_EQ(JsonFields::parseString("a", member, true), "");
}

TEST(JsonFieldsTest, StringsEndAtTheirFirstNul) {
    // The explicit length 5 keeps the NUL and what follows it in the test string; built from the
    // literal alone, it would already end at "ab" and prove nothing.
    EXPECT_EQ(JsonFields::parseString("f", json(std::string("ab\0cd", 5)), false), "ab");
    // The cut comes before the check for emptiness: three characters starting with a NUL become
    // "", which is then refused like any empty string.
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseString("f", json(std::string("\0ab", 3)), false); }),
              invalid("f", "Field can't be empty"));
    EXPECT_EQ(JsonFields::parseString("f", json(std::string("\0ab", 3)), true), "");
}

TEST(JsonFieldsTest, WrongTypesGiveTheLibraryTypeError) {
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseString("f", json(5), false); }),
              invalid("f", vesk::test::jsonTypeError<std::string>(json(5))));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseBool("f", json(1), false); }),
              invalid("f", vesk::test::jsonTypeError<bool>(json(1))));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseObject("f", json::array({1}), false); }),
              invalid("f", vesk::test::jsonTypeError<json::object_t>(json::array({1}))));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseArray("f", json("x"), false); }),
              invalid("f", vesk::test::jsonTypeError<json::array_t>(json("x"))));

    // Digits in a string are not converted. Part of the wording is checked literally here as well,
    // so this case doesn't rest on the jsonTypeError helper alone.
    const auto numberFromString = fieldErrorOf([] { JsonFields::parseInt("f", json("5"), false); });
    const auto message = numberFromString.at("message").get<std::string>();
    EXPECT_NE(message.find("type must be number, but is string"), std::string::npos) << message;
    EXPECT_EQ(message, vesk::test::jsonTypeError<int>(json("5")));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseInt("f", json::object({{"a", 1}}), false); }),
              invalid("f", vesk::test::jsonTypeError<int>(json::object({{"a", 1}}))));
}

TEST(JsonFieldsTest, IntegersFromBooleansNumbersAndFractions) {
    EXPECT_EQ(JsonFields::parseInt("f", json(true), false), 1);
    EXPECT_EQ(JsonFields::parseInt("f", json(false), false), 0);
    // Fractions are cut towards zero, not rounded and not floored: 3.9 gives 3 and -3.9 gives -3,
    // where flooring would give -4.
    EXPECT_EQ(JsonFields::parseInt("f", json(3.9), false), 3);
    EXPECT_EQ(JsonFields::parseInt("f", json(-3.9), false), -3);
    // Both ends of the signed 32-bit range are still accepted; one step further is refused in the
    // next test.
    EXPECT_EQ(JsonFields::parseInt("f", json(-2147483648), false), -2147483648);
    EXPECT_EQ(JsonFields::parseInt("f", json(2147483647u), false), 2147483647);
    EXPECT_EQ(JsonFields::parseInt<uint32_t>("f", json(4294967295u), false), 4294967295u);
    EXPECT_EQ(JsonFields::parseInt<uint32_t>("f", json(7.5), false), 7u);
}

// The values are chosen so that a plain cast would yield a believable number. 4294972896 is
// 4294967296 + 5600 and would wrap to port 5600, 4294967297 would wrap to 1, and -2147483649 to
// 2147483647. For 1e300 the cast from double is undefined behaviour, so the range must be checked
// before converting.
TEST(JsonFieldsTest, IntegersOutsideTheirRangeAreRefusedNotWrapped) {
    const std::string signedRange = " is not in range -2147483648 - 2147483647";
    const std::string unsignedRange = " is not in range 0 - 4294967295";
    struct Case {
        json value;
        std::function<void(const json&)> read;
        std::string message;
    };
    const auto readInt = [](const json& v) { JsonFields::parseInt("web_plain_port", v, false); };
    const auto readUnsigned = [](const json& v) { JsonFields::parseInt<uint32_t>("web_plain_port", v, false); };
    // The message quotes the value as it was sent, not as it was cut: -1.5 is reported as "-1.5",
    // although cutting gives -1. The range named is that of the requested integer type.
    const Case cases[] = {
        {json(4294972896u), readInt, "Value 4294972896" + signedRange},
        {json(4294967297), readInt, "Value 4294967297" + signedRange},
        {json(-2147483649), readInt, "Value -2147483649" + signedRange},
        {json(2147483648.5), readInt, "Value 2147483648.5" + signedRange},
        {json(1e300), readInt, "Value 1e+300" + signedRange},
        {json(4294967296u), readUnsigned, "Value 4294967296" + unsignedRange},
        {json(-1), readUnsigned, "Value -1" + unsignedRange},
        {json(-0.5 - 1), readUnsigned, "Value -1.5" + unsignedRange},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fieldErrorOf([&] { c.read(c.value); }), invalid("web_plain_port", c.message)) << c.value;
    }
}

TEST(JsonFieldsTest, FieldErrorObjectsAndCodes) {
    // The extra parentheses around the expected value keep the preprocessor from splitting the
    // braced list at its commas into several macro arguments.
    EXPECT_EQ(JsonFields::makeFieldError("name", ALREADY_EXISTS, "Exists"),
              (json{{"code", "already_exists"}, {"field", "name"}, {"message", "Exists"}}));
    EXPECT_EQ(JsonFields::fieldErrorCode(MISSING_FIELD), "missing_field");
    EXPECT_EQ(JsonFields::fieldErrorCode(INVALID), "invalid");
    // Numbers without a code text give an empty string instead of an exception.
    EXPECT_EQ(JsonFields::fieldErrorCode(static_cast<FieldErrorType>(3)), "");
    EXPECT_EQ(JsonFields::fieldErrorCode(static_cast<FieldErrorType>(-1)), "");
}

TEST(JsonFieldsTest, OptionalStringsCountEmptyAsAbsent) {
    // The "nul" member is two characters long but starts with a NUL, so it is cut to "" and counts
    // as absent, just like "empty" and "null".
    const json body = {{"empty", ""}, {"null", nullptr}, {"number", 5}, {"text", "x"},
                       {"nul", std::string("\0x", 2)}};
    EXPECT_FALSE(JsonFields::readOptionalString("absent", body, false));
    EXPECT_FALSE(JsonFields::readOptionalString("absent", json(), false));
    EXPECT_FALSE(JsonFields::readOptionalString("empty", body, false));
    EXPECT_FALSE(JsonFields::readOptionalString("null", body, false));
    EXPECT_FALSE(JsonFields::readOptionalString("nul", body, false));
    EXPECT_EQ(JsonFields::readOptionalString("text", body, false), "x");
    EXPECT_EQ(JsonFields::readOptionalString("text", body, true), "x");

    // Once the string is required, the cases that were all simply absent above separate again into
    // missing, null holder, empty and null, each with its own message.
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readOptionalString("absent", body, true); }),
              (json{{"code", "missing_field"}, {"field", "absent"}, {"message", "Field missing"}}));
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readOptionalString("absent", json(), true); }).at("message"), "JSON null");
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readOptionalString("empty", body, true); }),
              invalid("empty", "Field can't be empty"));
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readOptionalString("null", body, true); }),
              invalid("null", "Field can't be null"));
    // A wrong type is never taken for absence: the number 5 gives the same error whether the
    // string is required or not.
    const auto typeError = invalid("number", vesk::test::jsonTypeError<std::string>(json(5)));
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readOptionalString("number", body, false); }), typeError);
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readOptionalString("number", body, true); }), typeError);

    EXPECT_EQ(JsonFields::readStringWithDefault("empty", body, "fallback"), "fallback");
    EXPECT_EQ(JsonFields::readStringWithDefault("absent", body, "fallback"), "fallback");
    EXPECT_EQ(JsonFields::readStringWithDefault("text", body, "fallback"), "x");
    // The default stands in for absent or empty strings, not for wrong ones; a number is reported
    // instead of being hidden behind the fallback.
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readStringWithDefault("number", body, "x"); }), typeError);
}

TEST(JsonFieldsTest, OptionalBooleansMustBeBooleans) {
    const json body = {{"one", 1}, {"off", false}, {"null", nullptr}};
    // Compared with false rather than checked by EXPECT_FALSE, which an empty result would pass as
    // well. A stored false must stay distinguishable from no value.
    EXPECT_EQ(JsonFields::readOptionalBool("off", body, false), false);
    EXPECT_EQ(JsonFields::readOptionalBool("off", body, true), false);
    EXPECT_FALSE(JsonFields::readOptionalBool("null", body, false));
    EXPECT_FALSE(JsonFields::readOptionalBool("absent", json(), false));
    // The number 1 does not count as true, although parseInt does read true as 1: the conversion
    // works in one direction.
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readOptionalBool("one", body, false); }),
              invalid("one", vesk::test::jsonTypeError<bool>(json(1))));
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readOptionalBool("null", body, true); }),
              invalid("null", "Field can't be null"));
}

TEST(JsonFieldsTest, StringListsTakeTheirElementsAsTheyAre) {
    using List = std::vector<std::string>;
    EXPECT_EQ(JsonFields::parseStringList("f", json(), true), List());
    EXPECT_EQ(JsonFields::parseStringList("f", json::array(), true), List());
    // The flag concerns the list, not its elements: "" is kept even where an empty list is
    // refused, and spaces are not trimmed.
    EXPECT_EQ(JsonFields::parseStringList("f", json::array({"", " a "}), false), (List{"", " a "}));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseStringList("f", json(), false); }),
              invalid("f", "Field can't be null"));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseStringList("f", json::array(), false); }),
              invalid("f", "Field can't be empty"));
    // One element of the wrong type refuses the whole list; the error names the field, not the
    // position of the element.
    const json mixed = json::array({"a", 1});
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::parseStringList("f", mixed, true); }),
              invalid("f", vesk::test::jsonTypeError<List>(mixed)));
    // A single string is not taken as a list of one.
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseStringList("f", json("a"), true); }),
              invalid("f", vesk::test::jsonTypeError<List>(json("a"))));
}

TEST(JsonFieldsTest, RangeCheckIncludesBothBounds) {
    // With the range 0 - 6, both 0 and 6 pass.
    EXPECT_NO_THROW(JsonFields::checkRange("priority", 0, 0, 6));
    EXPECT_NO_THROW(JsonFields::checkRange("priority", 6, 0, 6));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::checkRange("priority", 9, 0, 6); }),
              invalid("priority", "Value 9 is not in range 0 - 6"));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::checkRange("priority", -1, 0, 6); }),
              invalid("priority", "Value -1 is not in range 0 - 6"));
}

TEST(JsonFieldsUnsignedTest, UnsignedNumbersAreCutButNeverWrapped) {
    EXPECT_EQ(JsonFields::parseUInt64("m", json(30.9), false), 30u);
    EXPECT_EQ(JsonFields::parseUInt64("m", json(0), false), 0u);
    // Parsed from text, this is the largest unsigned 64-bit number. It must come back exactly,
    // which a detour through double would not allow, as a double has 53 bits of precision.
    EXPECT_EQ(JsonFields::parseUInt64("m", json::parse("18446744073709551615"), false), UINT64_MAX);

    // Cast without a check, -1 would become 18446744073709551615, the very maximum accepted above.
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseUInt64("m", json(-1), false); }),
              invalid("m", "Value -1 is not in range 0 - 18446744073709551615"));
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseUInt64("m", json(-0.5e30), false); })["code"], "invalid");
    EXPECT_EQ(fieldErrorOf([] { JsonFields::parseUInt64("m", json("5"), false); }),
              invalid("m", vesk::test::jsonTypeError<double>(json("5"))));
}

TEST(JsonFieldsUnsignedTest, SizesAndDatesStopAtTheSignedRange) {
    // The result is signed but negative values are refused, so the accepted range is 0 to 2^63 -
    // 1.
    EXPECT_EQ(JsonFields::parseNonNegativeInt64("size", json::parse("9223372036854775807"), false), INT64_MAX);
    EXPECT_EQ(JsonFields::parseNonNegativeInt64("size", json(0), false), 0);
    EXPECT_EQ(JsonFields::parseNonNegativeInt64("size", json(30.9), false), 30);

    const std::string range = " is not in range 0 - 9223372036854775807";
    // The first text is one above the limit and the second would turn into -1 if cast to a signed
    // number. The third takes the floating-point path, and the last lies below zero.
    for (const auto* text : {"9223372036854775808", "18446744073709551615", "9.3e18", "-1"}) {
        const auto value = json::parse(text);
        // The expected message uses dump() and not the text itself, because the library writes
        // numbers in its own form: "9.3e18" comes out as 9.3e+18.
        EXPECT_EQ(fieldErrorOf([&] { JsonFields::parseNonNegativeInt64("size", value, false); }),
                  invalid("size", "Value " + value.dump() + range))
            << text;
    }
}

TEST(JsonFieldsEnumTest, EnumTextsNameTheAllowedValues) {
    const std::vector<std::string> modes = {"current", "force_auto", "force_manual"};
    EXPECT_EQ(JsonFields::readEnumString("mode", json{{"mode", "force_auto"}}, false, modes), "force_auto");
    EXPECT_FALSE(JsonFields::readEnumString("mode", json::object(), false, modes));
    // An empty text counts as absent and is not checked against the allowed values, so an optional
    // mode may be sent as "".
    EXPECT_FALSE(JsonFields::readEnumString("mode", json{{"mode", ""}}, false, modes));
    EXPECT_EQ(
        fieldErrorOf([&] { JsonFields::readEnumString("mode", json{{"mode", "auto"}}, false, modes); }),
        invalid("mode",
                "Value \"auto\" isn't valid (allowed values: \"current\", \"force_auto\", \"force_manual\")"));
    // For a required value, absence is reported as a missing field and not as a value outside the
    // list.
    EXPECT_EQ(fieldErrorOf([&] { JsonFields::readEnumString("mode", json::object(), true, modes); })["code"],
              "missing_field");
}


TEST(JsonFieldsTest, ArrayFieldsAreRequiredArrays) {
    // The last argument permits an empty array: [] passes with true and is refused with false in
    // the table below.
    EXPECT_EQ(JsonFields::readArrayField("ids", {{"ids", {1}}}, false), json({1}));
    EXPECT_EQ(JsonFields::readArrayField("ids", {{"ids", json::array()}}, true), json::array());
    // A null member gets the same "must be an array" message as the number 5, unlike parseArray,
    // which answers null with "Field can't be null".
    const std::vector<std::pair<json, json>> refused = {
        {json::object(), {{"code", "missing_field"}, {"field", "ids"}, {"message", "Field missing"}}},
        {json(), {{"code", "missing_field"}, {"field", "ids"}, {"message", "JSON null"}}},
        {{{"ids", nullptr}}, invalid("ids", "Field must be an array")},
        {{{"ids", 5}}, invalid("ids", "Field must be an array")},
        {{{"ids", json::array()}}, invalid("ids", "Array can't be empty")},
    };
    for (const auto& [body, error] : refused) {
        // The init-capture gives the lambda an ordinary reference, since C++17 does not let a
        // lambda capture a structured binding by name.
        EXPECT_EQ(fieldErrorOf([&body = body] { JsonFields::readArrayField("ids", body, false); }), error) << body.dump();
    }
}

TEST(JsonFieldsTest, StringListsFallBackToTheirDefault) {
    const std::vector<std::string> fallback = {"d"};
    // Null and non-object holders, an absent member, null and [] all lead to the default. A sender
    // therefore can't ask for an empty list by sending [] where the default has entries.
    for (const json& holder : {json(), json::array(), json::object(), json{{"l", nullptr}}, json{{"l", json::array()}}}) {
        EXPECT_EQ(JsonFields::readStringListWithDefault("l", holder, fallback), fallback) << holder.dump();
    }
    EXPECT_EQ(JsonFields::readStringListWithDefault("l", {{"l", {"a", "b"}}}, fallback),
              (std::vector<std::string>{"a", "b"}));
    // An empty object is still the wrong type and is refused, although an empty array would have
    // given the default.
    EXPECT_EQ(fieldErrorOf([] { JsonFields::readStringListWithDefault("l", {{"l", json::object()}}, {}); })["field"], "l");
    // fieldErrorOf returns null if nothing was thrown, so this checks that a list holding a number
    // is refused, whatever the message says.
    EXPECT_FALSE(fieldErrorOf([] { JsonFields::readStringListWithDefault("l", {{"l", {1}}}, {}); }).is_null());
}

} // namespace
} // namespace webserver

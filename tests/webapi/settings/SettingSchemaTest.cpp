/*
 * Checks the code that turns JSON definitions into setting items, publishes items as JSON again
 * and validates values against them. Most tests build an item with define() and pass values to
 * validateValue(), which returns the value to keep or throws. fieldErrorOf() turns that exception
 * into JSON, which is compared with the expected error. Defaults are validated during parsing, so
 * a bad default makes the definition itself fail. Only the test of hinted users needs core
 * managers, which its fixture holds.
 */
#include "settings/SettingSchema.h"

#include "api/JsonException.h"

#include "support/JsonLibraryError.h"

#include <torvane/ClientManager.h>
#include <torvane/SettingsManager.h>

#include "support/ScopedInstances.h"
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace webserver {
namespace {

using json = nlohmann::json;
using Item = ApiSettingItem;

// Returns the error that the call reports, or null if it doesn't throw. Null equals none of the
// expected error objects, so a call that wrongly succeeds fails the comparison. Exceptions of
// other types pass through and fail the test.
json fieldErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const JsonException& e) {
        return e.getErrorJson();
    }
    return nullptr;
}

// Builds the common error shape. Missing members carry the code missing_field instead, so those
// errors are spelled out where they are expected.
json invalid(const std::string& field, const std::string& message) {
    return {{"code", "invalid"}, {"field", field}, {"message", message}};
}

// Malformed JSON text throws the library's parse error, not JsonException, so a typo in a test's
// text can't pass for a refused definition.
ExtensionSettingItem define(const std::string& text) {
    return SettingSchema::parseDefinition(json::parse(text), false);
}

json definitionError(const std::string& text) {
    return fieldErrorOf([&] { define(text); });
}

TEST(SettingSchemaTest, TypeNamesRoundTrip) {
    // The types count up from 0 and TYPE_LAST ends them, so a type added before it is covered at
    // once and fails here if it has no name.
    for (int type = 0; type < Item::TYPE_LAST; ++type) {
        const json definition = {{"type", SettingSchema::typeToString(static_cast<Item::Type>(type))}};
        EXPECT_EQ(SettingSchema::parseType("type", definition, false), type);
    }
    EXPECT_EQ(SettingSchema::typeToString(Item::TYPE_LAST), "");
    EXPECT_EQ(SettingSchema::typeToString(static_cast<Item::Type>(42)), "");
    // Type names are case-sensitive: "number" is known, "Number" is not.
    EXPECT_EQ(fieldErrorOf([] { SettingSchema::parseType("type", {{"type", "Number"}}, false); }),
              invalid("type", "Invalid item type Number"));
    EXPECT_EQ(fieldErrorOf([] { SettingSchema::parseType("type", json::object(), false); }).at("message"),
              "Field missing");

    // With true as the last argument the type may be left out. An empty object, a null object, a
    // null member and an empty text all give TYPE_LAST, but a name that is present and unknown is
    // still an error.
    EXPECT_EQ(SettingSchema::parseType("item_type", json::object(), true), Item::TYPE_LAST);
    EXPECT_EQ(SettingSchema::parseType("item_type", json(), true), Item::TYPE_LAST);
    EXPECT_EQ(SettingSchema::parseType("item_type", {{"item_type", nullptr}}, true), Item::TYPE_LAST);
    EXPECT_EQ(SettingSchema::parseType("item_type", {{"item_type", ""}}, true), Item::TYPE_LAST);
    EXPECT_EQ(fieldErrorOf([] { SettingSchema::parseType("item_type", {{"item_type", "bogus"}}, true); }),
              invalid("item_type", "Invalid item type bogus"));
}

TEST(SettingSchemaTest, ANumberDefinitionGetsTheDefaultLimitsAndPublishesOnlyTheMinimum) {
    const auto item = define(R"({"key":"a","title":"A","type":"number","default_value":5})");
    EXPECT_EQ(item.name, "a");
    EXPECT_EQ(item.getTitle(), "A");
    EXPECT_EQ(item.type, Item::TYPE_NUMBER);
    EXPECT_EQ(item.getMinMax().min, 0);
    EXPECT_EQ(item.getMinMax().max, 2147483647);
    EXPECT_EQ(item.getDefaultValue(), 5);
    EXPECT_TRUE(item.isDefault());
    // A maximum of 2147483647 stands for no upper limit and is left out, while a smaller one, such
    // as the 9 in the round-trip test, is published.
    EXPECT_EQ(SettingSchema::definitionToJson(item),
              json::parse(R"({"key":"a","title":"A","type":"number","default_value":5,"min":0})"));

    EXPECT_EQ(definitionError(R"({"key":"a","title":"A","type":"number","default_value":-1})"),
              invalid("a", "Value -1 is not in range 0 - 2147483647"));
    // The default must lie within the definition's own limits: 3 is below the minimum of 5.
    EXPECT_EQ(definitionError(R"({"key":"a","title":"A","type":"number","default_value":3,"min":5,"max":9})"),
              invalid("a", "Value 3 is not in range 5 - 9"));
}

TEST(SettingSchemaTest, DefinitionsRoundTripThroughJson) {
    const auto text = R"({"key":"engines","title":"Engines","type":"list","item_type":"struct",
        "default_value":[{"name":"n"}],"help":"Help","optional":true,
        "definitions":[{"key":"name","title":"Name","type":"string","default_value":""},
                       {"key":"port","title":"Port","type":"number","default_value":1,"min":1,"max":9}]})";
    const auto item = define(text);
    ASSERT_EQ(item.getObjectFields().size(), 2u);
    // The default's only element lacks port, so parsing has already filled in 1, the default of
    // that field.
    EXPECT_EQ(item.getDefaultValue(), json::parse(R"([{"name":"n","port":1}])"));
    const auto published = SettingSchema::definitionToJson(item);
    EXPECT_EQ(published.at("definitions").at(1),
              json::parse(R"({"key":"port","title":"Port","type":"number","default_value":1,"min":1,"max":9})"));
    EXPECT_EQ(published.at("help"), "Help");
    EXPECT_EQ(published.at("optional"), true);
    EXPECT_EQ(published.at("item_type"), "struct");
    // The list holds structs, so it has no limits at its own level; they are published on the port
    // field inside definitions.
    EXPECT_FALSE(published.contains("min"));

    // Published JSON must itself be a valid definition, and publishing it a second time must
    // change nothing.
    const auto again = SettingSchema::parseDefinition(published, false);
    EXPECT_EQ(SettingSchema::definitionToJson(again), published);

    const auto copy = item;
    EXPECT_EQ(copy.getObjectFields().size(), 2u);
    // Both items describe the same fields, so this comparison can hold only if it looks at
    // identity and not content. Sharing the definitions between copies would make it fail.
    EXPECT_NE(copy.getObjectFields()[0], item.getObjectFields()[0]) << "copies own their field definitions";
}

// Menu forms come back with the definitions they were published with, so a published list of
// numbers must carry the limits its elements are checked against.
TEST(SettingSchemaTest, AListOfNumbersIsPublishedWithTheLimitsOfItsElements) {
    const auto item = define(R"({"key":"offsets","title":"Offsets","type":"list","item_type":"number",
        "default_value":[-3],"min":-5,"max":5})");
    const auto published = SettingSchema::definitionToJson(item);
    // The null fallback turns a missing limit into a failed comparison instead of an exception.
    EXPECT_EQ(published.value("min", json()), -5);
    EXPECT_EQ(published.value("max", json()), 5);

    const auto again = SettingSchema::parseDefinition(published, false);
    // The default -3 is accepted because the published minimum of -5 came along. With the fill-in
    // minimum of 0, parsing would have refused it.
    EXPECT_EQ(again.getDefaultValue(), json::array({-3}));
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::array({6}), again); }),
              invalid("offsets", "Value 6 is not in range -5 - 5"));

    const auto unbounded = define(R"({"key":"l","title":"L","type":"list","item_type":"number","default_value":[]})");
    // A list of numbers without limits follows the rule for a single number: the minimum 0 is
    // published and the maximum is left out.
    EXPECT_EQ(SettingSchema::definitionToJson(unbounded).value("min", json()), 0);
    EXPECT_FALSE(SettingSchema::definitionToJson(unbounded).contains("max"));
}

TEST(SettingSchemaTest, MalformedDefinitionsAreRefusedOnTheirMember) {
    // The library's own message for reading a text as an int, fetched at run time. It is expected
    // both for an option id and for min.
    const auto numberFromString = vesk::test::jsonTypeError<int>(json("1"));
    struct Case {
        std::string definition;
        json error;
    };
    // Structural mistakes are reported on the member at fault, such as key or item_type; an
    // unsupported combination of types or a bad default is reported on the setting's own key. The
    // order of checks shows as well: the number marked optional also lacks default_value, yet the
    // error is about optional. An item_type is parsed even where the type is a plain string, so an
    // unknown name is refused there too.
    const Case cases[] = {
        {R"({"title":"A","type":"string","default_value":""})",
         {{"code", "missing_field"}, {"field", "key"}, {"message", "Field missing"}}},
        {R"({"key":"","title":"A","type":"string","default_value":""})", invalid("key", "Field can't be empty")},
        {R"({"key":"a","title":"A","type":"number","optional":true})",
         invalid("optional", "Field of type number can't be optional")},
        {R"({"key":"a","title":"A","type":"boolean","optional":true})",
         invalid("optional", "Field of type boolean can't be optional")},
        {R"({"key":"a","title":"A","type":"list","default_value":[]})",
         {{"code", "missing_field"}, {"field", "item_type"}, {"message", "Field missing"}}},
        {R"({"key":"a","title":"A","type":"list","item_type":"boolean","default_value":[]})",
         invalid("a", "type boolean is not supported for list items")},
        {R"({"key":"a","title":"A","type":"list","item_type":"list","default_value":[]})",
         invalid("a", "type list is not supported for list items")},
        {R"({"key":"a","title":"A","type":"list","item_type":"struct","default_value":[],
             "definitions":[{"key":"b","title":"B","type":"list","item_type":"string","default_value":[]}]})",
         invalid("type", "Field of type list can't be used for list item")},
        {R"({"key":"a","title":"A","type":"list","item_type":"struct","default_value":[]})",
         {{"code", "missing_field"}, {"field", "definitions"}, {"message", "Field missing"}}},
        {R"({"key":"a","title":"A","type":"struct","default_value":{}})",
         invalid("a", "object type is supported only for list items")},
        {R"({"key":"a","title":"A","type":"string","item_type":"nothing","default_value":""})",
         invalid("item_type", "Invalid item type nothing")},
        {R"({"key":"a","title":"A","type":"string"})",
         {{"code", "missing_field"}, {"field", "default_value"}, {"message", "Field missing"}}},
        {R"({"key":"a","title":"A","type":"string","default_value":"z","options":[{"id":"x","name":"X"}]})",
         invalid("a", "Value is not one of the enum options")},
        {R"({"key":"a","title":"A","type":"string","default_value":"x","options":[{"id":"","name":"X"}]})",
         invalid("id", "Field can't be empty")},
        {R"({"key":"a","title":"A","type":"number","default_value":1,"options":[{"id":"1","name":"X"}]})",
         invalid("id", numberFromString)},
        {R"({"key":"a","title":"A","type":"string","default_value":"x","options":[{"id":"x"}]})",
         {{"code", "missing_field"}, {"field", "name"}, {"message", "Field missing"}}},
        {R"({"key":"a","title":"A","type":"number","default_value":1,"min":"0"})", invalid("min", numberFromString)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(definitionError(c.definition), c.error) << c.definition;
}

TEST(SettingSchemaTest, OptionalTextsDefaultToTheEmptyText) {
    // Being optional makes default_value unnecessary: an empty text or an empty list takes its
    // place. Without optional, the same text definition is refused for the missing default.
    const auto item = define(R"({"key":"a","title":"A","type":"string","optional":true})");
    EXPECT_EQ(item.getDefaultValue(), "");
    EXPECT_TRUE(item.isOptional());
    const auto list = define(R"({"key":"l","title":"L","type":"list","item_type":"string","optional":true})");
    EXPECT_EQ(list.getDefaultValue(), json::array());
    // A null help counts as no help, and an empty help text is not published.
    const auto noHelp = define(R"({"key":"a","title":"A","type":"boolean","default_value":true,"help":null})");
    EXPECT_EQ(noHelp.getHelpText(), "");
    EXPECT_FALSE(SettingSchema::definitionToJson(noHelp).contains("help"));
}

TEST(SettingSchemaTest, DefinitionListsRefuseDuplicateKeysAndTakeAnyShape) {
    // Null means no definitions and is no error.
    EXPECT_TRUE(SettingSchema::parseDefinitions(json()).empty());
    // The JSON library keeps object members sorted by name, so "first" is read before "second"
    // although it is written after it. The member names only set the order; each item is named by
    // its key.
    const auto byName = SettingSchema::parseDefinitions(json::parse(R"({
        "second":{"key":"b","title":"B","type":"boolean","default_value":false},
        "first":{"key":"a","title":"A","type":"boolean","default_value":false}})"));
    ASSERT_EQ(byName.size(), 2u) << "an object's values are its elements";
    EXPECT_EQ(byName[0].name, "a") << "in member order";
    // Iterating over a single JSON value visits that value once, so the text is parsed as a
    // definition and fails because it has no members.
    EXPECT_EQ(fieldErrorOf([] { SettingSchema::parseDefinitions(json("text")); }).at("message"), "Field missing")
        << "a single value counts as one element";

    const auto two = SettingSchema::parseDefinitions(json::parse(R"([
        {"key":"a","title":"A","type":"boolean","default_value":false},
        {"key":"b","title":"B","type":"text","default_value":"x"}])"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].type, Item::TYPE_TEXT);

    // The key alone makes a duplicate: the two entries differ in their default and are still
    // refused. The error is reported on type, with the key in the message.
    EXPECT_EQ(fieldErrorOf([] {
                  SettingSchema::parseDefinitions(json::parse(R"([
                      {"key":"a","title":"A","type":"boolean","default_value":false},
                      {"key":"a","title":"A","type":"boolean","default_value":true}])"));
              }),
              invalid("type", "Duplicate setting definition key a detected"));
}

TEST(SettingSchemaTest, EnumOptionsLimitValuesAndListElements) {
    const auto single = define(R"({"key":"s","title":"S","type":"string","default_value":"x",
        "options":[{"id":"x","name":"X"},{"id":"y","name":"Y"}]})");
    EXPECT_EQ(SettingSchema::validateValue("y", single), "y");
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue("z", single); }),
              invalid("s", "Value is not one of the enum options"));
    EXPECT_EQ(SettingSchema::definitionToJson(single).at("options"),
              json::parse(R"([{"id":"x","name":"X"},{"id":"y","name":"Y"}])"));

    const auto strings = define(R"({"key":"l","title":"L","type":"list","item_type":"string","optional":true,
        "options":[{"id":"x","name":"X"},{"id":"y","name":"Y"}]})");
    // An empty list has no element to look up in the options, and it passes the emptiness check
    // because the list is optional.
    EXPECT_EQ(SettingSchema::validateValue(json::array(), strings), json::array());
    EXPECT_EQ(SettingSchema::validateValue(json::array({"x", "y"}), strings), json::array({"x", "y"}));
    // One unknown element refuses the whole list: x is an option, but z is not, so nothing is
    // returned.
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::array({"x", "z"}), strings); }),
              invalid("l", "All values can't be found from enum options"));

    // The second id is written as 2.0 and must still match the integer 2.
    const auto numbers = define(R"({"key":"n","title":"N","type":"list","item_type":"number","default_value":[1],
        "options":[{"id":1,"name":"One"},{"id":2.0,"name":"Two"}]})");
    EXPECT_EQ(SettingSchema::validateValue(json::array({1, 2}), numbers), json::array({1, 2}));
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::array({3}), numbers); }),
              invalid("n", "All values can't be found from enum options"));

    const auto flag = define(R"({"key":"f","title":"F","type":"boolean","default_value":true,
        "options":[{"id":true,"name":"On"}]})");
    EXPECT_TRUE(flag.getEnumOptions().empty()) << "booleans take no options";
    // Parsing drops the options of a boolean without an error, but asking for the check directly
    // with that type is refused.
    EXPECT_EQ(fieldErrorOf([] {
                  SettingSchema::validateEnumValue(true, "f", Item::TYPE_BOOLEAN, Item::TYPE_LAST, {{true, "On"}});
              }),
              invalid("f", "options not supported for type boolean"));
}

TEST(SettingSchemaTest, ValuesAreValidatedByType) {
    // Only max is given, so the minimum is filled in as 0 and appears in the error for 11.
    const auto number = define(R"({"key":"n","title":"N","type":"number","default_value":5,"max":10})");
    // Validation may change a value: 7.9 is cut to 7 and true becomes 1. A caller must therefore
    // keep the returned value, not the one it passed in.
    EXPECT_EQ(SettingSchema::validateValue(7.9, number), 7);
    EXPECT_EQ(SettingSchema::validateValue(true, number), 1);
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(11, number); }),
              invalid("n", "Value 11 is not in range 0 - 10"));
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(nullptr, number); }),
              invalid("n", "Field can't be null"));

    const auto text = define(R"({"key":"t","title":"T","type":"text","default_value":"x"})");
    // Text ends at its first NUL, so the four characters a, b, NUL, c come back as "ab". The
    // explicit length is needed, since a string built from the bare literal would already stop at
    // the NUL.
    EXPECT_EQ(SettingSchema::validateValue(std::string("ab\0c", 4), text), "ab");
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue("", text); }), invalid("t", "Field can't be empty"));

    const auto directory = define(R"({"key":"d","title":"D","type":"directory_path","default_value":"/tmp/"})");
    // Directory paths come back normalised: a missing slash is added at the end, and "." parts and
    // doubled slashes are removed.
    EXPECT_EQ(SettingSchema::validateValue("/home/user/Downloads", directory), "/home/user/Downloads/");
    EXPECT_EQ(SettingSchema::validateValue("/home/./user//x/", directory), "/home/user/x/");
    const auto file = define(R"({"key":"f","title":"F","type":"existing_file_path","default_value":"/a"})");
    EXPECT_EQ(SettingSchema::validateValue("/a/../b", file), SettingSchema::validateValue("/a/../b", file));
    EXPECT_EQ(SettingSchema::validateValue("/missing/file", file), "/missing/file") << "existence is not tested";

    const auto flag = define(R"({"key":"b","title":"B","type":"boolean","default_value":false})");
    EXPECT_EQ(SettingSchema::validateValue(true, flag), true);
    // The conversion works one way only: a number setting takes true as 1, but a boolean setting
    // refuses 1.
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(1, flag); }).at("code"), "invalid");

    // An empty default is accepted here although the list isn't optional, while an empty value
    // given later is refused. The two checks differ on emptiness.
    const auto ports = define(R"({"key":"p","title":"P","type":"list","item_type":"number","default_value":[],
        "min":1,"max":9})");
    // Both ends of the range are allowed, so 1 and 9 pass and 10 fails.
    EXPECT_EQ(SettingSchema::validateValue(json::array({1, 9}), ports), json::array({1, 9}));
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::array({1, 10}), ports); }),
              invalid("p", "Value 10 is not in range 1 - 9")) << "the list's limits apply to each element";
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::array({nullptr}), ports); }),
              invalid("p", "Field can't be null")) << "elements are never empty";
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::array(), ports); }),
              invalid("p", "Field can't be empty"));

    // Without a type the value is dropped and null is returned; no error is raised.
    EXPECT_TRUE(SettingSchema::validateValueByType(5, "x", Item::TYPE_LAST, Item::TYPE_LAST, false, {}, {}).is_null());
}

TEST(SettingSchemaTest, StructListsKeepExactlyTheDefinedFields) {
    const auto one = define(R"({"key":"s","title":"S","type":"list","item_type":"struct","default_value":[],
        "optional":true,"definitions":[{"key":"a","title":"A","type":"number","default_value":0}]})");
    // A member that no definition names is removed without an error.
    EXPECT_EQ(SettingSchema::validateValue(json::parse(R"([{"a":1,"extra":true}])"), one),
              json::parse(R"([{"a":1}])"));

    const auto two = define(R"({"key":"s","title":"S","type":"list","item_type":"struct","default_value":[],
        "optional":true,"definitions":[{"key":"a","title":"A","type":"number","default_value":0},
                                       {"key":"b","title":"B","type":"string","default_value":"bee"}]})");
    // The element gives a but lacks b, which is filled in from that field's default.
    EXPECT_EQ(SettingSchema::validateValue(json::parse(R"([{"a":1}])"), two), json::parse(R"([{"a":1,"b":"bee"}])"));
    // An error inside an element names the field a and not the list s, so the same field name in
    // two lists gives the same report.
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::parse(R"([{"a":-4}])"), two); }),
              invalid("a", "Value -4 is not in range 0 - 2147483647"));
    // An element that gives no field is refused instead of being built wholly from defaults, and
    // the error is reported on the list.
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::parse(R"([{}])"), two); }),
              invalid("s", "Field can't be empty"));
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::parse(R"([5])"), two); }).at("field"), "s");
}

// Elements are filled out with the defaults of the fields they lack: a value that would grow to many
// times its own text is refused before anything is filled, in a definition's default as in a value,
// while elements that give their fields may be as many as they like.
TEST(SettingSchemaTest, StructListsThatWouldGrowTooLargeAreRefused) {
    // 1 << 20 is 1048576 characters, so each element that lacks b grows from a few bytes to about
    // 1 MiB.
    const std::string longDefault(1 << 20, 'd');
    // Puts a given default into one fixed definition, so the same elements can be tried both as a
    // default and as a value. The JSON library reads a braced list of pairs that each start with a
    // text as an object.
    const auto item = [&longDefault](const json& defaultValue) {
        return SettingSchema::parseDefinition({{"key", "s"},
                                               {"title", "S"},
                                               {"type", "list"},
                                               {"item_type", "struct"},
                                               {"default_value", defaultValue},
                                               {"definitions",
                                                {{{"key", "a"}, {"title", "A"}, {"type", "number"}, {"default_value", 0}},
                                                 {{"key", "b"}, {"title", "B"}, {"type", "string"},
                                                  {"default_value", longDefault}}}}},
                                              false);
    };
    // Makes count copies of {"a":1}, which all lack b and so need filling.
    const auto elements = [](size_t count) { return json(json::array_t(count, json{{"a", 1}})); };

    const auto accepted = item(elements(2));
    // Sixty elements grow to about 60 MiB and are accepted, while 65 are refused below, so the
    // limit lies between the two.
    const auto filled = SettingSchema::validateValue(elements(60), accepted);
    ASSERT_EQ(filled.size(), 60u);
    EXPECT_EQ(filled[59], (json{{"a", 1}, {"b", longDefault}}));

    const auto refusal = invalid("s", "The list holds too many elements for its fields");
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(elements(65), accepted); }), refusal);
    // The same 65 elements given as a default stop the definition itself, so no item is built.
    EXPECT_EQ(fieldErrorOf([&] { item(elements(65)); }), refusal);
    // Each element lacks the 14 fields b to o, which makes 70000 * 14 = 980000 values to fill in.
    // Their defaults are empty texts, so the refusal must count the fields and not just the length
    // of the defaults.
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue(json::array_t(70000, json{{"a", 1}}), define(R"({
        "key":"s","title":"S","type":"list","item_type":"struct","default_value":[],"optional":true,
        "definitions":[{"key":"a","title":"A","type":"number","default_value":0},
                       {"key":"b","title":"B","type":"string","default_value":""},
                       {"key":"c","title":"C","type":"string","default_value":""},
                       {"key":"d","title":"D","type":"string","default_value":""},
                       {"key":"e","title":"E","type":"string","default_value":""},
                       {"key":"f","title":"F","type":"string","default_value":""},
                       {"key":"g","title":"G","type":"string","default_value":""},
                       {"key":"h","title":"H","type":"string","default_value":""},
                       {"key":"i","title":"I","type":"string","default_value":""},
                       {"key":"j","title":"J","type":"string","default_value":""},
                       {"key":"k","title":"K","type":"string","default_value":""},
                       {"key":"l","title":"L","type":"string","default_value":""},
                       {"key":"m","title":"M","type":"string","default_value":""},
                       {"key":"n","title":"N","type":"string","default_value":""},
                       {"key":"o","title":"O","type":"string","default_value":""}]})")); }),
              refusal) << "many fields of short defaults count too";

    // These elements give both fields, so nothing is filled in and the value doesn't grow. That is
    // why 100000 of them pass where 65 incomplete ones failed.
    const auto complete = SettingSchema::validateValue(json::array_t(100000, json{{"a", 2}, {"b", "given"}}), accepted);
    ASSERT_EQ(complete.size(), 100000u);
    EXPECT_EQ(complete[99999], (json{{"a", 2}, {"b", "given"}}));
}

// Validating a hinted user loads it through the core, so these managers must exist for the whole
// test. The other tests here work on plain JSON and do without a fixture.
class SettingSchemaUserTest : public testing::Test {
protected:
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::ClientManager> instances;
};

TEST_F(SettingSchemaUserTest, HintedUsersAreLoadedAndCollected) {
    const std::string cid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";
    // Null is a valid default for a user and stays null, whereas a number setting refuses a null
    // value.
    const auto item = define(R"({"key":"u","title":"U","type":"hinted_user","default_value":null})");
    EXPECT_TRUE(item.getDefaultValue().is_null());

    SettingSchema::UserList users;
    const json given = {{"cid", cid}, {"hub_url", "adc://hub:1511"}, {"nicks", "someone"}, {"extra", 1}};
    // The result keeps cid, hub_url and nicks and drops the extra member. The loaded user is also
    // added to the list passed by pointer.
    EXPECT_EQ(SettingSchema::validateValue(given, item, &users),
              (json{{"cid", cid}, {"hub_url", "adc://hub:1511"}, {"nicks", "someone"}}));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]->getCID().toBase32(), cid);
    // A null user is valid but adds nobody, so the list still holds one entry.
    EXPECT_TRUE(SettingSchema::validateValue(nullptr, item, &users).is_null());
    EXPECT_EQ(users.size(), 1u);
    // The user list may be left out of the call. A cid alone is not enough: hub_url is required.
    EXPECT_EQ(fieldErrorOf([&] { SettingSchema::validateValue({{"cid", cid}}, item); }).at("field"), "hub_url");

    const auto list = define(R"({"key":"l","title":"L","type":"list","item_type":"hinted_user","default_value":[]})");
    // Users are appended for each element, without clearing the list or merging repeats: the one
    // from before plus the same user twice makes three.
    SettingSchema::validateValue(json::array({given, given}), list, &users);
    EXPECT_EQ(users.size(), 3u);
}

} // namespace
} // namespace webserver

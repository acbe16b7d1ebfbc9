/*
 * Checks how an Extension reads its package description and which descriptions it refuses. Tests
 * take the valid object of basePackage, change some keys and hand it over in one of two ways: as a
 * package.json written below the extension's root path, or directly as json with a null first
 * argument, which gives an extension that is not managed. No process is started here; the checks
 * end at the getters, the error texts and checkApiCompatibility. Reading and compatibility are
 * separate steps, so a package can load well and still fail the later check.
 */
#include "extensions/Extension.h"

#include "support/TempConfigDirectory.h"

#include <torvane/Exception.h>
#include <torvane/File.h>
#include <torvane/Util.h>

#include <gtest/gtest.h>

namespace webserver {
namespace {

using nlohmann::json;

// Leaves out engines, homepage, private and os, so a test that uses it unchanged sees the
// defaults. It is returned by value, and each caller alters a copy of its own.
json basePackage() {
    return {{"name", "my-ext"},   {"description", "d"},         {"main", "index.js"},
            {"version", "1.0.0"}, {"author", "someone"},        {"torvane", {{"apiVersion", 1}}}};
}

class ExtensionPackageTest : public ::testing::Test {
protected:
    vesk::test::TempConfigDirectory config;

    // Writes the package.json below extensions/<directory>/package/ and gives that package directory.
    std::string writePackage(const std::string& directory, const std::string& text) {
        // Plain concatenation relies on the root path ending in a slash. The result keeps a
        // trailing slash as well, since file names are appended to it directly.
        const auto packageDirectory = Extension::getRootPath(directory) + "package/";
        vesk::File::ensureDirectory(packageDirectory);
        // EXPECT rather than ASSERT, because the fatal form needs a function returning void.
        EXPECT_TRUE(vesk::File::writeFile(packageDirectory + "package.json", text));
        return packageDirectory;
    }

    // Gives the error text of a failed load, or an empty string when the package was accepted;
    // tables therefore use "" for rows that must load. Other exception types pass through and fail
    // the test.
    std::string loadError(const std::string& directory, const std::string& text, bool skipPathCheck = false) {
        try {
            Extension extension(writePackage(directory, text), nullptr, skipPathCheck);
        } catch (const vesk::Exception& e) {
            return e.getError();
        }
        return "";
    }
};

TEST_F(ExtensionPackageTest, ReadsTheFieldsAndDefaults) {
    auto package = basePackage();
    package["author"] = {{"name", "A B"}};
    package["engines"] = {{"python3", ">=3"}, {"node", ">=18"}};
    package["homepage"] = "https://example.invalid/";
    package["private"] = true;
    package["torvane"] = {{"apiVersion", 1.9}, {"minApiFeatureLevel", 8}, {"signalReady", true}};
    Extension extension(writePackage("my-ext", package.dump()), nullptr);
    EXPECT_EQ(extension.getName(), "my-ext");
    EXPECT_EQ(extension.getAuthor(), "A B");
    EXPECT_EQ(extension.getEntry(), "index.js");
    EXPECT_EQ(extension.getHomepage(), "https://example.invalid/");
    // The object named python3 first, but nlohmann::json keeps object keys sorted, so node comes
    // out ahead. The version ranges are not part of the list.
    EXPECT_EQ(extension.getEngines(), (std::vector<std::string>{"node", "python3"}));
    EXPECT_TRUE(extension.isPrivate());
    EXPECT_TRUE(extension.isSignalReady());
    EXPECT_TRUE(extension.isManaged());
    // The 1.9 in the package is cut to 1, not rounded to 2, which is why the compatibility check
    // below passes.
    EXPECT_EQ(extension.getApiVersion(), 1);
    EXPECT_NO_THROW(extension.checkApiCompatibility());
    EXPECT_TRUE(extension.getLogs().empty());

    // A reload reads the same list again, without repeating names.
    extension.reload();
    EXPECT_EQ(extension.getEngines(), (std::vector<std::string>{"node", "python3"}));

    // Writes over the package.json of the first extension, which has already read its values.
    Extension minimal(writePackage("my-ext", basePackage().dump()), nullptr);
    EXPECT_EQ(minimal.getEngines(), std::vector<std::string>{"node"});
    EXPECT_EQ(minimal.getMinApiFeatureLevel(), 0);
    EXPECT_FALSE(minimal.isSignalReady());
    EXPECT_FALSE(minimal.isPrivate());
    EXPECT_EQ(minimal.getHomepage(), "");
}

TEST_F(ExtensionPackageTest, EngineListForms) {
    // The names are the keys of the value, so an array yields its indices ("a", "b" becomes "0",
    // "1") and a scalar yields one empty name. An empty object or null has no keys and falls back
    // to node.
    const std::vector<std::pair<json, std::vector<std::string>>> table = {
        {json::object(), {"node"}},
        {json::array({"node"}), {"0"}},
        {json::array({"a", "b"}), {"0", "1"}},
        {"node", {""}},
        {3, {""}},
        {nullptr, {"node"}},
    };
    for (const auto& [engines, expected] : table) {
        auto package = basePackage();
        package["engines"] = engines;
        Extension extension(nullptr, package);
        EXPECT_EQ(extension.getEngines(), expected) << engines.dump();
        EXPECT_FALSE(extension.isManaged());
    }
}

TEST_F(ExtensionPackageTest, FailuresOfReading) {
    // The refusal for the operating system carries the same prefix as a syntax error, so callers
    // can't tell them apart by the start of the text.
    const std::string os = "Could not parse package.json (Extension is not compatible with your operating system "
                           "(check the extension documentation for more information))";
    // In the calls below, braces around plain strings make a json array, while braces around a key
    // and value pair make an object.
    const auto with = [](const std::string& key, const json& value) {
        auto package = basePackage();
        package[key] = value;
        return package.dump();
    };
    const auto without = [](const std::string& key) {
        auto package = basePackage();
        package.erase(key);
        return package.dump();
    };
    // A missing os key accepts any system, but an empty list accepts none. Types are not converted
    // between text and number: version 1 and apiVersion "1" are both refused. The bracketed texts
    // come from nlohmann::json, so rewording there changes these rows.
    const std::vector<std::pair<std::string, std::string>> table = {
        {with("os", {"darwin", "linux"}), ""},
        {with("os", json::array()), os},
        {with("os", {"win32"}), os},
        {with("author", {{"email", "x"}}), "Could not parse package.json ([json.exception.out_of_range.403] key 'name' not found)"},
        {without("torvane"), "Could not parse package.json ([json.exception.out_of_range.403] key 'torvane' not found)"},
        {without("main"), "Could not parse package.json ([json.exception.out_of_range.403] key 'main' not found)"},
        {with("version", 1), "Could not parse package.json ([json.exception.type_error.302] type must be string, but is number)"},
        {with("torvane", {{"apiVersion", "1"}}), "Could not parse package.json ([json.exception.type_error.302] type must be number, but is string)"},
        {"{ // no comments\n}", "Could not parse package.json ([json.exception.parse_error.101] parse error at line 1, column 3: "
                                "syntax error while parsing object key - invalid literal; last read: '{ /'; expected string literal)"},
    };
    for (const auto& [text, error] : table)
        EXPECT_EQ(loadError("my-ext", text), error) << text;

    const auto missing = Extension::getRootPath("absent") + "package/";
    try {
        Extension extension(missing, nullptr);
        FAIL();
    } catch (const vesk::Exception& e) {
        // rfind with position 0 matches only at the start, so this compares the prefix and leaves
        // the reason in the parentheses open.
        EXPECT_EQ(e.getError().rfind("Could not open " + missing + "package.json (", 0), 0u) << e.getError();
    }
}

TEST_F(ExtensionPackageTest, TheDirectoryMustCarryAUsableName) {
    const auto named = [](const std::string& name) {
        auto package = basePackage();
        package["name"] = name;
        return package.dump();
    };
    const std::string mismatch = "Extension path doesn't match with the extension name ";
    EXPECT_EQ(loadError("a", named("b")), mismatch + "b");
    // The third argument turns off the comparison with the directory, so a and b may differ here.
    EXPECT_EQ(loadError("a", named("b"), true), "");
    // A hidden directory is passed over by the start-up's listing: installed, such a package would
    // run once and then never load again.
    for (const std::string name : {"..", ".", "", "x/y", ".x", ".torvane-x"}) {
        // With the comparison off, only the form of the name itself can cause the refusal, yet the
        // text is the same as for a mismatch.
        EXPECT_EQ(loadError("a", named(name), true), mismatch + name) << name;
    }
    // The path of "x\0" is that of "x": it must not pass for the extension "x".
    EXPECT_EQ(loadError("x", named(std::string("x\0", 2))), mismatch + std::string("x\0", 2));
    // The explicit length keeps the zero byte, which a plain literal would lose, leaving the valid
    // name "x".
    EXPECT_EQ(loadError("x", named(std::string("x\0", 2)), true), mismatch + std::string("x\0", 2));
}

TEST_F(ExtensionPackageTest, ApiFit) {
    // The version must be equal, the feature level at most 8: level 8 fits and 9 does not. The
    // value 1e300 is clamped to the largest int, 2147483647, and true counts as 1.
    const std::vector<std::pair<json, std::string>> table = {
        {{{"apiVersion", 2}}, "Extension requires API version 2 while the application uses version 1"},
        {{{"apiVersion", 1e300}}, "Extension requires API version 2147483647 while the application uses version 1"},
        {{{"apiVersion", true}}, ""},
        {{{"apiVersion", 1}, {"minApiFeatureLevel", 8}}, ""},
        {{{"apiVersion", 1}, {"minApiFeatureLevel", 9}},
         "Extension requires API feature level 9 or newer while the application supports feature level 8"},
    };
    for (const auto& [api, error] : table) {
        auto package = basePackage();
        package["torvane"] = api;
        // Construction succeeds even for the rows that don't fit; only the explicit check throws.
        Extension extension(nullptr, package);
        std::string text;
        try {
            extension.checkApiCompatibility();
        } catch (const vesk::Exception& e) {
            text = e.getError();
        }
        EXPECT_EQ(text, error) << api.dump();
    }
}

TEST_F(ExtensionPackageTest, AFailedReloadKeepsWhatItReadBeforeTheFailure) {
    const auto directory = writePackage("my-ext", basePackage().dump());
    Extension extension(directory, nullptr);
    auto changed = basePackage();
    changed["author"] = "new author";
    changed["description"] = "new description";
    // A string in place of the object makes the read fail after author and description have been
    // assigned.
    changed["torvane"] = "not an object";
    writePackage("my-ext", changed.dump());
    EXPECT_THROW(extension.reload(), vesk::Exception);
    // Nothing is rolled back, so after a failed reload the object mixes new and old values.
    // Reading the torvane key earlier would change this result.
    EXPECT_EQ(extension.getAuthor(), "new author");
    EXPECT_EQ(extension.getDescription(), "new description");
}

} // namespace
} // namespace webserver

#include <torvane/SimpleXMLReader.h>
#include <torvane/Util.h>

#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

struct Case {
    std::string input;
    std::string expected;
};

bool hasDotComponent(const std::string& path) {
    std::string component;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (component == "." || component == "..")
                return true;
            component.clear();
        } else {
            component += path[i];
        }
    }
    return false;
}

TEST(UtilCleanPath, PathModeTable) {
    const std::vector<Case> cases = {
        {"/a/./b//c/../d", "/a/b/c/___d"},
        {"dir./file", "dir_/file"},
        {"a\tb", "a_b"},
        {std::string("x\x01\x1f") + "y", "x__y"},
        {std::string("x\0y/\0", 5), "x_y/_"},
        {"//server/x", "//server/x"},
        {"/a/././b", "/a/b"},
        {"a\\.\\b", "a\\b"},
        {"a\\\\\\b", "a\\b"},
        {"a\\..\\b", "a\\___b"},
        {"/a/../../b", "/a/___._/b"},
        {"plain/name.txt", "plain/name.txt"},
        {"...", "..."},
        {"a/...b/c", "a/...b/c"},
        // Whatever the single rules leave must not act as "." or "..".
        {".", "_"},
        {"..", "__"},
        {"./x", "_/x"},
        {"../x", "._/x"},
        {"/..", "/__"},
        {"a/..", "a/__"},
        {"a/.", "a/_"},
        {"a\\..", "a\\__"},
        {"/../", "/___"},
        {"..\\..\\x", "._\\___x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::cleanPath(c.input, false), c.expected) << "input: " << c.input;
}

TEST(UtilCleanPath, FileNameModeTable) {
    const std::vector<Case> cases = {
        {"//server/x", "_server_x"},
        {"a/b\\c", "a_b_c"},
        {"..", "__"},
        {".", "_"},
        {"../../etc/passwd", "._____etc_passwd"},
        {"/..", "___"},
        {"name.txt", "name.txt"},
        {std::string("a\0b", 3), "a_b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::cleanPath(c.input, true), c.expected) << "input: " << c.input;
}

// Every text over the characters that make up traversals, up to a length that covers
// every overlap of the single rules.
std::vector<std::string> traversalTexts() {
    const std::string alphabet = "./\\a";
    std::vector<std::string> texts = {""};
    for (size_t length = 1, begin = 0; length <= 7; ++length) {
        const size_t end = texts.size();
        for (size_t i = begin; i < end; ++i)
            for (char c : alphabet)
                texts.push_back(texts[i] + c);
        begin = end;
    }
    return texts;
}

TEST(UtilCleanPath, NoTextOfDotsAndSeparatorsSurvivesAsDotComponent) {
    for (const auto& text : traversalTexts()) {
        const std::string path = Util::cleanPath(text, false);
        ASSERT_FALSE(hasDotComponent(path)) << text << " -> " << path;
        const std::string name = Util::cleanPath(text, true);
        ASSERT_EQ(name.find_first_of("/\\"), std::string::npos) << text << " -> " << name;
        ASSERT_FALSE(hasDotComponent(name)) << text << " -> " << name;
    }
}

// Validating a validated path changes nothing: a published setting definition, for one, is read
// back through the same check. The slash a directory gets used to make a new "./" ("a." became
// "a./", and "a_/" the next time).
TEST(UtilCleanPath, AValidatedPathIsValidatedAgainUnchanged) {
    for (const auto& text : traversalTexts()) {
        for (bool directory : {false, true}) {
            const std::string once = Util::validatePath(text, directory);
            ASSERT_EQ(Util::validatePath(once, directory), once) << text << (directory ? " as a directory" : "");
        }
        const std::string name = Util::cleanPath(text, true);
        ASSERT_EQ(Util::cleanPath(name, true), name) << text;
    }
    EXPECT_EQ(Util::validatePath("/data/x.", true), "/data/x_/");
}

// A peer's list may hold a directory of names as long as an attribute may be, each one run of
// separators or dot components; cleaning them must not take time growing with the square of it.
TEST(UtilCleanPath, NamesAsLongAsAListHoldsAreCleanedInOnePass) {
    const size_t length = SimpleXMLReader::MAX_ATTRIBUTE_SIZE;
    std::string dotComponents;
    while (dotComponents.size() + 2 < length)
        dotComponents += "/.";
    for (int name = 0; name < 64; ++name) {
        ASSERT_EQ(Util::cleanPath(std::string(length, '\\'), true), "_");
        ASSERT_EQ(Util::validatePath("/dl/" + std::string(length, '/') + "x"), "/dl/x");
        ASSERT_EQ(Util::validatePath(dotComponents + "/x"), "/x");
    }
}

TEST(UtilCleanPath, ValidatePath) {
    EXPECT_EQ(Util::validatePath("", true), "");
    EXPECT_EQ(Util::validatePath("/data/x", true), "/data/x/");
    EXPECT_EQ(Util::validatePath("/data/x/", true), "/data/x/");
    EXPECT_EQ(Util::validatePath("/data//x/../y", false), "/data/x/___y");
    EXPECT_EQ(Util::validatePath("/data/..", true), "/data/__/");
    EXPECT_EQ(Util::cleanFileName("a/b\\c"), "a_b_c");
}

TEST(UtilPathParts, SplittingTable) {
    struct PartCase {
        std::string path;
        std::string filePath, fileName, ext, lastDir;
    };
    const std::vector<PartCase> cases = {
        {"/a/b/c.txt", "/a/b/", "c.txt", ".txt", "b"},
        {"/a/b/", "/a/b/", "", "", "b"},
        {"a/", "a/", "", "", "a"},
        {"abc", "abc", "abc", "", "abc"},
        {"/abc", "/", "abc", "", "abc"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", ".gz", "archive.tar.gz"},
        {"a/b.c/d", "a/b.c/", "d", ".c/d", "b.c"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Util::getFilePath(c.path), c.filePath) << c.path;
        EXPECT_EQ(Util::getFileName(c.path), c.fileName) << c.path;
        EXPECT_EQ(Util::getFileExt(c.path), c.ext) << c.path;
        EXPECT_EQ(Util::getLastDir(c.path), c.lastDir) << c.path;
    }
    EXPECT_EQ(Util::getFileExtNoDot("archive.tar.gz"), "gz");
    EXPECT_EQ(Util::getFileExtNoDot("README"), "");
    EXPECT_EQ(Util::getFilePath("dir\\sub\\f.txt", '\\'), "dir\\sub\\");
    EXPECT_EQ(Util::getFileName("dir\\sub\\f.txt", '\\'), "f.txt");
    EXPECT_EQ(Util::getLastDir("dir\\sub\\", '\\'), "sub");
}

TEST(UtilPathParts, ParentDirTable) {
    struct ParentCase {
        std::string path;
        bool allowEmpty;
        std::string expected;
    };
    const std::vector<ParentCase> cases = {
        {"/a/b/", false, "/a/"}, {"/a/b/", true, "/a/"},
        {"/a/", false, "/"},     {"/a/", true, "/"},
        {"a/", true, ""},        {"a/", false, "a/"},
        {"/", true, "/"},        {"/", false, "/"},
        {"/x", true, "/"},       {"/x", false, "/"},
        {"abc", true, ""},       {"abc", false, "abc"},
        {"a/b/c", false, "a/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::getParentDir(c.path, '/', c.allowEmpty), c.expected)
            << c.path << " allowEmpty=" << c.allowEmpty;
}

TEST(UtilPathParts, JoiningAndPredicates) {
    EXPECT_EQ(Util::joinDirectory("/a/", "b"), "/a/b/");
    EXPECT_EQ(Util::joinDirectory("a\\", "b", '\\'), "a\\b\\");
    EXPECT_EQ(Util::ensureTrailingSlash(""), "");
    EXPECT_EQ(Util::ensureTrailingSlash("/a"), "/a/");
    EXPECT_EQ(Util::ensureTrailingSlash("/a/"), "/a/");
    EXPECT_EQ(Util::ensureTrailingSlash("a", '\\'), "a\\");

    EXPECT_TRUE(Util::isAbsolutePath("/"));
    EXPECT_TRUE(Util::isAbsolutePath("/a"));
    EXPECT_FALSE(Util::isAbsolutePath(""));
    EXPECT_FALSE(Util::isAbsolutePath("a/"));
    EXPECT_TRUE(Util::isRootPath("/"));
    EXPECT_FALSE(Util::isRootPath("//"));
    EXPECT_TRUE(Util::isAdcDirectoryPath("/"));
    EXPECT_TRUE(Util::isAdcDirectoryPath("/a/"));
    EXPECT_FALSE(Util::isAdcDirectoryPath("/a"));
    EXPECT_FALSE(Util::isAdcDirectoryPath(""));
}

TEST(UtilPathParts, AdcAndNmdcForms) {
    EXPECT_EQ(Util::toAdcFile("dir\\sub\\file.txt"), "/dir/sub/file.txt");
    EXPECT_EQ(Util::toAdcFile("files.xml.bz2"), "files.xml.bz2");
    EXPECT_EQ(Util::toAdcFile("files.xml"), "files.xml");
    EXPECT_EQ(Util::toAdcFile(""), "/");
    EXPECT_EQ(Util::toNmdcFile("/dir/file.txt"), "dir\\file.txt");
    EXPECT_EQ(Util::toNmdcFile(""), "");
}

TEST(UtilPathParts, FileExists) {
    test::TempDirectory directory;
    directory.write("present.txt", "");
    EXPECT_TRUE(Util::fileExists(directory.file("present.txt")));
    EXPECT_TRUE(Util::fileExists(directory.path()));
    EXPECT_FALSE(Util::fileExists(directory.file("absent.txt")));
    EXPECT_FALSE(Util::fileExists(""));
}

} // namespace
} // namespace vesk

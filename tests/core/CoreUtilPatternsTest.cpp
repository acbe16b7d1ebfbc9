#include <torvane/CoreUtil.h>
#include <torvane/HighlightScanner.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vesk::CoreUtil;

namespace {

class CoreUtilPatterns : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CoreUtil::init(); }

    static std::string firstFound(const std::string& text, const std::vector<vesk::HighlightScanner::Range>& found) {
        return found.empty() ? std::string("<none>") : text.substr(found[0].start, found[0].end - found[0].start);
    }
};

} // namespace

TEST_F(CoreUtilPatterns, ReleaseNamesAsWholeTexts) {
    struct Case {
        const char* name;
        bool release;
    };
    const Case cases[] = {
        { "Some.Release.2019.1080p-GRP", true },
        { "ABCD-XY", true },
        { "2019.Something-x264_grp", true },
        { "1234-56", false },        // no letter at all
        { "some.release-GRP", false }, // starts lower case
        { "Abc-GRP", false },        // fewer than four characters before the dash
        { "Some.Release-G", false },  // group name too short
        { "Some Release-GRP", false }, // blank inside
    };
    for (const auto& c : cases)
        EXPECT_EQ(boost::regex_match(std::string(c.name), CoreUtil::releaseNamePattern), c.release) << c.name;
}

TEST_F(CoreUtilPatterns, ReleaseNamesInsideChat) {
    struct Case {
        const char* line;
        const char* found;
    };
    const Case cases[] = {
        { "get Some.Release.2019-GRP now", "Some.Release.2019-GRP" },
        { "Some.Release.2019-GRP, it is out", "Some.Release.2019-GRP" },
        { "at the end Some_Release-GRP", "Some_Release-GRP" },
        { "see:Some.Release-GRP glued to a word", "<none>" },
        { "no release here at all", "<none>" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstFound(c.line, vesk::HighlightScanner::findReleaseNames(c.line)), c.found) << c.line;
}

TEST_F(CoreUtilPatterns, LinksInsideChat) {
    struct Case {
        const char* line;
        const char* found;
    };
    const Case cases[] = {
        { "see www.example.org/page.", "www.example.org/page" },
        { "at https://example.org/a?b=c, ok", "https://example.org/a?b=c" },
        { "magnet:?xt=urn:tree:tiger:ABC&dn=x get it", "magnet:?xt=urn:tree:tiger:ABC&dn=x" },
        { "(http://example.org/wiki/A_(b))", "http://example.org/wiki/A_(b)" },
        { "plain words only", "<none>" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(firstFound(c.line, vesk::HighlightScanner::findLinks(c.line)), c.found) << c.line;
}

TEST_F(CoreUtilPatterns, SubDirectoryNamesInAnyCase) {
    for (const char* name : { "cd1", "CD2", "Disc 12", "disk3", "S02", "Season 3", "Sample", "PROOF", "Cover",
             "subs", "Subpack", "eng.subs", "DVD1" })
        EXPECT_TRUE(boost::regex_match(std::string(name), CoreUtil::subDirPattern)) << name;
    for (const char* name : { "Rel-X", "CD", "Season", "Samples1", "longprefix.subs" })
        EXPECT_FALSE(boost::regex_match(std::string(name), CoreUtil::subDirPattern)) << name;
}

TEST_F(CoreUtilPatterns, SfvLinesAndLineBreaks) {
    boost::smatch match;
    const std::string line = "Some.Release.r00 1A2B3C4D";
    ASSERT_TRUE(boost::regex_search(line, match, CoreUtil::sfvLinePattern));
    EXPECT_EQ(match.str(1), "1A2B3C4D");
    EXPECT_FALSE(boost::regex_search(std::string("abc 1A2B3C4D"), CoreUtil::sfvLinePattern));
    EXPECT_FALSE(boost::regex_search(std::string("file.rar 1A2B3C4"), CoreUtil::sfvLinePattern));

    EXPECT_TRUE(boost::regex_search(std::string("a\rb"), CoreUtil::lineBreakPattern));
    EXPECT_FALSE(boost::regex_search(std::string("a b"), CoreUtil::lineBreakPattern));
}

TEST_F(CoreUtilPatterns, ReleaseDirectoryInfo) {
    struct Case {
        const char* path;
        const char* name;
        int64_t position;
    };
    const Case cases[] = {
        { "/a/Rel-X/Subs/", "Rel-X", 9 },
        { "/a/Rel-X/CD2/Sample/", "Rel-X", 9 },
        { "/a/Rel-X/", "Rel-X", -1 },
        { "/a/Rel-X", "Rel-X", -1 },
        { "/share/Some.Release-GRP/CD1/", "Some.Release-GRP", 24 },
        { "ab", "ab", 0 },
        { "CD1/", "CD1", -1 }, // the first name is never taken for a sub-directory
        { "/CD1/", "", 1 },
    };
    for (const auto& c : cases) {
        auto info = CoreUtil::getReleaseDirInfo(c.path, '/');
        EXPECT_EQ(info.name, c.name) << c.path;
        EXPECT_EQ(info.subDirPosition, c.position) << c.path;
    }

    auto nmdc = CoreUtil::getReleaseDirInfo("Share\\Rel-X\\Sample\\", '\\');
    EXPECT_EQ(nmdc.name, "Rel-X");
    EXPECT_EQ(nmdc.subDirPosition, 12);
}

TEST_F(CoreUtilPatterns, ReleaseDirectoryOfAFile) {
    EXPECT_EQ(CoreUtil::getReleaseDir("/a/Rel-X/CD1/file.rar", false, '/'), "/a/Rel-X/");
    EXPECT_EQ(CoreUtil::getReleaseDir("/a/Rel-X/CD1/file.rar", true, '/'), "Rel-X");
    EXPECT_EQ(CoreUtil::getReleaseDir("/a/Rel-X/file.rar", false, '/'), "/a/Rel-X/file.rar");
    EXPECT_EQ(CoreUtil::getReleaseDir("/a/Rel-X/Sample/", true, '/'), "Rel-X");
    EXPECT_EQ(CoreUtil::getReleaseDir("Share\\Rel-X\\Proof\\a.jpg", false, '\\'), "Share\\Rel-X\\");
}

TEST_F(CoreUtilPatterns, RegexEscape) {
    struct Case {
        const char* text;
        bool wildcard;
        const char* escaped;
    };
    const Case cases[] = {
        { "*.nfo", true, R"(^(.*\.nfo)$)" },
        { "a?c", true, "^(a.c)$" },
        { "a|b", true, "^(a|b)$" },
        { "a|b", false, R"(a\|b)" },
        { "x{2}(y)[z]$^+/\\", false, R"(x{2}\(y\)\[z\]\$\^\+\/\\)" },
        { "", true, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CoreUtil::regexEscape(c.text, c.wildcard), c.escaped) << c.text;

    boost::regex nfo(CoreUtil::regexEscape("*.nfo", true), boost::regex::icase);
    EXPECT_TRUE(boost::regex_match(std::string("Release.NFO"), nfo));
    EXPECT_FALSE(boost::regex_match(std::string("Release.nfo.bak"), nfo));
}

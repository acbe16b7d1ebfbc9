/*
 * Checks how the LanguageFile setting is turned into a language, a locale, a file path, a revision
 * and the list of choices. LanguageList is static, so the fixture refills it before each test and
 * empties it afterwards, with a new SettingsManager each time.
 */
#include <torvane/LanguageList.h>
#include <torvane/SettingsManager.h>

#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using L = LanguageList;

class LanguageListTest : public ::testing::Test {
protected:
    void SetUp() override {
        SettingsManager::newInstance();
        // Cleared first so that the count and the positions the tests rely on do not depend on
        // what ran before.
        L::languages.clear();
        L::init();
    }

    void TearDown() override {
        L::languages.clear();
        SettingsManager::deleteInstance();
    }

    static void choose(const std::string& setting) {
        SettingsManager::getInstance()->setStr(SettingsManager::LanguageFile, setting);
    }

    test::TempConfigDirectory config;
};

TEST_F(LanguageListTest, EmptySettingMeansEnglish) {
    ASSERT_EQ(L::languages.size(), 19u);
    EXPECT_EQ(L::languages.back().languageName, "Ukrainian (Ukraine)");
    const auto* current = L::getCurrentLanguage();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->languageName, "English");
    EXPECT_TRUE(current->isDefault());
    EXPECT_EQ(current->getFileName(), "");
    EXPECT_EQ(L::getCurrentLocale(), "en-US");
    EXPECT_EQ(L::getCurrentLanguageFilePath(), "");
    EXPECT_EQ(L::getCurrentRevision(), 0);
    EXPECT_EQ(L::getLanguageOptions().size(), 19u);
}

TEST_F(LanguageListTest, ListedFileNameSelectsItsLanguage) {
    // Listed languages are chosen by their bare file name, here fi-FI.xml.
    choose(L::languages[5].getFileName());
    EXPECT_EQ(L::getCurrentName(), "Finnish (Finland)");
    EXPECT_EQ(L::getCurrentLocale(), "fi-FI");
    EXPECT_EQ(L::getCurrentLanguageFilePath(), config.path() + "Language/fi-FI.xml");
}

TEST_F(LanguageListTest, PathToAListedFileIsACustomLanguage) {
    // The file name is a listed one, but the setting is compared as a whole, so the path makes it
    // a custom file. No language is current then, and the locale falls back to en-US.
    choose("/somewhere/fi-FI.xml");
    EXPECT_EQ(L::getCurrentLanguage(), nullptr);
    EXPECT_EQ(L::getCurrentName(), "(Custom fi-FI.xml)");
    EXPECT_EQ(L::getCurrentLocale(), "en-US");
    EXPECT_EQ(L::getCurrentLanguageFilePath(), "/somewhere/fi-FI.xml");
    EXPECT_EQ(L::getCurrentRevision(), 0);

    const auto options = L::getLanguageOptions();
    // The 19 listed languages and one more for the custom file, whose locale field carries the
    // whole setting.
    ASSERT_EQ(options.size(), 20u);
    EXPECT_EQ(options.back().languageName, "(Custom fi-FI.xml)");
    EXPECT_EQ(options.back().locale, "/somewhere/fi-FI.xml");
    EXPECT_EQ(options.back().countryCode, "");
}

// The options are the choices of the setting: the one for a custom file must be the setting itself,
// or choosing it would name another file.
TEST_F(LanguageListTest, CustomOptionNamesTheFileAsTheSettingDoes) {
    // "fi-FI" and "en-US" are locales, not listed file names, so they count as custom too. None
    // may gain an ending: "mine" must not come back as "mine.xml".
    for (const std::string setting : {"mine", "/somewhere/lang.XML", "fi-FI", "en-US", "/somewhere/fi-FI.xml"}) {
        choose(setting);
        const auto options = L::getLanguageOptions();
        ASSERT_EQ(options.size(), 20u) << setting;
        EXPECT_EQ(options.back().getFileName(), setting) << setting;
    }
}

TEST_F(LanguageListTest, RevisionComesFromTheLanguageFile) {
    struct Case {
        std::string content;
        double revision;
    };
    // Leading spaces are skipped and reading stops at the first character that is not part of the
    // number, so "  12abc" gives 12. A resources root gives 999, and unreadable content gives 0.
    const Case cases[] = {
        {"<Language Revision=\"7\"><Strings/></Language>", 7},
        {"<Language Revision=\"  12abc\"/>", 12},
        {"<Language/>", 0},
        {"<resources/>", 999},
        {"not xml", 0},
    };
    const auto& german = L::languages[7];
    EXPECT_EQ(german.getRevision(), 0);
    // The same object is asked after every rewrite of the file, so the revision has to be read
    // anew on each call.
    for (const auto& c : cases) {
        config.write("Language/de-DE.xml", c.content);
        EXPECT_EQ(german.getRevision(), c.revision) << c.content;
    }
    // The file still holds the last case, "not xml", hence revision 0.
    choose("de-DE.xml");
    EXPECT_EQ(L::getCurrentRevision(), 0);
}

TEST_F(LanguageListTest, LocaleEndingInXmlIsItsOwnFileName) {
    // Other locales get ".xml" added to form the file name; this one has it already and must not
    // become "mine.xml.xml".
    const L::Language custom("Custom", "mine.xml", "");
    EXPECT_EQ(custom.getFileName(), "mine.xml");
    EXPECT_EQ(custom.getFilePath(), config.path() + "Language/mine.xml");
    EXPECT_EQ(L::languages[0].getFilePath(), "");
}

} // namespace
} // namespace vesk

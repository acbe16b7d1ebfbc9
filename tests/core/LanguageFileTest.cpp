/*
 * Checks how ResourceManager::loadStringTable() lays a translation file over the built-in English
 * texts, for both XML layouts it reads, and what is logged when a file cannot be used. The text
 * table is static and outlives the manager, so the fixture copies it before each test and puts it
 * back afterwards. A test writes a file into a temporary configuration directory, loads it, and
 * looks at the texts, the text direction and the recorded log messages.
 */
#include <torvane/LogManager.h>
#include <torvane/ResourceManager.h>
#include <torvane/SettingsManager.h>

#include "support/LogRecorder.h"
#include "support/TempConfigDirectory.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

using R = ResourceManager;
using test::LogRecorder;

class LanguageFileTest : public ::testing::Test {
protected:
    // The copy of the texts is taken before a ResourceManager exists, so it holds the English
    // table that tableIsEnglish() compares with. A test also calls this and TearDown() by hand, so
    // the two must remain a pair that can be repeated.
    void SetUp() override {
        englishTexts = R::texts;
        SettingsManager::newInstance();
        LogManager::newInstance();
        LogManager::getInstance()->addListener(&log);
        R::newInstance();
    }

    // Undoes SetUp() in reverse. The recorder is detached while the LogManager still exists, and
    // the texts are restored last, when no manager is left to change them.
    void TearDown() override {
        R::deleteInstance();
        LogManager::getInstance()->removeListener(&log);
        LogManager::deleteInstance();
        SettingsManager::deleteInstance();
        R::texts = englishTexts;
    }

    // A bare file name is looked up in the Language folder of the configuration directory, which
    // is why the file is written there.
    void load(const std::string& fileName, const std::string& content) {
        config.write("Language/" + fileName, content);
        R::getInstance()->loadStringTable(fileName);
    }

    bool tableIsEnglish() const { return R::texts == englishTexts; }

    // The one error logged for a failed load, or an empty text.
    std::string loadError() {
        // No message and several messages both give an empty text, so a caller that expects a
        // certain error fails in either case.
        const auto messages = log.received();
        if (messages.size() != 1)
            return std::string();
        EXPECT_EQ(messages[0]->getSeverity(), LogMessage::SEV_ERROR);
        EXPECT_EQ(messages[0]->getLabel(), "Localizations");
        return messages[0]->getText();
    }

    std::array<std::string, R::StringCount> englishTexts;
    test::TempConfigDirectory config;
    LogRecorder log;
};

TEST_F(LanguageFileTest, FirstLayoutReplacesNamedEntriesOnly) {
    // An entry without text still replaces the English one, and of two entries with the same name
    // the later one wins. Unknown names and elements other than String are passed over without an
    // error. Only the first Strings list is read, so Add stays English in spite of the second
    // list.
    load("fi-FI.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<Language Name=\"Finnish\" RightToLeft=\"0\" Revision=\"3\">\n"
                      " <Strings>\n"
                      "  <String Name=\"Action\">Toiminto</String>\n"
                      "  <String Name=\"Settings\"></String>\n"
                      "  <String Name=\"NoSuchKey\">x</String>\n"
                      "  <Other Name=\"Add\">ignored</Other>\n"
                      "  <String Name=\"Active\">first</String>\n"
                      "  <String Name=\"Active\">Aktiivinen</String>\n"
                      " </Strings>\n"
                      " <Strings><String Name=\"Add\">second list</String></Strings>\n"
                      "</Language>\n");
    EXPECT_EQ(R::getString(R::Action), "Toiminto");
    EXPECT_EQ(R::getString(R::Settings), "");
    EXPECT_EQ(R::getString(R::Active), "Aktiivinen");
    EXPECT_EQ(R::getString(R::Add), englishTexts[R::Add]);
    EXPECT_EQ(R::getString(R::Away), englishTexts[R::Away]);
    EXPECT_FALSE(R::getInstance()->isRightToLeft());
    EXPECT_TRUE(log.received().empty());
}

TEST_F(LanguageFileTest, SecondLayoutMatchesNamesExactly) {
    // This layout has lower-case element and attribute names. "Name" instead of "name" and
    // "active" instead of "Active" both miss, so those two texts stay English.
    load("custom.xml", "<resources>"
                       "<string name=\"Action\">Handlung</string>"
                       "<string Name=\"Add\">wrong attribute</string>"
                       "<string name=\"active\">wrong case</string>"
                       "</resources>");
    EXPECT_EQ(R::getString(R::Action), "Handlung");
    EXPECT_EQ(R::getString(R::Add), englishTexts[R::Add]);
    EXPECT_EQ(R::getString(R::Active), englishTexts[R::Active]);
}

TEST_F(LanguageFileTest, EntriesOutsideStringsChangeNothingButDirectionCounts) {
    // The String stands directly below the root instead of inside Strings and is not used, while
    // RightToLeft is read from the root itself and takes effect.
    load("he.xml", "<Language RightToLeft=\"1\"><String Name=\"Action\">x</String></Language>");
    EXPECT_TRUE(tableIsEnglish());
    EXPECT_TRUE(R::getInstance()->isRightToLeft());
}

TEST_F(LanguageFileTest, AbsolutePathIsReadAsItStands) {
    // The file lies outside the Language folder, so it would not be found if the path were treated
    // as a name in that folder.
    config.write("elsewhere/lang.xml", "<resources><string name=\"Action\">Absolute</string></resources>");
    R::getInstance()->loadStringTable(config.file("elsewhere/lang.xml"));
    EXPECT_EQ(R::getString(R::Action), "Absolute");
}

TEST_F(LanguageFileTest, FailedLoadsAreLoggedAndLeaveTheTableEnglish) {
    struct Case {
        std::string name;
        std::string content;
        std::string expectedError;
    };
    // The file with two roots asks for right-to-left in its first root, which must have no effect,
    // as the file is refused as a whole. The bytes ff and fe never occur in UTF-8.
    const Case cases[] = {
        {"bare Strings", "<Strings><String Name=\"Action\">x</String></Strings>", "Invalid format"},
        {"two roots", "<Language RightToLeft=\"1\"><Strings/></Language><resources/>",
         "Invalid XML file, missing or multiple root tags"},
        {"bad UTF-8", "<resources><string name=\"Action\">\xff\xfe</string></resources>", "Malformed UTF-8 data"},
        {"malformed", "<resources><string name=\"Action\">x</resources>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a new manager and the English table, so that one case cannot hide what
        // another left behind. The recorder is a member and survives this, so it is cleared
        // separately; otherwise loadError() would see more than one message.
        TearDown();
        SetUp();
        log.clear();
        load("broken.xml", c.content);
        const std::string error = loadError();
        // rfind() with position 0 tests whether the text starts with the prefix.
        EXPECT_EQ(error.rfind("Failed to load the language file broken.xml: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.expectedError), std::string::npos) << error;
        EXPECT_TRUE(tableIsEnglish());
        EXPECT_FALSE(R::getInstance()->isRightToLeft());
    }
}

TEST_F(LanguageFileTest, MissingFileNamesTheSettingText) {
    R::getInstance()->loadStringTable("xx-XX.xml");
    // The message names the file as it was passed in, not its full path, and ends with the
    // system's own text for a missing file.
    EXPECT_EQ(loadError(), "Failed to load the language file xx-XX.xml: No such file or directory");
    EXPECT_TRUE(tableIsEnglish());
}

} // namespace
} // namespace vesk

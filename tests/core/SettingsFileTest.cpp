/*
 * Exercises how settings files are written, read back and recovered, on real files in a temporary
 * configuration directory. A test puts a main file and perhaps its .bak in place, calls one of the
 * static save or load functions, then compares file contents, permissions and collected messages.
 * A load tries the main file first and turns to the backup when that file is refused, keeping the
 * refused one under a CORRUPTED name. Messages reach the fixture through a callback that appends
 * to one list, so a test that counts them after several calls clears the list in between.
 */
#include <torvane/File.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXML.h>
#include <torvane/SimpleXMLReader.h>
#include <torvane/SimpleXMLWriter.h>

#include "support/FileSizeLimit.h"
#include "support/TempConfigDirectory.h"
#include "support/UndeletableDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using S = SettingsManager;
using Messages = std::vector<std::string>;

// Both documents are valid and differ only in the text of Value, so the loaded value tells which
// of the two files was read.
const std::string goodXml = "<?xml version=\"1.0\"?>\r\n<Root><Value>good</Value></Root>\r\n";
const std::string backupXml = "<?xml version=\"1.0\"?>\r\n<Root><Value>backup</Value></Root>\r\n";

class SettingsFileTest : public ::testing::Test {
protected:
    // The callback holds a pointer to the fixture and must not be used after the test ends.
    // Messages stay in order of arrival, which the tests rely on when they index them.
    S::ErrorFunction collect() {
        return [this](const std::string& message) { messages.push_back(message); };
    }

    // Loads "Test.xml" and answers the text of its Value element, or "-" when nothing was read.
    std::string loadValue() {
        // The dash remains only if the parse callback never runs, so it cannot be confused with an
        // empty Value element.
        std::string value = "-";
        // This form names no document element, so it does not check which kind of document it was
        // given.
        S::loadSettingFile(Util::UserConfig, "Test.xml",
                           [&](SimpleXML& xml) {
                               xml.findChild("Root");
                               xml.stepIn();
                               xml.findChild("Value");
                               value = xml.getChildData();
                           },
                           collect());
        return value;
    }

    // The mask drops the file type bits: a regular file with mode 0100600 gives 0600. A failed
    // stat gives -1, which equals no permission set, so a file that is not there fails the
    // comparison.
    static int permissionsOf(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
    }

    std::vector<std::string> corruptedCopies() const {
        std::vector<std::string> names;
        // The iterator yields entries in no particular order, so tests check that there is exactly
        // one name before they use the first.
        for (const auto& entry : std::filesystem::directory_iterator(config.path())) {
            const std::string name = entry.path().filename().string();
            // Searching backwards from position 0 can only match at the start, which makes this a
            // prefix test. The message checks below use it the same way.
            if (name.rfind("Test.xml.CORRUPTED_", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    test::TempConfigDirectory config;
    Messages messages;
};

TEST_F(SettingsFileTest, WriteReplacesTheFileAndKeepsItPrivate) {
    // The first write has no file to replace, the second one has; both ways must succeed.
    ASSERT_TRUE(S::writeSettingFile("first", Util::UserConfig, "Test.xml", collect()));
    ASSERT_TRUE(S::writeSettingFile("second", Util::UserConfig, "Test.xml", collect()));
    EXPECT_EQ(config.read("Test.xml"), "second");
    EXPECT_FALSE(Util::fileExists(config.file("Test.xml.tmp")));
    EXPECT_EQ(permissionsOf(config.file("Test.xml")), 0600);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SettingsFileTest, FailedWriteKeepsThePreviousFileAndSaysSo) {
    config.write("Test.xml", "previous");
    // A directory where the temporary file belongs makes the write fail, for root as well.
    std::filesystem::create_directory(config.file("Test.xml.tmp"));

    EXPECT_FALSE(S::writeSettingFile("next", Util::UserConfig, "Test.xml", collect()));
    EXPECT_EQ(config.read("Test.xml"), "previous");
    ASSERT_EQ(messages.size(), 1u);
    // Only the beginning is compared, because the reason after the colon is left open.
    EXPECT_EQ(messages[0].rfind("Failed to save the file " + config.file("Test.xml") + ": ", 0), 0u) << messages[0];
}

TEST_F(SettingsFileTest, EmptyTextLeavesTheOldFileAndIsNoSuccess) {
    config.write("Test.xml", "previous");
    EXPECT_FALSE(S::writeSettingFile("", Util::UserConfig, "Test.xml", collect()));
    EXPECT_EQ(config.read("Test.xml"), "previous");
    EXPECT_EQ(File::getSize(config.file("Test.xml.tmp")), 0);
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(SettingsFileTest, WrittenDocumentReplacesTheFileOnlyWhenItReadsBack) {
    // The inner function keeps its own copy of the text, so it does not depend on how long the
    // argument lives.
    const auto document = [](const std::string& value) {
        return [value](SimpleXMLWriter& xml) {
            xml.startTag("Root");
            xml.addTag("Value", value);
            xml.endTag();
        };
    };
    ASSERT_TRUE(S::saveSettingFile(document("good & fine"), Util::UserConfig, "Test.xml", collect()));
    // The ampersand is escaped in the file and comes back as a plain character through
    // loadValue().
    const std::string good = SimpleXML::utf8Header + "<Root>\r\n\t<Value>good &amp; fine</Value>\r\n</Root>\r\n";
    EXPECT_EQ(config.read("Test.xml"), good);
    EXPECT_EQ(permissionsOf(config.file("Test.xml")), 0600);
    EXPECT_EQ(loadValue(), "good & fine");
    // Messages of the first half must not count towards the single one expected from the refused
    // save.
    messages.clear();

    // One character above the limit is the shortest text that the reader refuses, so the old
    // document has to stay.
    EXPECT_FALSE(S::saveSettingFile(document(std::string(SimpleXMLReader::MAX_TEXT_SIZE + 1, 'x')), Util::UserConfig,
                                    "Test.xml", collect()));
    EXPECT_EQ(config.read("Test.xml"), good);
    EXPECT_FALSE(Util::fileExists(config.file("Test.xml.tmp")));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Failed to save the file " + config.file("Test.xml") + ": The text of Value is too long");
}

TEST_F(SettingsFileTest, ConcurrentSavesOfOneFileNeverMixOrFail) {
    std::vector<std::string> texts;
    // Six texts of 200000 equal letters, from a to f: a file mixed from two writers would match
    // none of them.
    for (char c = 'a'; c < 'a' + 6; ++c)
        texts.emplace_back(200000, c);

    std::vector<std::thread> writers;
    // Atomic, because the writer threads may count failures at the same time.
    std::atomic<int> failures{0};
    for (const auto& text : texts) {
        writers.emplace_back([&, text] {
            for (int i = 0; i < 5; ++i) {
                // No callback is passed, since the fixture's message list has no lock and could
                // not be shared by the threads.
                if (!S::writeSettingFile(text, Util::UserConfig, "Test.xml", nullptr))
                    ++failures;
            }
        });
    }
    for (auto& writer : writers)
        writer.join();

    EXPECT_EQ(failures, 0);
    const std::string result = config.read("Test.xml");
    // Which thread writes last is not fixed, so any one of the six whole texts is accepted.
    EXPECT_NE(std::find(texts.begin(), texts.end(), result), texts.end());
}

TEST_F(SettingsFileTest, GoodFileRefreshesItsPrivateBackup) {
    config.write("Test.xml", goodXml);
    // The old backup differs from the main file, so finding goodXml in it afterwards proves that
    // the load rewrote it.
    config.write("Test.xml.bak", backupXml);

    EXPECT_EQ(loadValue(), "good");
    EXPECT_EQ(config.read("Test.xml.bak"), goodXml);
    EXPECT_EQ(permissionsOf(config.file("Test.xml.bak")), 0600);
    EXPECT_TRUE(messages.empty());
}

// The backup is what a broken file is recovered from; a full disk must not cost it.
TEST_F(SettingsFileTest, BackupThatCannotBeRefreshedKeepsThePreviousOne) {
    config.write("Test.xml", goodXml);
    config.write("Test.xml.bak", backupXml);
    {
        // The limit of 10 is far below the 57 characters of goodXml, so the new backup cannot be
        // written in full. The block lifts the limit before the files are checked.
        test::FileSizeLimit fullDisk(10);
        ASSERT_TRUE(fullDisk.active);
        // The main file is still read normally; the failed backup costs only a message.
        EXPECT_EQ(loadValue(), "good");
    }
    EXPECT_EQ(config.read("Test.xml"), goodXml);
    EXPECT_EQ(config.read("Test.xml.bak"), backupXml);
    EXPECT_FALSE(std::filesystem::exists(config.file("Test.xml.bak.tmp")));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Failed to save the file " + config.file("Test.xml.bak") + ": ", 0), 0u) << messages[0];
}

TEST_F(SettingsFileTest, BrokenFileIsRecoveredFromBackupAndMovedAside) {
    // Cutting 10 characters off goodXml removes the line end, the closing Root tag and the last
    // character of the closing Value tag, so the text stops inside a tag.
    struct Case {
        std::string name;
        std::string brokenContent;
    };
    // A truncated file is never taken as whole: its document is not complete.
    const Case cases[] = {
        {"not XML", "this is not XML"},
        {"truncated", goodXml.substr(0, goodXml.size() - 10)},
        {"two roots", "<Root/><Root/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy from the preceding case would make the count two. The names are gathered before
        // the first removal, so the directory is not changed while it is being listed.
        for (const auto& name : corruptedCopies())
            std::filesystem::remove(config.file(name));
        messages.clear();
        // Both files are written again for each case, because a recovery replaces Test.xml with
        // the content of the backup.
        config.write("Test.xml", c.brokenContent);
        config.write("Test.xml.bak", backupXml);

        EXPECT_EQ(loadValue(), "backup");
        EXPECT_EQ(config.read("Test.xml"), backupXml);
        const auto aside = corruptedCopies();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(config.read(aside[0]), c.brokenContent);
        // The time in the name varies, so only its length is compared: a 19 character prefix and a
        // 19 character time stamp.
        EXPECT_EQ(aside[0].size(), std::string("Test.xml.CORRUPTED_2026-01-01_00-00-00").size());

        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].rfind("Failed to load the file " + config.file("Test.xml") + ": ", 0), 0u);
        EXPECT_EQ(messages[1].rfind("Settings were recovered from the file " + config.file("Test.xml.bak") +
                                        " that was saved on ",
                                    0),
                  0u);
        // The recovery message also tells the user where the broken file went.
        EXPECT_NE(messages[1].find(config.file(aside[0])), std::string::npos);
    }
}

// Another settings file copied over it is valid XML, but none of its values belong here: read as
// an empty file, it would replace the good backup at the next load and then be saved empty.
TEST_F(SettingsFileTest, ADocumentOfAnotherKindIsRecoveredFromBackup) {
    const std::string other = "<?xml version=\"1.0\"?>\r\n<Settings><Value>other</Value></Settings>\r\n";
    config.write("Test.xml", other);
    config.write("Test.xml.bak", backupXml);

    std::string value = "-";
    // The extra argument names the required document element. The check inside the callback would
    // fail if it were called with the Settings document.
    EXPECT_TRUE(S::loadSettingFile(Util::UserConfig, "Test.xml", "Root",
                                   [&](SimpleXML& xml) {
                                       ASSERT_TRUE(xml.findChild("Root"));
                                       xml.stepIn();
                                       xml.findChild("Value");
                                       value = xml.getChildData();
                                   },
                                   collect()));
    EXPECT_EQ(value, "backup");
    EXPECT_EQ(config.read("Test.xml"), backupXml);
    EXPECT_EQ(config.read("Test.xml.bak"), backupXml);
    const auto aside = corruptedCopies();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(config.read(aside[0]), other);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Failed to load the file " + config.file("Test.xml") + ": Expecting the document element Root");
}

TEST_F(SettingsFileTest, RecoveryThatCannotMoveTheFileSaysSo) {
    config.write("Test.xml", "broken");
    config.write("Test.xml.bak", backupXml);
    {
        test::UndeletableDirectory locked(config.path());
        if (!locked.active())
            GTEST_SKIP() << "entries of the directory cannot be locked here";
        // The values of the backup were read all the same.
        EXPECT_EQ(loadValue(), "backup");
    }
    // A file that cannot be moved stays where it was, and the second message is then the rename
    // failure instead of the recovery notice.
    EXPECT_EQ(config.read("Test.xml"), "broken");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].rfind("Unable to rename " + config.file("Test.xml") + ": ", 0), 0u) << messages[1];
}

TEST_F(SettingsFileTest, NothingReadableKeepsTheBrokenFileAside) {
    // With no file at all the load reads nothing and reports nothing; only an unreadable file is
    // worth a message.
    EXPECT_EQ(loadValue(), "-");
    EXPECT_TRUE(messages.empty());

    // The order matters: the loop never removes Test.xml.bak, so the case without a backup has to
    // run first.
    const struct {
        const char* name;
        bool withBackup;
    } cases[] = {{"no backup", false}, {"broken backup", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : corruptedCopies())
            std::filesystem::remove(config.file(name));
        messages.clear();
        config.write("Test.xml", "broken");
        if (c.withBackup)
            config.write("Test.xml.bak", "also broken");

        EXPECT_EQ(loadValue(), "-");
        // One message for each unreadable file.
        EXPECT_EQ(messages.size(), c.withBackup ? 2u : 1u);
        // Nothing is left for the next save to overwrite.
        EXPECT_FALSE(Util::fileExists(config.file("Test.xml")));
        const auto aside = corruptedCopies();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(config.read(aside[0]), "broken");
        if (c.withBackup) {
            // Only the main file is moved aside; the broken backup stays under its own name.
            EXPECT_EQ(config.read("Test.xml.bak"), "also broken");
        }
    }
}

TEST_F(SettingsFileTest, ParseFunctionDecidesWhatCountsAsRead) {
    // Content that is not XML shows that this function leaves the format entirely to the callback.
    config.write("Test.json", "{}");
    std::vector<std::string> parsed;
    const bool loaded = S::loadSettingFileWithBackup(
        Util::UserConfig, "Test.json",
        [&](const std::string& path) {
            parsed.push_back(path);
            return true;
        },
        collect());
    EXPECT_TRUE(loaded);
    // The callback accepted the main file, so it was not called again for a backup.
    EXPECT_EQ(parsed, (std::vector<std::string>{config.file("Test.json")}));
    EXPECT_EQ(config.read("Test.json.bak"), "{}");
}

} // namespace
} // namespace vesk

/*
 * Checks the search types kept by the search manager: the six built-in ones, known by a digit, and
 * custom ones with a drawn id. Changes go through the manager, which refuses bad ones with an
 * exception and tells its listeners about accepted ones. The tests save the settings file,
 * sometimes edit its text, load it again and compare the types with what was there before. Type
 * objects already handed out must not change under their holder, and the last test checks how
 * custom ids are drawn.
 */
#include <torvane/File.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/Util.h>

#include "support/HubClientEnvironment.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vesk {
namespace {

using StringList = std::vector<std::string>;

// Counts the notifications, so a test can tell a silent operation from an announced one.
class TypeEvents : public SearchManagerListener {
public:
    void on(SearchTypesChanged) noexcept override { ++changes; }
    int changes = 0;
};

class SearchTypesTest : public ::testing::Test {
protected:
    // The environment is a member and thus complete before this body runs, so the manager can be
    // reached here. The destructor takes the listener off while both members still exist.
    SearchTypesTest() { searches().addListener(&events); }
    ~SearchTypesTest() override { searches().removeListener(&events); }

    static SearchManager& searches() { return *SearchManager::getInstance(); }

    static StringList ids() {
        StringList list;
        for (const auto& type : searches().getSearchTypes())
            list.push_back(type->getId());
        return list;
    }

    // Gives the text of the last save; changes made since then are not in it.
    static std::string settingsFile() {
        return File(Util::getPath(Util::UserConfig) + SettingsManager::settingsFileName, File::READ, 0).read();
    }

    // Loads into the existing settings instance, replacing the types in memory by those of the
    // file. The callback answers yes to whatever the loading asks.
    static void reload() {
        SettingsManager::getInstance()->load([](const std::string&, bool, bool) { return true; });
    }

    test::HubClientEnvironment env;
    TypeEvents events;
};

TEST_F(SearchTypesTest, TheBuiltInTypesAreSavedByDigitAndLoadedBack) {
    EXPECT_EQ(ids(), (StringList{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(searches().getSearchType("1")->getDisplayName(), "Audio");
    EXPECT_EQ(searches().getSearchType("6")->getDisplayName(), "Video");

    ASSERT_TRUE(SettingsManager::getInstance()->save());
    const auto saved = settingsFile();
    // A built-in type is written with its digit as Id and needs no UniqueId.
    EXPECT_NE(saved.find("<SearchType Id=\"1\">ape;flac;"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("UniqueId"), std::string::npos);

    // Made after the save, so the reload has to undo it: type 2 goes from the single "zip" back to
    // its 11 extensions.
    searches().delSearchType(searches().addSearchType("Mine", {"abc"})->getId());
    searches().modSearchType("2", "", {"zip"});
    reload();
    EXPECT_EQ(ids(), (StringList{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(searches().getSearchType("2")->getExtensions().size(), 11u);
}

TEST_F(SearchTypesTest, CustomTypesKeepTheirIdsAndBadEntriesAreSkipped) {
    const auto custom = searches().addSearchType("Sources", {"c", "h"});
    ASSERT_TRUE(SettingsManager::getInstance()->save());
    // A custom type is written with its name as Id and the drawn id apart, so the id survives the
    // reload and can still be used to find it.
    EXPECT_NE(settingsFile().find("<SearchType Id=\"Sources\" UniqueId=\"" + custom->getId() + "\">c;h</SearchType>"),
              std::string::npos);
    reload();
    EXPECT_EQ(searches().getSearchType(custom->getId())->getExtensions(), (StringList{"c", "h"}));

    // A whole element replaces every type; empty text or no name is skipped, a name alone is the id.
    auto text = settingsFile();
    const auto begin = text.find("<SearchTypes>");
    // The closing tag's length is added so that the tag itself is replaced too.
    const auto end = text.find("</SearchTypes>") + std::string("</SearchTypes>").size();
    text.replace(begin, end - begin,
                 "<SearchTypes><SearchType Id=\"Empty\"></SearchType><SearchType>x;y</SearchType>"
                 "<SearchType Id=\"Named\">a;;b</SearchType></SearchTypes>");
    ASSERT_TRUE(File::writeFile(Util::getPath(Util::UserConfig) + SettingsManager::settingsFileName, text));
    // Taken here because adding the custom type has already raised the count.
    const int before = events.changes;
    reload();
    // Even the built-in types are gone, as the element in the file is the full list.
    EXPECT_EQ(ids(), StringList{"Named"});
    EXPECT_EQ(searches().getSearchType("Named")->getExtensions(), (StringList{"a", "b"}));
    EXPECT_EQ(events.changes, before) << "loading fires nothing";
}

TEST_F(SearchTypesTest, ChangesAreCheckedAndAnnounced) {
    struct Refusal {
        std::function<void()> call;
        std::string error;
    };
    // A lone digit is refused as a name because it would read as a built-in type. "TTH root" and
    // "Any" are taken although ids() does not list them. Built-in types cannot be deleted, while
    // an unknown id is an error for changing and looking up.
    const std::vector<Refusal> refusals{
        {[] { searches().addSearchType("", {"a"}); }, "Invalid search type name"},
        {[] { searches().addSearchType("7", {"a"}); }, "Invalid search type name"},
        {[] { searches().addSearchType("TTH root", {"a"}); }, "This search type already exists"},
        {[] { searches().addSearchType("Any", {"a"}); }, "This search type already exists"},
        {[] { searches().delSearchType("3"); }, "Invalid search type name"},
        {[] { searches().modSearchType("12345", "x", {}); }, "No such search type"},
        {[] { searches().getSearchType("nope"); }, "No such search type"},
    };
    for (const auto& refusal : refusals) {
        try {
            refusal.call();
            // Reached only when the call returned normally; the failure is noted and the loop goes
            // on with the next case.
            ADD_FAILURE() << "no refusal, expected " << refusal.error;
        } catch (const SearchTypeException& e) {
            EXPECT_EQ(e.getError(), refusal.error);
        }
    }
    // A refused call neither tells the listeners nor leaves a type behind.
    EXPECT_EQ(events.changes, 0);
    EXPECT_EQ(ids().size(), 6u);

    searches().delSearchType("987654");
    EXPECT_EQ(events.changes, 1) << "deleting a missing id still tells";
    // With an empty name and no extensions the type keeps its name and its ten extensions, yet the
    // change is announced.
    const auto type = searches().modSearchType("1", "", {});
    EXPECT_EQ(events.changes, 2);
    EXPECT_EQ(type->getName(), "1");
    EXPECT_EQ(type->getExtensions().size(), 10u);
    searches().modSearchType("1", "Music", {"mp3"});
    EXPECT_EQ(searches().getSearchType("1")->getName(), "1") << "built-in names stay";
    EXPECT_EQ(searches().getSearchType("1")->getExtensions(), StringList{"mp3"});
}

// The settings file joins a type's extensions by ';' and drops empty pieces when it is read, and
// an empty extension is a suffix of every name.
TEST_F(SearchTypesTest, ExtensionsAreKeptAsTheSettingsFileGivesThemBack) {
    // No entry, an empty entry and a mere separator all come down to no extension, which a new
    // type may not have.
    for (const auto& blank : {StringList{}, StringList{""}, StringList{"", ";"}}) {
        EXPECT_THROW(searches().addSearchType("Blank", blank), SearchTypeException);
    }
    EXPECT_EQ(ids().size(), 6u);
    EXPECT_EQ(events.changes, 0);

    // Entries are split at ';' and empty pieces dropped when the type is made, so memory holds the
    // same three extensions that a save and reload give back.
    const auto mixed = searches().addSearchType("Mixed", {"", "mp3;ogg", "flac"});
    EXPECT_EQ(mixed->getExtensions(), (StringList{"mp3", "ogg", "flac"}));
    EXPECT_EQ(searches().modSearchType(mixed->getId(), "", {""})->getExtensions(), mixed->getExtensions())
        << "no extension left: the list stays";
    EXPECT_EQ(searches().modSearchType("1", "", {"wav;", ""})->getExtensions(), StringList{"wav"});

    ASSERT_TRUE(SettingsManager::getInstance()->save());
    reload();
    EXPECT_EQ(searches().getSearchType(mixed->getId())->getExtensions(), (StringList{"mp3", "ogg", "flac"}));
    EXPECT_EQ(searches().getSearchType("1")->getExtensions(), StringList{"wav"});
}

// The API serialises a type it was handed without the manager's lock, while another request may
// change that type.
TEST_F(SearchTypesTest, ATypeHandedOutKeepsItsFieldsWhenTheTypeChanges) {
    // Both objects are fetched before the changes. A change must put a new object in the manager's
    // list and leave these alone; editing them in place would alter the fields under whoever still
    // reads them.
    const auto custom = searches().addSearchType("Lossless", {"flac"});
    const auto builtIn = searches().getSearchType("1");
    const auto builtInExtensions = builtIn->getExtensions();

    const auto changed = searches().modSearchType(custom->getId(), "Archive", {"zip", "rar"});
    searches().modSearchType("1", "", {"mp3"});
    EXPECT_EQ(custom->getName(), "Lossless");
    EXPECT_EQ(custom->getExtensions(), StringList{"flac"});
    EXPECT_EQ(builtIn->getExtensions(), builtInExtensions);

    // The new object keeps the id, so later lookups by that id find the changed type.
    EXPECT_EQ(changed->getId(), custom->getId());
    EXPECT_EQ(changed->getName(), "Archive");
    EXPECT_EQ(searches().getSearchType(custom->getId())->getExtensions(), (StringList{"zip", "rar"}));
    EXPECT_EQ(searches().getSearchType("1")->getExtensions(), StringList{"mp3"});
    // Six built-in types and one custom: the change replaced an entry and added none.
    EXPECT_EQ(ids().size(), 7u);
}

TEST_F(SearchTypesTest, TypeInfoAndExtensionLookups) {
    Search::FileTypes fileType = Search::TYPE_ANY;
    // Filled in beforehand to show that a type without an extension list leaves the caller's list
    // as it was; callers must not expect it to be emptied.
    StringList extensions{"untouched"};
    std::string name;
    searches().getSearchTypeInfo("8", fileType, extensions, name);
    EXPECT_EQ(fileType, Search::TYPE_TTH);
    EXPECT_EQ(name, "TTH root");
    EXPECT_EQ(extensions, StringList{"untouched"});

    searches().getSearchTypeInfo("5", fileType, extensions, name);
    EXPECT_EQ(fileType, Search::TYPE_PICTURE);
    EXPECT_EQ(name, "Picture");

    const auto custom = searches().addSearchType("Sources", {"cpp"});
    searches().getSearchTypeInfo(custom->getId(), fileType, extensions, name);
    // A custom type has no file type of its own, so its extensions alone narrow the search.
    EXPECT_EQ(fileType, Search::TYPE_ANY);
    EXPECT_EQ(extensions, StringList{"cpp"});
    EXPECT_EQ(name, "Sources");
    EXPECT_THROW(searches().getSearchTypeInfo("", fileType, extensions, name), SearchTypeException);

    // The flag limits the lookup to built-in types: "cpp" belongs to a custom one and is found
    // only without it. Case is ignored, and an empty id means that no type fits.
    EXPECT_EQ(searches().getTypeIdByExtension("MP3", true), "1");
    EXPECT_EQ(searches().getTypeIdByExtension("cpp", true), "");
    EXPECT_EQ(searches().getTypeIdByExtension("cpp", false), custom->getId());
}

// A custom id of one digit would read as a built-in type and could never be deleted.
TEST(SearchTypeIdTest, CustomIdsAreDrawnAgainWhileInUseOrOneDigitLong) {
    // 7 and 0 have one digit and 4242 is in use, so three draws are thrown away and 99 is taken.
    // The list must be used up exactly; a fifth draw would read from an empty deque.
    std::deque<uint32_t> draws{7, 4242, 0, 99};
    const auto random = [&draws] {
        const auto next = draws.front();
        draws.pop_front();
        return next;
    };
    const auto inUse = [](const std::string& id) { return id == "4242"; };
    EXPECT_EQ(SearchType::drawCustomId(random, inUse), "99");
    EXPECT_TRUE(draws.empty());
}

} // namespace
} // namespace vesk

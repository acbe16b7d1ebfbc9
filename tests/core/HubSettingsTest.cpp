/*
 * Checks HubSettings, a set of text, switch and number fields in which each may also be not set.
 * The tests follow a set through its life: empty, merged over another one, loaded from and saved
 * to XML attributes, compared, and finally filled from the global settings. The not-set markers
 * run through all of it, since they decide what a merge replaces and what a save leaves out.
 */
#include <torvane/ConnectivityManager.h>
#include <torvane/HubSettings.h>
#include <torvane/SettingsManager.h>
#include <torvane/SimpleXML.h>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using H = HubSettings;

// Loads the attributes of the one element of a document.
H loadFrom(const std::string& element) {
    SimpleXML xml;
    xml.fromXML(element);
    // load() reads the attributes of the current child, so the element has to be found first.
    xml.findChild("Hub");
    H settings;
    settings.load(xml);
    return settings;
}

std::string savedAttributes(const H& settings) {
    SimpleXML xml;
    xml.addTag("Hub");
    settings.save(xml);
    return xml.toXML();
}

TEST(HubSettings, FreshSetHasNothingSetAndMergesAsNothing) {
    const H fresh;
    EXPECT_TRUE(fresh.getStr(H::Nick).empty());
    EXPECT_EQ(fresh.getBool(H::ShowJoins), H::TRI_UNSET);
    EXPECT_EQ(fresh.getInt(H::ShareProfile), H::INT_UNSET);
    // Fields that are not set leave no attribute behind, so a fresh set saves as a bare element.
    EXPECT_EQ(savedAttributes(fresh), "<Hub/>\r\n");

    H some;
    // The getters of a set that is not const return references, and assigning through them is how
    // the tests fill a field.
    some.getStr(H::Nick) = "me";
    some.getBool(H::ShowJoins) = H::TRI_TRUE;
    some.getInt(H::MinSearchInterval) = 30;
    H merged = some;
    merged.merge(fresh);
    EXPECT_EQ(merged.getStr(H::Nick), "me");
    EXPECT_EQ(merged.getBool(H::ShowJoins), H::TRI_TRUE);
    EXPECT_EQ(merged.getInt(H::MinSearchInterval), 30);
}

TEST(HubSettings, LaterOverlayWinsForEverySetField) {
    H global;
    global.getStr(H::Nick) = "global";
    global.getStr(H::Encoding) = "CP1252";
    global.getBool(H::ShowJoins) = H::TRI_TRUE;
    global.getInt(H::ShareProfile) = 5;

    H group;
    group.getStr(H::Nick) = "group";
    group.getBool(H::ShowJoins) = H::TRI_FALSE;
    H favorite;
    favorite.getStr(H::Nick) = "favorite";
    // Zero is a value like any other, distinct from INT_UNSET, so it replaces the 5 of the global
    // set below. TRI_FALSE replaces TRI_TRUE in the same way.
    favorite.getInt(H::ShareProfile) = 0;

    global.merge(group);
    global.merge(favorite);
    EXPECT_EQ(global.getStr(H::Nick), "favorite");
    // Neither overlay sets the encoding, so the global one shows through.
    EXPECT_EQ(global.getStr(H::Encoding), "CP1252");
    EXPECT_EQ(global.getBool(H::ShowJoins), H::TRI_FALSE);
    EXPECT_EQ(global.getInt(H::ShareProfile), 0);
}

TEST(HubSettings, AttributesLoadAndSaveWithTheirNotSetMarkers) {
    // For switches 1 is true, 2 is false and 0 is not set. For numbers an empty text is not set,
    // "abc" reads as 0 and -1 is an ordinary value.
    const H loaded = loadFrom("<Hub Nick=\"n\" Email=\"e@x\" ShowJoins=\"1\" FavShowJoins=\"2\" LogMainChat=\"0\" "
                              "MinSearchInterval=\"\" ShareProfile=\"abc\" IncomingConnections=\"-1\"/>");
    EXPECT_EQ(loaded.getStr(H::Nick), "n");
    EXPECT_EQ(loaded.getStr(H::Email), "e@x");
    EXPECT_EQ(loaded.getBool(H::ShowJoins), H::TRI_TRUE);
    EXPECT_EQ(loaded.getBool(H::FavShowJoins), H::TRI_FALSE);
    EXPECT_EQ(loaded.getBool(H::LogMainChat), H::TRI_UNSET);
    EXPECT_EQ(loaded.getBool(H::ShowChatNotify), H::TRI_UNSET);
    EXPECT_EQ(loaded.getInt(H::MinSearchInterval), H::INT_UNSET);
    EXPECT_EQ(loaded.getInt(H::ShareProfile), 0);
    EXPECT_EQ(loaded.getInt(H::IncomingConnections), -1);
    EXPECT_EQ(loaded.getInt(H::IncomingConnections6), H::INT_UNSET);

    // False is stored as 2, since a stored 0 would read back as not set.
    EXPECT_EQ(savedAttributes(loaded), "<Hub Nick=\"n\" Email=\"e@x\" ShowJoins=\"1\" FavShowJoins=\"2\" "
                                       "IncomingConnections=\"-1\" ShareProfile=\"0\"/>\r\n");
    // The saved text lacks LogMainChat and MinSearchInterval, which loaded as not set, and still
    // reads back as an equal set.
    EXPECT_EQ(loadFrom(savedAttributes(loaded)), loaded);
}

// Equality is not transitive here: true and false both equal a switch that is not set, but not
// each other. Do not use it for sorting out duplicates or as a key.
TEST(HubSettings, NotSetSwitchMatchesEitherValue) {
    H a;
    H b;
    a.getBool(H::ShowJoins) = H::TRI_TRUE;
    EXPECT_TRUE(a == b);
    b.getBool(H::ShowJoins) = H::TRI_FALSE;
    EXPECT_FALSE(a == b);

    H c;
    H d;
    c.getStr(H::AwayMessage) = "away";
    EXPECT_TRUE(c != d);
    d.getStr(H::AwayMessage) = "away";
    // Numbers have no such leniency: with the texts now equal, a 0 against a number not set still
    // makes the sets differ.
    d.getInt(H::MinSearchInterval) = 0;
    EXPECT_TRUE(c != d);
}

TEST(HubSettings, GlobalSetCarriesTheSettingsInForce) {
    // Both singletons must exist before the global set is built; they are deleted in the reverse
    // order at the end.
    SettingsManager::newInstance();
    ConnectivityManager::newInstance();
    auto& settings = *SettingsManager::getInstance();
    settings.setStr(SettingsManager::Nick, "global nick");
    settings.setBool(SettingsManager::ShowJoins, true);
    settings.setInt(SettingsManager::IncomingConnections6, 2);

    const H global = settings.getGlobalHubSettings();
    EXPECT_EQ(global.getStr(H::Nick), "global nick");
    // The field names differ on the two sides: the hub's away message comes from the default away
    // message.
    EXPECT_EQ(global.getStr(H::AwayMessage), settings.getStr(SettingsManager::DefaultAwayMessage));
    EXPECT_EQ(global.getStr(H::Encoding), "CP1252");
    EXPECT_TRUE(global.getStr(H::UserIp).empty());
    EXPECT_EQ(global.getBool(H::ShowJoins), H::TRI_TRUE);
    EXPECT_EQ(global.getBool(H::FavShowJoins), H::TRI_FALSE);
    EXPECT_EQ(global.getInt(H::MinSearchInterval), 5);
    EXPECT_EQ(global.getInt(H::IncomingConnections), 0);
    EXPECT_EQ(global.getInt(H::IncomingConnections6), 2);
    // The global set gives a real profile number, not INT_UNSET, so it can serve as the lowest
    // layer of a merge.
    EXPECT_EQ(global.getInt(H::ShareProfile), 0);
    ConnectivityManager::deleteInstance();
    SettingsManager::deleteInstance();
}

} // namespace
} // namespace vesk

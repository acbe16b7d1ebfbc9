/*
 * Checks Identity, which holds a user, a session id and a map of two-letter text fields, and
 * derives everything else from them. The first tests set fields and read them back through typed
 * getters, tags and feature lists. The next ones cover the connect modes, first through the static
 * connectMode() with plain inputs, then through updateConnectModes() with a real hub object. The
 * last ones need the singletons of a fixture, since they deal with the own user and the parameters
 * built for text templates.
 */
#include <torvane/AdcCommand.h>
#include <torvane/Client.h>
#include <torvane/ClientManager.h>
#include <torvane/Identity.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>
#include <torvane/Version.h>

#include <gtest/gtest.h>

#include "support/ScopedInstances.h"

#include <boost/variant/get.hpp>

#include <string>
#include <vector>

namespace vesk {
namespace {

// A CID has 192 bits and its 39 base32 characters carry 195, so the last 3 bits are padding. The
// final A keeps them zero, and the text comes back unchanged when it is compared later.
const std::string cidText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";
const uint32_t sidAAAB = AdcCommand::toSID("AAAB");

// Every call creates a separate User, so two results are different pointers even with the same
// CID.
UserPtr makeUser(const std::string& cid = cidText) { return new User(CID(cid)); }

std::string text(const ParameterMap& params, const std::string& name) {
    const auto value = params.find(name);
    // The text "<absent>" sets a missing name apart from an empty value. boost::get throws if the
    // value is not a string, which fails the test.
    return value == params.end() ? "<absent>" : boost::get<std::string>(value->second);
}

TEST(IdentityTest, EmptyTextRemovesAField) {
    Identity identity(makeUser(), sidAAAB);
    identity.setField("NI", "nick");
    identity.setField("DE", "about me");
    EXPECT_TRUE(identity.hasField("DE"));
    // An empty value erases the entry instead of storing an empty text, so the map below holds the
    // nick alone. The session id is kept outside the fields.
    identity.setField("DE", "");
    EXPECT_FALSE(identity.hasField("DE"));
    EXPECT_EQ(identity.getField("DE"), "");
    EXPECT_EQ(identity.getInfo(), (std::map<std::string, std::string>{{"NI", "nick"}}));
    EXPECT_EQ(identity.getSIDString(), "AAAB");
}

TEST(IdentityTest, AssignmentCopiesModesUserSidAndFields) {
    Identity other(makeUser(), sidAAAB);
    other.setField("I4", "127.0.0.2");
    other.setField("NI", "other");

    Identity copy;
    copy = other;
    // The user is shared, not cloned: both identities point to the same object.
    EXPECT_EQ(copy.getUser(), other.getUser());
    EXPECT_EQ(copy.getSID(), sidAAAB);
    EXPECT_EQ(copy.getInfo(), other.getInfo());
    EXPECT_EQ(copy.getTcpConnectMode(), other.getTcpConnectMode());
    // Assigning an identity to itself must not clear or lock up the source while it is being
    // copied.
    Identity& self = copy;
    copy = self;
    EXPECT_EQ(copy.getNick(), "other");
    const Identity constructed(other);
    EXPECT_EQ(constructed.getInfo(), other.getInfo());
}

TEST(IdentityTest, TagNeedsEveryPartUnlessGiven) {
    Identity identity(makeUser(), sidAAAB);
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"AP", "Rozuvoro"}, {"VE", "1.0"},
                                      {"HN", "1"}, {"HR", "2"}, {"HO", "0"}, {"SL", "3"}, {"I4", "1.2.3.4"},
                                      {"SU", "TCP4"}})
        identity.setField(name, value);
    // The mode part has one letter for each family: A for IPv4, which has an address and TCP4, and
    // a dash for IPv6, which has no address. The hub counts follow in the order HN, HR, HO, and
    // their sum 1 + 2 + 0 is the total below.
    EXPECT_EQ(identity.getTag(), "<Rozuvoro 1.0,M:A-,H:1/2/0,S:3>");
    EXPECT_EQ(identity.getTotalHubCount(), 3);

    for (const char* missing : {"VE", "HN", "HR", "HO", "SL"}) {
        // Each round works on a fresh copy, so exactly one part is missing at a time. A tag with a
        // gap is not built at all.
        Identity lacking(identity);
        lacking.setField(missing, "");
        EXPECT_EQ(lacking.getTag(), "") << missing;
    }
    // A TA field is returned as it stands and takes precedence over the parts.
    identity.setField("TA", "<given>");
    EXPECT_EQ(identity.getTag(), "<given>");
}

// The space appears only when both name and version are there, so neither one alone leaves a stray
// blank.
TEST(IdentityTest, ApplicationJoinsNameAndVersion) {
    Identity identity;
    EXPECT_EQ(identity.getApplication(), "");
    identity.setField("VE", "1.0");
    EXPECT_EQ(identity.getApplication(), "1.0");
    identity.setField("AP", "Rozuvoro");
    EXPECT_EQ(identity.getApplication(), "Rozuvoro 1.0");
    identity.setField("VE", "");
    EXPECT_EQ(identity.getApplication(), "Rozuvoro");
}

// Both a tag that starts with "<" and a version field that starts with "VE" are accepted, and the
// current short name counts as well as the literal ones.
TEST(IdentityTest, SameClientIsKnownByEitherName) {
    EXPECT_TRUE(Identity::isSameClientText("<Torvane V:1.0,M:A,H:1/0/0,S:3>"));
    EXPECT_TRUE(Identity::isSameClientText("VERozuvoro 2.12.1"));
    EXPECT_TRUE(Identity::isSameClientText(appShortName() + " 1.0"));
    EXPECT_FALSE(Identity::isSameClientText("VEother 1.0"));
    EXPECT_FALSE(Identity::isSameClientText(""));
}

TEST(IdentityTest, TypedGettersReadNumbersAndFeatures) {
    Identity identity(makeUser(), sidAAAB);
    // This is 2 to the power of 40, so a share size read into 32 bits would be lost.
    identity.setField("SS", "1099511627776");
    identity.setField("US", "1000");
    identity.setField("DS", "2000");
    identity.setField("SL", "4");
    // The value 6 is 2 + 4, the registered and operator bits. The flag check wants all bits asked
    // for: operator with bot fails although the operator bit is set.
    identity.setField("CT", "6");
    // The empty entry between the two commas is dropped from the list. A lookup compares whole
    // entries, so ADC does not match ADC0.
    identity.setField("SU", "TCP4,,ADC0,UDP4");
    EXPECT_EQ(identity.getShareSize(), 1099511627776);
    EXPECT_EQ(identity.getConnectionSpeed(false), 1000);
    EXPECT_EQ(identity.getConnectionSpeed(true), 2000);
    // For a user who is not flagged NMDC the connection text is the US field; the CO field is read
    // for NMDC users.
    EXPECT_EQ(identity.getConnection(), "1000");
    EXPECT_EQ(identity.getSlots(), 4);
    EXPECT_TRUE(identity.hasClientTypeFlags(Identity::CT_REGGED | Identity::CT_OP));
    EXPECT_FALSE(identity.hasClientTypeFlags(Identity::CT_OP | Identity::CT_BOT));
    EXPECT_TRUE(identity.isOp());
    EXPECT_FALSE(identity.isHub());
    EXPECT_EQ(identity.getSupports(), (std::vector<std::string>{"TCP4", "ADC0", "UDP4"}));
    EXPECT_TRUE(identity.supports("ADC0"));
    EXPECT_FALSE(identity.supports("ADC"));
}

// A name may stand first, in the middle or last, but TCP40 and XTCP4 merely contain TCP4 and do
// not count. An empty feature is never supported, not even by a list with empty entries.
TEST(IdentityTest, FeaturesMatchWholeEntriesOfTheList) {
    const struct {
        const char* su;
        const char* feature;
        bool supported;
    } cases[] = {
        {"TCP4", "TCP4", true},           {"ADC0,TCP4", "TCP4", true},  {"TCP4,ADC0", "TCP4", true},
        {"ADC0,TCP4,UDP4", "TCP4", true}, {"TCP40,XTCP4", "TCP4", false}, {"TCP", "TCP4", false},
        {",,TCP4,", "TCP4", true},        {"TCP4", "", false},          {",", "", false},
        {"", "TCP4", false},
    };
    for (const auto& c : cases) {
        Identity identity(makeUser(), sidAAAB);
        identity.setField("SU", c.su);
        EXPECT_EQ(identity.supports(c.feature), c.supported) << c.su << " / " << c.feature;
    }
}

TEST(IdentityTest, FieldsOfAnInfoAreSetTogether) {
    Identity identity(makeUser(), sidAAAB);
    // The first two characters of an entry are the field's name and the rest is its value. I4 has
    // no value and so leaves no field, and the last two entries are too short to hold a name.
    identity.setFields({"NInick", "DEabout", "SS100", "I4", "X", ""});
    EXPECT_EQ(identity.getInfo(), (std::map<std::string, std::string>{{"NI", "nick"}, {"DE", "about"}, {"SS", "100"}}));

    // A later INF changes some, removes one with an empty value and adds another.
    identity.setFields({"SS200", "NI", "EMme@example.org"});
    EXPECT_EQ(identity.getInfo(),
              (std::map<std::string, std::string>{{"DE", "about"}, {"SS", "200"}, {"EM", "me@example.org"}}));
    // Fields must be removable one by one in any mix of old and new, down to an empty map.
    for (const char* name : {"DE", "SS", "EM"}) {
        identity.setField(name, "");
        EXPECT_FALSE(identity.hasField(name)) << name;
    }
    EXPECT_TRUE(identity.getInfo().empty());
}

// A hub may name any fields, a line of half a megabyte thousands of them; every hub thread and the
// API read identities under one lock, which each new field would hold longer.
TEST(IdentityTest, AFloodOfFieldNamesStopsAtABoundAndKeepsTheFieldsHeld) {
    Identity identity(makeUser(), sidAAAB);
    identity.setFields({"NInick", "SS100"});
    std::vector<std::string> flood;
    // Ten digits times the 94 printable characters from ! to ~ give 940 names. All start with a
    // digit, so none of them can overwrite NI or SS.
    for (char first = '0'; first <= '9'; ++first) {
        for (char second = '!'; second <= '~'; ++second)
            flood.push_back(std::string{first, second} + "junk");
    }
    // Without more names than the bound allows, the checks below would pass without testing it.
    ASSERT_GT(flood.size(), Identity::MAX_FIELDS);
    identity.setFields(flood);
    // The two fields set earlier count towards the bound, so fewer new ones than MAX_FIELDS find
    // room.
    EXPECT_EQ(identity.getInfo().size(), Identity::MAX_FIELDS);
    EXPECT_EQ(identity.getNick(), "nick");
    EXPECT_EQ(identity.getShareSize(), 100);

    // The fields held still change and go, and a field that went makes room.
    identity.setFields({"NIother", "SS", "DEabout"});
    // NI is changed in place, SS is removed and DE takes the room it left, so the count ends at
    // the bound again. The order of the entries matters: the removal comes before the new field.
    EXPECT_EQ(identity.getNick(), "other");
    EXPECT_FALSE(identity.hasField("SS"));
    EXPECT_EQ(identity.getDescription(), "about");
    EXPECT_EQ(identity.getInfo().size(), Identity::MAX_FIELDS);
}

TEST(IdentityTest, NmdcUsersReadTheirOwnFields) {
    const auto user = makeUser();
    // The flag sits on the user, not on the identity, and switches which fields and rules the
    // getters use.
    user->setFlag(User::NMDC);
    Identity identity(user, 7);
    identity.setField("CO", "LAN(T3)");
    identity.setField("I4", "10.0.0.1");
    identity.setField("I6", "::1");
    EXPECT_EQ(identity.getConnection(), "LAN(T3)");
    EXPECT_EQ(identity.getIp(), "10.0.0.1");
    // No SU field is set here; for such a user activity comes from the absence of the PASSIVE
    // flag.
    EXPECT_TRUE(identity.isTcpActive());
    EXPECT_EQ(identity.getTcpConnectMode(), Identity::MODE_ACTIVE_V4);
    // The identity holds the same user object, so the changed flag shows in its next answers
    // without any update call.
    user->setFlag(User::PASSIVE);
    EXPECT_FALSE(identity.isTcpActive());
    EXPECT_EQ(identity.getTcpConnectMode(), Identity::MODE_PASSIVE_V4);
    // An I6 address alone does not make the user active over IPv6.
    EXPECT_FALSE(identity.isUdp6Active());
}

// MODE_ACTIVE_DUAL is the one mode that allows both families. The uncertain modes answer like
// their plain passive counterparts, and every mode that refuses a connection is false throughout.
TEST(IdentityTest, ModePredicatesClassifyEachMode) {
    const struct {
        Identity::Mode mode;
        bool connects, v4, v6, active;
    } cases[] = {
        {Identity::MODE_NONE, false, false, false, false},
        {Identity::MODE_SELF, false, false, false, false},
        {Identity::MODE_NO_CONNECT_IP, false, false, false, false},
        {Identity::MODE_NO_CONNECT_PASSIVE, false, false, false, false},
        {Identity::MODE_ACTIVE_DUAL, true, true, true, true},
        {Identity::MODE_ACTIVE_V4, true, true, false, true},
        {Identity::MODE_ACTIVE_V6, true, false, true, true},
        {Identity::MODE_PASSIVE_V4, true, true, false, false},
        {Identity::MODE_PASSIVE_V6, true, false, true, false},
        {Identity::MODE_PASSIVE_V4_UNCERTAIN, true, true, false, false},
        {Identity::MODE_PASSIVE_V6_UNCERTAIN, true, false, true, false},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(Identity::modeAllowsConnection(tc.mode), tc.connects) << tc.mode;
        EXPECT_EQ(Identity::modeAllowsV4(tc.mode), tc.v4) << tc.mode;
        EXPECT_EQ(Identity::modeAllowsV6(tc.mode), tc.v6) << tc.mode;
        EXPECT_EQ(Identity::modeIsActive(tc.mode), tc.active) << tc.mode;
    }
}

// Gives both sides the same addresses and leaves the other inputs at their defaults, among them a
// passive hub, which the cases below rely on.
Identity::ConnectInputs both(bool i4, bool i6) {
    Identity::ConnectInputs in;
    in.ownHasI4 = in.otherHasI4 = i4;
    in.ownHasI6 = in.otherHasI6 = i6;
    return in;
}

TEST(IdentityTest, ConnectModeFollowsTheAddressesAndActivityOfBothSides) {
    struct Case {
        const char* what;
        Identity::ConnectInputs in;
        Identity::Mode mode;
    };
    std::vector<Case> cases;
    // The inputs are taken by value, so a case can go on changing them for a follow-up without
    // touching the one already stored.
    auto add = [&cases](const char* what, Identity::ConnectInputs in, Identity::Mode mode) {
        cases.push_back({what, in, mode});
    };

    auto in = both(true, true);
    // An active other user can be connected to directly; with both families shared and active,
    // neither has to be chosen yet.
    in.otherActiveV4 = in.otherActiveV6 = true;
    add("active over both", in, Identity::MODE_ACTIVE_DUAL);

    in = both(true, false);
    in.otherActiveV4 = true;
    add("active over IPv4", in, Identity::MODE_ACTIVE_V4);

    in = both(true, true);
    // The other user is not active, so the connection has to come from that side. Both families
    // are shared, but the own user listens on IPv6 alone, which decides the family.
    in.ownActiveV6 = true;
    add("passive, reachable over IPv6", in, Identity::MODE_PASSIVE_V6);

    in = both(true, false);
    in.ownActiveV4 = true;
    add("passive, own user active", in, Identity::MODE_PASSIVE_V4);

    in = both(true, false);
    // Neither side is active here; NAT traversal on the other side is enough to try over the
    // shared family.
    in.otherNatTraversal = true;
    add("passive with NAT traversal", in, Identity::MODE_PASSIVE_V4);

    in = both(true, false);
    // Activity of the other user counts even without a shared address, as long as the hub does not
    // have that family disabled.
    in.otherActiveV6 = true;
    add("the other is IPv6-active without a shared IPv6", in, Identity::MODE_ACTIVE_V6);
    in.incomingV6Disabled = true;
    add("... unless IPv6 is disabled on the hub", in, Identity::MODE_NO_CONNECT_PASSIVE);

    in = both(true, false);
    // The own activity is over IPv6 but the shared address is IPv4, so the mode falls to the
    // shared family and is marked uncertain.
    in.ownActiveV6 = true;
    add("own IPv6 activity without an own I6", in, Identity::MODE_PASSIVE_V4_UNCERTAIN);

    in = both(false, false);
    add("nothing shared, passive hub", in, Identity::MODE_NO_CONNECT_PASSIVE);
    // With no address and no activity, the hub setting alone picks which refusal is reported.
    in.hubPassive = false;
    add("nothing shared, active hub", in, Identity::MODE_NO_CONNECT_IP);

    in = both(false, false);
    in.otherActiveV4 = true;
    add("the other is IPv4-active, own I4 missing", in, Identity::MODE_ACTIVE_V4);
    in.incomingV4Disabled = true;
    add("... unless IPv4 is disabled on the hub", in, Identity::MODE_NO_CONNECT_PASSIVE);

    in = both(false, false);
    // An address on one side only is enough for an uncertain attempt, and its family wins over the
    // family of the own activity.
    in.ownHasI6 = true;
    in.ownActiveV4 = true;
    add("own activity, own I6", in, Identity::MODE_PASSIVE_V6_UNCERTAIN);

    in = both(false, false);
    // NAT traversal without a shared address cannot connect. The reason given is the address,
    // although the hub is passive here, unlike in the case with no input at all.
    in.otherNatTraversal = true;
    add("only NAT traversal", in, Identity::MODE_NO_CONNECT_IP);

    for (const auto& tc : cases)
        EXPECT_EQ(Identity::connectMode(tc.in), tc.mode) << tc.what;
}

// The UDP address and port of a user on a hub that has never connected, as seen from an own identity.
class IdentityUdpTest : public ::testing::Test {
protected:
    // createClient() needs the ClientManager, so the instances member has to stay declared before
    // hub; members are built in the order of their declaration.
    IdentityUdpTest() : hub(ClientManager::getInstance()->createClient("adc://hub.example:1511")) {}
    // The body of the destructor runs before the members are destroyed, so the clients are removed
    // while the managers still exist.
    ~IdentityUdpTest() override { ClientManager::getInstance()->removeAllClients(); }

    static void announce(Identity& identity, const std::string& u4, const std::string& u6) {
        // Each entry is a field name joined to its value: a port of 1000 becomes "U41000", setting
        // U4 to 1000.
        identity.setFields({"SUUDP4,UDP6", "I4127.0.0.1", "U4" + u4, "I6::1", "U6" + u6});
    }

    test::ScopedInstances<SettingsManager, TimerManager, ShareManager, ClientManager> instances;
    ClientPtr hub;
};

// A user may listen on another port for each family: the port is that of the address used.
TEST_F(IdentityUdpTest, ThePortIsThatOfTheAddressUsed) {
    Identity own(ClientManager::getInstance()->getOwnUser(), 1);
    announce(own, "1000", "1001");
    Identity other(makeUser(), sidAAAB);
    announce(other, "4000", "6000");
    // Until updateConnectModes() has run there is no mode to choose a family by, and the IPv4
    // address and port are used.
    EXPECT_EQ(other.getUdpIp(), "127.0.0.1") << "no connect mode yet";
    EXPECT_EQ(other.getUdpPort(), "4000");

    other.updateConnectModes(own, *hub);
    ASSERT_EQ(other.getUdpConnectMode(), Identity::MODE_ACTIVE_DUAL);
    // With both families open IPv6 is preferred, and the port has to switch with it: 6000 belongs
    // to ::1, 4000 to 127.0.0.1.
    EXPECT_EQ(other.getUdpIp(), "::1");
    EXPECT_EQ(other.getUdpPort(), "6000");

    own.setField("I6", "");
    // Changing the own identity does not reach the stored modes of others, so they have to be
    // worked out again.
    other.updateConnectModes(own, *hub);
    ASSERT_EQ(other.getUdpConnectMode(), Identity::MODE_ACTIVE_V4);
    EXPECT_EQ(other.getUdpIp(), "127.0.0.1");
    EXPECT_EQ(other.getUdpPort(), "4000");
}

class IdentityParamsTest : public ::testing::Test {
protected:
    // The own CID is set before a test asks for the own user, once the instances member has
    // created the managers.
    IdentityParamsTest() { SettingsManager::getInstance()->setStr(SettingsManager::CID, std::string(39, 'B')); }

    test::ScopedInstances<SettingsManager, ClientManager> instances;
};

TEST_F(IdentityParamsTest, OwnUserIsRecognised) {
    Identity mine(ClientManager::getInstance()->getOwnUser(), 1);
    EXPECT_TRUE(mine.isMe());
    EXPECT_EQ(mine.getTcpConnectMode(), Identity::MODE_SELF);
    // The session id equals that of the own identity above, but the user differs: the user
    // decides, not the id.
    EXPECT_FALSE(Identity(makeUser(), 1).isMe());
    EXPECT_FALSE(Identity().isMe());
}

TEST_F(IdentityParamsTest, ParamsCarryPrefixedFieldsAndOlderNames) {
    Identity identity(makeUser(), sidAAAB);
    identity.setField("NI", "nick");
    identity.setField("SS", "2048");
    identity.setField("I4", "1.2.3.4");
    identity.setField("DE", "desc");

    ParameterMap params;
    // Every field appears under prefix plus name, joined by derived entries such as the SID, the
    // CID and a readable share size. The prefix "user" also adds the older names without a prefix.
    identity.getParams(params, "user", true);
    EXPECT_EQ(text(params, "userNI"), "nick");
    EXPECT_EQ(text(params, "userSS"), "2048");
    EXPECT_EQ(text(params, "userSID"), "AAAB");
    EXPECT_EQ(text(params, "userCID"), cidText);
    EXPECT_EQ(text(params, "userSSshort"), Util::formatBytes(2048));
    EXPECT_EQ(text(params, "nick"), "nick");
    EXPECT_EQ(text(params, "ip"), "1.2.3.4");
    EXPECT_EQ(text(params, "description"), "desc");
    EXPECT_EQ(text(params, "share"), "2048");

    ParameterMap mine;
    // With the prefix "my" the older names are written as mynick and mycid. The bare nick and ip
    // stay out, so own values cannot replace those of another user in a shared map.
    identity.getParams(mine, "my", true);
    EXPECT_EQ(text(mine, "mynick"), "nick");
    EXPECT_EQ(text(mine, "mycid"), cidText);
    EXPECT_EQ(text(mine, "nick"), "<absent>");
    EXPECT_EQ(text(mine, "ip"), "<absent>");

    ParameterMap withoutUser;
    Identity hub;
    hub.setField("NI", "hub");
    hub.getParams(withoutUser, "hub", true);
    // Without a user there is no SID or CID to add, so the one field set is the only entry.
    EXPECT_EQ(withoutUser.size(), 1u);
    EXPECT_EQ(text(withoutUser, "hubNI"), "hub");
}

} // namespace
} // namespace vesk

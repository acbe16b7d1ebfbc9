/*
 * Feeds JSON bodies and bare texts to RequestDecoder and checks what comes back: users, CIDs,
 * TTHs, messages and priorities, or a refusal. Missing, mistyped, empty or out-of-range members
 * are expected as JsonException naming the field, while malformed identifiers, unknown users and
 * the own CID are expected as std::invalid_argument. Small helpers turn a thrown error into a
 * value, so that its exact text can be compared. The tests share cidText but rely on a client
 * registry that starts afresh for each of them: some need this CID to be unknown, others register
 * it first.
 */
#include "api/RequestDecoder.h"

#include "api/JsonException.h"

#include <torvane/ClientManager.h>
#include <torvane/SettingsManager.h>

#include "support/ScopedInstances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

namespace webserver {
namespace {

using json = nlohmann::json;

// 39 base32 characters hold 195 bits, while a CID has 192, so the last character carries two bits
// of data and three of padding. The closing 'A' has zero padding bits, which lets toBase32 give
// back exactly this text. A closing 'B' would lose its lowest bit, and the round-trip comparisons
// would fail.
const std::string cidText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";

class RequestDecoderTest : public testing::Test {
protected:
    // The tests and the decoder meet in the ClientManager singleton: what loadUser registers is
    // later found there. Both managers therefore have to exist for the whole test body.
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::ClientManager> instances;
};

TEST_F(RequestDecoderTest, AnOfflineHintedUserIsCreatedWithItsLastNickAndHub) {
    const auto offline = RequestDecoder::readOfflineHintedUser(
        {{"cid", cidText}, {"hub_url", "adcs://hub.example:1511"}, {"nicks", "someone"}}, false);
    // The assertion ends the test here if no user was made, because the next line dereferences the
    // pointer.
    ASSERT_TRUE(offline.user.user);
    EXPECT_EQ(offline.user.user->getCID().toBase32(), cidText);
    EXPECT_EQ(offline.user.hint, "adcs://hub.example:1511");
    EXPECT_EQ(offline.nicks, "someone");
    // The returned value alone would not show that the user was stored, so the offline record is
    // fetched from the registry by CID and its nick checked there.
    const auto record = vesk::ClientManager::getInstance()->findOfflineUser(offline.user.user->getCID());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->nick, "someone");
    EXPECT_GT(record->lastSeen, 0);
}

TEST_F(RequestDecoderTest, MembersAreReadInOrderAndMustNotBeEmpty) {
    // Hands back the error's JSON, so that a test can compare one member or the whole object.
    const auto errorOf = [](const json& body) {
        try {
            RequestDecoder::readOfflineHintedUser(body, true);
        } catch (const JsonException& e) {
            return e.getErrorJson();
        }
        // Reached when nothing was thrown. Calling at("field") on this null value throws, so a
        // body accepted by mistake still fails the test.
        return json();
    };
    // This body lacks all three members, so the name in the error shows that cid is read first.
    EXPECT_EQ(errorOf(json::object()).at("field"), "cid");
    EXPECT_EQ(errorOf({{"cid", cidText}, {"nicks", "n"}}).at("field"), "hub_url");
    // An empty nick counts as present but invalid: the code is "invalid", and the message differs
    // from the one for a missing member.
    EXPECT_EQ(errorOf({{"cid", cidText}, {"hub_url", "adc://h"}, {"nicks", ""}}),
              (json{{"code", "invalid"}, {"field", "nicks"}, {"message", "Field can't be empty"}}));
}

TEST_F(RequestDecoderTest, UnusableCidsAreRefused) {
    const json shortCid = {{"cid", "ABC"}, {"hub_url", "adc://h"}, {"nicks", "n"}};
    // Three characters are all from the alphabet, so the length alone has to cause this refusal.
    EXPECT_THROW(RequestDecoder::readOfflineHintedUser(shortCid, true), std::invalid_argument);
    // Of the right length, but '1' and '!' are outside the alphabet and would be skipped in decoding.
    for (const std::string& text : {cidText.substr(0, 38) + "1", std::string(39, '!')}) {
        const json outsideAlphabet = {{"cid", text}, {"hub_url", "adc://h"}, {"nicks", "n"}};
        EXPECT_THROW(RequestDecoder::readOfflineHintedUser(outsideAlphabet, true), std::invalid_argument) << text;
    }
    // A text whose characters were all skipped in decoding would leave a CID without any data. The
    // refused calls above must not have registered a user under such a CID.
    EXPECT_FALSE(vesk::ClientManager::getInstance()->findUser(vesk::CID()));

    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    try {
        RequestDecoder::loadUser(own, "me", "adc://h", false);
        // FAIL returns from the test instead of throwing, so the handler below sees just what
        // loadUser threw.
        FAIL() << "the own CID was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Own CID isn't allowed for this command");
    }
    // The last argument decides whether the own CID is accepted: the call refused above with false
    // succeeds with true.
    EXPECT_TRUE(RequestDecoder::loadUser(own, "me", "adc://h", true));
}

// The text of the invalid-argument refusal; empty when the call succeeds.
std::string refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        // Other exception types are not caught here. They leave the helper and fail the test, so a
        // field error can't pass for an invalid-argument refusal.
        return e.what();
    }
    return std::string();
}

TEST_F(RequestDecoderTest, IdentifierTextsAreCheckedBeforeAnyLookup) {
    // The registry knows the own user once it has been asked for it.
    vesk::ClientManager::getInstance()->getOwnUser();
    // 38 characters from the alphabet are one too few; the next check restores the length with a
    // character outside it. Both must give the same text.
    EXPECT_EQ(refusalOf([] { RequestDecoder::cidFromText(cidText.substr(0, 38)); }), "Invalid CID");
    EXPECT_EQ(refusalOf([] { RequestDecoder::cidFromText(cidText.substr(0, 38) + "!"); }), "Invalid CID");
    // Decoded up to a zero byte only, the text would name another user.
    EXPECT_EQ(refusalOf([] { RequestDecoder::cidFromText(cidText.substr(0, 20) + '\0' + cidText.substr(21)); }),
              "Invalid CID");
    std::string lower = cidText;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Decoding ignores case and toBase32 writes upper case, so the lower-case text comes back as
    // cidText.
    EXPECT_EQ(RequestDecoder::cidFromText(lower).toBase32(), cidText);

    EXPECT_EQ(refusalOf([] { RequestDecoder::tthFromText("AB1"); }), "Invalid TTH");
    // The explicit length of 7 keeps the zero byte and "junk" in the string; built from the
    // literal alone, it would end after "AB".
    EXPECT_EQ(refusalOf([] { RequestDecoder::tthFromText(std::string("AB\0junk", 7)); }), "Invalid TTH");
    // The text of a TTH is case-insensitive, like a CID's.
    EXPECT_EQ(RequestDecoder::tthFromText(lower).toBase32(), cidText);

    // This CID is well formed but unregistered, so the failure comes from the lookup and has a
    // text of its own, not "Invalid CID".
    EXPECT_EQ(refusalOf([] { RequestDecoder::userByCIDText(cidText, true); }), "User not found");
    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    EXPECT_EQ(refusalOf([&own] { RequestDecoder::userByCIDText(own, false); }), "Own CID isn't allowed for this command");
    EXPECT_EQ(RequestDecoder::parseKnownUserCidItem(own, "ids").toBase32(), own);
}

TEST_F(RequestDecoderTest, AHintedUserTakesItsHubUrlAsGiven) {
    vesk::ClientManager::getInstance()->getOwnUser();
    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    const auto user = RequestDecoder::parseHintedUserItem({{"cid", own}, {"hub_url", "adc://nowhere:1"}}, "ids");
    // No hub with this address was ever set up, yet the hint is returned unchanged: the URL is not
    // looked up or replaced.
    EXPECT_EQ(user.hint, "adc://nowhere:1");
    // The cid stands at the top level here, but the user is read from the member "user", which is
    // missing.
    EXPECT_THROW(RequestDecoder::readHintedUser({{"cid", own}}, "user", true), JsonException);
    EXPECT_THROW(RequestDecoder::parseTTHItem(json(), "ids"), JsonException);
    // An empty cid means that no user was given, so the result is null instead of an "Invalid CID"
    // refusal.
    EXPECT_FALSE(RequestDecoder::readOptionalUser({{"cid", ""}}, true, true));
}

TEST_F(RequestDecoderTest, StatusAndChatMessagesTakeTheirDefaults) {
    const auto status = RequestDecoder::readStatusMessage({{"text", "t"}, {"severity", "error"}, {"type", ""}});
    EXPECT_EQ(status.severity, vesk::LogMessage::SEV_ERROR);
    // An empty type falls back to the system type, and a missing owner becomes an empty string.
    EXPECT_EQ(status.type, vesk::LogMessage::TYPE_SYSTEM);
    EXPECT_EQ(status.owner, "");
    const auto owned =
        RequestDecoder::readStatusMessage({{"text", "t"}, {"severity", "info"}, {"type", "spam"}, {"owner", "session:5"}});
    EXPECT_EQ(owned.type, vesk::LogMessage::TYPE_SPAM);
    EXPECT_EQ(owned.owner, "session:5");
    // Type names are matched with their case, so "System" is refused although an empty type means
    // the same thing.
    EXPECT_THROW(RequestDecoder::readStatusMessage({{"text", "t"}, {"severity", "info"}, {"type", "System"}}),
                 std::invalid_argument);

    EXPECT_FALSE(RequestDecoder::readChatMessage({{"text", "hi"}}).thirdPerson);
    // Null counts as absent and gives false, but the number 1 below is not converted to a boolean
    // and is refused.
    EXPECT_FALSE(RequestDecoder::readChatMessage({{"text", "hi"}, {"third_person", nullptr}}).thirdPerson);
    EXPECT_TRUE(RequestDecoder::readChatMessage({{"text", "hi"}, {"third_person", true}}).thirdPerson);
    EXPECT_THROW(RequestDecoder::readChatMessage({{"text", ""}}), JsonException);
    EXPECT_THROW(RequestDecoder::readChatMessage({{"text", "hi"}, {"third_person", 1}}), JsonException);
}

// The text of the failure of the call: the field error's message or the invalid-argument text.
template <class Call>
std::string failureOf(const Call& call) {
    try {
        call();
    } catch (const JsonException& e) {
        // Putting the field name in front tells a field error from a plain one: "tth" and "Field
        // missing" become "tth: Field missing", while a malformed TTH gives just "Invalid TTH".
        return e.getErrorJson().at("field").get<std::string>() + ": " + e.getErrorJson().at("message").get<std::string>();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    // Success gives an empty text, which equals none of the expected failures, so a call that
    // wrongly succeeds is noticed.
    return {};
}

TEST_F(RequestDecoderTest, CidsAndTthsNeedAllTheirCharacters) {
    EXPECT_EQ(failureOf([] { RequestDecoder::cidFromText(cidText.substr(1)); }), "Invalid CID");
    EXPECT_EQ(failureOf([] { RequestDecoder::cidFromText(cidText.substr(1) + "1"); }), "Invalid CID");
    EXPECT_EQ(RequestDecoder::cidFromText("abcdefghijklmnopqrstuvwxyz234567abcdefa").toBase32(), cidText);

    const std::string tthText = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    const auto tth = RequestDecoder::readTTH({{"tth", tthText}});
    EXPECT_EQ(tth.toBase32(), tthText);
    EXPECT_EQ(failureOf([] { RequestDecoder::readTTH({{"tth", "1"}}); }), "Invalid TTH");
    // Decoded with zero bits for what is missing or ignoring what is extra, these would name another file.
    const std::string wrongLengths[] = {"777", tthText.substr(1), tthText + "A", tthText + tthText,
                                        std::string("777\0", 4) + tthText.substr(4)};
    // The lengths are 3, 38, 40 and 78. The last text has the right length of 39, four characters
    // plus 35, but holds a zero byte at index 3, so a decoder that stops there would see only
    // "777".
    for (const auto& text : wrongLengths) {
        EXPECT_EQ(failureOf([&text] { RequestDecoder::readTTH({{"tth", text}}); }), "Invalid TTH") << text;
        EXPECT_EQ(failureOf([&text] { RequestDecoder::parseTTHItem(text, "ids"); }), "Invalid TTH") << text;
    }
    // A missing member is a field error, unlike a present but malformed text.
    EXPECT_EQ(failureOf([] { RequestDecoder::readTTH(json::object()); }), "tth: Field missing");
}

TEST_F(RequestDecoderTest, HintedUsersMustBeKnownAndNotOurselves) {
    const auto own = vesk::ClientManager::getInstance()->getOwnCid().toBase32();
    EXPECT_EQ(failureOf([&] { RequestDecoder::userByCIDText(own, false); }), "Own CID isn't allowed for this command");
    EXPECT_EQ(failureOf([] { RequestDecoder::userByCIDText(cidText, true); }), "User not found");

    // Registers the user. Without this step the read below would end in "User not found", as the
    // line above shows for the same CID.
    RequestDecoder::loadUser(cidText, "someone", "adc://h", false);
    const json body = {{"user", {{"cid", cidText}, {"hub_url", "adc://any.where"}}}};
    const auto user = RequestDecoder::readOptionalHintedUser(body, false, true);
    EXPECT_EQ(user.user->getCID().toBase32(), cidText);
    EXPECT_EQ(user.hint, "adc://any.where");

    EXPECT_FALSE(RequestDecoder::readOptionalHintedUser(json::object(), false, true).user);
    // With the last argument false the member has to be present, but it may still be null; the
    // next check shows that leaving it out is refused.
    EXPECT_FALSE(RequestDecoder::readOptionalHintedUser({{"user", nullptr}}, false, false).user);
    EXPECT_EQ(failureOf([] { RequestDecoder::readOptionalHintedUser(json::object(), false, false); }),
              "user: Field missing");
    // Optional covers the user as a whole, not its parts: once an object is given, its hub_url is
    // required.
    EXPECT_EQ(failureOf([] { RequestDecoder::readOptionalHintedUser({{"user", {{"cid", cidText}}}}, false, true); }),
              "hub_url: Field missing");
    EXPECT_FALSE(RequestDecoder::readOptionalUser({{"cid", ""}}, false, true));
}

TEST_F(RequestDecoderTest, PrioritiesAreCheckedAgainstTheirRange) {
    // With true as the second argument, a missing member, null and -1 all mean the default
    // priority.
    EXPECT_EQ(RequestDecoder::readPriority(json::object(), true), vesk::Priority::DEFAULT);
    EXPECT_EQ(RequestDecoder::readPriority({{"priority", nullptr}}, true), vesk::Priority::DEFAULT);
    EXPECT_EQ(RequestDecoder::readPriority({{"priority", -1}}, true), vesk::Priority::DEFAULT);
    EXPECT_EQ(RequestDecoder::readPriority({{"priority", 5}}, false), vesk::Priority::HIGH);
    // The same flag moves the lower bound: -1 is below 0 - 6 when no default is allowed, but
    // inside -1 - 6 when it is. The upper bound stays 6, so 7 is refused even then.
    EXPECT_EQ(failureOf([] { RequestDecoder::readPriority({{"priority", -1}}, false); }),
              "priority: Value -1 is not in range 0 - 6");
    EXPECT_EQ(failureOf([] { RequestDecoder::readPriority({{"priority", 7}}, true); }),
              "priority: Value 7 is not in range -1 - 6");
    EXPECT_EQ(failureOf([] { RequestDecoder::readPriority(json::object(), false); }), "priority: Field missing");
}

} // namespace
} // namespace webserver

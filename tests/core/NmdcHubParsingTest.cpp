/*
 * Checks the NMDC text parsing that needs no connection: the static functions of NmdcHub and the
 * key made from a hub's lock. Each test feeds in protocol text, without the command name where a
 * parser expects only its parameters, and compares the fields that come out. Input that is cut
 * short either yields no result or, for user info, a result whose later fields are unset.
 */
#include <torvane/CryptoManager.h>
#include <torvane/NmdcHub.h>

#include "support/ScriptedNmdcHub.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(NmdcHubEscapeTest, EscapesSurviveARoundTrip) {
    struct Case {
        std::string text, escaped;
    };
    // An "&" is escaped only where it begins one of the escape sequences. Text that already holds
    // "&#36;" goes out as "&amp;#36;"; left alone, it would come back as "$". A lone "&" cannot be
    // mistaken for one and stays.
    const Case cases[] = {
        {"price $5 | more", "price &#36;5 &#124; more"},
        {"already &#36; and $", "already &amp;#36; and &#36;"},
        {"&#124;&amp;", "&amp;#124;&amp;amp;"},
        {"a lone & stays", "a lone & stays"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NmdcHub::escape(c.text), c.escaped) << c.text;
        EXPECT_EQ(NmdcHub::unescape(c.escaped), c.text) << c.escaped;
    }
}

TEST(NmdcHubEscapeTest, SanitizedNicksHoldNoSeparators) {
    EXPECT_EQ(NmdcHub::sanitizeNick("a b$c<d>e|f\tg"), "a_b_c_d_e_f_g");
    EXPECT_EQ(NmdcHub::sanitizeNick("n\xc3\xa4me"), "n\xc3\xa4me");
}

TEST(NmdcHubLockTest, LockEndsAtPkOrTheFirstBlank) {
    EXPECT_EQ(NmdcHub::parseLock("EXTENDEDPROTOCOL_abc Pk=hub version"), "EXTENDEDPROTOCOL_abc");
    // Blanks belong to the lock as long as " Pk=" follows; the first blank ends it only when that
    // mark is absent.
    EXPECT_EQ(NmdcHub::parseLock("lock with blanks Pk=x"), "lock with blanks");
    EXPECT_EQ(NmdcHub::parseLock("plainlock rest"), "plainlock");
    EXPECT_EQ(NmdcHub::parseLock("onlylock"), "onlylock");
    EXPECT_EQ(NmdcHub::parseLock(""), "");
}

TEST(NmdcHubLockTest, KeysEscapeTheBytesHubsCannotTake) {
    for (const std::string lock : {"EXTENDEDPROTOCOL::This_hub", "EXTENDEDPROTOCOL_scripted_hub_lock", "ab$|`~\x05"}) {
        const auto key = CryptoManager::lockToKey(lock);
        EXPECT_EQ(key, test::nmdcKey(lock)) << lock;
        for (char c : {'\0', '\x05', '$', '`', '|', '~'})
            EXPECT_EQ(key.find(c), std::string::npos) << lock;
    }
    // Each key byte after the first comes from the XOR of two neighbouring lock characters, so the
    // two equal colons give a zero byte, which must be sent in its escaped form.
    EXPECT_NE(CryptoManager::lockToKey("EXTENDEDPROTOCOL::This_hub").find("/%DCN000%/"), std::string::npos);
}

TEST(NmdcHubMyInfoTest, FieldsAreReadAsFarAsTheSeparatorsGo) {
    // The last byte before the "$" that closes the connection field is the status: "100\x11" is
    // read as connection "100" and status 0x11. The tag is cut off the end of the description and
    // loses its angle brackets.
    const auto full = NmdcHub::parseMyInfo("$ALL alice my &#36; desc<++ V:0.7,M:A>$ $100\x11$a@b$12345$");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->nick, "alice");
    EXPECT_EQ(full->description, "my $ desc");
    EXPECT_EQ(full->tag, "++ V:0.7,M:A");
    EXPECT_EQ(full->connection, "100");
    EXPECT_EQ(full->status, 0x11);
    EXPECT_EQ(full->email, "a@b");
    EXPECT_EQ(full->shareSize, "12345");

    // A field counts only once its closing "$" has arrived, so "mail" is not taken as an e-mail
    // address.
    const auto cut = NmdcHub::parseMyInfo("$ALL bob no tag$ $DSL\x01$mail");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->description, "no tag");
    EXPECT_FALSE(cut->tag);
    EXPECT_EQ(cut->connection, "DSL");
    EXPECT_FALSE(cut->email);
    EXPECT_FALSE(cut->shareSize);

    const auto bot = NmdcHub::parseMyInfo("$ALL bot $ $$$0$");
    ASSERT_TRUE(bot);
    // An empty field that is closed is present and empty, unlike one that was never reached.
    EXPECT_EQ(bot->connection, "");
    EXPECT_EQ(bot->shareSize, "0");

    // A nick must be non-empty and followed by a blank, so even "$ALL nick" is refused.
    for (const std::string broken : {"", "$ALL", "$ALL ", "$ALL  nick", "$ALL nick"})
        EXPECT_FALSE(NmdcHub::parseMyInfo(broken)) << broken;
    EXPECT_FALSE(NmdcHub::parseMyInfo("$ALL nick desc")->description);
    EXPECT_FALSE(NmdcHub::parseMyInfo("$ALL nick desc$")->connection);
}

TEST(NmdcHubSearchTest, SearchParametersAreSplitAtTheirMarks) {
    struct Case {
        std::string parameter;
        bool valid;
        std::string seeker;
        int sizeMode;
        int64_t size;
        int type;
        std::string terms;
    };
    // The two flags become one size mode: F?T gives 0, T?F gives 1 and T?T gives 2. The type keeps
    // its number from the line, and "$" between words and the "TTH:" mark stay in the terms, while
    // escapes are undone. An empty seeker, size, type or term refuses the whole search.
    const Case cases[] = {
        {"1.2.3.4:412 F?T?0?2?two$words", true, "1.2.3.4:412", 0, 0, 2, "two$words"},
        {"Hub:alice T?F?1048576?1?big", true, "Hub:alice", 1, 1048576, 1, "big"},
        {"Hub:alice T?T?100?9?TTH:ABC", true, "Hub:alice", 2, 100, 9, "TTH:ABC"},
        {"Hub:x F?T?0?1?a&#124;b", true, "Hub:x", 0, 0, 1, "a|b"},
        {"noblank", false, "", 0, 0, 0, ""},
        {" F?T?0?1?x", false, "", 0, 0, 0, ""},
        {"Hub:x F?T", false, "", 0, 0, 0, ""},
        {"Hub:x F?T??1?x", false, "", 0, 0, 0, ""},
        {"Hub:x F?T?0??x", false, "", 0, 0, 0, ""},
        {"Hub:x F?T?0?1?", false, "", 0, 0, 0, ""},
        {"Hub:x F?T?0", false, "", 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto request = NmdcHub::parseSearch(c.parameter);
        ASSERT_EQ(request.has_value(), c.valid) << c.parameter;
        if (!request)
            continue;
        EXPECT_EQ(request->seeker, c.seeker) << c.parameter;
        EXPECT_EQ(request->sizeMode, c.sizeMode) << c.parameter;
        EXPECT_EQ(request->size, c.size) << c.parameter;
        EXPECT_EQ(request->type, c.type) << c.parameter;
        EXPECT_EQ(request->terms, c.terms) << c.parameter;
    }
}

TEST(NmdcHubConnectToMeTest, RequestsNameTargetAddressPortAndSender) {
    const auto plain = NmdcHub::parseConnectToMe("me 10.0.0.1:4000");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->target, "me");
    EXPECT_EQ(plain->address, "10.0.0.1");
    EXPECT_EQ(plain->port, "4000");
    EXPECT_EQ(plain->sender, "");

    // The letters after the port number stay in the port text, and the word after the blank
    // becomes the sender.
    const auto nat = NmdcHub::parseConnectToMe("me 10.0.0.1:4000NS alice");
    ASSERT_TRUE(nat);
    EXPECT_EQ(nat->port, "4000NS");
    EXPECT_EQ(nat->sender, "alice");

    for (const std::string broken : {"", "me", "me 10.0.0.1", "me 10.0.0.1:", "me 10.0.0.1: alice"})
        EXPECT_FALSE(NmdcHub::parseConnectToMe(broken)) << broken;
}

} // namespace
} // namespace vesk

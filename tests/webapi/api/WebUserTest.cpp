/*
 * Checks how WebUser keeps permissions and how WebUser and PasswordHash store and check passwords,
 * with no server involved. Permissions go in as names and come out as a list of Access values, so
 * the tests read them back in both forms. Passwords enter either as plain text through the
 * constructor or as a stored form through loadStoredPassword, and matchPassword or verify then
 * gives the verdict. The tests build their own users, so they can run in any order.
 */
#include "api/PasswordHash.h"
#include "api/WebUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace webserver {
namespace {

TEST(WebUserTest, AdminHoldsOneFlagAndIsAllowedEverything) {
    WebUser admin("root", "secret", true);
    // An administrator is stored as a single flag, so a count of 1 says nothing about how much the
    // user may do; isAllowed has to be asked instead.
    EXPECT_EQ(admin.countPermissions(), 1);
    EXPECT_EQ(WebUser::accessListToNames(admin.getPermissionList()), std::vector<std::string>{"admin"});
    for (size_t i = 0; i < WebUser::PERMISSION_COUNT; ++i) {
        EXPECT_TRUE(admin.isAllowed(static_cast<Access>(i))) << i;
    }
    // NONE is refused even here, so it must lie outside the range of the loop above.
    EXPECT_FALSE(admin.isAllowed(Access::NONE));

    WebUser nobody("guest", "secret");
    EXPECT_TRUE(nobody.isAllowed(Access::ANY));
    EXPECT_FALSE(nobody.isAllowed(Access::SEARCH));
}

TEST(WebUserTest, PermissionNamesAreExactAndUnknownOnesSkipped) {
    WebUser user("u", "");
    // Duplicates collapse and an unknown name is dropped without an error, so three names leave
    // one flag.
    user.setPermissions({"queue_view", "queue_view", "no_such"});
    EXPECT_EQ(user.getPermissionList(), WebUser::AccessList{Access::QUEUE_VIEW});
    EXPECT_EQ(WebUser::accessListToNames(user.getPermissionList()), std::vector<std::string>{"queue_view"});

    // Empty parts are skipped, and the call replaces the earlier set: queue_view is gone
    // afterwards.
    user.setPermissionsFromText("search,,download,");
    EXPECT_EQ(user.getPermissionList(), (WebUser::AccessList{Access::SEARCH, Access::DOWNLOAD}));
    // Names are not trimmed. The leading space makes this one unknown, and the replacement leaves
    // no permission at all.
    user.setPermissionsFromText(" search");
    EXPECT_EQ(user.countPermissions(), 0);

    // LAST is the answer for an unknown name, and a difference in case is enough to make one.
    EXPECT_EQ(WebUser::accessFromName("Admin"), Access::LAST);
    EXPECT_EQ(WebUser::accessFromName("view_file_edit"), Access::VIEW_FILE_EDIT);
    EXPECT_EQ(WebUser::accessToName(Access::FAVORITE_HUBS_EDIT), "favorite_hubs_edit");
}

TEST(WebUserTest, ReplacingThePermissionsByTheSameOnesNeverRefusesMeanwhile) {
    WebUser user("u", "");
    const std::vector<std::string> names{"search", "queue_view"};
    user.setPermissions(names);

    std::atomic<bool> readerRunning{false};
    std::atomic<bool> writerDone{false};
    std::atomic<int> refusals{0};
    std::thread reader([&] {
        readerRunning = true;
        while (!writerDone) {
            // Clearing the old set before storing the new one would show up here as a refusal or
            // as a list shorter than two.
            if (!user.isAllowed(Access::QUEUE_VIEW) || user.getPermissionList().size() != 2) {
                ++refusals;
            }
        }
    });
    // Without this wait the replacements could be over before the reader had looked even once.
    while (!readerRunning) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 100000; ++i) {
        user.setPermissions(names);
    }
    // The reader loops until this is set, so it has to come before the join.
    writerDone = true;
    reader.join();
    EXPECT_EQ(refusals, 0);
}

TEST(WebUserTest, UserNames) {
    EXPECT_TRUE(WebUser::isValidUsername("Some_user_12"));
    for (const auto* name : {"", "two words", "a-b", "dot.", "caf\xc3\xa9"}) {
        EXPECT_FALSE(WebUser::isValidUsername(name)) << name;
    }
}

TEST(WebUserTest, PasswordsAreSaltedDerivationsEvenWhenTheyLookLikeHashes) {
    // The text is as long as a legacy hash, so a check by length alone would store it as it
    // stands.
    const std::string hashLike(39, 'A');
    WebUser first("a", hashLike);
    WebUser second("b", hashLike);

    EXPECT_TRUE(PasswordHash::isDerived(first.getStoredPassword()));
    EXPECT_EQ(first.getStoredPassword().rfind("pbkdf2-sha256$210000$", 0), 0u);
    EXPECT_NE(first.getStoredPassword(), second.getStoredPassword()) << "salts differ";
    EXPECT_TRUE(first.matchPassword(hashLike));
    EXPECT_FALSE(first.matchPassword(hashLike + "B"));
    EXPECT_FALSE(first.matchPassword(""));
}

TEST(WebUserTest, StoredFormsFromFiles) {
    WebUser user("u", "");
    const auto legacy = PasswordHash::tigerDigest("old:pass");
    EXPECT_EQ(legacy.size(), 39u);

    // The result tells the caller whether the stored form changed and the file has to be written
    // again.
    EXPECT_FALSE(user.loadStoredPassword(legacy)) << "a legacy hash needs no rewrite at load";
    EXPECT_TRUE(PasswordHash::isLegacy(user.getStoredPassword()));
    EXPECT_TRUE(user.matchPassword("old:pass"));
    EXPECT_FALSE(user.matchPassword(legacy)) << "the hash itself is no password";

    EXPECT_TRUE(user.loadStoredPassword("plain text")) << "a plain password leaves the file";
    EXPECT_TRUE(PasswordHash::isDerived(user.getStoredPassword()));
    EXPECT_TRUE(user.matchPassword("plain text"));

    const auto derived = user.getStoredPassword();
    WebUser other("o", "");
    // The derived form carries its own salt, so it can be loaded for another user and still
    // matches.
    EXPECT_FALSE(other.loadStoredPassword(derived));
    EXPECT_TRUE(other.matchPassword("plain text"));
}

TEST(WebUserTest, MalformedDerivedFormsNeverMatch) {
    for (const std::string stored : {"pbkdf2-sha256$0$00$00", "pbkdf2-sha256$999999999$0011$0011",
                                     "pbkdf2-sha256$10$zz$0011223344556677889900aabbccddeeff",
                                     "pbkdf2-sha256$$00$00", "pbkdf2-sha256$10$0011"}) {
        EXPECT_FALSE(PasswordHash::isDerived(stored)) << stored;
        EXPECT_FALSE(PasswordHash::verify(stored, "")) << stored;
        // Read from a file, the text of the file is no password either.
        WebUser user("u", "");
        // False means that the text was kept unchanged and not derived as a plain password.
        EXPECT_FALSE(user.loadStoredPassword(stored)) << stored;
        EXPECT_EQ(user.getStoredPassword(), stored);
        EXPECT_FALSE(user.matchPassword(stored)) << stored;
    }
    EXPECT_FALSE(PasswordHash::verify("", ""));

    // Each 32 bytes of a stored hash cost one more full derivation at every check, so a file with a
    // huge one would hold a login thread for hours.
    const std::string huge = "pbkdf2-sha256$1$00$" + std::string(8192, 'a');
    EXPECT_FALSE(PasswordHash::isDerived(huge));
    const auto derivations = PasswordHash::getDerivationCount();
    EXPECT_FALSE(PasswordHash::verify(huge, ""));
    // An unchanged count shows that verify refused the form before deriving anything, not after a
    // failed comparison.
    EXPECT_EQ(PasswordHash::getDerivationCount(), derivations);
}

} // namespace
} // namespace webserver

/*
 * Checks what SearchManager::search writes into the caller's Search record, its owner and its key,
 * and what it reports when no hub takes the search.
 */
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>

#include "support/HubClientEnvironment.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(SearchManagerTest, OutgoingSearchesGetTheirOwnerAndAKeyOnlyWithEncryptedResults) {
    test::HubClientEnvironment env;
    auto& searches = *SearchManager::getInstance();
    const int owner = 0;
    auto search = std::make_shared<Search>();

    SettingsManager::getInstance()->setBool(SettingsManager::EnableSUDP, false);
    auto info = searches.search({"adc://a.example:1511", "adc://b.example:1511"}, search, &owner);
    EXPECT_TRUE(search->key.empty());
    EXPECT_EQ(search->owner, &owner);
    EXPECT_TRUE(info.queuedHubUrls.empty());
    EXPECT_EQ(info.queueTime, 0u);
    EXPECT_EQ(info.error, "Hub was not found");

    SettingsManager::getInstance()->setBool(SettingsManager::EnableSUDP, true);
    info = searches.search(search);
    // A 16-byte key in base32: 128 bits at 5 per character need 26 characters.
    EXPECT_EQ(search->key.size(), 26u);
    // The record is reused, so leaving out the owner must clear the one set before.
    EXPECT_EQ(search->owner, nullptr);
    EXPECT_TRUE(info.error.empty()) << "no hub is online, so none refused";
}

} // namespace
} // namespace vesk

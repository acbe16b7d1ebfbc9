#ifndef TORVANE_TESTS_REMOTERESULTS_H
#define TORVANE_TESTS_REMOTERESULTS_H

#include <torvane/SearchResult.h>

#include <string>
#include <utility>

namespace vesk::test {

// What another user's answer carries, with defaults for what a test does not care about.
struct RemoteResult {
    // A path ending in '/' is a directory.
    RemoteResult(UserPtr user = nullptr, std::string path = "/share/file.bin", std::string token = "",
                 const TTHValue& tth = TTHValue(), int64_t date = 0, uint8_t freeSlots = 1, uint8_t totalSlots = 2)
        : user(std::move(user)), path(std::move(path)), token(std::move(token)), tth(tth), date(date),
          freeSlots(freeSlots), totalSlots(totalSlots) {}

    UserPtr user;
    std::string path;
    std::string token;
    TTHValue tth;
    int64_t date;
    uint8_t freeSlots;
    uint8_t totalSlots;
    DirectoryContentInfo content;
    int64_t size = 100;
    std::string hubUrl = "adc://hub.example:1511";

    SearchResultPtr make() const;
};

// A user of its own, ADC unless asked for NMDC.
UserPtr makeRemoteUser(bool nmdc = false);
// A TTH told apart by its number.
TTHValue numberedTth(int number);

} // namespace vesk::test

#endif

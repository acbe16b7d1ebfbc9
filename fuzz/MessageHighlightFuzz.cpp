// Chat texts from hubs and peers through the highlight search: whatever a text holds, every
// highlight is a range of it with its own bytes, ordered and apart from the others, and the search
// costs a bounded time per byte (a text built to make it backtrack is no slower than another).
// Favourite users with nicks that hold one another and a file shared temporarily with everybody
// bring the favourite nicks and temporary shares into the search.
#include "support/FuzzEnvironment.h"

#include <torvane/ClientManager.h>
#include <torvane/FavoriteManager.h>
#include <torvane/MessageHighlight.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>

namespace {

using vesk::fuzz::FuzzEnvironment;

const std::set<std::string> favoriteNicks = {"amy", "amya", "my", "a b", "\xc3\xa9"};
const std::string tempSharedTTH = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

std::string favoritesFile() {
    std::string users;
    char first = 'A';
    for (const auto& nick : favoriteNicks) {
        // The last base32 digit of a CID carries two bits only: the others vary.
        const std::string cid = std::string(1, first++) + "BCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFA";
        users += "<User Nick=\"" + nick + "\" URL=\"adc://hub\" CID=\"" + cid + "\" LastSeen=\"1\"/>";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<Favorites><Users>" + users +
           "</Users></Favorites>\n";
}

struct FavoritesAndTempShare {
    FavoritesAndTempShare() {
        const auto& config = FuzzEnvironment::get().directory();
        vesk::TimerManager::newInstance();
        vesk::ShareManager::newInstance();
        vesk::ClientManager::newInstance();
        config.write(vesk::FavoriteManager::fileName, favoritesFile());
        vesk::FavoriteManager::newInstance();
        vesk::FavoriteManager::getInstance()->load();
        FuzzEnvironment::require(vesk::FavoriteManager::getInstance()->getFavoriteUsers().size() == favoriteNicks.size(),
                                 "the favourite users load");
        vesk::ShareManager::getInstance()->addTempShare(vesk::TTHValue(tempSharedTTH), "file.mkv", "/tmp/file.mkv", 10,
                                                       0, nullptr);
    }
};

void checkKind(const vesk::MessageHighlight& highlight) {
    if (highlight.getTag() == "favorite")
        FuzzEnvironment::require(favoriteNicks.count(highlight.getText()) == 1, "a favourite highlight is a favourite's nick");
    if (highlight.getTag() == "temp_share")
        FuzzEnvironment::require(highlight.getMagnet() && highlight.getMagnet()->getTTH() == vesk::TTHValue(tempSharedTTH),
                                 "a temporary share's highlight names the shared file");
}

int64_t threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Generous for instrumented code, far below what a search that is quadratic in the text takes.
int64_t allowedNanoseconds(size_t bytes) { return 20000000 + 5000 * static_cast<int64_t>(bytes); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FavoritesAndTempShare favoritesAndTempShare;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The own nick is the text's first word, when it has one (nicks are short: the own one is no
    // outside input).
    const size_t blank = text.find(' ', 1);
    const std::string nick = blank == std::string::npos ? std::string() : text.substr(0, std::min<size_t>(blank, 32));

    auto started = threadCpuNanoseconds();
    auto highlights = vesk::MessageHighlight::parseHighlights(text, nick, nullptr);
    auto spent = threadCpuNanoseconds() - started;
    if (spent > allowedNanoseconds(size)) {
        // Once more, without what the first magnet link or the like set up on the way.
        started = threadCpuNanoseconds();
        highlights = vesk::MessageHighlight::parseHighlights(text, nick, nullptr);
        spent = threadCpuNanoseconds() - started;
    }
    FuzzEnvironment::require(spent <= allowedNanoseconds(size), "the search costs a bounded time per byte");

    size_t previousEnd = 0;
    for (size_t i = 0; i < highlights.size(); ++i) {
        const auto& highlight = *highlights[i];
        FuzzEnvironment::require(highlight.getStart() < highlight.getEnd() && highlight.getEnd() <= text.size(),
                                 "a highlight lies inside the text");
        FuzzEnvironment::require(
            text.compare(highlight.getStart(), highlight.getEnd() - highlight.getStart(), highlight.getText()) == 0,
            "a highlight's text is the range it names");
        FuzzEnvironment::require(i == 0 || highlight.getStart() > previousEnd, "highlights are ordered and apart");
        checkKind(highlight);
        previousEnd = highlight.getEnd();
    }
    return 0;
}

/*
 * Carries search hits both ways: a hit in the own share becomes an NMDC or ADC reply, and one from
 * another user is checked against its query, scored and ranked. For the latter, getRelevance()
 * lets matches() decide whether the reply belongs to the search, then matches the path and reads
 * the score from state that match left in the query. The protocols differ in how a reply is
 * recognised and how its connection text is read, and isNMDC() picks the branch for both.
 */
#include "SearchResult.h"

#include "AdcCommand.h"
#include "Client.h"
#include "ClientManager.h"
#include "NmdcHub.h"
#include "SearchQuery.h"
#include "SubstringSearch.h"
#include "UploadManager.h"
#include "Utf8.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace vesk {

namespace {

// Atomic, so that two results built at once on different threads still get different ids.
std::atomic<uint64_t> nextId{0};

// An NMDC connection is announced in Mbit/s, with either '.' or ',' before its decimals.
int64_t nmdcSpeedToBytes(const std::string& connection) {
    const auto& text = connection;
    const auto separator = text.find_last_of(".,");
    // Read without the process locale: the whole number, then the decimals digit by digit.
    const auto whole = separator == std::string::npos ? text : text.substr(0, separator);
    const auto decimals = separator == std::string::npos ? std::string() : text.substr(separator + 1);
    // The sign is kept apart because the whole part of "-0.5" parses to 0 and would lose it.
    const bool negative = !whole.empty() && whole[0] == '-';
    double mbits = std::abs(static_cast<double>(std::strtoll(whole.c_str(), nullptr, 10)));
    double scale = 0.1;
    for (char c : decimals) {
        if (c < '0' || c > '9')
            break;
        // For "1,5" the whole part gives 1 and the digit 5 adds 0.5; 1.5 times 131072 (1048576
        // bits over 8) is 196608 bytes.
        mbits += (c - '0') * scale;
        scale /= 10;
    }
    // An absurd announcement saturates instead of overflowing the conversion.
    const double bytes = std::min(mbits * 131072.0, 9.2e18);
    return static_cast<int64_t>(negative ? -bytes : bytes);
}

// A hub search does not carry the match type, so answers come path-partial: a name match type
// asks its terms of the name itself.
bool nameFitsMatchType(const SearchQuery& query, const std::string& lowerName) {
    // With the terms foo and bar, the path /foo/bar.txt matches as a whole, but its name lacks foo
    // and is refused here.
    if (query.matchType == SearchQuery::MATCH_NAME_PARTIAL)
        return SubstringSearch::matchesAll(query.include, lowerName);
    return query.fitsExactMatch(lowerName);
}

} // namespace

SearchResult::SearchResult(Types type, int64_t size, const std::string& path, const TTHValue& tth, int64_t date,
                           const DirectoryContentInfo& content)
    : tth(tth),
      path(path),
      id(nextId++),
      size(size),
      totalSlots(static_cast<uint8_t>(UploadManager::getInstance()->getAnnouncedSlots())),
      freeSlots(static_cast<uint8_t>(UploadManager::getInstance()->getFreeSlots())),
      content(content),
      user(ClientManager::getInstance()->getOwnUser(), std::string()),
      type(type),
      date(date) {}

SearchResult::SearchResult(const HintedUser& user, Types type, uint8_t totalSlots, uint8_t freeSlots, int64_t size,
                           const std::string& path, const std::string& ip, const TTHValue& tth,
                           const std::string& token, int64_t date, const std::string& connection,
                           const DirectoryContentInfo& content)
    : tth(tth),
      path(path),
      ip(ip),
      token(token),
      id(nextId++),
      size(size),
      totalSlots(totalSlots),
      freeSlots(freeSlots),
      content(content),
      user(user),
      type(type),
      date(date),
      connection(connection) {}

SearchResult::SearchResult(PathOnly, const std::string& path)
    : path(path), id(Util::rand()), type(TYPE_DIRECTORY) {}

SearchResultPtr SearchResult::fromPath(const std::string& path) {
    return std::shared_ptr<SearchResult>(new SearchResult(PathOnly(), path));
}

std::string SearchResult::toSR(const Client& hub) const {
    const auto encoding = hub.getStr(HubSettings::Encoding);
    std::string reply;
    reply.reserve(128);
    reply += "$SR ";
    reply += NmdcHub::nickInEncoding(hub.getMyIdentity().getNick(), encoding);
    reply += ' ';
    auto nmdcPath = Util::toNmdcFile(Utf8::toCharset(path, encoding));
    // A "|" in a name would end the line, and the rest of the name would go out as commands of ours.
    boost::algorithm::replace_all(nmdcPath, "|", "&#124;");
    if (type == TYPE_DIRECTORY) {
        // A directory path ends in a separator that the reply leaves off; pop_back() on an empty
        // string would be undefined.
        if (!nmdcPath.empty())
            nmdcPath.pop_back();
        reply += nmdcPath;
    } else {
        reply += nmdcPath;
        reply += '\x05';
        reply += std::to_string(size);
    }
    reply += ' ' + formatSlots(freeSlots, totalSlots);
    reply += "\x05TTH:" + tth.toBase32();
    reply += " (" + hub.getIp() + ':' + hub.getPort() + ")|";
    return reply;
}

AdcCommand SearchResult::toRES(char commandType) const {
    AdcCommand command(AdcCommand::CMD_RES, commandType);
    command.addParam("SI", std::to_string(size));
    command.addParam("SL", std::to_string(freeSlots));
    command.addParam("FN", path);
    if (type == TYPE_FILE)
        command.addParam("TR", tth.toBase32());
    command.addParam("DM", std::to_string(date));
    if (type == TYPE_DIRECTORY) {
        command.addParam("FI", std::to_string(content.files));
        command.addParam("FO", std::to_string(content.directories));
    }
    return command;
}

bool SearchResult::matches(SearchQuery& query, const std::string& localSearchToken) const {
    // An NMDC reply has no token to compare, so the wanted extensions and exclude terms are
    // checked instead; the include terms are left to getRelevance().
    if (isNMDC()) {
        if (!query.hasExt(Utf8::toLower(path)) || SubstringSearch::matchesAnyText(query.exclude, path))
            return false;
    } else if (token != localSearchToken) {
        return false;
    }
    // A token is seen by everyone on the hub: it does not make another TTH an answer.
    if (query.hasRoot && tth != query.root)
        return false;
    return query.itemType != SearchQuery::ITEM_FILE || type == TYPE_FILE;
}

bool SearchResult::getRelevance(SearchQuery& query, RelevanceInfo& relevance,
                                const std::string& localSearchToken) const {
    // An empty token skips the whole reply check, TTH and item type included. The relevance stays
    // untouched whenever false is returned.
    if (!localSearchToken.empty() && !matches(query, localSearchToken))
        return false;
    if (query.hasRoot) {
        relevance = {1.0, 0.01};
        return true;
    }

    SearchQuery::Recursion recursion;
    const auto lowerName = Utf8::toLower(getFileName());
    // The order matters: the score below reads the positions this path match left in the query,
    // and nameFitsMatchType() takes the query as const, so it does not overwrite them.
    bool matched = query.matchesAdcPath(path, recursion) && nameFitsMatchType(query, lowerName);
    if (matched) {
        relevance.matchRelevance = query.getRelevanceScore(0, type == TYPE_DIRECTORY, lowerName);
        relevance.sourceScoreFactor = 0.01;
        if (query.recursion && query.recursion->isComplete()) {
            // Each level of depth costs 0.05: a score of 0.8 at depth 3 becomes 0.65, while 0.1
            // stops at 0. The sources then weigh a tenth as much as for other matches.
            relevance.matchRelevance = std::max(0.0, relevance.matchRelevance - 0.05 * query.recursion->depth);
            relevance.sourceScoreFactor = 0.001;
        }
    } else if (query.returnParents && type == TYPE_DIRECTORY && !isNMDC() && !localSearchToken.empty()) {
        // The user was asked for the directories holding its matches: the terms matched below the
        // path, and the token says the answer is to this search.
        relevance = {0.0, 0.01};
        matched = true;
    }
    // The query outlives the local recursion above, so no pointer to it may remain.
    query.recursion = nullptr;
    return matched;
}

void SearchResult::pickResults(List& results, int maxCount) {
    // A negative maxCount means no limit. A list that already fits keeps its old order, so callers
    // can't count on it being sorted.
    if (maxCount < 0 || results.size() <= static_cast<size_t>(maxCount))
        return;
    // Speeds and slots are what the users announce: any product must stay a number.
    const auto freeSpeed = [](const Ptr& result) {
        // Two free slots of four on a line of 4000000 bytes per second score 2 times 1000000, so
        // many free slots can beat a faster line.
        return Util::multiplySaturated(result->freeSlots, result->getSpeedPerSlot());
    };
    std::sort(results.begin(), results.end(), [&freeSpeed](const Ptr& a, const Ptr& b) {
        if (a->freeSlots > 0 && b->freeSlots == 0)
            return true;
        if (a->freeSlots > 0 && b->freeSlots > 0)
            return freeSpeed(a) > freeSpeed(b);
        if (a->freeSlots == 0 && b->freeSlots == 0)
            return a->getConnectionSpeed() > b->getConnectionSpeed();
        // What is left is a without and b with a free slot. False here and true for the swapped
        // pair keep the strict ordering std::sort requires.
        return false;
    });
    results.resize(static_cast<size_t>(maxCount));
}

std::string SearchResult::getFileName() const {
    return type == TYPE_DIRECTORY ? Util::getLastDir(path) : Util::getFileName(path);
}

std::string SearchResult::getFilePath() const { return type == TYPE_DIRECTORY ? path : Util::getFilePath(path); }

int64_t SearchResult::getConnectionSpeed() const {
    if (isNMDC())
        return nmdcSpeedToBytes(connection);
    // Outside NMDC the text is already a plain number of bytes per second; text that does not
    // start with a number gives 0.
    return std::strtoll(connection.c_str(), nullptr, 10);
}

// Zero slots would divide by zero. Fractions are dropped: 1000000 over 3 slots gives 333333.
int64_t SearchResult::getSpeedPerSlot() const { return totalSlots == 0 ? 0 : getConnectionSpeed() / totalSlots; }

std::string SearchResult::formatSlots(size_t free, size_t total) {
    return std::to_string(free) + '/' + std::to_string(total);
}

const CID& SearchResult::getCID() const {
    // Static because a reference is returned: the CID given for a result without a user has to
    // outlive the call.
    static const CID none;
    return user.user ? user.user->getCID() : none;
}

// A result without a user counts as not NMDC, so its connection is read as bytes and matches()
// compares its token.
bool SearchResult::isNMDC() const { return user.user && user.user->isSet(User::NMDC); }

} // namespace vesk

#ifndef TORVANE_SEARCHRESULT_H
#define TORVANE_SEARCHRESULT_H

#include "HintedUser.h"
#include "MerkleTree.h"
#include "Util.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk {

class AdcCommand;
class CID;
class Client;
class SearchQuery;

// One hit from one user: a file or a directory with its path (ADC form, '/' separators, a
// directory ending in '/'), size, TTH, date, the user's slots and connection, and where it came
// from. Immutable after construction; shared between threads by pointer.
class SearchResult {
public:
    enum Types { TYPE_FILE, TYPE_DIRECTORY };

    using Ptr = std::shared_ptr<SearchResult>;
    using List = std::vector<Ptr>;

    // How well a result matches a query, and how much the number of its sources weighs beside that.
    struct RelevanceInfo {
        double matchRelevance = 0;
        double sourceScoreFactor = 0;
    };

    // A result of the own share: the own user, the upload slots of now.
    SearchResult(Types type, int64_t size, const std::string& path, const TTHValue& tth, int64_t date,
                 const DirectoryContentInfo& content);
    // A result another user sent.
    SearchResult(const HintedUser& user, Types type, uint8_t totalSlots, uint8_t freeSlots, int64_t size,
                 const std::string& path, const std::string& ip, const TTHValue& tth, const std::string& token,
                 int64_t date, const std::string& connection, const DirectoryContentInfo& content);
    // A directory result of the path alone, with a random id.
    static Ptr fromPath(const std::string& path);

    // The NMDC reply to a search received on the hub, in the hub's encoding: "$SR nick path<0x05>size
    // free/total<0x05>TTH:root (hub ip:port)|", without the size for a directory.
    std::string toSR(const Client& hub) const;
    // SI SL FN [TR] DM [FI FO]; the caller adds the token.
    AdcCommand toRES(char type) const;

    // Whether a reply belongs to the search of the query; NMDC replies carry no token, so their name is checked.
    bool matches(SearchQuery& query, const std::string& localSearchToken) const;
    // False when the result does not match; the query's recursion is cleared again. A query asking
    // for parents takes a directory answered to its token without the terms in its path.
    bool getRelevance(SearchQuery& query, RelevanceInfo& relevance, const std::string& localSearchToken) const;
    // Keeps the maxCount results best to download from: free slots first, then the faster.
    static void pickResults(List& results, int maxCount);

    std::string getFileName() const;
    std::string getFilePath() const;
    // Bytes per second.
    int64_t getConnectionSpeed() const;
    int64_t getSpeedPerSlot() const;
    static std::string formatSlots(size_t free, size_t total);
    std::string getSlotString() const { return formatSlots(freeSlots, totalSlots); }
    const CID& getCID() const;
    bool isNMDC() const;

    Types getType() const noexcept { return type; }
    int64_t getSize() const noexcept { return size; }
    const std::string& getPath() const noexcept { return path; }
    const TTHValue& getTTH() const noexcept { return tth; }
    int64_t getDate() const noexcept { return date; }
    const DirectoryContentInfo& getContent() const noexcept { return content; }
    uint8_t getTotalSlots() const noexcept { return totalSlots; }
    uint8_t getFreeSlots() const noexcept { return freeSlots; }
    const HintedUser& getUser() const noexcept { return user; }
    const std::string& getIP() const noexcept { return ip; }
    const std::string& getToken() const noexcept { return token; }
    const std::string& getConnection() const noexcept { return connection; }
    uint64_t getId() const noexcept { return id; }

private:
    struct PathOnly {};
    SearchResult(PathOnly, const std::string& path);

    const TTHValue tth;
    const std::string path;
    const std::string ip;
    const std::string token;
    const uint64_t id;
    const int64_t size = 0;
    const uint8_t totalSlots = 0;
    const uint8_t freeSlots = 0;
    const DirectoryContentInfo content;
    const HintedUser user;
    const Types type;
    const int64_t date = 0;
    const std::string connection;
};

using SearchResultPtr = SearchResult::Ptr;
using SearchResultList = SearchResult::List;

} // namespace vesk

#endif

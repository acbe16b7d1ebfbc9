/*
 * Helper functions that compute their answers from paths, names, settings and the machine's
 * network interfaces. The path functions share one case-insensitive prefix walk and one test for
 * directory boundaries, and the release functions rest on patterns that init must compile before
 * their first use. The automatic limits take a speed where 0 stands for "not given": they then
 * return the user's own number if automatic detection is off, or work from the speed in the
 * settings. The duplicate checks ask the share before the queue.
 */
#include "CoreUtil.h"

#include "Bundle.h"

#include "ConnectivityManager.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "ThrottleManager.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <boost/algorithm/string/replace.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vesk {

namespace {

SettingsManager& settings() {
    return *SettingsManager::getInstance();
}

// The end of the prefix must fall on a directory boundary of the longer path.
bool endsAtSeparator(const std::string& parent, const std::string& path, size_t prefixEnd, char separator) {
    // The order matters: a prefix that ends with the path is accepted before path[prefixEnd] is
    // read. "/a/b" is no parent of "/a/bc", since the byte after the prefix is "c", but it is one
    // of "/a/b/c".
    return parent.empty() || prefixEnd == path.size() || parent.back() == separator || path[prefixEnd] == separator;
}

// Where the parent ends in the path when the path begins with it, letter case aside; npos otherwise.
// Walked character by character: a letter may fold to one of another byte length (the Kelvin sign
// to "k"), so the parent's own length does not tell where it ends in the path.
size_t prefixEndNoCase(const std::string& parent, const std::string& path) {
    size_t inParent = 0;
    size_t inPath = 0;
    while (inParent < parent.size()) {
        if (inPath >= path.size())
            return std::string::npos;
        // Most paths are ASCII, compared here without decoding.
        const auto parentByte = static_cast<unsigned char>(parent[inParent]);
        const auto pathByte = static_cast<unsigned char>(path[inPath]);
        // Both bytes must be ASCII for the short way. If only one is, both are decoded, as a
        // multi-byte letter can still fold to an ASCII one.
        if (parentByte < 0x80 && pathByte < 0x80) {
            if (Utf8::toLowerChar(parentByte) != Utf8::toLowerChar(pathByte))
                return std::string::npos;
            ++inParent;
            ++inPath;
            continue;
        }
        wchar_t parentChar = 0;
        wchar_t pathChar = 0;
        const int parentLength = Utf8::decodeChar(parent.c_str() + inParent, parentChar);
        const int pathLength = Utf8::decodeChar(path.c_str() + inPath, pathChar);
        // A broken sequence matches only the same bytes.
        if (parentLength < 0 || pathLength < 0) {
            // A negative length marks a broken sequence and its absolute value the bytes it spans.
            // The lengths differ when only one side is broken, so that counts as a mismatch.
            const auto length = static_cast<size_t>(std::abs(parentLength));
            if (parentLength != pathLength || parent.compare(inParent, length, path, inPath, length) != 0)
                return std::string::npos;
        } else if (Utf8::toLowerChar(parentChar) != Utf8::toLowerChar(pathChar)) {
            return std::string::npos;
        }
        inParent += static_cast<size_t>(std::abs(parentLength));
        inPath += static_cast<size_t>(std::abs(pathLength));
    }
    // An offset into the path, not the parent: for a parent of the three-byte Kelvin sign plus "/"
    // and the path "k/x" it is 2, although the parent has 4 bytes.
    return inPath;
}

TTHValue tigerOf(const std::string& text) {
    TigerHash hasher;
    hasher.update(text.data(), text.size());
    return TTHValue(hasher.finalize());
}

} // namespace

bool CoreUtil::isSubPath(const std::string& path, const std::string& parent, char separator) {
    const auto prefixEnd = prefixEndNoCase(parent, path);
    // No match gives npos, the largest size_t, so the one comparison rejects both a mismatch and
    // the parent itself. "/a/" still counts as below "/a".
    return prefixEnd < path.size() && endsAtSeparator(parent, path, prefixEnd, separator);
}

bool CoreUtil::isParentOrExactPath(const std::string& parent, const std::string& path, char separator) {
    const auto prefixEnd = prefixEndNoCase(parent, path);
    // Unlike isSubPath, a prefix that ends exactly with the path is accepted here.
    return prefixEnd != std::string::npos && endsAtSeparator(parent, path, prefixEnd, separator);
}

// Compares plain bytes without folding, so both arguments must already be in lower case, the same
// way.
bool CoreUtil::isParentOrExactLower(const std::string& parent, const std::string& path, char separator) {
    return parent.size() <= path.size() && path.compare(0, parent.size(), parent) == 0 &&
           endsAtSeparator(parent, path, parent.size(), separator);
}

TTHValue CoreUtil::getPathId(const std::string& path) {
    // Lower-casing first gives paths that differ only in letter case the same id.
    return tigerOf(Utf8::toLower(path));
}

TTHValue CoreUtil::getNameSizeId(const std::string& name, int64_t size) {
    // The size is appended in decimal to the lower-cased name: "A.txt" with 10 bytes is hashed as
    // "a.txt10".
    return tigerOf(Utf8::toLower(name) + std::to_string(size));
}

std::string CoreUtil::makeTthFileName(const std::string& name, const TTHValue& tth, size_t maxBytes) {
    // A TTH takes 39 characters in Base32, so the prefix is 40 bytes long. maxBytes must be larger
    // than that, because the subtraction below is unsigned.
    const std::string prefix = tth.toBase32() + "_";
    return prefix + shortenFileName(Util::cleanPath(name, true), maxBytes - prefix.size());
}

std::string CoreUtil::shortenFileName(const std::string& name, size_t maxBytes, const std::string& keptPart) {
    if (name.size() <= maxBytes)
        return name;
    // The last occurrence counts, and everything from it to the end of the name is kept, extension
    // included. If that tail does not fit below maxBytes, the rule for the extension applies
    // instead.
    const auto keptAt = keptPart.empty() ? std::string::npos : name.rfind(keptPart);
    if (keptAt != std::string::npos && name.size() - keptAt < maxBytes) {
        const auto tail = name.substr(keptAt);
        return Utf8::cutAtCharacterBoundary(name.substr(0, keptAt), maxBytes - tail.size()) + tail;
    }
    // "abcdefgh.txt" cut to 8 bytes: the extension takes 4, leaving 4 for the start, which gives
    // "abcd.txt". An extension of maxBytes or more is not kept.
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && name.size() - dot < maxBytes) {
        // Kept only when a whole character of the name still fits beside it.
        const auto extension = name.substr(dot);
        const auto kept = Utf8::cutAtCharacterBoundary(name, maxBytes - extension.size());
        if (!kept.empty())
            return kept + extension;
    }
    const auto kept = Utf8::cutAtCharacterBoundary(name, maxBytes);
    // A name of no whole character at all is cut where it must be.
    return kept.empty() ? name.substr(0, maxBytes) : kept;
}

// These four stay empty until init has run; getReleaseDirInfo matches against subDirPattern and
// relies on that.
boost::regex CoreUtil::releaseNamePattern;
boost::regex CoreUtil::subDirPattern;
boost::regex CoreUtil::sfvLinePattern;
boost::regex CoreUtil::lineBreakPattern;

void CoreUtil::init() {
    static std::once_flag compiled;
    // Later calls do nothing, and a thread arriving during the first call waits until the patterns
    // are complete.
    std::call_once(compiled, compilePatterns);
}

void CoreUtil::compilePatterns() {
    // Matches names such as "Some.Name-GRP": a capital or digit, three or more further characters
    // without a space, at least one letter, then a hyphen and a group of two or more.
    releaseNamePattern.assign(R"re(((?=\S*[A-Za-z]\S*)[A-Z0-9]\S{3,})-([A-Za-z0-9_]{2,}))re");
    // Tried against a whole directory name, letter case aside: "CD1", "S01", "Disc 2", "Sample"
    // and "EngSubs" match.
    subDirPattern.assign(
        R"re((((S(eason)?)|DVD|CD|(D|DIS(K|C))).?([0-9]([0-9])?))|Sample.?|Proof.?|Cover.?|.{0,5}Sub(s|pack)?)re",
        boost::regex::icase);
    // Takes a line such as "file.rar 1A2B3C4D" and captures the eight characters at its end.
    sfvLinePattern.assign(R"re(.{5,200}\s(\w{8})$)re");
    lineBreakPattern.assign(R"re(\n|\r)re");
}

namespace {

bool hasScheme(const std::string& address, const std::string& scheme) {
    return Util::compareNoCaseN(address, scheme, scheme.size()) == 0;
}

} // namespace

bool CoreUtil::isAdcHub(const std::string& address) {
    return hasScheme(address, "adc://") || hasScheme(address, "adcs://");
}

bool CoreUtil::isSecureHub(const std::string& address) {
    return hasScheme(address, "adcs://") || hasScheme(address, "nmdcs://");
}

std::string CoreUtil::formatBundleAddMessage(int matches, int newFiles,
                                             const std::vector<std::shared_ptr<Bundle>>& bundles) {
    if (matches <= 0)
        return ResourceManager::getString(ResourceManager::NoMatchedFiles);
    if (bundles.size() == 1)
        return formatText(ResourceManager::getString(ResourceManager::MatchedFilesBundle), matches,
                          bundles.front()->getName(), newFiles);
    return formatText(ResourceManager::getString(ResourceManager::MatchedFilesXBundles), matches, bundles.size(),
                      newFiles);
}

const std::string& CoreUtil::getPriorityText(int priority) {
    // The priority is the index, so the order of the texts is fixed: 0 is PausedForced and 6 is
    // Highest. A value outside the table reads as Paused.
    static const ResourceManager::StringId texts[] = {
        ResourceManager::PausedForced, ResourceManager::Paused, ResourceManager::Lowest, ResourceManager::Low,
        ResourceManager::Normal,       ResourceManager::High,   ResourceManager::Highest,
    };
    if (priority < 0 || priority >= int(std::size(texts)))
        return ResourceManager::getString(ResourceManager::Paused);
    return ResourceManager::getString(texts[priority]);
}

std::string CoreUtil::regexEscape(const std::string& text, bool wildcard) {
    if (text.empty())
        return text;

    // Compiled on first use; the initialisation of function statics is thread-safe.
    static const boost::regex wildcardSpecials(R"re([\^\.\$\(\)\[\]\*\+\?\/\\])re");
    static const boost::regex plainSpecials(R"re([\^\.\$\|\(\)\[\]\*\+\?\/\\])re");

    // In sed format this writes a backslash and then the whole match; the "\1" adds nothing, as
    // neither pattern has a group.
    std::string escaped = boost::regex_replace(text, wildcard ? wildcardSpecials : plainSpecials, R"(\\\1&)",
        boost::match_default | boost::format_sed);
    if (!wildcard)
        return escaped;

    // The wildcards were escaped above and are turned into their regex form here: "*.txt" becomes
    // "^(.*\.txt)$". The parentheses make the anchors hold for each alternative of "a|b".
    boost::algorithm::replace_all(escaped, "\\*", ".*");
    boost::algorithm::replace_all(escaped, "\\?", ".");
    return "^(" + escaped + ")$";
}

ReleaseDirInfo CoreUtil::getReleaseDirInfo(const std::string& path, char separator) {
    if (path.size() < 3)
        return { path, 0 };

    auto end = static_cast<int64_t>(path.size()) - 1;
    if (path.back() == separator)
        --end;

    bool subDirSeen = false;
    std::string name;
    while (true) {
        // A negative end means the walk has passed the start of the path. Cast to size_t it would
        // become the largest value and search the whole string again.
        auto separatorPos = end < 0 ? std::string::npos : path.rfind(separator, static_cast<size_t>(end));
        if (separatorPos == std::string::npos) {
            name = path.substr(0, static_cast<size_t>(end + 1));
            break;
        }

        auto candidate = path.substr(separatorPos + 1, static_cast<size_t>(end) - separatorPos);
        if (!boost::regex_match(candidate, subDirPattern)) {
            name = candidate;
            break;
        }
        subDirSeen = true;
        end = static_cast<int64_t>(separatorPos) - 1;
    }
    // The position lies just behind the separator that follows the release directory. In
    // "/x/Rel/CD1/" the walk skips "CD1", stops at "Rel" with end at 5 and returns 7, and the
    // first 7 characters are "/x/Rel/". Without a skipped subdirectory it is -1.
    return { name, subDirSeen ? end + 2 : -1 };
}

std::string CoreUtil::getReleaseDir(const std::string& path, bool nameOnly, char separator) {
    const auto directory = Util::getFilePath(path, separator);
    const auto info = getReleaseDirInfo(directory, separator);
    if (nameOnly)
        return info.name;
    // Only a path with a skipped subdirectory is cut: "/x/Rel/CD1/f.rar" becomes "/x/Rel/".
    // Otherwise the path comes back whole, file name included.
    return info.subDirPosition == -1 ? path : path.substr(0, static_cast<size_t>(info.subDirPosition));
}

std::vector<NetworkAdapter> CoreUtil::getNetworkAdapters(bool ipv6) {
    // A failed query looks like a machine without adapters here; a caller that must tell the two
    // apart uses findNetworkAdapters.
    return findNetworkAdapters(ipv6).value_or(std::vector<NetworkAdapter>());
}

std::optional<std::vector<NetworkAdapter>> CoreUtil::findNetworkAdapters(bool ipv6) {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return std::nullopt;

    std::vector<NetworkAdapter> adapters;
    const int family = ipv6 ? AF_INET6 : AF_INET;
    for (auto entry = interfaces; entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        // An interface without an address has a null ifa_addr, which must be ruled out before the
        // family is read. One with several addresses gives an entry for each.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family)
            continue;

        char text[INET6_ADDRSTRLEN] = {};
        const void* address = ipv6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        if (inet_ntop(family, address, text, sizeof(text)))
            adapters.push_back({ "Unknown", text, 0 });
    }
    freeifaddrs(interfaces);
    return adapters;
}

std::string CoreUtil::getLocalIp(bool ipv6) {
    const auto setting = ipv6 ? SettingsManager::BindAddress6 : SettingsManager::BindAddress;
    // Asked through the connectivity manager, so during a detection the default from its overlay
    // is seen and the search below decides. Outside it, an address the user bound to is returned
    // without checking that an adapter has it.
    const auto bindAddress = ConnectivityManager::getInstance()->getStr(setting);
    if (!bindAddress.empty() && bindAddress != settings().getDefault(setting))
        return bindAddress;

    const auto adapters = getNetworkAdapters(ipv6);
    if (adapters.empty())
        return {};

    auto isPublic = [ipv6](const NetworkAdapter& adapter) { return Util::isPublicIp(adapter.address, ipv6); };
    auto publicAdapter = std::find_if(adapters.begin(), adapters.end(), isPublic);
    return publicAdapter != adapters.end() ? publicAdapter->address : adapters.front().address;
}

std::vector<NetworkAdapter> CoreUtil::getBindAdapters(bool ipv6) {
    auto adapters = getNetworkAdapters(ipv6);
    std::sort(adapters.begin(), adapters.end(), [](const NetworkAdapter& a, const NetworkAdapter& b) {
        if (!a.name.empty() || !b.name.empty())
            return Util::compareNoCase(a.name, b.name) < 0;
        return Util::compareNoCase(a.address, b.address) < 0;
    });

    // Inserted after the sort, so the entry for all adapters stays at the top.
    adapters.insert(adapters.begin(),
        { ResourceManager::getString(ResourceManager::Any), ipv6 ? "::" : "0.0.0.0", 0 });

    // Read from the settings themselves, not the detected values. If no present adapter has the
    // stored address, it is added at the end, so the user's choice does not vanish from the list.
    const auto current = settings().getStr(ipv6 ? SettingsManager::BindAddress6 : SettingsManager::BindAddress);
    auto isCurrent = [&current](const NetworkAdapter& adapter) { return adapter.address == current; };
    if (std::none_of(adapters.begin(), adapters.end(), isCurrent))
        adapters.push_back({ ResourceManager::getString(ResourceManager::Unknown), current, 0 });
    return adapters;
}

namespace {

constexpr int profileRar = 1;
constexpr int profileLan = 2;

// Slot numbers by connection speed, up to 50 Mbit/s; each band ends at its upper edge, included or not.
struct SlotBand {
    double upperEdge;
    bool edgeIncluded;
    int rarUpload;
    int rarDownload;
    int upload;
    int download;
};

// The first band that takes the speed wins, so the edges must ascend. A speed of 6 still gets 5
// upload slots, but 10 is outside its band and gets the 8 of the next one.
constexpr SlotBand slotBands[] = {
    { 1, true, 1, 1, 2, 6 },
    { 2.5, true, 2, 2, 3, 15 },
    { 4, true, 2, 3, 4, 15 },
    { 6, true, 3, 3, 5, 20 },
    { 10, false, 3, 5, 6, 20 },
    { 20, true, 4, 7, 8, 30 },
    { 50, true, 5, 8, 8, 30 },
};

// Truncates toward zero; a speed beyond what an int holds must not overflow.
int truncated(double value) {
    if (std::isnan(value))
        return 0;
    // Converting a double outside the range of int is undefined behaviour, hence the clamp before
    // the cast.
    return static_cast<int>(std::clamp(value, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

double configuredSpeed(bool download) {
    return Util::toDouble(settings().getStr(download ? SettingsManager::DownloadSpeed : SettingsManager::UploadSpeed));
}

bool autoDetected(bool download) {
    return settings().getBool(download ? SettingsManager::DLAutoDetect : SettingsManager::ULAutoDetect);
}

// The configured speed, or the speed limit in force when that is to stand for it.
double currentSpeed(bool download) {
    const auto* throttle = ThrottleManager::getInstance();
    if (throttle && settings().getBool(SettingsManager::AutoDetectionUseLimited)) {
        const int limit = download ? throttle->getDownloadLimit() : throttle->getUploadLimit();
        // Converts the limit to the unit of the configured speed: 1280 becomes 10. A limit of 0 or
        // less is passed over.
        if (limit > 0)
            return limit * 8.0 / 1024;
    }
    return configuredSpeed(download);
}

int slotsForSpeed(bool download, double speed, bool rar) {
    for (const auto& band : slotBands) {
        if (speed < band.upperEdge || (band.edgeIncluded && speed == band.upperEdge)) {
            if (rar)
                return download ? band.rarDownload : band.rarUpload;
            return download ? band.download : band.upload;
        }
    }

    if (speed > 50 && speed < 100) {
        // At 75 this gives 7 upload and 11 download slots.
        if (rar)
            return truncated(speed / 10) + (download ? 4 : 0);
        return download ? 40 : 12;
    }

    if (speed >= 100) {
        // At 100 the formulas give 8 upload and 14 download slots with the rar profile, 19 and 50
        // without it.
        if (rar) {
            return download ? truncated(std::ceil((std::log(speed + 750) - 6.61) * 100))
                            : truncated(std::ceil((std::log(speed + 70) - 4.4) * 10));
        }
        return download ? truncated(speed * 0.1 + 40) : truncated(speed * 0.04 + 15);
    }

    // Not a number.
    return 3;
}

int connectionsForSpeed(double speed) {
    // Speeds below 10 fall through to 1, and exactly 10 is a step of its own. Between 50 and 100
    // the number grows with the speed: 80 gives 7 and 100 gives 9.
    if (speed == 10)
        return 2;
    if (speed > 10 && speed <= 25)
        return 3;
    if (speed > 25 && speed <= 50)
        return 4;
    if (speed > 50 && speed <= 100)
        return truncated(speed / 10 - 1);
    if (speed > 100)
        return 15;
    return 1;
}

} // namespace

int CoreUtil::getAutoSlots(bool download, double speed, int profile) {
    // A speed passed in skips the automatic switch altogether; only 0 brings the user's slot
    // number or the current speed into play.
    if (speed == 0) {
        if (!autoDetected(download))
            return settings().getInt(download ? SettingsManager::DownloadSlots : SettingsManager::Slots);
        speed = currentSpeed(download);
    }
    return slotsForSpeed(download, speed, profile == profileRar);
}

int CoreUtil::getAutoConnectionLimit(bool download, double speed, int slots, int profile) {
    if (speed == 0 && !settings().getBool(SettingsManager::MCNAutoDetect))
        return settings().getInt(download ? SettingsManager::MaxMCNDownloads : SettingsManager::MaxMCNUploads);
    if (profile == profileLan)
        return 1;

    // The 0 passed on as speed makes the slots follow the user's settings, even when this function
    // was given a speed to work from.
    if (slots == 0)
        slots = getAutoSlots(download, 0, settings().getInt(SettingsManager::SettingsProfile));
    if (speed == 0)
        speed = configuredSpeed(download);
    // No download slots (0) means no slot limit, which caps nothing; a limit of 0 here would mean
    // no limit on the connections to each user.
    const int connections = connectionsForSpeed(speed);
    // At a speed of 20 the table allows 3 connections, but with 2 slots the result is 2.
    return slots > 0 ? std::min(connections, slots) : connections;
}

int CoreUtil::getAutoSpeedLimit(bool download, double speed) {
    if (speed == 0) {
        if (!autoDetected(download))
            return settings().getInt(download ? SettingsManager::MaxDownloadSpeed : SettingsManager::MinUploadSpeed);
        // Uses the configured speed and not currentSpeed, so a limit already in force does not
        // feed into the next one. A speed of 10 gives 1050 for download and 600 for upload.
        speed = configuredSpeed(download);
    }
    return truncated(download ? speed * 105 : speed * 60);
}

int CoreUtil::getAutoExtraSlots(double speed) {
    if (speed == 0) {
        if (!autoDetected(false))
            return settings().getInt(SettingsManager::AutoSlots);
        speed = configuredSpeed(false);
    }

    if (speed < 1)
        return 1;
    if (speed <= 5)
        return 2;
    if (speed <= 20)
        return 3;
    if (speed < 100)
        return 4;
    // Exactly 100 is a step of its own: 99 gives 4, 100 gives 6 and 101 gives 10.
    if (speed == 100)
        return 6;
    if (speed > 100)
        return 10;
    // Not a number.
    return 1;
}

DupeType CoreUtil::checkFileDupe(const TTHValue& tth) {
    const auto* share = ShareManager::getInstance();
    // The share is asked first, so a file that is both shared and queued is reported as shared. A
    // manager that does not exist counts as knowing no duplicate.
    if (share && share->isFileShared(tth))
        return DUPE_SHARE_FULL;
    const auto* queue = QueueManager::getInstance();
    return queue ? queue->getFileDupeType(tth) : DUPE_NONE;
}

DupeType CoreUtil::checkDirectoryDupe(const std::string& adcPath, int64_t size) {
    const auto* share = ShareManager::getInstance();
    const auto shared = share ? share->getAdcDirectoryDupe(adcPath, size) : DUPE_NONE;
    // Whatever kind of match the share reports ends the search; the queue is asked only when the
    // share has none.
    if (shared != DUPE_NONE)
        return shared;
    const auto* queue = QueueManager::getInstance();
    return queue ? queue->getAdcDirectoryDupe(adcPath, size) : DUPE_NONE;
}

} // namespace vesk

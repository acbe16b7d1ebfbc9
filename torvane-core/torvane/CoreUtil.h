#ifndef TORVANE_COREUTIL_H
#define TORVANE_COREUTIL_H

#include "DupeType.h"
#include "MerkleTree.h"

#include <boost/regex.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

class Bundle;

// One address of one network interface.
struct NetworkAdapter {
    std::string name;
    std::string address;
    uint8_t prefix = 0;
};

// The release directory of a path and where the run of sub-directories below it begins (-1: none).
struct ReleaseDirInfo {
    std::string name;
    int64_t subDirPosition = -1;
};

// Static core helpers that belong to no manager.
class CoreUtil {
public:
    // Release-name and path patterns, shared by every component that matches text. Chat texts
    // are searched by the HighlightScanner instead: its work is bounded per byte.
    static boost::regex releaseNamePattern;
    static boost::regex subDirPattern;
    static boost::regex sfvLinePattern;
    static boost::regex lineBreakPattern;

    // Compiles the shared patterns, once however often it is called; start-up calls it before
    // anything matches text, and a component that may run before start-up calls it itself.
    static void init();

    // Escapes the pattern characters of a text; in wildcard mode '*' and '?' keep their
    // shell meaning and the result is anchored as a whole-text pattern.
    static std::string regexEscape(const std::string& text, bool wildcard);

    static ReleaseDirInfo getReleaseDirInfo(const std::string& path, char separator);
    static std::string getReleaseDir(const std::string& path, bool nameOnly, char separator);

    // The share first (a shared file or a whole shared directory is held whatever the queue says), then the queue.
    static DupeType checkFileDupe(const TTHValue& tth);
    static DupeType checkDirectoryDupe(const std::string& adcPath, int64_t size);

    static bool isShareDupe(DupeType type) noexcept { return type == DUPE_SHARE_PARTIAL || type == DUPE_SHARE_FULL; }
    static bool isQueueDupe(DupeType type) noexcept { return type == DUPE_QUEUE_PARTIAL || type == DUPE_QUEUE_FULL; }
    static bool isFinishedDupe(DupeType type) noexcept {
        return type == DUPE_FINISHED_PARTIAL || type == DUPE_FINISHED_FULL;
    }

    // Path prefixes compared without case (the Lower form byte for byte, for texts lower-cased
    // already); a prefix only counts when it ends at a separator of the longer path.
    static bool isSubPath(const std::string& path, const std::string& parent, char separator = '/');
    static bool isParentOrExactPath(const std::string& parent, const std::string& path, char separator = '/');
    static bool isParentOrExactLower(const std::string& parent, const std::string& path, char separator = '/');

    // Ids of a path (letter case ignored), and of a directory by its name and total size.
    static TTHValue getPathId(const std::string& path);
    static TTHValue getNameSizeId(const std::string& name, int64_t size);
    // A file name that cannot collide with another file of the same name but other content; it fits
    // maxBytes (the file system's limit by default) by shortening the name.
    static std::string makeTthFileName(const std::string& name, const TTHValue& tth, size_t maxBytes = NAME_MAX);
    // The name cut to maxBytes at a character boundary, keeping the extension when it leaves room.
    // A name holding keptPart loses bytes before its last occurrence instead, so that it and what
    // follows it stay, when they leave room.
    static std::string shortenFileName(const std::string& name, size_t maxBytes, const std::string& keptPart = {});

    // The local paths of a dupe: shared paths for the share kinds, queued targets otherwise.
    static std::vector<std::string> getDupePaths(DupeType type, const TTHValue& tth);
    static std::vector<std::string> getDirDupePaths(DupeType type, const std::string& adcPath);

    // Where the run of directory names that subPath shares with the end of mainPath begins in
    // subPath (letter case ignored): its length when not even the last name matches, 0 when all do.
    static size_t compareFromEnd(const std::string& mainPath, const std::string& subPath, char separator);
    static std::string subtractCommonDirectories(const std::string& mainPath, const std::string& subPath,
                                                 char separator = '/');
    // The part of a remote directory that corresponds to the local bundle directory.
    static std::string getAdcMatchPath(const std::string& localDir, const std::string& remoteDir, char separator,
                                       size_t bundlePathLength);
    static std::string getMatchPath(const std::string& remoteFile, const std::string& localFile,
                                    const std::string& bundlePath, bool nmdc);
    // The paths below the base, without it: one alone, else "[a, b]".
    static std::string listSubPaths(const std::string& basePath, const std::vector<std::string>& paths);
    // Removes the directory and the empty ones below it unless a file or a link is left; a
    // download's temporary file is waited for up to maxAttempts half-seconds. False when the
    // directory is still there.
    static bool removeDirectoryIfEmpty(const std::string& path, int maxAttempts);

    // The machine's own addresses of one family (interfaces that are up, loopback left out); empty
    // also when the system cannot list them.
    static std::vector<NetworkAdapter> getNetworkAdapters(bool ipv6);
    // The same, but nothing when the system cannot list its interfaces, so that the failure is
    // not taken for a machine without them.
    static std::optional<std::vector<NetworkAdapter>> findNetworkAdapters(bool ipv6);
    // The configured bind address, else the first public address, else the first address.
    static std::string getLocalIp(bool ipv6);
    // The choices for a bind address: the any-address first, and always the current setting.
    static std::vector<NetworkAdapter> getBindAdapters(bool ipv6);

    // Numbers chosen from the connection speed in Mbit/s; a speed of 0 stands for the configured
    // one, and with automatic choice off the user's own value is returned.
    static int getAutoSlots(bool download, double speed, int profile);
    static int getAutoConnectionLimit(bool download, double speed, int slots, int profile);
    // KiB/s: the download speed limit, or the minimum upload speed.
    static int getAutoSpeedLimit(bool download, double speed);
    static int getAutoExtraSlots(double speed);

    // Scheme tests on the beginning of a hub address, without case.
    static bool isAdcHub(const std::string& address);
    static bool isSecureHub(const std::string& address);

    // The display text of a queue priority (0 paused by force to 6 highest); any other value reads as paused.
    static const std::string& getPriorityText(int priority);
    // What matching a user's list against the queue found: the matched files, how many of them
    // took the user as a new source, and the bundles they belong to.
    static std::string formatBundleAddMessage(int matches, int newFiles,
                                              const std::vector<std::shared_ptr<Bundle>>& bundles);

private:
    static void compilePatterns();
};

} // namespace vesk

#endif

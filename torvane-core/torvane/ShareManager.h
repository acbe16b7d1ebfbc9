#ifndef TORVANE_SHAREMANAGER_H
#define TORVANE_SHAREMANAGER_H

#include "CriticalSection.h"
#include "DupeType.h"
#include "FoldedString.h"
#include "HashManagerListener.h"
#include "MerkleTree.h"
#include "SearchResult.h"
#include "ShareBloom.h"
#include "ShareDirectoryInfo.h"
#include "ShareNameFilter.h"
#include "ShareManagerListener.h"
#include "ShareProfile.h"
#include "ShareRefreshStats.h"
#include "ShareRefreshTask.h"
#include "SettingsManagerListener.h"
#include "ShareValidator.h"
#include "Singleton.h"
#include "Speaker.h"
#include "TTHPointerIndex.h"
#include "TempShareInfo.h"
#include "Thread.h"
#include "TimerManagerListener.h"
#include "User.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

class AdcCommand;
class Bundle;
class FileItemInfoBase;
class InputStream;
class MemoryInputStream;
class OutputStream;
class SearchQuery;
class StartupLoader;
class TTHBloomFilter;
struct HashedFile;

namespace test {
class ShareTreeEditor;
}

// What the share's searches have served so far.
struct ShareSearchStats {
    uint64_t totalSearches = 0;
    double totalSearchesPerSecond = 0;
    uint64_t recursiveSearches = 0;
    uint64_t filteredSearches = 0;
    uint64_t averageMatchMs = 0;
    uint64_t recursiveSearchesResponded = 0;
    double unfilteredRecursiveSearchesPerSecond = 0;
    double averageSearchTokenCount = 0;
    double averageSearchTokenLength = 0;
    uint64_t autoSearches = 0;
    uint64_t tthSearches = 0;
};

// What the share holds.
struct ShareItemStats {
    uint32_t profileCount = 0;
    uint32_t rootDirectoryCount = 0;
    uint64_t totalSize = 0;
    uint32_t totalFileCount = 0;
    uint32_t totalDirectoryCount = 0;
    uint32_t uniqueFileCount = 0;
    uint32_t lowerCaseFiles = 0;
    double averageNameLength = 0;
    uint32_t totalNameSize = 0;
    int64_t averageFileAge = 0;
};

// The local share: the roots, the tree of directories and files below them with their TTHs, the
// indexes over that tree, the share profiles and the temporary shares.
//
// cs guards every one of them (and the root and profile records): readers hold it shared,
// changes hold it exclusively, and events are fired after it is released, so a listener may call
// back in. A Directory::Ptr keeps its directory alive after cs is released, but what it holds may
// only be read under cs. The validator has locks of its own and is never called under cs.
//
// Refreshes and other share work run one at a time on the share's own thread (a blocking refresh
// on its caller's thread when nothing else runs). tasksCS guards the task queue and is never held
// while a task runs; builders walk the disk without cs and take it shared only to read the old tree.
class ShareManager : public Singleton<ShareManager>, public Speaker<ShareManagerListener>,
                     private SettingsManagerListener, private TimerManagerListener, private HashManagerListener,
                     private Thread {
public:
    // The profile where nothing is offered.
    static constexpr int PROFILE_HIDDEN = 1;
    static constexpr size_t NAME_BLOOM_BITS = 1 << 20;
    // What a missing file is called, here and on client connections.
    static constexpr const char* FILE_NOT_AVAILABLE = "File Not Available";

    using ProfileTokenSet = std::set<int>;
    using OptionalProfileToken = std::optional<int>;
    using StringList = std::vector<std::string>;
    using ProgressFunction = std::function<void(float fraction)>;
    // No directory deeper than this below its root is shared: a full list of a deeper tree would
    // exceed what list readers open at once.
    static constexpr int MAX_DIRECTORY_DEPTH = 29;

    class Directory;
    using DirectoryPtr = boost::intrusive_ptr<Directory>;

    // One shared root; held by its root directory.
    class RootDirectory {
    public:
        using Ptr = std::shared_ptr<RootDirectory>;

        enum RefreshState : uint8_t { STATE_NORMAL = 0, STATE_PENDING = 1, STATE_RUNNING = 2 };

        static Ptr create(const std::string& path, const std::string& virtualName, const ProfileTokenSet& profiles,
                          bool incoming, int64_t lastRefreshTime);

        void setName(const std::string& name);
        bool hasProfile(int token) const noexcept { return profiles.count(token) > 0; }
        bool hasProfile(const ProfileTokenSet& tokens) const noexcept;
        // True when no profile is left.
        bool removeProfile(int token);
        // Where the root's tree is cached between runs.
        std::string getCacheXmlPath() const;

        ProfileTokenSet profiles;
        bool cacheDirty = false;
        bool incoming;
        uint8_t refreshState = STATE_NORMAL;
        std::optional<int> refreshTaskToken;
        int64_t lastRefreshTime;
        std::unique_ptr<FoldedString> virtualName;
        const std::string path;
        const std::string pathLower;

        RootDirectory(const std::string& path, const std::string& virtualName, const ProfileTokenSet& profiles,
                      bool incoming, int64_t lastRefreshTime);
    };

    struct StringPointerHash {
        size_t operator()(const std::string* text) const noexcept { return std::hash<std::string>()(*text); }
    };
    struct StringPointerEqual {
        bool operator()(const std::string* a, const std::string* b) const noexcept { return *a == *b; }
    };
    // Real root paths compared without letter case.
    struct NoCaseHash {
        size_t operator()(const std::string& text) const noexcept;
    };
    struct NoCaseEqual {
        bool operator()(const std::string& a, const std::string& b) const noexcept;
    };

    class File;
    // A scored match of a text search: a directory, or a file when file is set.
    struct SearchHit {
        const Directory* directory;
        const File* file;
    };
    // The scored matches of a text search that can still make one of its at most limit results,
    // best first, equal scores in the order found. Each file entry makes a result and a directory
    // entry at most one, so whatever comes after the limit-th file entry is dropped.
    class SearchHits {
    public:
        using Map = std::multimap<double, SearchHit, std::greater<double>>;

        explicit SearchHits(size_t limit) : limit(limit) {}
        void add(double score, const SearchHit& hit);
        const Map& entries() const noexcept { return hits; }

    private:
        Map hits;
        const size_t limit;
        size_t fileEntries = 0;
    };
    // The key points at the lower-case name of the directory (a root's: its virtual name).
    using DirNameIndex = std::unordered_multimap<const std::string*, DirectoryPtr, StringPointerHash, StringPointerEqual>;
    using TTHIndex = TTHPointerIndex<File>;
    using RootPathMap = std::unordered_map<std::string, DirectoryPtr, NoCaseHash, NoCaseEqual>;
    using DirectoryList = std::vector<DirectoryPtr>;

    // A shared file; owned by its directory.
    class File {
    public:
        File(const std::string& name, Directory* parent, const HashedFile& info);

        // From a pool of records of this size: a share holds millions of them, and the general
        // allocator would add a sixth for its header and rounding. Freed records serve later trees.
        static void* operator new(size_t size);
        static void operator delete(void* record, size_t size) noexcept;

        std::string getRealPath() const;
        std::string getAdcPath() const;

        int64_t size;
        Directory* parent;
        uint64_t lastWrite;
        TTHValue tth;
        FoldedString name;
    };

    class Directory : public boost::intrusive_ref_counter<Directory, boost::thread_safe_counter> {
    public:
        using Ptr = DirectoryPtr;

        Directory(const std::string& name, Directory* parent, uint64_t lastWrite, const RootDirectory::Ptr& root);
        Directory(const Directory&) = delete;
        Directory& operator=(const Directory&) = delete;
        // From a pool, as files are: a search reads directories' records all over the share.
        static void* operator new(size_t size);
        static void operator delete(void* record, size_t size) noexcept;

        // A child directory, inserted at its sorted place; null when the parent holds that name
        // already, the name could only stand for the directory itself or its parent, or no file
        // list could hold it.
        static Ptr createNormal(const std::string& name, Directory* parent, uint64_t lastWrite, DirNameIndex& dirNames,
                                ShareBloom& bloom);
        // Enters the directory into the index and its name into the bloom and the name filters.
        static void addDirName(const Ptr& directory, DirNameIndex& dirNames, ShareBloom& bloom);

        // Replaces a file of the same name; the enclosing root's profiles go to dirtyProfiles (when
        // given), and that root must then be cached again.
        File* addFile(const std::string& name, const HashedFile& info, TTHIndex& tthIndex, ShareBloom& bloom,
                      int64_t& sizeTotal, ProfileTokenSet* dirtyProfiles = nullptr);
        // Takes the whole subtree out of the indexes and the totals, and the directory out of its parent.
        void cleanIndices(int64_t& sizeTotal, TTHIndex& tthIndex, DirNameIndex& dirNames);
        // Gives back the room that the lists grew into; for a directory whose entries are all in.
        void releaseSpareCapacity();

        std::string getAdcPath() const;
        std::string getRealPath(const std::string& suffix = "") const;
        std::string getVirtualName() const;
        const FoldedString& getVirtualNameFolded() const;
        bool isRoot() const noexcept { return root != nullptr; }

        Ptr findDirectoryByName(const std::string& name) const;
        Ptr findDirectoryByPath(const std::string& path, char separator = '/') const;
        // By its lower-case name.
        File* findFileLower(const std::string& lowerName) const;

        bool hasProfile(const OptionalProfileToken& token) const;
        bool hasProfile(const ProfileTokenSet& tokens) const;

        int64_t getTotalSize() const;
        void getContentInfo(int64_t& totalSize, size_t& files, size_t& folders) const;
        void increaseSize(int64_t bytes, int64_t& sizeTotal) noexcept;
        void decreaseSize(int64_t bytes, int64_t& sizeTotal) noexcept;
        void updateModifyDate();
        void setLastWrite(uint64_t time) noexcept { lastWrite = time; }
        void copyRootProfiles(ProfileTokenSet& profiles, bool markCacheDirty) const;
        bool attachToParent(Directory* newParent);

        // Scores the matches of this directory and below; a name holding an exclude term hides its
        // subtree, and one that the name filters rule out is not looked at. The terms are the query's.
        void search(SearchHits& hits, SearchQuery& query, const ShareNameFilter::Terms& terms, int level) const;

        // The TTHs of the files in base32, each followed by a space; subdirectories first, deepest first.
        void toTTHList(std::string& out, bool recursive) const;

        const std::vector<std::unique_ptr<File>>& getFiles() const noexcept { return files; }
        const DirectoryList& getDirectories() const noexcept { return directories; }
        Directory* getParent() const noexcept { return parent; }
        const RootDirectory::Ptr& getRoot() const noexcept { return root; }
        const FoldedString& getName() const noexcept { return name; }
        uint64_t getLastWrite() const noexcept { return lastWrite; }
        int64_t getSize() const noexcept { return size; }
        // The windows of this directory's name (a root's virtual name) and of every name below it.
        const ShareNameFilter& getNameFilter() const noexcept { return nameFilter; }
        // The name signature of each file, in the order of the files.
        const std::vector<ShareNameFilter::Signature>& getFileSignatures() const noexcept { return fileSignatures; }
        // The handle of each child directory's name filter, in the order of the children.
        const std::vector<ShareNameFilter::Handle>& getChildFilters() const noexcept { return childFilters; }

    private:
        const RootDirectory* findRoot() const;
        // search for a directory whose own filter has let the terms pass.
        void searchHeld(SearchHits& hits, SearchQuery& query, const ShareNameFilter::Terms& terms, int level) const;
        // Asks for what searchHeld reads first beyond the record.
        void prefetchSearchFields() const noexcept;
        bool insertChild(const Ptr& child);
        // Where the parent lists this directory; none without a parent or outside its list.
        std::optional<size_t> positionInParent() const;
        // A name new in this subtree, into the filters of this directory and of those above.
        void addToNameFilters(const ShareNameFilter::Windows& windows);
        // A subtree that joined this one, into the filters of this directory and of those above.
        void addSubtreeToNameFilters(const Directory& subtree);
        // False as soon as the filter asks to grow.
        bool addNamesTo(ShareNameFilter& filter, ShareNameFilter::Windows& scratch) const;
        void rebuildNameFilter();
        void detachFromParent();

        // What a search reads of a directory it enters comes first, in as few cache lines as may be.
        FoldedString name;
        uint64_t lastWrite;
        RootDirectory::Ptr root;
        std::vector<std::unique_ptr<File>> files;
        // Beside the files rather than in them: a search reads the signatures of many files it never opens.
        std::vector<ShareNameFilter::Signature> fileSignatures;
        DirectoryList directories;
        // Kept with directories, index for index.
        std::vector<ShareNameFilter::Handle> childFilters;
        Directory* parent;
        int64_t size = 0;
        ShareNameFilter nameFilter;
    };

    // A subtree built apart from the share, with index entries of its own.
    class RefreshInfo {
    public:
        RefreshInfo(const std::string& path, const DirectoryPtr& oldRoot, ShareBloom& bloom);
        ~RefreshInfo();
        RefreshInfo(const RefreshInfo&) = delete;
        RefreshInfo& operator=(const RefreshInfo&) = delete;

        // False, with the directory taken out of the tree and the indexes, when empty directories
        // are not shared and this one is empty.
        bool checkContent(const DirectoryPtr& directory);
        // Whether the directory is to be left out for having nothing in it.
        static bool isLeftOutEmpty(const Directory& directory);
        // False for a name that a file list cannot hold: XML has no way to write most control
        // characters nor U+FFFE and U+FFFF, and a peer's reader refuses the whole list for one of them.
        static bool isListableName(const std::string& name);
        // The name with each such character turned into '_'.
        static std::string toListableName(const std::string& name);

        DirectoryPtr oldRoot;
        DirectoryPtr newRoot;
        ShareRefreshStats stats;
        RootPathMap rootPaths;
        DirNameIndex dirNameIndex;
        TTHIndex tthIndex;
        const std::string path;
        ShareBloom& bloom;
        // A refreshed directory that is gone from the disk, or excluded since it was shared, leaves
        // the share, empty directories shared or not.
        bool leavesShare = false;
    };

    // Builds the new tree of one refreshed path from the disk.
    class ShareBuilder : public RefreshInfo {
    public:
        using Ptr = std::shared_ptr<ShareBuilder>;

        ShareBuilder(const std::string& path, const DirectoryPtr& oldRoot, uint64_t lastWrite, ShareBloom& bloom,
                     ShareManager& share);

        // True when the tree is complete and the stop flag is still clear.
        bool buildTree(const std::atomic<bool>& stop);

    private:
        struct Walk;
        void buildDirectory(Walk& walk, const std::string& path, const DirectoryPtr& directory,
                            const DirectoryPtr& oldDirectory, int depth);
        void addFileEntry(Walk& walk, const std::string& path, const std::string& name, const FileItemInfoBase& entry,
                          const DirectoryPtr& directory, const DirectoryPtr& oldDirectory);
        void addDirectoryEntry(Walk& walk, const std::string& path, const std::string& name,
                               const FileItemInfoBase& entry, const DirectoryPtr& directory,
                               const DirectoryPtr& oldDirectory, int depth);
        // False, with the refusal reported as the settings ask, when the entry may not be shared.
        bool validateItem(Walk& walk, const FileItemInfoBase& entry, const std::string& path, bool isNew,
                          bool newParent);
        size_t rootPathLength() const;
        std::vector<FileId> ancestorIdentities(size_t rootLength) const;

        ShareManager& share;
    };

    ShareManager();
    ~ShareManager() override;

    // ---- Roots ----
    // Creates a root directory and stores it in the given maps, replacing an entry of the same path.
    static DirectoryPtr createRoot(const std::string& path, const std::string& virtualName,
                                   const ProfileTokenSet& profiles, bool incoming, uint64_t lastWrite,
                                   RootPathMap& rootPaths, DirNameIndex& dirNames, ShareBloom& bloom,
                                   int64_t lastRefreshTime);
    bool removeRootDirectory(const std::string& path);

    std::vector<ShareDirectoryInfo::Ptr> getRootInfos() const;
    ShareDirectoryInfo::Ptr getRootInfo(const std::string& path) const;
    void getRootPaths(StringList& out) const;
    std::map<std::string, std::set<std::string>> getGroupedDirectories() const;
    int64_t getTotalShareSize(int profile) const;
    int64_t getSharedSize() const;
    // With heldBy, only a root that the task of that token still holds changes.
    void setRefreshState(const std::string& path, uint8_t state, bool updateRefreshTime,
                         const std::optional<int>& refreshTaskToken, const std::optional<int>& heldBy = std::nullopt);
    static std::string validateVirtualName(const std::string& name);

    // Both keep, and leave in the info, only the info's profiles that exist; with none left they
    // throw ShareException and change nothing.
    bool addRootDirectory(const ShareDirectoryInfo::Ptr& info);
    void addRootDirectories(const std::vector<ShareDirectoryInfo::Ptr>& infos);
    bool updateRootDirectory(const ShareDirectoryInfo::Ptr& info);
    void updateRootDirectories(const std::vector<ShareDirectoryInfo::Ptr>& infos);
    void removeRootDirectories(const StringList& paths);

    // ---- Refresh ----
    RefreshQueueResult refresh(uint8_t type, uint8_t priority, const ProgressFunction& progress = nullptr);
    // Directories, each with its trailing '/'. Throws the first refusal; nothing is queued then.
    RefreshQueueResult refreshPaths(uint8_t priority, const StringList& paths, const void* caller,
                                    const std::string& displayName = "", const ProgressFunction& progress = nullptr);
    std::optional<RefreshQueueResult> refreshPathsNoThrow(uint8_t priority, const StringList& paths, const void* caller,
                                                          const std::string& displayName = "",
                                                          const ProgressFunction& progress = nullptr) noexcept;
    std::optional<RefreshQueueResult> refreshVirtualName(const std::string& virtualName, uint8_t priority);
    RefreshQueueResult addRefreshTask(uint8_t priority, const StringList& paths, uint8_t type,
                                      const std::string& displayName = "", const ProgressFunction& progress = nullptr);
    void addAsyncTask(std::function<void()> function);
    // A finished download: a single file joins at once when it is hashed, a directory is refreshed.
    void shareBundle(const std::shared_ptr<Bundle>& bundle);
    bool abortRefresh(const std::optional<int>& token = std::nullopt);
    std::vector<ShareRefreshTask> getRefreshTasks() const;
    bool isRefreshing() const noexcept { return refreshRunning; }
    // Whether the share holds the path as it is spelled, down to the deepest directory of it that the
    // tree has: the tree matches names without case, but a case twin is another directory. With cs held.
    bool liesInRootLocked(const std::string& path) const;
    // Drops the files queued for hashing below a refreshed path that no root holds any more.
    void dropHashingOutsideShare(const std::string& path);
    // Gives up the paths at and below a removed root in every refresh that holds them, waiting or
    // running. With tasksCS held.
    void releaseRemovedRootFromRefreshes(const std::string& path);
    // Marks the root running for the task; false when the task was aborted or has let it go.
    bool claimRoot(const ShareRefreshTask& task, const std::string& path);
    void releaseRoot(ShareRefreshTask& task, const std::string& path, bool built);
    // The task's paths that are still shared; the others are let go.
    ShareRefreshTask::PathSet releaseRemovedRoots(ShareRefreshTask& task);
    // Replaces the old subtree by the built one; the caller holds cs exclusively.
    void applyRefreshChanges(RefreshInfo& info, ProfileTokenSet* dirtyProfiles);
    // The directory of the real path, with the missing directories below the deepest shared one
    // made; null outside every root and for a path that spells a shared directory in another case.
    // The caller holds cs exclusively.
    DirectoryPtr findOrCreateDirectory(const std::string& path);
    // The hash store's check: true while the share is unsettled (its start-up load unfinished, a
    // refresh waiting or running), as a hashed file may then be about to enter it.
    bool isRealPathSharedOrUnsettled(const std::string& path) const;

    // ---- Cache and lifecycle ----
    void startup(StartupLoader& loader);
    void shutdown(const ProgressFunction& progress = nullptr);
    bool loadCache(const ProgressFunction& progress);
    void saveCache(const ProgressFunction& progress = nullptr);
    // Writes a root's cache document.
    static void writeCache(OutputStream& out, const Directory& root);

    // ---- Profiles ----
    ShareProfilePtr getShareProfile(int token, bool allowFallback = false) const;
    bool hasProfile(int token) const;
    ShareProfileList getProfiles() const;
    OptionalProfileToken getProfileByName(const std::string& name) const;
    // Adds the profile's total size and file count to the given values; an unknown profile adds nothing.
    void getProfileInfo(int profile, int64_t& size, size_t& files) const;
    void addProfile(const ShareProfilePtr& profile);
    void updateProfile(const ShareProfilePtr& profile);
    // Under cs, which the share's readers of profile names hold.
    void renameProfile(const ShareProfilePtr& profile, const std::string& name);
    bool removeProfile(int token);
    void setDefaultProfile(int token);
    void setProfilesDirty(const ProfileTokenSet& tokens, bool isMajorChange);

    // ---- Temporary shares ----
    // Empty when the profile shares the file already; else the new record, or the one that covers the request.
    std::optional<TempShareInfo> addTempShare(const TTHValue& tth, const std::string& name, const std::string& path,
                                              int64_t size, int profile, const UserPtr& user);
    bool removeTempShare(int id);
    bool isTempShared(const UserPtr& user, const TTHValue& tth) const;
    std::vector<TempShareInfo> getTempShares() const;
    std::vector<TempShareInfo> getTempSharesByTTH(const TTHValue& tth) const;

    // ---- Lookups ----
    void getRootsByVirtual(const std::string& virtualName, const OptionalProfileToken& profile, DirectoryList& out) const;
    void getRootsByVirtual(const std::string& virtualName, const ProfileTokenSet& profiles, DirectoryList& out) const;
    void getRootsByProfile(const OptionalProfileToken& profile, DirectoryList& out) const;
    // The directories that the directory part of a virtual path stands for; ShareException
    // "File Not Available" when there are none.
    void findVirtuals(const std::string& virtualPath, int profile, DirectoryList& out) const;
    void findVirtuals(const std::string& virtualPath, const OptionalProfileToken& profile, DirectoryList& out) const;
    void findVirtuals(const std::string& virtualPath, const ProfileTokenSet& profiles, DirectoryList& out) const;
    void getRealPathsByVirtualPath(const std::string& virtualPath, StringList& out,
                                   const OptionalProfileToken& profile = std::nullopt) const;
    // noAccess is set when the file exists but not for this requester; ShareException when nothing is found.
    // The TTH of a file found by its path goes to fileTth when one is given.
    void toRealWithSize(const std::string& virtualFile, const ProfileTokenSet& profiles, const UserPtr& user,
                        std::string& path, int64_t& size, bool& noAccess, TTHValue* fileTth = nullptr) const;
    StringList getRealPaths(const TTHValue& tth) const;
    // The TTH of a "TTH/" identifier; none unless the rest is exactly a TTH's base32 text.
    static std::optional<TTHValue> tthOfIdentifier(const std::string& identifier);
    bool isFileShared(const TTHValue& tth) const;
    bool isFileShared(const TTHValue& tth, int profile) const;
    // The deepest directory of the tree on the path, with the names below it that the tree lacks.
    DirectoryPtr findDirectoryByRealPath(const std::string& path, StringList& remainingNames) const;
    DirectoryPtr findDirectory(const std::string& path) const;
    bool isRealPathShared(const std::string& path) const;
    std::string realToVirtualAdc(const std::string& path, const OptionalProfileToken& profile = std::nullopt) const;
    void getDirectoriesByAdcName(const std::string& virtualPath, DirectoryList& out) const;
    DupeType getAdcDirectoryDupe(const std::string& virtualPath, int64_t size) const;
    StringList getDirPaths(const std::string& virtualPath) const;
    TTHValue getListTTH(const std::string& virtualFile, int profile) const;
    // Leaf hashes of a Tiger tree, or null.
    std::unique_ptr<MemoryInputStream> getTree(const std::string& virtualFile, int profile) const;
    // Base32 TTHs separated by spaces, or null when there are none or the path is not a directory
    // path (ending in '/').
    std::unique_ptr<MemoryInputStream> generateTTHList(const std::string& virtualPath, bool recursive, int profile) const;

    // ---- Validation ----
    ShareValidator& getValidator() noexcept { return *validator; }
    void validateRootPath(const std::string& path, bool matchCurrentRoots = true) const;
    // Validates what the path would add to the share; throws on refusal.
    void validatePathHooked(const std::string& path, bool skipQueueCheck, const void* caller) const;
    bool allowShareDirectoryHooked(const std::string& path, const void* caller) const;
    ShareValidator::StringSet getExcludedPaths() const;
    void addExcludedPath(const std::string& path);
    bool removeExcludedPath(const std::string& path);
    void reloadSkiplist();

    void log(const std::string& message, int severity) const;

    // ---- Own file lists ----
    // Writes the list document of the virtual directory (everything from "/") for the profile;
    // nothing at all when the directory does not exist.
    void generateXmlList(OutputStream& stream, const std::string& base, const OptionalProfileToken& profile,
                         bool recursive) const;
    // Null when the path does not begin and end with '/' or does not exist.
    std::unique_ptr<MemoryInputStream> generatePartialList(const std::string& virtualPath, bool recursive,
                                                           const OptionalProfileToken& profile) const;
    // The profile's full list, generated first when due; ShareException when there is none. The
    // list goes with its profile: a caller that reads it while the profile may be removed holds the
    // profile meanwhile.
    ShareProfile::FileList& generateFileList(int profile, bool forced);
    // (size, path) of the compressed full list for the requested name.
    std::pair<int64_t, std::string> getFileListInfo(const std::string& file, int profile);
    // The RES answer to a GFI request.
    AdcCommand getFileInfo(const std::string& file, int profile);

    // ---- Hub answers ----
    // Adds the TTH of every file the profile shares, and of every temporary share, to the filter.
    void getBloom(TTHBloomFilter& filter, int profile) const;
    // Adds at most maxResults hits of an NMDC search (size mode 0 none, 1 at least, 2 at most; the
    // search's file type) in the profile to results; nothing of the share for the hidden profile.
    void nmdcSearch(SearchResultList& results, const std::string& text, int sizeMode, int64_t size, int fileType,
                    size_t maxResults, int profile);

    // ---- Searches ----
    // Appends the best hits of the profile (every root without one) below the virtual path, at most
    // the query's maxResults for a text query. The query is scratch space meanwhile: one thread
    // uses it. ShareException when a text query names a path the profile lacks.
    void search(SearchResultList& results, SearchQuery& query, const OptionalProfileToken& profile,
                const CID& cid, const std::string& virtualPath, bool isAutoSearch);
    ShareSearchStats getSearchStats() const;
    // Empty for a share without files or directories.
    std::optional<ShareItemStats> getShareItemStats() const;

private:
    class ShareLoader;

    // Once the settings are read: the skiplist, a default profile when none has the default's token,
    // and the hidden profile last.
    void on(SettingsManagerListener::Loaded, bool loaded) noexcept override;
    void on(SettingsManagerListener::Load, SimpleXML& xml) noexcept override;
    void on(SettingsManagerListener::Save, SimpleXML& xml) noexcept override;
    void on(TimerManagerListener::Minute, uint64_t tick) noexcept override;
    void on(HashManagerListener::FileHashed, const std::string& path, const HashedFile& fileInfo) noexcept override;
    void ensureStandardProfiles();
    // Sets or takes back the hash store's check of shared paths, leaving the queue's alone; only
    // while no maintenance runs.
    void watchSharedPaths(bool watch);

    // ---- Settings ----
    void loadSettings(SimpleXML& xml);
    void loadProfile(SimpleXML& xml, const std::string& name, int token);
    // The roots of the current profile element, given the token, and the excludes where they are kept.
    void loadRoots(SimpleXML& xml, int token);
    static int unusedProfileToken(SimpleXML& xml);
    void saveSettings(SimpleXML& xml) const;
    void saveProfile(SimpleXML& xml, const std::string& tag, const ShareProfile& profile, bool withExcludes) const;
    void dropNestedRoots();

    // ---- Refresh ----
    enum TaskKind : uint8_t { TASK_ASYNC = 0, TASK_REFRESH = 1 };
    using TaskEntry = std::pair<uint8_t, std::unique_ptr<Task>>;
    int run() override;
    void joinTaskThread();
    // Runs the queued tasks until the queue is empty; onOwnThread moves the thread's priority.
    void runTasks(const ProgressFunction& progress, bool onOwnThread);
    void runRefreshTask(ShareRefreshTask& task, const ProgressFunction& progress);
    // True when every path was built and applied.
    bool buildAndApply(ShareRefreshTask& task, std::vector<ShareBuilder::Ptr>& builders, ShareRefreshStats& stats,
                       ProfileTokenSet& dirtyProfiles, const ProgressFunction& progress);
    // Starts a task loop unless one is running; the result code of queueing.
    uint8_t startTasks(uint8_t priority, const ProgressFunction& progress, const std::string& queuedMessage);
    void reportRefresh(const ShareRefreshTask& task, const ShareRefreshStats* stats) const;
    std::string queuedMessage(uint8_t type, const ShareRefreshTask::PathSet& paths, const std::string& displayName) const;
    // A hashed file joins the tree; false when it cannot (outside every root, or a name the lists cannot hold).
    bool addHashedFile(const std::string& path, const HashedFile& fileInfo);
    bool onFileHashedLocked(const std::string& path, const HashedFile& fileInfo, ProfileTokenSet& dirtyProfiles);
    // Hashes that come in while a walk runs are kept, as the walk may have passed their files by
    // while they still waited for it; the walk's tree would replace the old one without them.
    void recordHashesDuringWalk(bool record);
    void addHashedDuringWalk(const std::string& walkedPath, ProfileTokenSet& dirtyProfiles);
    // Puts a built directory that is no root where the old one was (or below the deepest shared
    // directory); false when it is not to be shared or has no place.
    bool attachRefreshedDirectory(RefreshInfo& info, Directory* oldParent);
    // Takes the directory, and each one above it that is then left empty, out of the share while
    // empty directories are not shared; roots stay. With cs held exclusively.
    void pruneEmptyDirectories(Directory* directory);

    // ---- Own file lists ----
    // The XML file, then the compressed file with both hashes recorded in the list.
    void writeListFiles(ShareProfile::FileList& list, const std::string& xmlPath, const std::string& bzPath,
                        int profile) const;
    // Run by a list's generation once it has collected the directories to list, before it reads
    // them; a test's way to change the tree at that moment. Empty otherwise.
    std::function<void()> listDirectoriesCollected;
    // Run by an abort once it has let go of the queue's lock, before it sets its roots back; a
    // test's way to queue a refresh at that moment. Empty otherwise.
    std::function<void()> abortLetGoOfQueue;

    // ---- Cache ----
    void saveRootCache(const Directory& root);
    // The load itself; loadCache keeps the hashes that come in meanwhile.
    bool loadCacheFiles(const ProgressFunction& progress);
    void deleteOwnFileLists();

    // Fills the tree in tests until the refresh does.
    friend class test::ShareTreeEditor;

    using TempShareMap = std::unordered_multimap<TTHValue, TempShareInfo>;

    // The Locked helpers are called with cs held (shared at least).
    ShareDirectoryInfo::Ptr describeRoot(const Directory& root) const;
    // With cs held exclusively; the root's new name goes into the given bloom.
    void setRootSettings(const DirectoryPtr& directory, const std::string& virtualName, bool incoming,
                         const ProfileTokenSet& profiles, ShareBloom& bloom);
    // The tokens that name a profile; ShareException naming the first token when none does.
    ProfileTokenSet existingProfilesLocked(const ProfileTokenSet& tokens) const;
    template <typename RootFilter>
    void findVirtualsLocked(const std::string& virtualPath, const RootFilter& passes, DirectoryList& out) const;
    void getRootsByProfileLocked(const OptionalProfileToken& profile, DirectoryList& out) const;
    void findProfileVirtualsLocked(const std::string& virtualPath, const OptionalProfileToken& profile,
                                   DirectoryList& out) const;
    DirectoryPtr findDirectoryByRealPathLocked(const std::string& path, StringList& remainingNames) const;
    DirectoryPtr findDirectoryLocked(const std::string& path) const;
    void getDirectoriesByAdcNameLocked(const std::string& virtualPath, DirectoryList& out) const;
    ShareProfilePtr findProfile(int token) const;
    void searchTTHLocked(SearchResultList& results, const SearchQuery& query, const OptionalProfileToken& profile,
                         const CID& cid, const std::string& virtualPath) const;
    void searchTextLocked(SearchResultList& results, SearchQuery& query, const OptionalProfileToken& profile,
                          const std::string& virtualPath);
    bool nameBloomRejects(const SearchQuery& query) const;
    void addFileResult(SearchResultList& results, const SearchQuery& query, const File& file) const;
    void addDirectoryResult(SearchResultList& results, const SearchQuery& query, const OptionalProfileToken& profile,
                            const Directory& directory) const;

    std::unique_ptr<ShareValidator> validator;
    int64_t sharedSize = 0;

    mutable SharedMutex cs;
    TempShareMap tempShares;
    ShareBloom nameBloom;
    TTHIndex tthIndex;
    RootPathMap rootPaths;
    DirNameIndex dirNameIndex;
    ShareProfileList shareProfiles;
    // Guarded by cs.
    bool recordingHashes = false;
    std::vector<std::pair<std::string, HashedFile>> hashedDuringWalk;

    // Updated by searches that run at once under the shared lock.
    std::atomic<uint64_t> totalSearches{0};
    std::atomic<uint64_t> tthSearches{0};
    std::atomic<uint64_t> recursiveSearches{0};
    std::atomic<uint64_t> autoSearches{0};
    std::atomic<uint64_t> filteredSearches{0};
    std::atomic<uint64_t> recursiveSearchTime{0};
    std::atomic<uint64_t> recursiveSearchesResponded{0};
    std::atomic<uint64_t> searchTokenCount{0};
    std::atomic<uint64_t> searchTokenLength{0};

    mutable CriticalSection tasksCS;
    // Held while the share's thread is started or joined: a refresh asked for through the API may
    // start it while the shut-down joins it.
    std::mutex threadCS;
    std::deque<TaskEntry> tasks;
    // Set (under tasksCS) while a task loop runs or is about to start.
    std::atomic<bool> tasksRunning{false};
    std::atomic<bool> refreshRunning{false};
    // Refresh tasks in the queue, the running one included.
    std::atomic<int> refreshTaskCount{0};
    // The start-up load has finished; until then a hashed file may still be about to enter.
    std::atomic<bool> startupLoaded{false};
    // Ticks; written by the share's thread and the timer's.
    std::atomic<uint64_t> lastFullUpdate;
    std::atomic<uint64_t> lastIncomingUpdate;
    std::atomic<uint64_t> lastSave{0};
    std::atomic<bool> cacheSaving{false};
};

} // namespace vesk

#endif

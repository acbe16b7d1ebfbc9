#ifndef TORVANE_DIRECTORYLISTING_H
#define TORVANE_DIRECTORYLISTING_H

#include "BundleAddData.h"
#include "ClientManagerListener.h"
#include "CriticalSection.h"
#include "DirectoryListingListener.h"
#include "DispatcherQueue.h"
#include "DupeType.h"
#include "HintedUser.h"
#include "MerkleTree.h"
#include "Search.h"
#include "ShareManagerListener.h"
#include "Speaker.h"
#include "TimerManagerListener.h"
#include "TrackableDownloadItem.h"
#include "Util.h"

#include <boost/regex_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vesk {

class DirectSearch;
class InputStream;
class SearchQuery;

// One opened file list: the own share of one profile, or another user's list, read whole from a
// downloaded file or filled directory by directory from partial lists.
//
// Threads: everything that changes a listing runs as a task: on the listing's own task thread when
// it is browsed, else at once on the caller's thread. Tasks hold the tree lock exclusively while
// they change the tree, the current location or the hub, and fire their events after releasing it;
// readers on other threads take it shared, as the getters do. The load and tree functions below
// take no lock: they are for tasks, and for the creator of a listing that is not browsed.
// Directories know their parent by a plain pointer: a directory outlives its children.
// The hub registry's user events and an own list's share refreshes only queue tasks. The client
// and share managers, when there, must outlive the listing. A search's results are read by the
// API's threads (nextResult) and its direct search polled by the timer: searchLock guards both.
class DirectoryListing : public TrackableDownloadItem,
                         public Speaker<DirectoryListingListener>,
                         private TimerManagerListener,
                         private ClientManagerListener,
                         private ShareManagerListener {
public:
    using Ptr = std::shared_ptr<DirectoryListing>;
    class Directory;
    class VirtualDirectory;
    class FileRange;

    // Lists arrive from other users: whatever they say, the loader stops at these.
    struct LoadLimits {
        size_t maxEntries = 20'000'000;
        size_t maxBytes = size_t(4) << 30;
    };

    // Longer paths than any file system takes are refused instead of walked.
    static constexpr size_t MAX_PATH_LENGTH = 4096;

    // A directory's files live by value in one content block with their names in one buffer; a
    // File::Ptr shares the block's ownership, so a file handed out stays valid (and unchanged) after
    // the directory's content changes: a change while such holders exist works on a copy.
    class File {
    public:
        using Ptr = std::shared_ptr<File>;

        std::string_view getName() const noexcept;
        int64_t getSize() const noexcept { return size; }
        Directory* getParent() const noexcept;
        const TTHValue& getTTH() const noexcept { return tth; }
        DupeType getDupe() const noexcept { return static_cast<DupeType>(dupe); }
        void setDupe(DupeType type) noexcept { dupe = type; }
        int64_t getRemoteDate() const noexcept { return remoteDate; }

        std::string getAdcPath() const;
        // With a profile the share's real paths of the virtual path, else the paths of the dupe.
        void getLocalPaths(std::vector<std::string>& out, const std::optional<int>& profile) const;

    private:
        friend class Directory;
        friend class FileRange;
        struct Content;
        // Attributes cap names far below this.
        static constexpr size_t MAX_NAME_LENGTH = (size_t(1) << 24) - 1;

        File(const Content* content, uint32_t nameOffset, uint32_t nameLength, int64_t size, const TTHValue& tth,
             int64_t remoteDate) noexcept;

        const Content* content;
        int64_t size;
        TTHValue tth;
        int64_t remoteDate;
        uint32_t nameOffset;
        uint32_t nameLength : 24;
        uint32_t dupe : 8;
    };

    // The files of one directory in the list's order; elements are File::Ptr that keep the
    // directory's content of the moment alive.
    class FileRange {
    public:
        class iterator {
        public:
            using iterator_category = std::input_iterator_tag;
            using value_type = File::Ptr;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = File::Ptr;

            iterator(const std::shared_ptr<File::Content>* owner, size_t index) noexcept : owner(owner), index(index) {}
            File::Ptr operator*() const;
            iterator& operator++() noexcept {
                ++index;
                return *this;
            }
            bool operator==(const iterator& other) const noexcept { return index == other.index; }
            bool operator!=(const iterator& other) const noexcept { return index != other.index; }

        private:
            const std::shared_ptr<File::Content>* owner;
            size_t index;
        };

        explicit FileRange(std::shared_ptr<File::Content> content) noexcept : content(std::move(content)) {}
        iterator begin() const noexcept { return iterator(&content, 0); }
        iterator end() const noexcept { return iterator(&content, size()); }
        size_t size() const noexcept;
        bool empty() const noexcept { return size() == 0; }
        File::Ptr operator[](size_t index) const { return *iterator(&content, index); }
        File::Ptr front() const { return (*this)[0]; }
        File::Ptr back() const { return (*this)[size() - 1]; }

    private:
        std::shared_ptr<File::Content> content;
    };

    class Directory {
    public:
        enum Type {
            TYPE_COMPLETE = 0,
            // Content not loaded; the list says that it has subdirectories.
            TYPE_INCOMPLETE_CHILDREN = 1,
            TYPE_INCOMPLETE_NO_CHILDREN = 2,
            TYPE_VIRTUAL = 3,
        };

        using Ptr = std::shared_ptr<Directory>;
        struct NameLess {
            bool operator()(const std::string& a, const std::string& b) const {
                return Util::compareNoCase(a, b) < 0;
            }
        };
        using Map = std::map<std::string, Ptr, NameLess>;

        // Enters the directory in its parent unless it is virtual; a sibling of the same name in
        // another letter case is refused with AbortException. The size text, when not empty, is the
        // list's stated size.
        static Ptr create(Directory* parent, const std::string& name, Type type, int64_t updateDate,
                          bool checkDupe = false, const DirectoryContentInfo& contentInfo = {},
                          const std::string& sizeText = {}, int64_t remoteDate = 0);

        // Takes the tree apart without recursion, however deep it was built.
        virtual ~Directory();
        Directory(const Directory&) = delete;
        Directory& operator=(const Directory&) = delete;

        const std::string& getName() const noexcept { return name; }
        Directory* getParent() const noexcept { return parent; }
        Type getType() const noexcept { return type; }
        void setType(Type newType) noexcept { type = newType; }
        bool isComplete() const noexcept { return type == TYPE_COMPLETE || type == TYPE_VIRTUAL; }
        DupeType getDupe() const noexcept { return dupe; }
        // The mark of the directory itself, which checkDupes starts from.
        void setDupe(DupeType type) noexcept { ownDupe = dupe = type; }
        int64_t getPartialSize() const noexcept { return partialSize; }
        void setPartialSize(int64_t size) noexcept { partialSize = size; }
        int64_t getRemoteDate() const noexcept { return remoteDate; }
        void setRemoteDate(int64_t date) noexcept { remoteDate = date; }
        int64_t getUpdateDate() const noexcept { return updateDate; }
        void setUpdateDate(int64_t date) noexcept { updateDate = date; }
        DirectoryLoadType getLoading() const noexcept { return loading; }
        void setLoading(DirectoryLoadType type) noexcept { loading = type; }
        const DirectoryContentInfo& getContentInfoStated() const noexcept { return contentInfo; }
        void setContentInfo(const DirectoryContentInfo& info) noexcept { contentInfo = info; }

        // In the case-insensitive order of their names.
        const Map& getDirectories() const noexcept { return directories; }
        // In the list's order.
        FileRange getFiles() const noexcept { return FileRange(files); }
        // The reference lasts until the next change of the files.
        File& addFile(const std::string& fileName, int64_t size, const TTHValue& tth, int64_t date = 0);
        // Gives back the room kept for more files, once the list's entries of the directory are read.
        void trimFiles();
        // Drops every child and file, before a reload.
        void clearContent();
        // What a reload takes out of a directory, to give back if the reload fails. The content
        // still names this directory as its parent, so only this directory can take it back.
        struct SavedContent {
            Map directories;
            std::shared_ptr<File::Content> files;
            Type type;
            DirectoryContentInfo contentInfo;
            int64_t updateDate;
        };
        SavedContent takeContent() noexcept;
        // Drops what was loaded since takeContent and puts the saved content back.
        void restoreContent(SavedContent&& saved) noexcept;
        // Drops the subdirectories that are in the set.
        void removeDirectories(const std::unordered_set<const Directory*>& removed);
        // Drops the files only; holders of File::Ptr keep theirs.
        void clearFiles() noexcept { files.reset(); }
        Ptr findChild(const std::string& childName) const;

        std::string getAdcPath() const;
        // Saturating: hostile lists state sizes whose sum has no 64-bit value.
        int64_t getTotalSize(bool countVirtual) const;
        DirectoryContentInfo getContentInfo(bool countVirtual) const;
        bool findIncomplete() const;
        // The TTHs of every file below, this directory's included.
        void getHashList(std::unordered_set<TTHValue>& out) const;
        // Drops the files whose TTH is in the set, and the directories left empty by it.
        void filterList(const std::unordered_set<TTHValue>& hashes);
        // The files whose names the expression finds a match in: this directory's, then each child's.
        void findFiles(const boost::regex& expression, std::vector<File::Ptr>& out) const;
        // Adds the directories to step through for the query: the parent of a matching directory,
        // a directory with a matching file; stops at the query's result limit.
        void search(std::set<std::string>& results, SearchQuery& query) const;
        // Aggregates the dupe marks of the content into this directory's own and returns it; the
        // same content gives the same mark however often it runs.
        DupeType checkDupes();
        // With a profile the share's real paths of the virtual path, else the share directories
        // found by the path's names.
        virtual void getLocalPaths(std::vector<std::string>& out, const std::optional<int>& profile) const;

    protected:
        Directory(Directory* parent, std::string name, Type type, int64_t updateDate,
                  const DirectoryContentInfo& contentInfo, int64_t partialSize, int64_t remoteDate);

        // The path that local paths are looked up by.
        virtual std::string getVirtualPath() const { return getAdcPath(); }

    private:
        friend class DirectoryListing::VirtualDirectory;
        void addContentInfo(DirectoryContentInfo& info, bool countVirtual) const;
        const std::vector<File>& fileEntries() const noexcept;
        // The content to change: a copy when File::Ptr holders share the current one.
        File::Content& writableFiles();
        File::Ptr share(const File& file) const;

        Map directories;
        // Null while there are no files.
        std::shared_ptr<File::Content> files;
        int64_t partialSize;
        Directory* parent;
        Type type;
        // What the share and the queue hold of the directory's path, apart from its content.
        DupeType ownDupe = DUPE_NONE;
        DupeType dupe = DUPE_NONE;
        int64_t remoteDate;
        int64_t updateDate;
        DirectoryLoadType loading = LOAD_NONE;
        DirectoryContentInfo contentInfo;
        std::string name;
    };

    // Stands for a location elsewhere (a search result's directory).
    class VirtualDirectory : public Directory {
    public:
        using Ptr = std::shared_ptr<VirtualDirectory>;
        // Entered in the parent under the name, or "name (N)" with the first N from 0 that is free.
        static Ptr create(const std::string& fullAdcPath, Directory* parent, const std::string& name);

        const std::string& getFullAdcPath() const noexcept { return fullAdcPath; }

    protected:
        VirtualDirectory(Directory* parent, const std::string& name, const std::string& fullAdcPath);
        std::string getVirtualPath() const override { return fullAdcPath; }

    private:
        std::string fullAdcPath;
    };

    struct LocationInfo {
        int64_t totalSize = -1;
        int files = -1;
        int directories = -1;
        Directory::Ptr directory;
    };

    // For another user's full list the file name is the list file's path; for an own list, the
    // profile token in decimal.
    DirectoryListing(const HintedUser& user, bool partial, const std::string& fileName, bool isBrowsing,
                     bool isOwnList);
    ~DirectoryListing() override;

    HintedUser getHintedUser() const;
    const UserPtr& getUser() const noexcept { return hintedUser.user; }
    std::string getHubUrl() const;
    // Changes with an own list's profile, and when a reloaded full list arrives.
    std::string getFileName() const;
    void setFileName(const std::string& name);
    bool getPartial() const noexcept { return partial; }
    bool getIsOwnList() const noexcept { return isOwnList; }
    bool getIsBrowsing() const noexcept { return isBrowsing; }
    bool isClosing() const noexcept { return closing; }
    void setClosing(bool value) noexcept { closing = value; }
    // For a list queued while its listing closed, which the closing found nothing queued to take out.
    // It may be gone already: arrived meanwhile, or taken out by a later removal that found it.
    static void removeQueuedList(const QueueItemPtr& list);
    bool isRead() const noexcept { return read; }
    // The listing's own task thread cannot destroy it: the destructor waits for that thread to end.
    bool isTaskThread() const noexcept { return tasks.isWorkerThread(); }
    // Ends the timer events of a direct search. Called on another thread than the timer's, it
    // returns only once no tick still holds the listing in its listener list.
    void leaveTimer();

    // ---- Tasks ----
    void addAsyncTask(DispatcherQueue::Callback&& task);
    void addFullListTask(const std::string& initialDirectory);
    // Does nothing for a listing that is not partial.
    void addPartialListLoadTask(const std::string& xml, const std::string& base, bool background,
                                DispatcherQueue::Callback&& completion = nullptr);
    void addOwnListLoadTask(const std::string& virtualPath, bool background);
    void addDirectoryChangeTask(const std::string& adcPath, DirectoryLoadType type, bool forceQueue = false);
    void addHubUrlChangeTask(const std::string& hubUrl);
    void addShareProfileChangeTask(int profile);
    // Removes from the listing every file that the list file also holds.
    void addListDiffTask(const std::string& listFileName, bool ownList);
    // Another user's partial list (not an NMDC user's) is searched by the user itself: the answers
    // are awaited this long.
    static constexpr uint64_t DIRECT_SEARCH_TIMEOUT_MS = 5000;
    void addSearchTask(const SearchPtr& search);
    // Moves to the previous or next result directory; false, changing nothing, when there is none.
    bool nextResult(bool previous);
    void addQueueMatchTask();
    void setRead();
    // One of the listing's list downloads left the queue.
    void onListRemovedQueue(const std::string& target, const std::string& directory, bool finished);
    // The partial list of the directory came empty: nothing else would end its load, nor, for the
    // first list, place the listing at its root.
    void onEmptyPartialList(const std::string& directory);
    // A list of the directory fetched for another purpose left the queue: a change to it that found
    // that list queued waits for nothing more.
    void onOtherListRemoved(const std::string& directory);
    // Ends the task thread after the running task; closed is fired as its last act.
    void close();

    // Queues the directory for download from the listed user; nothing is queued when stillWanted
    // answers false once the queue's hooks have answered.
    OptionalDirectoryAddOutcome createBundle(const Directory::Ptr& directory, const std::string& target,
                                             const std::string& name, Priority priority, std::string& error,
                                             std::function<bool()> stillWanted);

    Directory::Ptr getRoot() const noexcept { return root; }
    SharedMutex& getTreeLock() const noexcept { return treeLock; }

    // Null for a path that does not begin and end with '/', is longer than any real path, or is
    // not in the tree; "/" is the root whatever the start.
    Directory::Ptr findDirectory(const std::string& path, const Directory& start) const;
    Directory::Ptr findDirectory(const std::string& path) const { return findDirectory(path, *root); }
    // Creates the missing directories of the path as incomplete; throws Exception for a path
    // longer than any real one.
    Directory* createBaseDirectory(const std::string& path, int64_t date);

    // Throws the reader's and the loader's exceptions; what was read before stays in the tree, and so
    // does the current location.
    void loadXML(InputStream& stream, bool updating, const std::string& base, int64_t listDate);
    void loadFile();
    void loadPartialXml(const std::string& xml, const std::string& base);
    // The own share's list of the path for the listing's profile.
    void loadOwnPartialXml(const std::string& virtualPath, bool recursive);
    void setLoadLimits(const LoadLimits& limits) noexcept { loadLimits = limits; }

    std::optional<int> getShareProfile() const;
    // The nick as a finished list file names it when the user is offline.
    static std::string getNickFromFileName(const std::string& path);
    std::string getNick(bool firstOnly) const;
    void getShareInfo(int64_t& totalSize, size_t& totalFiles) const;
    HintedUser getDownloadSourceUser() const;

    void setCurrentLocation(const Directory::Ptr& directory);
    LocationInfo getCurrentLocation() const;
    // Runs the reader with the current location under the shared tree lock, so that the tree it
    // walks stays as it is meanwhile. The reader must not call the listing's locking getters.
    template <class Reader>
    auto readCurrentLocation(const Reader& reader) const {
        RLock l(treeLock);
        return reader(currentLocation);
    }
    bool isLoaded() const;

protected:
    void onStateChanged() override;

private:
    void onUserUpdated(const UserPtr& user);
    void on(ClientManagerListener::UserConnected, const OnlineUser& user, bool wasOffline) noexcept override;
    void on(ClientManagerListener::UserUpdated, const OnlineUser& user) noexcept override;
    void on(ClientManagerListener::UserDisconnected, const UserPtr& user, bool wentOffline) noexcept override;
    void on(ShareManagerListener::RefreshCompleted, const ShareRefreshTask& task, bool succeeded,
            const ShareRefreshStats& stats) noexcept override;
    // Asks the queue for the partial list of the directory.
    void queuePartialList(const std::string& adcPath);
    void searchTask(const SearchPtr& search);
    void endSearch(bool timedOut);
    void queueMatchTask();
    void on(TimerManagerListener::Second, uint64_t tick) noexcept override;

    void runTask(const DispatcherQueue::Callback& task) noexcept;
    void logLoadFailure(const std::string& reason) const;
    void reportLoadFailure(const std::string& reason);
    void fullListTask(const std::string& initialDirectory);
    void partialListTask(const std::string& xml, const std::string& base, bool background,
                         const DispatcherQueue::Callback& completion);
    void directoryChangeTask(const std::string& adcPath, DirectoryLoadType type, bool forceQueue);
    // Under the tree lock, for an own list: throws ShareException when the share has no such directory.
    void refuseUnsharedDirectory(const std::string& adcPath) const;
    void shareProfileChangeTask(int profile);
    void listDiffTask(const std::string& listFileName, bool ownList);
    // Under the tree lock: where the client stands once a load ended; gives the loaded path and the
    // type to report.
    std::pair<std::string, DirectoryLoadType> placeAfterLoad(const std::string& base, const std::string& currentPath,
                                                            bool background);
    void finishLoad(int64_t startTick, const std::string& base, const std::string& currentPath, bool background);
    // Nothing else ends a load whose list could not be read: its directory can be asked for again.
    void endFailedLoad(const std::string& base);
    // Sets the directory idle again and tells so, unless asked only while it is loading and it is not.
    void addLoadRemovedTask(const std::string& directory, bool onlyWhileLoading);
    void endRemovedLoad(const std::string& directory, bool onlyWhileLoading);
    // Under the tree lock, once the tree changed: a current location that left it keeps a directory
    // whose parents are gone, so the client moves to the deepest directory of its path (noted before
    // the change) that is left; the location's totals are counted again in any case.
    void keepLocationInTree(const std::string& currentPath);
    std::string getCurrentPathUnlocked() const;
    std::optional<int> getShareProfileUnlocked() const;
    bool checkDupesWhileLoading() const;

    std::atomic<bool> partial;
    std::string fileName;
    std::atomic<bool> closing{false};
    const bool isOwnList;
    const bool isBrowsing;
    LocationInfo currentLocation;
    // Used by the tasks only.
    std::unique_ptr<SearchQuery> currentSearch;
    const Directory::Ptr root;
    mutable std::mutex searchLock;
    std::set<std::string> searchResults;
    std::set<std::string>::const_iterator currentResult = searchResults.end();
    std::unique_ptr<DirectSearch> directSearch;
    HintedUser hintedUser;
    std::atomic<bool> read{false};
    // A userUpdated announcement is queued and has not yet been fired.
    std::atomic<bool> userUpdatePending{false};
    LoadLimits loadLimits;
    mutable SharedMutex treeLock;
    // Last: the thread ends before the members its tasks use go.
    DispatcherQueue tasks;
};

} // namespace vesk

#endif

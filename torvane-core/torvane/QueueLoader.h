#ifndef TORVANE_QUEUELOADER_H
#define TORVANE_QUEUELOADER_H

#include "Bundle.h"
#include "CriticalSection.h"
#include "FileExistenceCache.h"
#include "QueueItem.h"
#include "SimpleXMLReader.h"
#include "Streams.h"
#include "User.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vesk {

class QueueManager;

// Reads one bundle's queue file into the queue. A file it cannot use raises Exception, which ends
// the parse; rollback() then takes out what it had put into the queue. Runs on the start-up thread.
// The queue lock is held across a batch of elements rather than taken for each (its cost came near
// the store's insert), released between batches, at the end of the root element, before a
// message is logged and by rollback(); the loader's end releases it after an error in the parse.
class QueueLoader : public SimpleXMLReader::CallBack {
public:
    explicit QueueLoader(QueueManager& manager);

    void startTag(const std::string& name, StringPairList& attribs, bool simple) override;
    void endTag(const std::string& name) override;

    // Takes the files of a bundle that was not completed out of the queue again.
    void rollback();
    // The file was read whole but left no file to queue.
    bool foundNoFiles() const noexcept { return noFiles; }
    // The bundles handed to the queue, in file order.
    const std::vector<BundlePtr>& getLoadedBundles() const noexcept { return loadedBundles; }
    // For a file that may still hold a copy of a bundle read from another file (an earlier start
    // gave it a file of its own): one queued with the same token and target is passed over instead
    // of refused as a duplicate, so that the file's other bundles are still read.
    void passOverMovedBundles() noexcept { passOverMoved = true; }
    // A copy was passed over: the file is to be written again without it.
    bool passedOverCopies() const noexcept { return passedOver; }
    // For a file read before the others: a bundle whose own file is among those not read yet is
    // left to it, which holds its latest save. The set must outlive the parse.
    void leaveBundlesTo(const std::unordered_set<std::string>& unreadFiles) noexcept { unread = &unreadFiles; }
    // The tokens of the bundles left so: the file is read again for them once the others are.
    const std::vector<uint32_t>& getLeftTokens() const noexcept { return leftTokens; }
    // Reading a file again: the bundles of other tokens were read from it before. The list must
    // outlive the parse.
    void readOnlyTokens(const std::vector<uint32_t>& tokens) noexcept { onlyTokens = &tokens; }

    // The elements that may each queue a file, counted over the bytes: the store is then sized
    // once instead of rehashing as it grows. Counts in comments too, which only reserves more.
    static size_t countFileElements(InputStream& stream);
    void reserveFiles(size_t count);

    // Base-10 32-bit value, wrapping as the files' writers expect; no digits read as 0.
    static int32_t parseInt(const std::string& text) noexcept;
    static int64_t parseInt64(const std::string& text) noexcept;

private:
    void readBundleRoot(StringPairList& attribs, bool simple);
    void readFileRoot(StringPairList& attribs, bool simple);
    // The bundle of that token queued already, read from another file; none when not passing over.
    BundlePtr findQueuedCopy(uint32_t token, bool fileBundle);
    // Passes over a root whose bundle is left to its own file, read later, or was read before.
    bool passOverRoot(uint32_t token, bool simple, const char* root);
    // A file bundle's target is known at its first file: there the root is passed over when it is
    // the queued copy's.
    bool passOverFileCopy(const std::string& target);
    void resetFileRoot();
    void readDownload(StringPairList& attribs, bool simple);
    void readFinished(StringPairList& attribs);
    void readSegment(StringPairList& attribs);
    void readSource(StringPairList& attribs);
    void createFileBundle(const QueueItemPtr& file, uint32_t bundleToken);
    void refusePendingBundle() const;
    bool isInBundleDirectory(const std::string& target);
    void finishBundle(const std::string& error);
    void handOverBundle();
    // Under the queue lock.
    void removeAddedFiles();
    static Priority readPriority(const std::string& text, int version);
    UserPtr loadSourceUser(const std::string& cid, const std::string& hubHint, const std::string& nick);
    void lockQueue();
    void unlockQueue();

    // The users of the last sources read: a bundle's files mostly share a few sources.
    struct LoadedUser {
        std::string cid;
        std::string hubHint;
        std::string nick;
        UserPtr user;
    };
    static constexpr size_t LOADED_USERS_KEPT = 8;

    static constexpr size_t ELEMENTS_PER_LOCK = 256;

    QueueManager& manager;
    WLock queueLocked;
    size_t lockedElements = 0;
    QueueItemPtr currentFile;
    BundlePtr currentBundle;
    QueueItemList addedFiles;
    std::vector<BundlePtr> loadedBundles;
    FileExistenceCache targets;
    std::string checkedDirectory;
    bool checkedDirectoryInBundle = false;
    std::vector<LoadedUser> loadedUsers;
    size_t nextLoadedUser = 0;
    int version = 0;
    bool inDownloads = false;
    bool inBundle = false;
    bool inFile = false;
    bool noFiles = false;
    bool passOverMoved = false;
    bool passedOver = false;
    const std::unordered_set<std::string>* unread = nullptr;
    std::vector<uint32_t> leftTokens;
    const std::vector<uint32_t>* onlyTokens = nullptr;
    // The queued file bundle of the File root's token, until its first file tells whether it is one.
    BundlePtr fileCopyOf;
    // The root element being passed over, until its end tag.
    std::string skippedRoot;
    uint32_t fileToken = 0;
    int64_t fileDate = 0;
    bool fileAddedByAutoSearch = false;
    int64_t fileResumeTime = 0;
    std::optional<Priority> filePriority;
    bool fileAutoPriority = false;
};

} // namespace vesk

#endif

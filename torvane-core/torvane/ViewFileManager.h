#ifndef TORVANE_VIEWFILEMANAGER_H
#define TORVANE_VIEWFILEMANAGER_H

#include "CriticalSection.h"
#include "HintedUser.h"
#include "QueueManagerListener.h"
#include "Singleton.h"
#include "Speaker.h"
#include "ViewFileManagerListener.h"

#include <unordered_map>
#include <vector>

namespace vesk {

// A request to view another user's file.
struct ViewedFileAddData {
    std::string fileName;
    TTHValue tth;
    int64_t size = 0;
    // Passed to the queue's hooks.
    const void* caller = nullptr;
    HintedUser user;
    bool isText = false;
};

// The files opened for viewing, one per TTH. A shared (or temporarily shared) file opens at once
// from its real path; any other is downloaded into the queue's opened-items directory.
//
// Threads: requests from the API's threads, queue events from the queue's. cs guards the map
// only; events are fired with it released. Created after the queue manager, whose listener it is
// for its whole life.
class ViewFileManager : public Singleton<ViewFileManager>,
                        public Speaker<ViewFileManagerListener>,
                        private QueueManagerListener {
public:
    ViewFileManager();
    ~ViewFileManager() override;

    ViewFile::Ptr getFile(const TTHValue& tth) const;
    std::vector<ViewFile::Ptr> getFiles() const;

    // Empty when the TTH is viewed already. Throw Exception, or the queue's exceptions.
    ViewFile::Ptr addUserFile(const ViewedFileAddData& data);
    ViewFile::Ptr addLocalFile(const TTHValue& tth, bool isText);
    // The same, with the outcome logged instead of thrown.
    ViewFile::Ptr addUserFileNotify(const ViewedFileAddData& data);
    ViewFile::Ptr addLocalFileNotify(const TTHValue& tth, bool isText, const std::string& fileName);

    bool removeFile(const TTHValue& tth);
    bool setRead(const TTHValue& tth);

private:
    // Empty when the TTH got viewed meanwhile: the test and the insert are one step.
    ViewFile::Ptr createFile(const std::string& fileName, const std::string& path, const TTHValue& tth, bool isText,
                             bool isLocalFile);
    // Takes this file, not a later one of the same TTH, out of the table.
    void forgetFile(const ViewFile::Ptr& file);
    void removeQueuedView(const std::string& path);
    void onFileStateUpdated(const TTHValue& tth);
    static bool isViewedItem(const QueueItemPtr& item);

    void on(QueueManagerListener::ItemTick, const QueueItemPtr& item) noexcept override;
    void on(QueueManagerListener::ItemFinished, const QueueItemPtr& item, const std::string& directory,
            const HintedUser& user, int64_t averageSpeed) noexcept override;
    void on(QueueManagerListener::ItemRemoved, const QueueItemPtr& item, bool finished) noexcept override;

    mutable SharedMutex cs;
    std::unordered_map<TTHValue, ViewFile::Ptr> viewFiles;
};

} // namespace vesk

#endif

#ifndef TORVANE_WEBAPI_VIEWFILEAPI_H
#define TORVANE_WEBAPI_VIEWFILEAPI_H

#include "api/SubscribableApiModule.h"

#include <torvane/ViewFile.h>
#include <torvane/ViewFileManagerListener.h>

namespace webserver {

// The section "view_files": the files opened for viewing, from the own share at once or from
// another user through the queue, with their download state and whether their content is ready at
// the file server. The content itself is served there.
//
// Threads: the manager's events arrive on the queue's and the request threads. Opening another
// user's file runs as a task and answers later. The listener goes first in the destructor.
class ViewFileApi : public SubscribableApiModule, private vesk::ViewFileManagerListener {
public:
    explicit ViewFileApi(Session* session);
    ~ViewFileApi() override;

    static json serializeFile(const vesk::ViewFile& file);

private:
    // 404 "File <tth> was not found" when the TTH of the path is not viewed.
    static vesk::ViewFile::Ptr getViewFile(const ApiRequest& request);

    int handleGetFiles(ApiRequest& request);
    int handleAddFile(ApiRequest& request);
    int handleGetFile(ApiRequest& request);
    int handleAddLocalFile(ApiRequest& request);
    int handleRemoveFile(ApiRequest& request);
    int handleSetRead(ApiRequest& request);

    void onViewFileUpdated(const vesk::ViewFile::Ptr& file);
    void sendFile(const std::string& event, const vesk::ViewFile::Ptr& file);

    void on(vesk::ViewFileManagerListener::FileAdded, const vesk::ViewFile::Ptr& file) noexcept override;
    void on(vesk::ViewFileManagerListener::FileStateUpdated, const vesk::ViewFile::Ptr& file) noexcept override;
    void on(vesk::ViewFileManagerListener::FileRemoved, const vesk::ViewFile::Ptr& file) noexcept override;
    void on(vesk::ViewFileManagerListener::FileFinished, const vesk::ViewFile::Ptr& file) noexcept override;
    void on(vesk::ViewFileManagerListener::FileRead, const vesk::ViewFile::Ptr& file) noexcept override;
};

} // namespace webserver

#endif

#ifndef TORVANE_UPLOADMANAGER_H
#define TORVANE_UPLOADMANAGER_H

#include "CriticalSection.h"
#include "Singleton.h"

#include <cstddef>
#include <string>
#include <vector>

namespace vesk {

class AdcCommand;
class UserConnection;

// The upload side as far as the throttle needs it until the transfers are built: how many
// uploads are running. The transfer code marks each upload that starts and ends.
class UploadManager : public Singleton<UploadManager> {
public:
    // Under the shared side of the manager's lock, from any thread.
    size_t getUploadCount() const;
    // The upload slots in force (the setting, or the count detected from the upload speed), and
    // those of them not taken by a running upload.
    int getSlots() const;
    int getFreeSlots() const;
    // Upload bundles come with the transfers; until then their announcements and speed reports
    // are dropped.
    void onUBD(const AdcCommand& command);
    void onUBN(const AdcCommand& command);

    void uploadStarted();
    void uploadEnded();

    // An upload connection whose handshake is done; until uploads are built it just waits for a request.
    void addConnection(UserConnection* connection);

    // Stopping the uploads of a file comes with the transfers; until then the paths asked for are
    // recorded, oldest first.
    void abortUpload(const std::string& path, bool wait);
    std::vector<std::string> getAbortedUploads() const;

private:
    mutable SharedMutex cs;
    size_t running = 0;
    std::vector<std::string> abortedUploads;
};

} // namespace vesk

#endif

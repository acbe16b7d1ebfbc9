#ifndef TORVANE_DOWNLOADMANAGER_H
#define TORVANE_DOWNLOADMANAGER_H

#include "CriticalSection.h"
#include "Singleton.h"
#include "User.h"

#include <cstddef>

namespace vesk {

class UserConnection;

// The download side as far as the throttle needs it until the transfers are built: how many
// downloads are running. The transfer code marks each download that starts and ends.
class DownloadManager : public Singleton<DownloadManager> {
public:
    // Under the shared side of the manager's lock, from any thread.
    size_t getDownloadCount() const;

    void downloadStarted();
    void downloadEnded();

    // A download connection whose handshake is done; it waits idle until downloads are built.
    void addConnection(UserConnection* connection);
    // Whether an idle connection to the user can take a new download (and, unless only asked,
    // gets one); none can until downloads are built.
    bool checkIdle(const UserPtr& user, bool smallSlot, bool reportOnly);

private:
    mutable SharedMutex cs;
    size_t running = 0;
};

} // namespace vesk

#endif

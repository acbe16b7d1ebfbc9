#ifndef TORVANE_UPLOADMANAGER_H
#define TORVANE_UPLOADMANAGER_H

#include "CriticalSection.h"
#include "Singleton.h"

#include <cstddef>

namespace vesk {

// The upload side as far as the throttle needs it until the transfers are built: how many
// uploads are running. The transfer code marks each upload that starts and ends.
class UploadManager : public Singleton<UploadManager> {
public:
    // Under the shared side of the manager's lock, from any thread.
    size_t getUploadCount() const;

    void uploadStarted();
    void uploadEnded();

private:
    mutable SharedMutex cs;
    size_t running = 0;
};

} // namespace vesk

#endif

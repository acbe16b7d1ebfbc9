#ifndef TORVANE_TESTS_HUBCLIENTMANAGERS_H
#define TORVANE_TESTS_HUBCLIENTMANAGERS_H

#include "support/ScopedInstances.h"

#include <torvane/ActivityManager.h>
#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/ConnectivityManager.h>
#include <torvane/CryptoManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/ShareManager.h>
#include <torvane/ThrottleManager.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>

namespace vesk::test {

// The managers a hub client needs beside the settings and the log, for the tests, the benchmarks
// and the fuzz targets alike.
using HubClientManagers = ScopedInstances<TimerManager, ConnectivityManager, ClientManager, CryptoManager, ShareManager,
                                          QueueManager, ConnectionManager, UploadManager, SearchManager,
                                          ThrottleManager, ActivityManager>;

} // namespace vesk::test

#endif

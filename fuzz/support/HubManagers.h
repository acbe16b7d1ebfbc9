#ifndef TORVANE_FUZZ_HUBMANAGERS_H
#define TORVANE_FUZZ_HUBMANAGERS_H

namespace vesk::fuzz {

// The managers a hub client talks to, made once per process, with settings that keep a hub's
// input from replacing the client (no redirect is followed) or reaching log files.
void makeHubManagers();
// The same for hub input, which names the addresses of connection requests: the connection manager
// is shut, so no connection leaves the process and no socket thread is still at work when an
// input's leak check runs.
void makeHubManagersWithoutConnections();

} // namespace vesk::fuzz

#endif

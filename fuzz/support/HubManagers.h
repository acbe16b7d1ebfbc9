#ifndef TORVANE_FUZZ_HUBMANAGERS_H
#define TORVANE_FUZZ_HUBMANAGERS_H

namespace vesk::fuzz {

// The managers a hub client talks to, made once per process, with settings that keep a hub's
// input from replacing the client (no redirect is followed) or reaching log files.
void makeHubManagers();

} // namespace vesk::fuzz

#endif

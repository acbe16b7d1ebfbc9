#ifndef TORVANE_WEBAPI_SETTINGSSAVING_H
#define TORVANE_WEBAPI_SETTINGSSAVING_H

namespace webserver {

// Writes the core settings file for a request that changed what it keeps; one that cannot be
// written ends the request with 500. The change stays in force, and a later save that succeeds
// writes it.
void saveSettingsOrFail();

} // namespace webserver

#endif

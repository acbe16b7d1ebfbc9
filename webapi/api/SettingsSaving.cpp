/*
 * Turns a failed save of the core settings into a RequestException with status 500.
 */
#include "api/SettingsSaving.h"

#include "api/RequestException.h"

#include <torvane/SettingsManager.h>

namespace webserver {

void saveSettingsOrFail() {
    if (!vesk::SettingsManager::getInstance()->save()) {
        throw RequestException(500, "The settings could not be saved");
    }
}

} // namespace webserver

/*
 * Answers the share profile requests and passes the share's profile events on to subscribed
 * clients. A request that names a profile resolves its id through getProfile, and a request that
 * carries a name has it checked by parseProfileName; both throw on bad input, before the share is
 * touched. Each changing route then follows one order under the shared lock: checks, the test
 * hook, the change in the share, the saving of the settings, the answer. The module keeps no copy
 * of the profiles, so answers and events are both built from the share by serializeShareProfile.
 */
#include "modules/ShareProfileApi.h"

#include "api/JsonFields.h"
#include "api/RequestException.h"
#include "api/Serializer.h"
#include "api/SettingsSaving.h"

#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/Util.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>

namespace webserver {

using vesk::ShareManager;
using vesk::ShareProfilePtr;

namespace {

constexpr int FIRST_PROFILE_TOKEN = 100;

ShareManager& share() {
    return *ShareManager::getInstance();
}

// Held from a change's checks to the change, for every session: two requests at once could
// otherwise both pass the checks, giving two profiles one name or removing the profile that the
// other made the default.
std::mutex& profileChangeMutex() {
    // One mutex for the whole process, created on first use. It isn't recursive, and the share's
    // events run on the request thread while it is held, so no event handler here may lock it.
    static std::mutex mutex;
    return mutex;
}

} // namespace

int ShareProfileApi::randomProfileToken() {
    return vesk::Util::randInt(FIRST_PROFILE_TOKEN, std::numeric_limits<int>::max());
}

// Draws again while the token is taken: with 100 and 250 held, the draws 250, 100, 731 give 731.
// The token isn't reserved, so the caller must hold the change lock until the profile is added. A
// draw that yields only held tokens never returns.
int ShareProfileApi::drawProfileToken(const std::function<int()>& draw) {
    int token;
    do {
        token = draw();
    } while (share().getShareProfile(token));
    return token;
}

ShareProfileApi::ShareProfileApi(Session* session)
    : SubscribableApiModule(session, Access::ANY,
                            {"share_profile_added", "share_profile_updated", "share_profile_removed"}) {
    // Digits only, so the path "default" can't be taken for an id.
    const auto id = [] { return param("id_param", "^\\d+$"); };
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {}, &ShareProfileApi::handleGetProfiles);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {id()}, &ShareProfileApi::handleGetProfile);
    addHandler(Access::ANY, ApiRequest::METHOD_GET, {literal("default")}, &ShareProfileApi::handleGetDefaultProfile);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {}, &ShareProfileApi::handleAddProfile);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_PATCH, {id()}, &ShareProfileApi::handleUpdateProfile);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_DELETE, {id()}, &ShareProfileApi::handleRemoveProfile);
    addHandler(Access::SETTINGS_EDIT, ApiRequest::METHOD_POST, {id(), literal("default")},
               &ShareProfileApi::handleSetDefaultProfile);

    // Comes last because events may arrive from another thread as soon as the module is
    // registered.
    share().addListener(this);
}

ShareProfileApi::~ShareProfileApi() {
    // The share holds a plain pointer to this module, which must be gone before the members are
    // destroyed.
    share().removeListener(this);
}

json ShareProfileApi::serializeShareProfile(const ShareProfilePtr& profile) {
    int64_t size = 0;
    size_t files = 0;
    share().getProfileInfo(profile->token, size, files);
    return {
        {"id", profile->token},
        {"name", profile->getName()},
        {"str", profile->getDisplayName()},
        {"default", profile->isDefault()},
        {"size", size},
        {"files", files},
    };
}

// Never returns null: an unknown id throws 404, and a hidden profile throws 400 unless the caller
// allows it.
ShareProfilePtr ShareProfileApi::getProfile(ApiRequest& request, bool allowHidden) {
    const auto token = request.idParam();
    // A number beyond int's range names no profile.
    const auto profile =
        token <= static_cast<uint32_t>(std::numeric_limits<int>::max()) ? share().getShareProfile(static_cast<int>(token))
                                                                         : nullptr;
    // An id of 3000000000 also ends here; cast to int it would have become a negative token.
    if (!profile) {
        throw RequestException(404, "Share profile " + std::to_string(token) + " was not found");
    }
    if (profile->isHidden() && !allowHidden) {
        throw RequestException(400, "Hidden share profile isn't valid for this API method");
    }
    return profile;
}

std::string ShareProfileApi::parseProfileName(const json& body, int token) {
    if (body.is_null()) {
        JsonFields::raiseFieldError("name", MISSING_FIELD, "JSON null");
    }
    // A body that isn't an object, such as an array, is reported as a missing name too, before it
    // is indexed by key.
    if (!body.is_object() || !body.contains("name")) {
        JsonFields::raiseFieldError("name", MISSING_FIELD, "Field missing");
    }
    auto name = JsonFields::parseString("name", body["name"], false);
    JsonFields::checkStoredAttribute("name", name);
    const auto holder = share().getProfileByName(name);
    // The profile's own token is let through, so profile 250 may keep its name or change only its
    // letter case. A newly drawn token belongs to no profile, so for an addition every holder is a
    // conflict.
    if (holder && *holder != token) {
        JsonFields::raiseFieldError("name", ALREADY_EXISTS, "Profile with the same name exists");
    }
    return name;
}

// ---- Routes ----

int ShareProfileApi::handleGetProfiles(ApiRequest& request) {
    const auto profiles = share().getProfiles();
    request.setResponseData(Serializer::serializeRange(profiles.begin(), profiles.end(), serializeShareProfile));
    return 200;
}

int ShareProfileApi::handleGetProfile(ApiRequest& request) {
    request.setResponseData(serializeShareProfile(getProfile(request, true)));
    return 200;
}

int ShareProfileApi::handleGetDefaultProfile(ApiRequest& request) {
    const auto profile =
        share().getShareProfile(vesk::SettingsManager::getInstance()->getInt(vesk::SettingsManager::DefaultShareProfile));
    // The setting is just a number and may name no existing profile.
    if (!profile) {
        return 500;
    }
    request.setResponseData(serializeShareProfile(profile));
    return 200;
}

void ShareProfileApi::runBeforeProfileChange() const {
    if (beforeProfileChange) {
        beforeProfileChange();
    }
}

int ShareProfileApi::handleAddProfile(ApiRequest& request) {
    std::lock_guard<std::mutex> change(profileChangeMutex());
    const auto token = drawProfileToken();
    // A bad name throws here, before the share knows the profile.
    const auto profile = std::make_shared<vesk::ShareProfile>(parseProfileName(request.getRequestBody(), token), token);
    runBeforeProfileChange();
    share().addProfile(profile);
    saveSettingsOrFail();
    request.setResponseData(serializeShareProfile(profile));
    return 200;
}

int ShareProfileApi::handleUpdateProfile(ApiRequest& request) {
    std::lock_guard<std::mutex> change(profileChangeMutex());
    const auto profile = getProfile(request, false);
    const auto name = parseProfileName(request.getRequestBody(), profile->token);
    runBeforeProfileChange();
    share().renameProfile(profile, name);
    share().updateProfile(profile);
    saveSettingsOrFail();
    request.setResponseData(serializeShareProfile(profile));
    return 200;
}

int ShareProfileApi::handleRemoveProfile(ApiRequest& request) {
    std::lock_guard<std::mutex> change(profileChangeMutex());
    const auto profile = getProfile(request, false);
    if (profile->isDefault()) {
        request.setErrorMessage("The default profile can't be deleted (set another profile as default first)");
        return 400;
    }
    runBeforeProfileChange();
    share().removeProfile(profile->token);
    saveSettingsOrFail();
    return 204;
}

int ShareProfileApi::handleSetDefaultProfile(ApiRequest& request) {
    std::lock_guard<std::mutex> change(profileChangeMutex());
    // Unlike renaming and removal, this route accepts a hidden profile.
    const auto token = getProfile(request, true)->token;
    runBeforeProfileChange();
    share().setDefaultProfile(token);
    saveSettingsOrFail();
    return 204;
}

// ---- Share events ----

void ShareProfileApi::sendProfileEvent(const std::string& event, int token) {
    // Checked first to spare the lookup and the size count when nobody listens.
    if (!getSubscriptionState(event)) {
        return;
    }
    if (const auto profile = share().getShareProfile(token)) {
        sendEvent(event, serializeShareProfile(profile));
    }
}

void ShareProfileApi::on(vesk::ShareManagerListener::ProfileAdded, int profile) noexcept {
    sendProfileEvent("share_profile_added", profile);
}

void ShareProfileApi::on(vesk::ShareManagerListener::ProfileUpdated, int profile, bool majorChange) noexcept {
    // Minor updates aren't sent to clients.
    if (majorChange) {
        sendProfileEvent("share_profile_updated", profile);
    }
}

void ShareProfileApi::on(vesk::ShareManagerListener::ProfileRemoved, int profile) noexcept {
    // Carries the id alone, as the removed profile can't be looked up for its other fields.
    sendIfSubscribed("share_profile_removed", [profile] { return json{{"id", profile}}; });
}

} // namespace webserver

#ifndef TORVANE_WEBAPI_SHAREPROFILEAPI_H
#define TORVANE_WEBAPI_SHAREPROFILEAPI_H

#include "api/SubscribableApiModule.h"

#include <torvane/ShareManagerListener.h>
#include <torvane/ShareProfile.h>

#include <functional>
#include <string>
#include <utility>

namespace webserver {

// The section "share_profiles": listing, adding, renaming and removing the share profiles and
// choosing the default one, with the profile events. Every answer is read from the share afresh.
//
// Threads: the routes run on request threads; the share's events run on the thread that made the
// change, for the changes made here the request thread itself. One lock, shared by every
// session's module, is held from a change's checks to the change itself.
class ShareProfileApi : public SubscribableApiModule, private vesk::ShareManagerListener {
public:
    explicit ShareProfileApi(Session* session);
    ~ShareProfileApi() override;

    static json serializeShareProfile(const vesk::ShareProfilePtr& profile);
    // A uniform draw from 100 to the largest int.
    static int randomProfileToken();
    // The first draw that no profile holds, so that a new profile never shadows another one.
    static int drawProfileToken(const std::function<int()>& draw = randomProfileToken);

    // Runs once a change's checks have passed and before the share gets the change.
    void setBeforeProfileChange(std::function<void()> hook) { beforeProfileChange = std::move(hook); }

private:
    void on(vesk::ShareManagerListener::ProfileAdded, int profile) noexcept override;
    void on(vesk::ShareManagerListener::ProfileUpdated, int profile, bool majorChange) noexcept override;
    void on(vesk::ShareManagerListener::ProfileRemoved, int profile) noexcept override;

    int handleGetProfiles(ApiRequest& request);
    int handleGetProfile(ApiRequest& request);
    int handleGetDefaultProfile(ApiRequest& request);
    int handleAddProfile(ApiRequest& request);
    int handleUpdateProfile(ApiRequest& request);
    int handleRemoveProfile(ApiRequest& request);
    int handleSetDefaultProfile(ApiRequest& request);

    static vesk::ShareProfilePtr getProfile(ApiRequest& request, bool allowHidden);
    // The required "name", which no other profile may carry (letter case ignored).
    static std::string parseProfileName(const json& body, int token);
    // Sent only while the profile exists: one removed meanwhile has nothing to show.
    void sendProfileEvent(const std::string& event, int token);
    void runBeforeProfileChange() const;

    std::function<void()> beforeProfileChange;
};

} // namespace webserver

#endif

#ifndef TORVANE_SHAREPROFILE_H
#define TORVANE_SHAREPROFILE_H

#include "File.h"
#include "MerkleTree.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vesk {

class ShareProfile;
using ShareProfilePtr = std::shared_ptr<ShareProfile>;
using ShareProfileList = std::vector<ShareProfilePtr>;

// A named part of the share that hubs and users are offered: its roots, cached totals and own
// file list.
class ShareProfile {
public:
    // The bookkeeping of the profile's own file list. The list generation holds cs around all use;
    // the dirty flags are also set by the share while it holds its own lock shared.
    class FileList {
    public:
        // A dirty list is regenerated on request only this long after the last generation.
        static constexpr uint64_t MIN_REGENERATION_MS = 15 * 60 * 1000;

        explicit FileList(int profile) : profile(profile) {}

        std::string getFileName() const;
        // When true the next generation number and the dirty marks have been taken.
        bool allowGenerateNew(bool forced);
        // A failed generation goes back to the previous file and gives back the marks it took, so
        // that the next request tries again; marks set meanwhile stay.
        void generationFinished(bool failed);
        // Opens the newly generated list and deletes the earlier generations of this profile.
        void saveList();
        // "files_<profile>_<number>.xml", an own list before compression, which a daemon killed
        // while it made the list leaves behind.
        static bool isUncompressedList(const std::string& fileName);

        TTHValue xmlRoot;
        TTHValue bzXmlRoot;
        const int profile;
        int64_t xmlListLen = 0;
        int64_t bzXmlListLen = 0;
        uint64_t lastXmlUpdate = 0;
        std::atomic<bool> xmlDirty{true};
        std::atomic<bool> forceXmlRefresh{true};
        std::unique_ptr<File> bzXmlFile;
        std::recursive_mutex cs;
        int listN = 0;

    private:
        bool isEarlierGeneration(const std::string& fileName) const;

        // The marks the running generation took.
        bool takenDirty = false;
        bool takenForce = false;
    };

    ShareProfile(const std::string& name, int token);

    bool isDefault() const noexcept;
    bool isHidden() const noexcept;
    // A copy: the API renames a profile while hubs and requests read its name.
    std::string getName() const;
    void setName(const std::string& value);
    std::string getDisplayName() const;

    // Names of the listed profiles whose tokens are in the set, in token order.
    static std::vector<std::string> getProfileNames(const std::set<int>& tokens, const ShareProfileList& profiles);

    // The cached totals; infoCS guards them together with profileInfoDirty so that concurrent
    // readers recount once and never see half a count.
    struct Totals {
        int64_t size = 0;
        int files = 0;
    };
    template <typename CountF>
    Totals getTotals(CountF&& count) {
        std::lock_guard<std::mutex> l(infoCS);
        if (profileInfoDirty) {
            totals = count();
            profileInfoDirty = false;
        }
        return totals;
    }
    void setProfileInfoDirty() {
        std::lock_guard<std::mutex> l(infoCS);
        profileInfoDirty = true;
    }

    const int token;
    FileList profileList;

private:
    mutable std::mutex nameCS;
    std::string name;
    std::mutex infoCS;
    bool profileInfoDirty = true;
    Totals totals;
};

} // namespace vesk

#endif

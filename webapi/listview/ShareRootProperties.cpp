/*
 * Describes a share root to the views, routes and events that show it. A table gives every
 * property its name and its way of being filtered, serialised and sorted, and a handler ties that
 * table to the functions below. The two getters supply plain text and numbers, while the compare,
 * serialise and filter functions take the custom and list cases. Property values are taken through
 * the record's read, and a property that a function does not handle gives an empty, zero, null,
 * equal or false result instead of an error.
 */
#include "listview/ShareRootProperties.h"

#include "api/Serializer.h"

#include <torvane/ResourceManager.h>
#include <torvane/ShareManager.h>
#include <torvane/Util.h>

#include <limits>
#include <set>

namespace webserver {

using vesk::DirectoryContentInfo;
using vesk::ResourceManager;
using vesk::ShareDirectoryInfo;
using RootPtr = ShareDirectoryInfo::Ptr;
using RootState = vesk::ShareManager::RootDirectory::RefreshState;

// Each CUSTOM serialisation has its case in serializeRootProperty and each CUSTOM sort its case in
// compareRoots. An entry marked CUSTOM without such a case would show as null or leave all roots
// equal.
const PropertyList shareRootProperties = {
    {ROOT_PROP_PATH, "path", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {ROOT_PROP_VIRTUAL_NAME, "virtual_name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::CUSTOM},
    {ROOT_PROP_SIZE, "size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {ROOT_PROP_PROFILES, "profiles", FilterType::LIST_NUMERIC, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {ROOT_PROP_INCOMING, "incoming", FilterType::NUMERIC_OTHER, SerializationMethod::BOOL, SortMethod::NUMERIC},
    {ROOT_PROP_LAST_REFRESH_TIME, "last_refresh_time", FilterType::TIME, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
    {ROOT_PROP_STATUS, "status", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::NUMERIC},
    {ROOT_PROP_TYPE, "type", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
};

// Must stay below the table: objects in one source file are initialised in the order of their
// definitions, so the table is filled before this constructor receives it.
const PropertyItemHandler<RootPtr> shareRootPropertyHandler(shareRootProperties, getRootString, getRootNumber,
                                                            compareRoots, serializeRootProperty, filterRootProperty);

namespace {

// Takes the record and not the pointer, so it can be handed to read as the callback and also be
// called inside a read already under way, as getRootString does.
DirectoryContentInfo contentOf(const ShareDirectoryInfo& root) {
    return DirectoryContentInfo(root.folderCount, root.fileCount);
}

// Reduces the result to -1, 0 or 1, since std::string::compare promises no more than the sign.
// Case counts: "B" (66) comes before "a" (97).
int compareBytes(const std::string& a, const std::string& b) {
    const auto order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Returns a copy, so callers can count, search or look up names without holding the record.
std::set<int> profilesOf(const RootPtr& root) {
    return root->read([](const ShareDirectoryInfo& r) { return r.profiles; });
}

} // namespace

std::string refreshStateId(uint8_t state) {
    switch (state) {
        case RootState::STATE_NORMAL:
            return "normal";
        case RootState::STATE_PENDING:
            return "refresh_pending";
        case RootState::STATE_RUNNING:
            return "refresh_running";
        default:
            return {};
    }
}

// The display counterpart of refreshStateId: this text comes from the resource strings, while the
// id is fixed, so clients should tell states apart by the id.
std::string refreshStateText(uint8_t state) {
    switch (state) {
        case RootState::STATE_NORMAL:
            return ResourceManager::getString(ResourceManager::Normal);
        case RootState::STATE_PENDING:
            return ResourceManager::getString(ResourceManager::ApiShareRefreshPending);
        case RootState::STATE_RUNNING:
            return ResourceManager::getString(ResourceManager::ApiShareRefreshing);
        default:
            return {};
    }
}

std::string getRootString(const RootPtr& root, int property) {
    // The return type is spelled out because the branches return different types and a bare {} has
    // none to deduce.
    return root->read([property](const ShareDirectoryInfo& r) -> std::string {
        switch (property) {
            case ROOT_PROP_PATH:
                return r.path;
            case ROOT_PROP_VIRTUAL_NAME:
                return r.virtualName;
            case ROOT_PROP_STATUS:
                return refreshStateText(r.refreshState);
            case ROOT_PROP_TYPE:
                return vesk::Util::formatDirectoryContent(contentOf(r));
            default:
                return {};
        }
    });
}

double getRootNumber(const RootPtr& root, int property) {
    return root->read([property](const ShareDirectoryInfo& r) -> double {
        switch (property) {
            case ROOT_PROP_SIZE:
                return static_cast<double>(r.size);
            case ROOT_PROP_INCOMING:
                return r.incoming ? 1 : 0;
            case ROOT_PROP_LAST_REFRESH_TIME:
                return static_cast<double>(r.lastRefreshTime);
            // Status is in both getters: its text serves the text filter, and this number gives
            // the sort order of the states.
            case ROOT_PROP_STATUS:
                return r.refreshState;
            default:
                return 0;
        }
    });
}

int compareRoots(const RootPtr& a, const RootPtr& b, int property) {
    switch (property) {
        case ROOT_PROP_VIRTUAL_NAME: {
            // Name and path are taken in one read so that they belong together. The two roots are
            // read one after the other, never one inside the other.
            const auto nameAndPath = [](const ShareDirectoryInfo& r) { return std::make_pair(r.virtualName, r.path); };
            const auto first = a->read(nameAndPath);
            const auto second = b->read(nameAndPath);
            const auto byName = compareBytes(first.first, second.first);
            return byName != 0 ? byName : compareBytes(first.second, second.second);
        }
        // Only the number of profiles counts, so roots in profiles {1, 2} and {3, 4} are equal.
        case ROOT_PROP_PROFILES: {
            const auto countA = profilesOf(a).size();
            const auto countB = profilesOf(b).size();
            return countA < countB ? -1 : countA > countB ? 1 : 0;
        }
        case ROOT_PROP_TYPE:
            return vesk::Util::compareDirectoryContent(a->read(contentOf), b->read(contentOf));
        default:
            return 0;
    }
}

nlohmann::json serializeRootProperty(const RootPtr& root, int property) {
    switch (property) {
        case ROOT_PROP_PROFILES: {
            // Starts as an array, so a root in no profile gives [] and not null.
            auto profiles = nlohmann::json::array();
            for (const auto token : profilesOf(root)) {
                profiles.push_back(Serializer::shareProfileInfoToJson(token));
            }
            return profiles;
        }
        case ROOT_PROP_STATUS:
            // One read supplies the id, the text and the task, so the three describe the same
            // moment. The task id is null while the record holds no task token.
            return root->read([](const ShareDirectoryInfo& r) {
                return nlohmann::json{{"id", refreshStateId(r.refreshState)},
                                      {"str", refreshStateText(r.refreshState)},
                                      {"refresh_task_id", r.refreshTaskToken
                                                              ? nlohmann::json(static_cast<uint32_t>(*r.refreshTaskToken))
                                                              : nlohmann::json()}};
            });
        case ROOT_PROP_TYPE:
            return Serializer::folderTypeToJson(root->read(contentOf));
        default:
            return nullptr;
    }
}

// The range test is written as a negation so that NaN, for which every comparison is false, is
// rejected too. The upper bound is exclusive and computed as a double: 2147483647 passes and
// 2147483648 does not.
bool filterRootProperty(const RootPtr& root, int property, const vesk::StringMatch&, double numericValue) {
    // Converting a number beyond int's range is undefined, and no token lies there.
    if (property != ROOT_PROP_PROFILES || !(numericValue >= std::numeric_limits<int>::min() &&
                                            numericValue < static_cast<double>(std::numeric_limits<int>::max()) + 1)) {
        return false;
    }
    return profilesOf(root).count(static_cast<int>(numericValue)) > 0;
}

} // namespace webserver

namespace vesk {

std::string itemIdOf(const ShareDirectoryInfo::Ptr& root) {
    return root->id.toBase32();
}

} // namespace vesk

#ifndef TORVANE_WEBAPI_SERIALIZER_H
#define TORVANE_WEBAPI_SERIALIZER_H

#include "api/WebUser.h"
#include "listview/PropertyItemHandler.h"

#include <torvane/ActionHook.h>
#include <torvane/BundleAddData.h>
#include <torvane/ClientListener.h>
#include <torvane/DupeType.h>
#include <torvane/FilesystemItem.h>
#include <torvane/HintedUser.h>
#include <torvane/QueueItemBase.h>
#include <torvane/Util.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {
class DirectoryDownload;
using DirectoryDownloadPtr = std::shared_ptr<DirectoryDownload>;
class TrackableDownloadItem;
} // namespace vesk

namespace webserver {

// The one JSON form of each object in the API. The item serialisers need, beside the handler, a
// function itemIdOf(item) found by argument-dependent lookup: the identifier that routes address the
// item by, written as "id".
//
// Runs on any thread: the user serialisers read the registry, the identities and the country
// database, each of which takes its own lock.
class Serializer {
public:
    using json = nlohmann::json;
    using PropertyIdSet = std::set<int>;
    // Flag names, each once; their order means nothing to clients.
    using FlagSet = std::set<std::string>;

    Serializer() = delete;

    // ---- Text ----

    // Invalid UTF-8 is replaced, so that no text keeps a message from being written.
    static std::string toJsonText(const json& value);
    // A member already written as JSON text: its key and its text, neither copied until written.
    using TextMember = std::pair<std::string_view, std::string_view>;
    // Appends the text of an object of the fields and of members already written as JSON text, all
    // in the order in which the JSON library writes an object's keys; no key may be given twice.
    // The text is made room for once, with roomAfter bytes more for what the caller writes after it.
    static void appendObjectText(std::string& text, const json& fields, std::vector<TextMember> textMembers,
                                 size_t roomAfter);

    // ---- Users ----

    static json userToJson(const vesk::UserPtr& user);
    static json hintedUserToJson(const vesk::HintedUser& user);
    // The same object as the hub user view's item of the user.
    static json onlineUserToJson(const vesk::OnlineUserPtr& user);
    static FlagSet getUserFlags(const vesk::UserPtr& user);
    static void addOnlineUserFlags(const vesk::OnlineUser& user, FlagSet& flags);
    static FlagSet getOnlineUserFlags(const vesk::OnlineUser& user);

    // ---- Files ----

    // The names of the built-in file types "1" to "6"; any other id unchanged.
    static std::string getFileTypeName(const std::string& searchTypeId);
    // The built-in file type of the extension (without its dot), or empty.
    static std::string getFileTypeForName(const std::string& extension);
    // {"id": "file", "content_type", "str": the extension as written}.
    static json fileTypeToJson(const std::string& path);
    // {"name", "type"}, and "size" for files; directories are not counted.
    static json fileSystemItemToJson(const vesk::FilesystemItem& item);

    // ---- Small values ----

    // {"str", "country", "ip"}; "str" is "COUNTRY (IP)", or the IP alone without a country.
    static json ipToJson(const std::string& ip, const std::string& country);
    // The country from the loaded country database, if any.
    static json ipWithCountryToJson(const std::string& ip);
    // Null without a cipher.
    static json encryptionToJson(const std::string& cipher, bool trusted);
    static json slotsToJson(int free, int total);
    // {"id", "str"} of the profile with the token; null when there is none.
    static json shareProfileInfoToJson(int token);
    // One {"name", "paths"} per name, names and paths in byte order.
    static json groupedPathsToJson(const std::map<std::string, std::set<std::string>>& groups);
    // Unset per-hub settings are null (flags and numbers) or empty (texts).
    static json triStateToJson(int value);
    static json intSettingToJson(int value);
    static std::string stringSettingText(const std::string& value);
    static json permissionsToJson(const WebUser::AccessList& permissions);
    // The members of the new object whose values differ from the previous one's, or the whole new
    // value when there is no previous one; null when nothing differs.
    static json diffObjects(const json& newValue, const json& previousValue);

    // ---- Files and the queue ----

    // {"id": "directory", "str"}, with "files" and "directories" when both counts are known.
    static json folderTypeToJson(const vesk::DirectoryContentInfo& content);
    static json intOrNullToJson(int value);
    // {"id": null for the default, "str", "auto"}.
    static json priorityToJson(const vesk::QueueItemBase& item);
    static json sourceCountToJson(size_t online, size_t total);
    static json bundleAddInfoToJson(const vesk::BundleAddOutcome& info);
    static json bundleAddResultToJson(const vesk::DirectoryAddOutcome& result, const std::string& error);
    // Empty for a value outside the dupe types.
    static std::string getDupeTypeName(vesk::DupeType type);
    // {"id", "paths"}; null for no dupe.
    static json dupeToJson(vesk::DupeType type, const std::vector<std::string>& paths);
    // With the local paths of the shared or queued files of the TTH.
    static json fileDupeToJson(vesk::DupeType type, const vesk::TTHValue& tth);
    // With the local paths of the shared or queued directories matching the ADC directory path.
    static json directoryDupeToJson(vesk::DupeType type, const std::string& adcPath);
    // Empty for a value outside the download states of a tracked download.
    static std::string getDownloadStateName(int state);
    // {"id", "str", "time_finished"}; the time is 0 until the item is downloaded.
    static json downloadStateToJson(const vesk::TrackableDownloadItem& item);
    // "pending", "queued" or "failed"; empty for any other value.
    static std::string getDirectoryDownloadStateName(int state);
    static json directoryDownloadToJson(const vesk::DirectoryDownloadPtr& download);
    // Null without a rejection.
    static json actionHookErrorToJson(const vesk::ActionHookRejectionPtr& rejection);

    // Null for an empty id set.
    template <class ItemT>
    static json serializeItemProperties(const ItemT& item, const PropertyItemHandler<ItemT>& handler,
                                        const PropertyIdSet& propertyIds) {
        json result;
        for (auto id : propertyIds) {
            const auto& property = handler.properties.at(static_cast<size_t>(id));
            switch (property.serializationMethod) {
                case SerializationMethod::TEXT:
                    result[property.name] = handler.textGetter(item, id);
                    break;
                case SerializationMethod::NUMERIC:
                    result[property.name] = handler.numberGetter(item, id);
                    break;
                case SerializationMethod::BOOL:
                    result[property.name] = handler.numberGetter(item, id) != 0;
                    break;
                case SerializationMethod::CUSTOM:
                    result[property.name] = handler.jsonGetter(item, id);
                    break;
            }
        }
        return result;
    }

    template <class ItemT>
    static json serializeItem(const ItemT& item, const PropertyItemHandler<ItemT>& handler) {
        PropertyIdSet ids;
        for (const auto& property : handler.properties) {
            ids.insert(property.id);
        }
        auto result = serializeItemProperties(item, handler, ids);
        result["id"] = itemIdOf(item);
        return result;
    }

    // Each item of the range, in range order.
    template <class Iterator, class ItemSerializer>
    static json serializeRange(Iterator first, Iterator last, const ItemSerializer& serializeItem) {
        auto result = json::array();
        for (; first != last; ++first) {
            result.push_back(serializeItem(*first));
        }
        return result;
    }

    // The last count items (all of them for 0 or a count not below the size), oldest first.
    // Throws std::domain_error "Invalid range" for a negative count, unless there are no items.
    template <class Container, class ItemSerializer>
    static json serializeFromEnd(int count, const Container& items, const ItemSerializer& serializeItem) {
        auto result = json::array();
        if (items.empty()) {
            return result;
        }
        if (count < 0) {
            throw std::domain_error("Invalid range");
        }
        auto first = items.begin();
        const auto size = items.size();
        if (count > 0 && static_cast<size_t>(count) < size) {
            std::advance(first, size - static_cast<size_t>(count));
        }
        for (auto i = first; i != items.end(); ++i) {
            result.push_back(serializeItem(*i));
        }
        return result;
    }

    // Throws std::domain_error "Invalid range" for a window outside a non-empty set.
    template <class ItemT, class Container>
    static json serializeItemRange(int start, int count, const Container& items,
                                   const PropertyItemHandler<ItemT>& handler) {
        auto result = json::array();
        if (items.empty()) {
            return result;
        }
        const auto size = static_cast<int>(items.size());
        if (start < 0 || start >= size || count < 1) {
            throw std::domain_error("Invalid range");
        }
        auto i = std::next(items.begin(), start);
        for (int taken = 0; taken < count && i != items.end(); ++taken, ++i) {
            result.push_back(serializeItem(*i, handler));
        }
        return result;
    }
};

} // namespace webserver

#endif

/*
 * Shows a group of search results as a single list row. What describes the item itself, such as
 * name, path, size and TTH, is taken from the group's base result, while hits, relevance, oldest
 * date, speed, slots and dupe state are asked of the group as a whole. The handler ties the
 * property table to the getters and the comparison. The helpers below order the columns marked
 * CUSTOM, and directory and file groups part ways wherever a type, TTH or dupe is shown.
 */
#include "listview/GroupedResultProperties.h"

#include "api/Serializer.h"
#include "api/TextFormat.h"
#include "listview/QueueItemOrder.h"

#include <torvane/Util.h>

namespace webserver {

using vesk::GroupedSearchResultPtr;
using vesk::SearchResult;
using vesk::Util;

// The table and the functions have to agree: a row serialised as CUSTOM needs a case in getJson,
// and one sorted by CUSTOM needs a case in compare, or its values come out as null or all equal.
const PropertyList GroupedResultProperties::properties = {
    {GROUPED_PROP_NAME, "name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::CUSTOM},
    {GROUPED_PROP_RELEVANCE, "relevance", FilterType::NUMERIC_OTHER, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {GROUPED_PROP_HITS, "hits", FilterType::NUMERIC_OTHER, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {GROUPED_PROP_USERS, "users", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {GROUPED_PROP_TYPE, "type", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {GROUPED_PROP_SIZE, "size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {GROUPED_PROP_TIME, "time", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {GROUPED_PROP_PATH, "path", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {GROUPED_PROP_CONNECTION, "connection", FilterType::SPEED, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {GROUPED_PROP_SLOTS, "slots", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {GROUPED_PROP_TTH, "tth", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {GROUPED_PROP_DUPE, "dupe", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM, SortMethod::NUMERIC},
};

// Defined after the table it is built from, because static members of one source file are
// initialised in the order of their definitions, not in that of the class.
const PropertyItemHandler<GroupedSearchResultPtr> GroupedResultProperties::handler(
    GroupedResultProperties::properties, GroupedResultProperties::getString, GroupedResultProperties::getNumber,
    GroupedResultProperties::compare, GroupedResultProperties::getJson);

namespace {

bool isDirectory(const GroupedSearchResultPtr& group) {
    return group->getBaseResult()->getType() == SearchResult::TYPE_DIRECTORY;
}

// Compares instead of subtracting: these are unsigned, so 1 - 2 would wrap round to a huge value
// rather than give -1.
int compareNumbers(size_t a, size_t b) {
    return a == b ? 0 : (a < b ? -1 : 1);
}

int compareTypes(const GroupedSearchResultPtr& a, const GroupedSearchResultPtr& b) {
    // Looks at the first group only. The caller must have told directories from files already, as
    // compare does, so that both groups are of one kind here.
    if (isDirectory(a)) {
        return Util::compareDirectoryContent(a->getContentInfo(), b->getContentInfo());
    }
    return Util::naturalCompare(Util::getFileExt(a->getBaseResult()->getPath()),
                                Util::getFileExt(b->getBaseResult()->getPath()));
}

// The hit count decides and the nicks only break a tie: 3 hits come before 5 whoever the users
// are. The nicks are those of the base result's user, the same text that getString shows.
int compareUsers(const GroupedSearchResultPtr& a, const GroupedSearchResultPtr& b) {
    if (const auto hits = compareNumbers(a->getHits(), b->getHits()); hits != 0) {
        return hits;
    }
    return Util::naturalCompare(TextFormat::formatNicks(a->getBaseResult()->getUser()),
                                TextFormat::formatNicks(b->getBaseResult()->getUser()));
}

int compareSlots(const GroupedSearchResultPtr& a, const GroupedSearchResultPtr& b) {
    // Each group is asked once, so its free and total counts come from the same answer.
    const auto [freeA, totalA] = a->getSlots();
    const auto [freeB, totalB] = b->getSlots();
    // Free slots weigh more than the total: 1 of 10 comes before 2 of 3, while 2 of 5 and 2 of 10
    // tie here and are ordered by the total.
    if (const auto free = compareNumbers(freeA, freeB); free != 0) {
        return free;
    }
    return compareNumbers(totalA, totalB);
}

} // namespace

std::string GroupedResultProperties::getString(const GroupPtr& group, int property) {
    const auto& base = *group->getBaseResult();
    switch (property) {
        case GROUPED_PROP_NAME:
            return base.getFileName();
        case GROUPED_PROP_USERS:
            return TextFormat::formatNicks(base.getUser());
        case GROUPED_PROP_TYPE:
            // A directory has no extension to show, so its type is the text of its content counts.
            return isDirectory(group) ? Util::formatDirectoryContent(group->getContentInfo())
                                      : Util::getFileExtNoDot(base.getPath());
        case GROUPED_PROP_PATH:
            return base.getPath();
        case GROUPED_PROP_SLOTS: {
            const auto [free, total] = group->getSlots();
            return SearchResult::formatSlots(free, total);
        }
        case GROUPED_PROP_TTH:
            // Blank for a directory, although the group does have a TTH, which itemIdOf uses as
            // the row's id.
            return isDirectory(group) ? std::string() : base.getTTH().toBase32();
        default:
            return {};
    }
}

double GroupedResultProperties::getNumber(const GroupPtr& group, int property) {
    switch (property) {
        case GROUPED_PROP_RELEVANCE:
            return group->getTotalRelevance();
        case GROUPED_PROP_HITS:
            return static_cast<double>(group->getHits());
        case GROUPED_PROP_SIZE:
            return static_cast<double>(group->getBaseResult()->getSize());
        case GROUPED_PROP_TIME:
            return static_cast<double>(group->getOldestDate());
        case GROUPED_PROP_CONNECTION:
            return group->getConnectionSpeed();
        case GROUPED_PROP_DUPE:
            return static_cast<double>(group->getDupe());
        default:
            return 0;
    }
}

int GroupedResultProperties::compare(const GroupPtr& a, const GroupPtr& b, int property) {
    switch (property) {
        case GROUPED_PROP_NAME:
        case GROUPED_PROP_TYPE:
            // The flags are true for files, which puts directories first. Once this gives 0, both
            // groups are of the same kind, and compareTypes relies on that.
            if (const auto kind = compareFlagLast(!isDirectory(a), !isDirectory(b)); kind != 0) {
                return kind;
            }
            return property == GROUPED_PROP_NAME
                       ? Util::naturalCompare(a->getBaseResult()->getFileName(), b->getBaseResult()->getFileName())
                       : compareTypes(a, b);
        case GROUPED_PROP_USERS:
            return compareUsers(a, b);
        case GROUPED_PROP_SLOTS:
            return compareSlots(a, b);
        // The remaining properties sort by the text or number of their rows, so no order is
        // defined for them here.
        default:
            return 0;
    }
}

nlohmann::json GroupedResultProperties::getJson(const GroupPtr& group, int property) {
    const auto& base = *group->getBaseResult();
    switch (property) {
        case GROUPED_PROP_USERS:
            // The count covers the whole group, but the user is the base result's alone: a group
            // with 3 hits gives a count of 3 beside one user.
            return {{"count", group->getHits()}, {"user", Serializer::hintedUserToJson(base.getUser())}};
        case GROUPED_PROP_TYPE:
            return isDirectory(group) ? Serializer::folderTypeToJson(group->getContentInfo())
                                      : Serializer::fileTypeToJson(base.getPath());
        case GROUPED_PROP_SLOTS: {
            const auto [free, total] = group->getSlots();
            return Serializer::slotsToJson(static_cast<int>(free), static_cast<int>(total));
        }
        case GROUPED_PROP_DUPE:
            // A directory's dupe is described by its path and a file's by its TTH, so a file is
            // matched by content, whatever its name is.
            return isDirectory(group) ? Serializer::directoryDupeToJson(group->getDupe(), base.getPath())
                                      : Serializer::fileDupeToJson(group->getDupe(), base.getTTH());
        default:
            return nullptr;
    }
}

} // namespace webserver

namespace vesk {

// Placed in the group's own namespace so that argument-dependent lookup finds it from code in
// webserver.
std::string itemIdOf(const GroupedSearchResultPtr& group) {
    return group->getTTH().toBase32();
}

} // namespace vesk

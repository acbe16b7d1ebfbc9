/*
 * Defines which properties of a queued file a list view can show, sort and filter, and how each is
 * read. The table gives every property its methods, and the handler ties the table to the
 * functions that carry them out. Those functions switch on the property id, so a new row needs a
 * case in each function its methods call for; otherwise the default answer is used without any
 * error. Several values are read through the queue's read lock, each in its own short section, so
 * two reads of one file may see different states.
 */
#include "listview/QueueFileProperties.h"

#include "api/Serializer.h"
#include "listview/QueueItemOrder.h"

#include <torvane/Bundle.h>
#include <torvane/CoreUtil.h>
#include <torvane/QueueManager.h>
#include <torvane/Util.h>

namespace webserver {

using vesk::QueueItem;
using vesk::QueueItemPtr;
using vesk::QueueManager;

// The rows must stand in the order of their ids, because PropertyFilter finds a row by position
// and passes that position to the getters as the id. A row out of place would be filtered by
// another property's value.
const PropertyList queueFileProperties = {
    {FILE_PROP_NAME, "name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::CUSTOM},
    {FILE_PROP_TARGET, "target", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {FILE_PROP_TYPE, "type", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {FILE_PROP_SIZE, "size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {FILE_PROP_STATUS, "status", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {FILE_PROP_BYTES_DOWNLOADED, "downloaded_bytes", FilterType::SIZE, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
    {FILE_PROP_PRIORITY, "priority", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {FILE_PROP_TIME_ADDED, "time_added", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {FILE_PROP_TIME_FINISHED, "time_finished", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {FILE_PROP_SPEED, "speed", FilterType::SPEED, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {FILE_PROP_SECONDS_LEFT, "seconds_left", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {FILE_PROP_SOURCES, "sources", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {FILE_PROP_BUNDLE, "bundle", FilterType::NUMERIC_OTHER, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {FILE_PROP_TTH, "tth", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
};

// The nullptr is the custom filter: no row has a LIST_NUMERIC or LIST_TEXT filter type, so match
// has no cause to call one. A row of such a type needs a real function here, since calling an
// empty std::function throws. The last argument makes hasSortKey true for the name alone; other
// custom orders go through compareFiles.
const PropertyItemHandler<QueueItemPtr> queueFilePropertyHandler(queueFileProperties, getFileString, getFileNumber,
                                                                 compareFiles, serializeFileProperty, nullptr,
                                                                 getFileSortKey, {FILE_PROP_NAME});

namespace {

// A copy: the queue moves files between bundles under its lock.
vesk::BundlePtr bundleOf(const QueueItemPtr& file) {
    // The result is null for a file that is in no bundle, so callers test it before use.
    return QueueManager::getInstance()->readLocked([&file] { return file->getBundle(); });
}

// The path below the bundle's directory for a file of a directory bundle, else the file name.
std::string displayName(const QueueItemPtr& file) {
    const auto bundle = bundleOf(file);
    if (!bundle || bundle->isFileBundle()) {
        return file->getTargetFileName();
    }
    // For a bundle at "/dl/Show/" (9 characters), "/dl/Show/S1/a.mkv" becomes "S1/a.mkv". The
    // minimum keeps the start within the string, as substr throws when it lies beyond the end; a
    // bundle path longer than the file's gives an empty name.
    return file->getTarget().substr(std::min(bundle->getTarget().size(), file->getTarget().size()));
}

int64_t downloadedBytes(const QueueItemPtr& file) {
    return QueueManager::getInstance()->getDownloadedBytes(file);
}

std::string statusText(const QueueItemPtr& file) {
    auto* queue = QueueManager::getInstance();
    // The idle flag and the byte count are gathered first and passed in as plain values, so the
    // section that builds the text makes no further call to the queue.
    const auto idle = queue->readLocked([&file] { return file->getDownloads().empty(); });
    const auto downloaded = downloadedBytes(file);
    return queue->readLocked([&] { return file->getStatusString(downloaded, idle); });
}

// The names are indexed by the status value, so they must follow the enum's order, and a new
// status needs its name at the same place. A value outside the range gives an empty string. Both
// arrays of storage are static, which keeps the returned reference valid.
const std::string& statusId(QueueItem::Status status) {
    static const std::string ids[] = {"new",       "queued", "downloaded", "completion_validation_running",
                                      "completion_validation_error", "completed"};
    static const std::string none;
    return status >= QueueItem::STATUS_NEW && status <= QueueItem::STATUS_COMPLETED ? ids[status] : none;
}

nlohmann::json statusToJson(const QueueItemPtr& file) {
    // Read once, so that "id" and "failed" describe the same status even if it changes while the
    // object is built.
    const auto status = file->getStatus();
    return {
        {"id", statusId(status)},
        {"downloaded", file->isDownloaded()},
        {"completed", file->isCompleted()},
        {"failed", QueueItem::isFailedStatus(status)},
        {"str", statusText(file)},
        {"hook_error", Serializer::actionHookErrorToJson(
                           QueueManager::getInstance()->readLocked([&file] { return file->getHookError(); }))},
    };
}

double percentage(const QueueItemPtr& file) {
    return file->getPercentage(downloadedBytes(file));
}

} // namespace

// Serves the text filters as well as the text output and order, so it also covers properties whose
// JSON is custom, such as the status: a filter on them matches the text built here.
std::string getFileString(const QueueItemPtr& file, int property) {
    switch (property) {
        case FILE_PROP_NAME:
            return displayName(file);
        case FILE_PROP_TARGET:
            return file->getTarget();
        case FILE_PROP_TYPE:
            return vesk::Util::getFileExtNoDot(file->getTarget());
        case FILE_PROP_STATUS:
            return statusText(file);
        case FILE_PROP_PRIORITY:
            return vesk::CoreUtil::getPriorityText(static_cast<int>(file->getPriority()));
        case FILE_PROP_SOURCES: {
            const auto [online, total] = QueueManager::getInstance()->getSourceCount(file);
            return vesk::QueueItemBase::formatSourceCount(online, total);
        }
        case FILE_PROP_TTH:
            return file->getTTH().toBase32();
        default:
            return {};
    }
}

// Doubles hold whole numbers exactly up to 2^53, so byte counts beyond 9007199254740992 would be
// rounded.
double getFileNumber(const QueueItemPtr& file, int property) {
    auto* queue = QueueManager::getInstance();
    switch (property) {
        case FILE_PROP_SIZE:
            return static_cast<double>(file->getSize());
        case FILE_PROP_BYTES_DOWNLOADED:
            return static_cast<double>(downloadedBytes(file));
        case FILE_PROP_PRIORITY:
            return static_cast<double>(file->getPriority());
        case FILE_PROP_TIME_ADDED:
            return static_cast<double>(file->getTimeAdded());
        case FILE_PROP_TIME_FINISHED:
            return static_cast<double>(queue->readLocked([&file] { return file->getTimeFinished(); }));
        case FILE_PROP_SPEED:
            return static_cast<double>(queue->readLocked([&file] { return file->getAverageSpeed(); }));
        case FILE_PROP_SECONDS_LEFT:
            return static_cast<double>(queue->readLocked([&file] { return file->getSecondsLeft(); }));
        case FILE_PROP_BUNDLE: {
            const auto bundle = bundleOf(file);
            // A file without a bundle still gets a number, so it can be filtered and sorted by
            // NO_BUNDLE_TOKEN like any other.
            return static_cast<double>(bundle ? bundle->getToken() : NO_BUNDLE_TOKEN);
        }
        default:
            return 0;
    }
}

// Negative puts a first, positive b, and 0 leaves them equal. Progress and source counts are read
// anew at each comparison and may change during a sort, so the order need not be consistent;
// mergeSortWithinBounds copes with that, while std::sort or std::stable_sort would not.
int compareFiles(const QueueItemPtr& a, const QueueItemPtr& b, int property) {
    switch (property) {
        case FILE_PROP_NAME:
            // Compares the full targets, not the shortened names that getFileString returns, so
            // files of different bundles are ordered by where they lie.
            return vesk::Util::comparePathsDirFirst(a->getTarget(), b->getTarget());
        case FILE_PROP_TYPE:
            return vesk::Util::compareNoCase(vesk::Util::getFileExt(a->getTarget()), vesk::Util::getFileExt(b->getTarget()));
        case FILE_PROP_STATUS:
        case FILE_PROP_PRIORITY:
        case FILE_PROP_SOURCES: {
            // Whether a file is downloaded outranks the property itself: the values below are
            // compared only when both files agree on it.
            if (const auto downloaded = compareFlagLast(a->isDownloaded(), b->isDownloaded()); downloaded != 0) {
                return downloaded;
            }
            if (property == FILE_PROP_STATUS) {
                return comparePercentages(percentage(a), percentage(b));
            }
            if (property == FILE_PROP_PRIORITY) {
                // Only the sign matters. Equal priorities give 0, which leaves the two files in
                // their earlier order under a stable sort.
                return static_cast<int>(a->getPriority()) - static_cast<int>(b->getPriority());
            }
            auto* queue = QueueManager::getInstance();
            return compareSourceCounts(queue->getSourceCount(a), queue->getSourceCount(b));
        }
        default:
            return 0;
    }
}

// The handler lists the name as its only keyed property, so hasSortKey is false for the other ids,
// and they get a default key here.
CustomSortKey getFileSortKey(const QueueItemPtr& file, int property) {
    if (property != FILE_PROP_NAME) {
        return {};
    }
    const auto& target = file->getTarget();
    const auto slash = target.rfind('/');
    const auto directory = slash == std::string::npos ? target : target.substr(0, slash + 1);
    return {0, directory + '\0' + target};
}

// The cases are exactly the rows marked SerializationMethod::CUSTOM; text and number rows are
// written from getFileString and getFileNumber. Any other id gives JSON null.
nlohmann::json serializeFileProperty(const QueueItemPtr& file, int property) {
    switch (property) {
        case FILE_PROP_TYPE:
            return Serializer::fileTypeToJson(file->getTarget());
        case FILE_PROP_STATUS:
            return statusToJson(file);
        case FILE_PROP_PRIORITY:
            return Serializer::priorityToJson(*file);
        case FILE_PROP_SOURCES: {
            const auto [online, total] = QueueManager::getInstance()->getSourceCount(file);
            return Serializer::sourceCountToJson(online, total);
        }
        default:
            return nullptr;
    }
}

} // namespace webserver

namespace vesk {

// Placed in vesk, beside the item type, where argument-dependent lookup can find it for an
// unqualified call from a template.
uint32_t itemIdOf(const QueueItemPtr& file) {
    return file->getToken();
}

} // namespace vesk

/*
 * Describes how a bundle's properties are filtered, sorted and serialized, and supplies the
 * functions that do it. The table picks a method for each property, and the handler joins it with
 * the getters for text and numbers, the comparison and the JSON serializer. Properties marked
 * CUSTOM need a case in compareBundles or serializeBundleProperty, TEXT ones in getBundleString
 * and NUMERIC ones in getBundleNumber; a property without a case gets a neutral value rather than
 * an error. Values guarded by the queue are fetched through QueueManager, the others straight from
 * the bundle.
 */
#include "listview/BundleProperties.h"

#include "api/Serializer.h"
#include "listview/QueueItemOrder.h"

#include <torvane/Bundle.h>
#include <torvane/CoreUtil.h>
#include <torvane/QueueManager.h>
#include <torvane/Util.h>

namespace webserver {

using vesk::Bundle;
using vesk::BundlePtr;
using vesk::QueueManager;

// The rows follow the order of the BundleProperty enum. A method changed here needs its matching
// case below: switching the sort of "size" to CUSTOM alone, for instance, would make all bundles
// compare equal, as compareBundles returns 0 for it.
const PropertyList bundleProperties = {
    {BUNDLE_PROP_NAME, "name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::CUSTOM},
    {BUNDLE_PROP_TARGET, "target", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {BUNDLE_PROP_TYPE, "type", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {BUNDLE_PROP_SIZE, "size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {BUNDLE_PROP_STATUS, "status", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {BUNDLE_PROP_BYTES_DOWNLOADED, "downloaded_bytes", FilterType::SIZE, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
    {BUNDLE_PROP_PRIORITY, "priority", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {BUNDLE_PROP_TIME_ADDED, "time_added", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {BUNDLE_PROP_TIME_FINISHED, "time_finished", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {BUNDLE_PROP_SPEED, "speed", FilterType::SPEED, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {BUNDLE_PROP_SECONDS_LEFT, "seconds_left", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {BUNDLE_PROP_SOURCES, "sources", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
};

// Built from the table, so it has to stay below it: objects at namespace scope in one source file
// are initialized in the order of their definitions.
const PropertyItemHandler<BundlePtr> bundlePropertyHandler(bundleProperties, getBundleString, getBundleNumber,
                                                           compareBundles, serializeBundleProperty);

namespace {

vesk::DirectoryContentInfo contentOf(const BundlePtr& bundle) {
    const auto [directories, files] = QueueManager::getInstance()->getBundleContentCounts(bundle);
    return {directories, files};
}

// The lambda returns by value, so the text is copied while the lock is held and no reference to
// the bundle's own string gets out.
std::string statusText(const BundlePtr& bundle) {
    // The error text is replaced under the queue's lock.
    return QueueManager::getInstance()->readLocked([&bundle] { return bundle->getStatusString(); });
}

std::string sourcesText(const BundlePtr& bundle) {
    const auto [online, total] = QueueManager::getInstance()->getSourceCount(bundle);
    return vesk::QueueItemBase::formatSourceCount(online, total);
}

// The status is read once and kept for the id; the flags are asked of the bundle itself. The text
// and the hook error each take the queue's lock for a moment of their own, so this must not be
// called from inside a readLocked callback without checking that the lock may be taken again.
nlohmann::json statusToJson(const BundlePtr& bundle) {
    const auto status = bundle->getStatus();
    return {
        {"id", Bundle::getStatusId(status)},
        {"failed", bundle->isFailed()},
        {"downloaded", bundle->isDownloaded()},
        {"completed", bundle->isCompleted()},
        {"str", statusText(bundle)},
        {"hook_error", Serializer::actionHookErrorToJson(
                           QueueManager::getInstance()->readLocked([&bundle] { return bundle->getHookError(); }))},
    };
}

// Looks only at the kind of the first bundle, so both must be of the same kind; compareBundles
// settles a mixed pair before it calls this. Files are ordered by extension, directories by their
// content counts.
int compareTypes(const BundlePtr& a, const BundlePtr& b) {
    if (a->isFileBundle()) {
        return vesk::Util::compareNoCase(vesk::Util::getFileExt(a->getTarget()), vesk::Util::getFileExt(b->getTarget()));
    }
    return vesk::Util::compareDirectoryContent(contentOf(a), contentOf(b));
}

} // namespace

// Gives the readable form, which also serves the text filter of properties that are sorted and
// serialized in other ways, such as type, status and sources. Properties with only a numeric form
// yield an empty string.
std::string getBundleString(const BundlePtr& bundle, int property) {
    switch (property) {
        case BUNDLE_PROP_NAME:
            return bundle->getName();
        case BUNDLE_PROP_TARGET:
            return bundle->getTarget();
        case BUNDLE_PROP_TYPE:
            return bundle->isFileBundle() ? vesk::Util::getFileExtNoDot(bundle->getTarget())
                                          : vesk::Util::formatDirectoryContent(contentOf(bundle));
        case BUNDLE_PROP_STATUS:
            return statusText(bundle);
        case BUNDLE_PROP_PRIORITY:
            return vesk::CoreUtil::getPriorityText(static_cast<int>(bundle->getPriority()));
        case BUNDLE_PROP_SOURCES:
            return sourcesText(bundle);
        default:
            return {};
    }
}

// All numbers go through double, which holds whole numbers exactly up to 2^53, far above usual
// byte counts and times in seconds. A property without a numeric form yields 0.
double getBundleNumber(const BundlePtr& bundle, int property) {
    switch (property) {
        case BUNDLE_PROP_SIZE:
            return static_cast<double>(bundle->getSize());
        case BUNDLE_PROP_BYTES_DOWNLOADED:
            return static_cast<double>(bundle->getDownloadedBytes());
        case BUNDLE_PROP_PRIORITY:
            return static_cast<double>(bundle->getPriority());
        case BUNDLE_PROP_TIME_ADDED:
            return static_cast<double>(bundle->getTimeAdded());
        case BUNDLE_PROP_TIME_FINISHED:
            // Unlike the time added, this is read under the queue's lock; the cast is applied to
            // the value after the lock is released.
            return static_cast<double>(
                QueueManager::getInstance()->readLocked([&bundle] { return bundle->getTimeFinished(); }));
        case BUNDLE_PROP_SPEED:
            return static_cast<double>(bundle->getSpeed());
        case BUNDLE_PROP_SECONDS_LEFT:
            return static_cast<double>(bundle->getSecondsLeft());
        default:
            return 0;
    }
}

int compareBundles(const BundlePtr& a, const BundlePtr& b, int property) {
    switch (property) {
        case BUNDLE_PROP_NAME:
        case BUNDLE_PROP_TYPE: {
            // The kind decides first, so directory bundles and file bundles form two groups, and
            // names or types are compared only within a group.
            if (const auto kind = compareFlagLast(a->isFileBundle(), b->isFileBundle()); kind != 0) {
                return kind;
            }
            return property == BUNDLE_PROP_NAME ? vesk::Util::compareNoCase(a->getName(), b->getName())
                                                : compareTypes(a, b);
        }
        case BUNDLE_PROP_STATUS: {
            const auto statusA = a->getStatus();
            const auto statusB = b->getStatus();
            // Past this test the values differ, so one of them is strictly greater. Bundles of
            // equal status are ordered by percentage rather than by bytes, which keeps bundles of
            // different sizes comparable.
            if (statusA != statusB) {
                return statusA >= statusB ? 1 : -1;
            }
            return comparePercentages(a->getPercentage(a->getDownloadedBytes()),
                                      b->getPercentage(b->getDownloadedBytes()));
        }
        case BUNDLE_PROP_PRIORITY:
        case BUNDLE_PROP_SOURCES: {
            // Downloaded bundles go after all others, whatever their priority or sources; the
            // values count only between two bundles with the same flag.
            if (const auto downloaded = compareFlagLast(a->isDownloaded(), b->isDownloaded()); downloaded != 0) {
                return downloaded;
            }
            if (property == BUNDLE_PROP_PRIORITY) {
                // Only the sign matters: priorities with the values 5 and 3 give 2, which puts a
                // after b.
                return static_cast<int>(a->getPriority()) - static_cast<int>(b->getPriority());
            }
            auto* queue = QueueManager::getInstance();
            return compareSourceCounts(queue->getSourceCount(a), queue->getSourceCount(b));
        }
        // The remaining properties are sorted as TEXT or NUMERIC in the table and have no order of
        // their own here.
        default:
            return 0;
    }
}

// Has a case for exactly the properties whose serialization is CUSTOM in the table; any other
// yields JSON null. Sources go out as the two counts, not as the formatted text that
// getBundleString returns.
nlohmann::json serializeBundleProperty(const BundlePtr& bundle, int property) {
    switch (property) {
        case BUNDLE_PROP_TYPE:
            return bundle->isFileBundle() ? Serializer::fileTypeToJson(bundle->getTarget())
                                          : Serializer::folderTypeToJson(contentOf(bundle));
        case BUNDLE_PROP_STATUS:
            return statusToJson(bundle);
        case BUNDLE_PROP_PRIORITY:
            return Serializer::priorityToJson(*bundle);
        case BUNDLE_PROP_SOURCES: {
            const auto [online, total] = QueueManager::getInstance()->getSourceCount(bundle);
            return Serializer::sourceCountToJson(online, total);
        }
        default:
            return nullptr;
    }
}

} // namespace webserver

namespace vesk {

// Defined in vesk, beside the bundle type, so that an unqualified call from a template can find it
// by argument-dependent lookup.
uint32_t itemIdOf(const BundlePtr& bundle) {
    return bundle->getToken();
}

} // namespace vesk

/*
 * Describes a transfer record to the views, routes and events that show it. A table gives each
 * property its name and its way of being filtered, serialised and sorted, and a handler ties it to
 * the functions below. Plain values come from the text and number getters; status, user and flags
 * have comparisons of their own, and structured values are built in serializeTransferProperty.
 * Fields that must agree with each other are copied in a single read, because a running transfer
 * may change between two reads.
 */
#include "listview/TransferProperties.h"

#include "api/Serializer.h"
#include "api/TextFormat.h"

#include <torvane/ResourceManager.h>
#include <torvane/StringMatch.h>
#include <torvane/Transfer.h>
#include <torvane/Util.h>

#include <algorithm>

namespace webserver {

using vesk::TransferInfo;
using vesk::TransferInfoPtr;
using Fields = vesk::TransferInfo::Fields;

// Each CUSTOM serialisation has its case in serializeTransferProperty and each CUSTOM sort its
// case in compareTransfers. The methods are independent: "type" is serialised as an object but
// sorted by the text of getTransferString, and "queue_file_id" is custom so that 0 can become
// null.
const PropertyList transferProperties = {
    {TRANSFER_PROP_NAME, "name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {TRANSFER_PROP_TARGET, "target", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {TRANSFER_PROP_TYPE, "type", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::TEXT},
    {TRANSFER_PROP_DOWNLOAD, "download", FilterType::NUMERIC_OTHER, SerializationMethod::BOOL, SortMethod::NUMERIC},
    {TRANSFER_PROP_SIZE, "size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {TRANSFER_PROP_STATUS, "status", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {TRANSFER_PROP_BYTES_TRANSFERRED, "bytes_transferred", FilterType::SIZE, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
    {TRANSFER_PROP_USER, "user", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {TRANSFER_PROP_TIME_STARTED, "time_started", FilterType::TIME, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
    {TRANSFER_PROP_SPEED, "speed", FilterType::SPEED, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {TRANSFER_PROP_SECONDS_LEFT, "seconds_left", FilterType::TIME, SerializationMethod::NUMERIC,
     SortMethod::NUMERIC},
    {TRANSFER_PROP_IP, "ip", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::TEXT},
    {TRANSFER_PROP_FLAGS, "flags", FilterType::LIST_TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
    {TRANSFER_PROP_ENCRYPTION, "encryption", FilterType::TEXT, SerializationMethod::CUSTOM, SortMethod::TEXT},
    {TRANSFER_PROP_QUEUE_FILE_ID, "queue_file_id", FilterType::NUMERIC_OTHER, SerializationMethod::CUSTOM,
     SortMethod::NUMERIC},
};

// Must stay below the table, which is initialised first because it is defined first in this file.
const PropertyItemHandler<TransferInfoPtr> transferPropertyHandler(transferProperties, getTransferString,
                                                                   getTransferNumber, compareTransfers,
                                                                   serializeTransferProperty, matchTransfer);

namespace {

std::string nameOf(const TransferInfoPtr& transfer) {
    return transfer->read([](const Fields& f) { return transferName(f.type, f.target); });
}

// Returns a copy, so that nicks and user JSON are worked out after the read has ended.
vesk::HintedUser userOf(const TransferInfoPtr& transfer) {
    return transfer->read([](const Fields& f) { return f.user; });
}

// Trees are not counted as lists: typeToJson describes them by their target, like ordinary files.
bool isFileList(int type) {
    return type == vesk::Transfer::TYPE_FULL_LIST || type == vesk::Transfer::TYPE_PARTIAL_LIST;
}

// Only sorting reads it: one flag alone, otherwise the flags in brackets.
std::string flagsText(const std::set<std::string>& flags) {
    // The flag "S" alone gives "S", while "A" and "S" give "[A, S]". As "[" (91) follows the
    // capital letters in byte order, the bracketed text sorts after "S" (83).
    if (flags.size() == 1) {
        return *flags.begin();
    }
    return "[" + vesk::Util::joinStrings(", ", std::vector<std::string>(flags.begin(), flags.end())) + "]";
}

// A size of zero or less gives 0, which also avoids the division. The bytes become a double before
// the multiplication, so large counts cannot overflow: 512 of 2048 gives 25.
double percentDone(int64_t bytes, int64_t size) {
    return size > 0 ? static_cast<double>(bytes) * 100 / static_cast<double>(size) : 0;
}

// What the status order needs from one transfer, copied together so that the state, text and
// progress come from the same moment.
struct StatusKey {
    int state;
    std::string statusString;
    int64_t bytesTransferred;
    int64_t size;
};

StatusKey statusKeyOf(const TransferInfoPtr& transfer) {
    return transfer->read([](const Fields& f) { return StatusKey{f.state, f.statusString, f.bytesTransferred, f.size}; });
}

// The state's number decides first. Within the same state, running transfers go by percentage and
// the others by their status text.
int compareStatus(const TransferInfoPtr& a, const TransferInfoPtr& b) {
    const auto first = statusKeyOf(a);
    const auto second = statusKeyOf(b);
    if (first.state != second.state) {
        return first.state >= second.state ? 1 : -1;
    }
    // Both states are equal from here on, so testing the first one is enough.
    if (first.state != TransferInfo::STATE_RUNNING) {
        return vesk::Util::naturalCompare(first.statusString, second.statusString);
    }
    // Without a known size on either side there is no progress to compare. If just one size is
    // unknown, that transfer counts as 0 percent and comes before one that has made progress.
    if (first.size <= 0 && second.size <= 0) {
        return 0;
    }
    const auto percentA = percentDone(first.bytesTransferred, first.size);
    const auto percentB = percentDone(second.bytesTransferred, second.size);
    return percentB > percentA ? -1 : percentA == percentB ? 0 : 1;
}

// The direction is compared before the nicks, so in ascending order all downloads form one block
// ahead of the uploads.
int compareUsers(const TransferInfoPtr& a, const TransferInfoPtr& b) {
    if (a->isDownload() != b->isDownload()) {
        return a->isDownload() ? -1 : 1;
    }
    return vesk::Util::naturalCompare(TextFormat::formatNicks(userOf(a)), TextFormat::formatNicks(userOf(b)));
}

int compareFlags(const TransferInfoPtr& a, const TransferInfoPtr& b) {
    const auto first = flagsText(a->read([](const Fields& f) { return f.flags; }));
    const auto second = flagsText(b->read([](const Fields& f) { return f.flags; }));
    return first.compare(second) < 0 ? -1 : first == second ? 0 : 1;
}

nlohmann::json typeToJson(const TransferInfoPtr& transfer) {
    // Type and target are copied in one read, so a list type is never paired with the target of
    // another moment.
    const auto [type, target] = transfer->read([](const Fields& f) { return std::make_pair(f.type, f.target); });
    // Tested before the type, so even a file list without a target gives null.
    if (target.empty()) {
        return nullptr;
    }
    if (isFileList(type)) {
        return {{"id", "file"}, {"content_type", "filelist"}, {"str", transferName(type, target)}};
    }
    return Serializer::fileTypeToJson(target);
}

} // namespace

std::string transferStateId(int state) {
    switch (state) {
        case TransferInfo::STATE_WAITING:
            return "waiting";
        case TransferInfo::STATE_FAILED:
            return "failed";
        case TransferInfo::STATE_RUNNING:
            return "running";
        case TransferInfo::STATE_FINISHED:
            return "finished";
        default:
            return {};
    }
}

// Works on plain values and does not touch the record, so nameOf can call it inside a read and
// typeToJson after one. A tree for "/data/film.mkv" gives "TTH: film.mkv".
std::string transferName(int type, const std::string& target) {
    switch (type) {
        case vesk::Transfer::TYPE_FULL_LIST:
            return vesk::ResourceManager::getString(vesk::ResourceManager::TypeFileList);
        case vesk::Transfer::TYPE_PARTIAL_LIST:
            return vesk::ResourceManager::getString(vesk::ResourceManager::TypeFileListPartial);
        case vesk::Transfer::TYPE_TREE:
            return "TTH: " + vesk::Util::getFileName(target);
        default:
            return vesk::Util::getFileName(target);
    }
}

std::string getTransferString(const TransferInfoPtr& transfer, int property) {
    switch (property) {
        case TRANSFER_PROP_NAME:
            return nameOf(transfer);
        case TRANSFER_PROP_TARGET:
            return transfer->read([](const Fields& f) { return f.target; });
        case TRANSFER_PROP_TYPE:
            // The extension without its dot, such as "mkv", is what sorting and text filters see;
            // the JSON of typeToJson carries more.
            return transfer->read([](const Fields& f) { return vesk::Util::getFileExtNoDot(f.target); });
        case TRANSFER_PROP_STATUS:
            return transfer->read([](const Fields& f) { return f.statusString; });
        case TRANSFER_PROP_USER:
            return TextFormat::formatNicks(userOf(transfer));
        case TRANSFER_PROP_IP:
            return transfer->read([](const Fields& f) { return f.ip; });
        case TRANSFER_PROP_ENCRYPTION:
            return transfer->read([](const Fields& f) { return f.encryption; });
        // Flags end up here as well: they are sorted by compareFlags and filtered by
        // matchTransfer, neither of which uses this getter.
        default:
            return {};
    }
}

double getTransferNumber(const TransferInfoPtr& transfer, int property) {
    // Answered before the read because the direction is asked of the record itself and not of its
    // fields.
    if (property == TRANSFER_PROP_DOWNLOAD) {
        return transfer->isDownload() ? 1 : 0;
    }
    // The explicit double lets the branches return integers and doubles alike; without it the
    // differing types would not compile.
    return transfer->read([property](const Fields& f) -> double {
        switch (property) {
            case TRANSFER_PROP_SIZE:
                return static_cast<double>(f.size);
            case TRANSFER_PROP_STATUS:
                return f.state;
            case TRANSFER_PROP_BYTES_TRANSFERRED:
                return static_cast<double>(f.bytesTransferred);
            case TRANSFER_PROP_TIME_STARTED:
                return static_cast<double>(f.started);
            case TRANSFER_PROP_SPEED:
                return static_cast<double>(f.speed);
            case TRANSFER_PROP_SECONDS_LEFT:
                return static_cast<double>(f.timeLeft);
            // Gives 0 for a transfer without a queued file, so those sort together;
            // serializeTransferProperty turns that 0 into null.
            case TRANSFER_PROP_QUEUE_FILE_ID:
                return f.queueItemId;
            default:
                return 0;
        }
    });
}

int compareTransfers(const TransferInfoPtr& a, const TransferInfoPtr& b, int property) {
    switch (property) {
        case TRANSFER_PROP_STATUS:
            return compareStatus(a, b);
        case TRANSFER_PROP_USER:
            return compareUsers(a, b);
        case TRANSFER_PROP_FLAGS:
            return compareFlags(a, b);
        default:
            return 0;
    }
}

nlohmann::json serializeTransferProperty(const TransferInfoPtr& transfer, int property) {
    switch (property) {
        case TRANSFER_PROP_TYPE:
            return typeToJson(transfer);
        case TRANSFER_PROP_STATUS:
            return transfer->read([](const Fields& f) {
                // The id is a fixed word for the state, and the text is the transfer's current
                // status message. Both come from the same read.
                return nlohmann::json{{"id", transferStateId(f.state)}, {"str", f.statusString}};
            });
        case TRANSFER_PROP_USER:
            return Serializer::hintedUserToJson(userOf(transfer));
        case TRANSFER_PROP_IP:
            // The inner read finishes before the call, so the address is passed on as a copy and
            // the country lookup does not hold the record.
            return Serializer::ipWithCountryToJson(transfer->read([](const Fields& f) { return f.ip; }));
        case TRANSFER_PROP_FLAGS:
            // The set makes this a sorted array, and a transfer without flags gives [].
            return transfer->read([](const Fields& f) { return nlohmann::json(f.flags); });
        case TRANSFER_PROP_ENCRYPTION:
            return transfer->read([](const Fields& f) {
                // The encryption text and the presence of the flag "S" are taken in the same read,
                // so they match each other.
                return Serializer::encryptionToJson(f.encryption, f.flags.count("S") != 0);
            });
        case TRANSFER_PROP_QUEUE_FILE_ID:
            return transfer->read([](const Fields& f) {
                // Both branches are made JSON values because the conditional operator needs a
                // common type.
                return f.queueItemId != 0 ? nlohmann::json(f.queueItemId) : nlohmann::json(nullptr);
            });
        default:
            return nullptr;
    }
}

// Flags are a list of texts, so the pattern is tried on them one by one and the number is ignored.
bool matchTransfer(const TransferInfoPtr& transfer, int property, const vesk::StringMatch& matcher,
                   double /*numericValue*/) {
    if (property != TRANSFER_PROP_FLAGS) {
        return false;
    }
    const auto flags = transfer->read([](const Fields& f) { return f.flags; });
    // One matching flag is enough. For a transfer without flags any_of is false, so no pattern
    // finds it.
    return std::any_of(flags.begin(), flags.end(), [&](const std::string& flag) { return matcher.match(flag); });
}

} // namespace webserver

namespace vesk {

uint32_t itemIdOf(const TransferInfoPtr& transfer) {
    return transfer->getId();
}

} // namespace vesk

/*
 * Builds a transfer's record and copies its fields out whole under the lock, never half-changed.
 */
#include "TransferInfo.h"

namespace vesk {

TransferInfo::TransferInfo(const HintedUser& user, bool download, std::string token, uint32_t id)
    : download(download), id(id), token(std::move(token)) {
    fields.user = user;
}

TransferInfo::Fields TransferInfo::getFields() const {
    Lock l(cs);
    return fields;
}

} // namespace vesk

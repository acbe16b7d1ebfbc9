#ifndef TORVANE_MESSAGEID_H
#define TORVANE_MESSAGEID_H

#include <cstdint>

namespace vesk {

// Chat and log messages draw their identifiers from one process-wide counter, so identifiers are
// unique across both kinds and increase in creation order; the first one is 1.
using MessageId = uint64_t;

MessageId nextMessageId() noexcept;

} // namespace vesk

#endif

/*
 * Hands out identifiers by atomic increment, so concurrent callers get different ones.
 */
#include "MessageId.h"

#include <atomic>

namespace vesk {

namespace {

std::atomic<MessageId> messageCounter { 1 };

} // namespace

MessageId nextMessageId() noexcept {
    return messageCounter.fetch_add(1);
}

} // namespace vesk

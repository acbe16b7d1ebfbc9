/*
 * Gathers entries under a spin lock; the first push after a take is told to post the delivery.
 */
#include "server/TrafficQueue.h"

#include <utility>

namespace webserver {

bool TrafficQueue::push(Entry entry) {
    vesk::SpinLockGuard l(lock);
    entries.push_back(std::move(entry));
    if (deliveryPosted) {
        return false;
    }
    deliveryPosted = true;
    return true;
}

std::vector<TrafficQueue::Entry> TrafficQueue::take() {
    std::vector<Entry> taken;
    vesk::SpinLockGuard l(lock);
    // Swapping moves no entries, however many have gathered.
    taken.swap(entries);
    deliveryPosted = false;
    return taken;
}

} // namespace webserver

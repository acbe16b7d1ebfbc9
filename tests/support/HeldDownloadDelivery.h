#ifndef TORVANE_TESTS_HELDDOWNLOADDELIVERY_H
#define TORVANE_TESTS_HELDDOWNLOADDELIVERY_H

#include <torvane/DownloadManagerListener.h>

#include <future>

namespace vesk::test {

// Holds a connection thread inside the delivery of a download's Starting event, after the listeners
// added before it got the event and before those added after it do, until released.
class HeldDownloadDelivery : public DownloadManagerListener {
public:
    std::promise<void> entered;
    std::promise<void> release;

    void on(Starting, Download*) noexcept override {
        entered.set_value();
        release.get_future().wait();
    }
};

} // namespace vesk::test

#endif

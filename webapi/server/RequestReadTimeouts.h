#ifndef TORVANE_WEBAPI_REQUESTREADTIMEOUTS_H
#define TORVANE_WEBAPI_REQUESTREADTIMEOUTS_H

#include "server/EndpointTypes.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace webserver {

// Bounds the time a new connection may take to deliver its request (TLS handshake, headers and
// body; a body that keeps coming gets a new period each time), so that idle or half-sent
// connections cannot hold descriptors for ever. Started when the
// socket is set up, cancelled when the request reaches the HTTP or open handler; answers that are
// deferred or slow to write are not timed. Called on the I/O threads; the owner must outlive the
// I/O context's handlers.
class RequestReadTimeouts {
public:
    static constexpr long defaultLimitMillis = 5000;

    template <typename ConnectionPtr>
    void start(const ConnectionPtr& connection, const ConnectionHandle& handle) {
        arm(connection, handle, 0);
    }

    void cancel(const ConnectionHandle& handle);

    void setLimit(long millis) noexcept { limitMillis = millis; }

private:
    using TimerPtr = std::shared_ptr<boost::asio::steady_timer>;

    // A body that grew since the last look gets another period: a large upload on a slow link may
    // take longer than one, and only a connection that stopped sending is dropped.
    template <typename ConnectionPtr>
    void arm(const ConnectionPtr& connection, const ConnectionHandle& handle, size_t bodyBytes) {
        std::weak_ptr<typename ConnectionPtr::element_type> weakConnection = connection;
        auto timer = connection->set_timer(limitMillis, [this, handle, weakConnection,
                                                         bodyBytes](const std::error_code& error) {
            // Runs on the connection's strand, so the socket and the request are not in use by another
            // handler. A timer that expired just as its request was taken is no longer pending.
            const auto expired = weakConnection.lock();
            if (error || !expired || !isPending(handle)) {
                forget(handle);
                return;
            }
            const auto received = expired->get_request().get_body().size();
            if (received > bodyBytes) {
                arm(expired, handle, received);
                return;
            }
            forget(handle);
            boost::system::error_code ignored;
            expired->get_raw_socket().close(ignored);
        });
        std::lock_guard<std::mutex> l(mutex);
        timers[handle] = std::move(timer);
    }

    bool isPending(const ConnectionHandle& handle);

    void forget(const ConnectionHandle& handle);

    std::atomic<long> limitMillis{defaultLimitMillis};
    std::mutex mutex;
    std::map<ConnectionHandle, TimerPtr, std::owner_less<ConnectionHandle>> timers;
};

} // namespace webserver

#endif

#ifndef TORVANE_WEBAPI_STRANDWRAPPEDHANDLEREXECUTOR_H
#define TORVANE_WEBAPI_STRANDWRAPPEDHANDLEREXECUTOR_H

// websocketpp keeps each connection's handlers on its strand with strand::wrap. Boost.Asio 1.74
// runs the inner steps of a composed operation (a TLS stream's read, write or shutdown) through the
// handler's associated executor instead of wrap's invoke hook, so without this those steps of one
// connection could run on two server threads at once. Include it before any websocketpp transport
// header, in every file that includes one.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context_strand.hpp>

namespace boost::asio {

template <typename Handler, typename IsContinuation, typename Executor>
struct associated_executor<detail::wrapped_handler<io_context::strand, Handler, IsContinuation>, Executor> {
    using type = io_context::strand;

    static type get(const detail::wrapped_handler<io_context::strand, Handler, IsContinuation>& handler,
                    const Executor& = Executor()) noexcept {
        return handler.dispatcher_;
    }
};

} // namespace boost::asio

#endif

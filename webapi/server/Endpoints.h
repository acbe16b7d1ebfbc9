#ifndef TORVANE_WEBAPI_ENDPOINTS_H
#define TORVANE_WEBAPI_ENDPOINTS_H

#include "server/EndpointTypes.h"
#include "server/LibraryLog.h"
#include "server/StrandWrappedHandlerExecutor.h"

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace webserver {

// The library closes the acceptor before it leaves the listening state, so an accept loop restarting on an
// I/O thread could start on a closed acceptor while another thread stops listening. Restarting the
// accept, asking whether it listens and stopping are made mutually exclusive here.
template <typename TransportConfig>
class GuardedAcceptTransport : public websocketpp::transport::asio::endpoint<TransportConfig> {
    using Base = websocketpp::transport::asio::endpoint<TransportConfig>;

public:
    void async_accept(typename Base::transport_con_ptr connection, websocketpp::transport::accept_handler callback,
                      websocketpp::lib::error_code& error) {
        std::lock_guard<std::mutex> l(acceptMutex);
        auto strand = connection->get_strand();
        Base::async_accept(std::move(connection), pausedAfterFailure(std::move(callback), std::move(strand)), error);
    }

    void stop_listening(websocketpp::lib::error_code& error) {
        std::lock_guard<std::mutex> l(acceptMutex);
        Base::stop_listening(error);
    }

    bool is_listening() const {
        std::lock_guard<std::mutex> l(acceptMutex);
        return Base::is_listening();
    }

private:
    // The library takes the next connection at once after a failed accept. Out of descriptors, a
    // waiting peer keeps the listener readable, and those retries would spin an I/O thread for as long
    // as the shortage lasts; after a failure, the retry waits a little.
    websocketpp::transport::accept_handler pausedAfterFailure(websocketpp::transport::accept_handler callback,
                                                              std::shared_ptr<boost::asio::io_context::strand> strand) {
        return [&context = Base::get_io_service(), callback = std::move(callback),
                strand = std::move(strand)](const websocketpp::lib::error_code& error) mutable {
            if (!error || error == websocketpp::error::make_error_code(websocketpp::error::operation_canceled)) {
                callback(error);
                return;
            }
            auto pause = std::make_shared<boost::asio::steady_timer>(context, acceptRetryPause);
            auto& timer = *pause;
            timer.async_wait(strand->wrap([pause = std::move(pause), callback = std::move(callback),
                                           error](const boost::system::error_code&) { callback(error); }));
        };
    }

    static constexpr std::chrono::milliseconds acceptRetryPause{100};

    mutable std::mutex acceptMutex;
};

// Both endpoints log through the core log; the developer channels are compiled out.
template <typename Base, typename Socket, typename Self>
struct EndpointConfig : Base {
    using type = Self;
    using concurrency_type = typename Base::concurrency_type;
    using request_type = typename Base::request_type;
    using response_type = typename Base::response_type;
    using alog_type = LibraryLog<concurrency_type, websocketpp::log::alevel>;
    using elog_type = LibraryLog<concurrency_type, websocketpp::log::elevel>;

    static const websocketpp::log::level alog_level = websocketpp::log::alevel::all ^ websocketpp::log::alevel::devel;
    static const websocketpp::log::level elog_level = websocketpp::log::elevel::all ^ websocketpp::log::elevel::devel;

    struct transport_config : Base::transport_config {
        using concurrency_type = EndpointConfig::concurrency_type;
        using alog_type = EndpointConfig::alog_type;
        using elog_type = EndpointConfig::elog_type;
        using request_type = EndpointConfig::request_type;
        using response_type = EndpointConfig::response_type;
        using socket_type = Socket;
    };
    using transport_type = GuardedAcceptTransport<transport_config>;
};

struct PlainEndpointConfig : EndpointConfig<websocketpp::config::asio,
                                            websocketpp::transport::asio::basic_socket::endpoint, PlainEndpointConfig> {};
struct TlsEndpointConfig : EndpointConfig<websocketpp::config::asio_tls,
                                          websocketpp::transport::asio::tls_socket::endpoint, TlsEndpointConfig> {};

// The peer's address as text (IPv6 without brackets); empty when it cannot be read, as when the
// connection is gone already.
template <typename ConnectionPtr>
std::string remoteAddress(const ConnectionPtr& connection) {
    boost::system::error_code error;
    const auto endpoint = connection->get_raw_socket().remote_endpoint(error);
    return error ? std::string() : endpoint.address().to_string();
}

} // namespace webserver

#endif

#ifndef TORVANE_WEBAPI_ENDPOINTTYPES_H
#define TORVANE_WEBAPI_ENDPOINTTYPES_H

#include <memory>

// Names of the two endpoint types for headers that only pass them around; server/Endpoints.h
// defines them.
namespace websocketpp {
template <typename config>
class server;
}

namespace webserver {

struct PlainEndpointConfig;
struct TlsEndpointConfig;
using PlainServer = websocketpp::server<PlainEndpointConfig>;
using TlsServer = websocketpp::server<TlsEndpointConfig>;

// Identifies one connection in every call to its endpoint; ordered by the owner, so an expired
// handle still compares.
using ConnectionHandle = std::weak_ptr<void>;

} // namespace webserver

#endif

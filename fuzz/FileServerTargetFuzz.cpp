// Request targets of the file server from hostile text: "/view/" and "/proxy" targets through the
// file server without a session (their URL and query splitting and the token lookup), the proxy's
// "url" value through the unescaper, and the text as a download's status line. Every view or proxy
// target without a session is refused with 401, and only a non-empty token is ever looked up.
#include "support/FuzzEnvironment.h"

#include "server/FileServer.h"
#include "server/HttpUtil.h"

#include <torvane/Util.h>

#include <cstdint>
#include <string>

namespace {

using vesk::Util;
using vesk::fuzz::FuzzEnvironment;
using namespace webserver;

void checkFileServer(const std::string& target) {
    static std::string lookedUp;
    static FileServer server([](const std::string& token) {
        lookedUp = token;
        return SessionPtr();
    });

    HttpRequest request;
    request.set_method("GET");
    request.set_uri(target);
    std::string output;
    HttpHeaders headers;
    lookedUp = "<none>";
    const auto status = server.handleRequest(request, output, headers, nullptr, [] {
        FuzzEnvironment::require(false, "nothing is deferred without a session");
        return FileServer::Completion();
    });
    FuzzEnvironment::require(status == 401 && output == "Not authorized", "a target without a session is refused");
    FuzzEnvironment::require(lookedUp != "", "an empty token is never looked up");
}

void checkProxyUrl(const std::string& target) {
    std::string protocol, host, port, path, query, fragment;
    Util::decodeUrl(target, protocol, host, port, path, query, fragment);
    const auto values = Util::decodeQuery(query);
    const auto url = values.find("url");
    if (url == values.end()) {
        return;
    }
    std::string unescaped;
    if (HttpUtil::unescapeUrl(url->second, unescaped)) {
        FuzzEnvironment::require(unescaped.size() <= url->second.size(), "unescaping never lengthens a text");
    }
}

void checkStatusLine(const std::string& line) {
    int code = 0;
    std::string reason;
    if (HttpUtil::parseStatus(line, code, reason)) {
        FuzzEnvironment::require(line.size() >= reason.size() &&
                                     line.compare(line.size() - reason.size(), reason.size(), reason) == 0,
                                 "the reason is the end of the line");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzEnvironment::get();
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto target = (data[0] % 2 == 0 ? "/view/" : "/proxy?") + rest;
    checkFileServer(target);
    checkProxyUrl(target);
    checkStatusLine(rest);
    return 0;
}

#include "api/ApiRouter.h"

#include "api/JsonException.h"
#include "api/RequestException.h"
#include "api/WebUserManager.h"
#include "modules/SessionApi.h"
#include "server/WebServerManager.h"
#include "server/WebSocket.h"

#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace webserver {

json ApiRouter::parsingFailed(const std::exception& e) {
    return ApiRequest::makeErrorJson(std::string("Parsing failed: ") + e.what());
}

size_t ApiRouter::bodyValueLimit(const SessionPtr& session) {
    return session ? std::numeric_limits<size_t>::max() : ApiRequest::MAX_UNAUTHENTICATED_VALUES;
}

void ApiRouter::handleSocketRequest(const std::string& message, const WebSocketPtr& socket, bool secure) {
    int callbackId = -1;
    json data;
    json error;
    try {
        auto parsed = WebSocket::parseApiRequest(message, callbackId, bodyValueLimit(socket->getSession()));
        // The defer handler is called, if at all, during the dispatch below.
        struct Road {
            const WebSocketPtr& socket;
            int callbackId;
            bool deferred = false;
        } road{socket, callbackId};
        ApiRequest::DeferHandler defer = [&road]() -> ApiRequest::CompletionFunction {
            road.deferred = true;
            return [socket = road.socket, callbackId = road.callbackId](int status, const json& answerData,
                                                                       const json& answerError) {
                socket->sendResponse(answerData, answerError, status, callbackId);
            };
        };

        ApiRequest request(socket->getUrl() + parsed.path, parsed.method, std::move(parsed.data), socket->getSession(),
                           defer, data, error);
        const auto status = dispatchRequest(request, secure, socket, socket->getIp());
        if (!road.deferred) {
            socket->sendResponse(data, error, status, callbackId);
        }
    } catch (const std::exception& e) {
        socket->sendResponse(nullptr, parsingFailed(e), 400, callbackId);
    }
}

int ApiRouter::handleHttpApiRequest(const std::string& url, const HttpRequest& request, json& data, json& error,
                                    bool secure, const std::string& ip, const SessionPtr& session,
                                    const ApiRequest::DeferHandler& defer) {
    try {
        const auto& body = request.get_body();
        ApiRequest apiRequest(url, request.get_method(), body.empty() ? json() : ApiRequest::parseBody(body, bodyValueLimit(session)), session, defer,
                              data, error);
        return dispatchRequest(apiRequest, secure, nullptr, ip);
    } catch (const std::exception& e) {
        error = parsingFailed(e);
        return 400;
    }
}

int ApiRouter::dispatchRequest(ApiRequest& request, bool secure, const WebSocketPtr& socket, const std::string& ip) {
    if (request.getApiVersion() != 1) {
        request.setErrorMessage("Unsupported API version");
        return 412;
    }

    return runGuarded(request, [&] {
        const auto& session = request.getSession();
        if (!session) {
            if (request.getSection() == "sessions") {
                return handleUnauthenticatedRequest(request, secure, socket, ip);
            }
            request.setErrorMessage("Not authorized");
            return 401;
        }
        if (!isRegistered(session)) {
            // Ended after the socket or the header handed it over: a logout, an expiry or a change
            // of its user must stop what its client sent before it heard of the end.
            request.setErrorMessage("Not authorized");
            return 401;
        }
        if (!transportAllowed(*session, secure)) {
            request.setErrorMessage("Protocol mismatch");
            return 406;
        }
        session->markActive();
        return session->dispatchRequest(request);
    });
}

int ApiRouter::handlerFailed(ApiRequest& request) {
    try {
        throw;
    } catch (const JsonException& e) {
        request.setErrorJson(e.getErrorJson());
        return 422;
    } catch (const RequestException& e) {
        request.setErrorMessage(e.what());
        return e.getCode();
    } catch (const std::out_of_range& e) {
        return internalError(request, e);
    } catch (const std::length_error& e) {
        return internalError(request, e);
    } catch (const std::bad_function_call& e) {
        return internalError(request, e);
    } catch (const std::bad_alloc& e) {
        return internalError(request, e);
    } catch (const std::bad_cast& e) {
        return internalError(request, e);
    } catch (const std::exception& e) {
        request.setErrorMessage(e.what());
        return 400;
    }
}

int ApiRouter::internalError(ApiRequest& request, const std::exception& e) {
    WebServerManager::logMessage("Internal error in " + request.getMethodText() + " " + request.getUrl() + ": " +
                                     e.what(),
                                 vesk::LogMessage::SEV_ERROR);
    request.setErrorMessage("Internal server error");
    return 500;
}

int ApiRouter::handleUnauthenticatedRequest(ApiRequest& request, bool secure, const WebSocketPtr& socket,
                                            const std::string& ip) {
    const auto& tokens = request.getPathTokens();
    if (!tokens.empty() && request.getMethod() == ApiRequest::METHOD_POST) {
        if (tokens.front() == "authorize") {
            return SessionApi::handleLogin(request, secure, socket, ip);
        }
        if (tokens.front() == "socket") {
            return SessionApi::handleSocketConnect(request, secure, socket);
        }
    }
    request.setErrorMessage("Invalid command/method (not authenticated)");
    return 400;
}

bool ApiRouter::isRegistered(const SessionPtr& session) {
    return session->getServer().getUserManager().getSessionById(session->getId()) == session;
}

bool ApiRouter::transportAllowed(const Session& session, bool secure) noexcept {
    switch (session.getSessionType()) {
        case Session::TYPE_BASIC_AUTH:
            return true;
        case Session::TYPE_SECURE:
            return secure;
        default:
            return !secure;
    }
}

} // namespace webserver

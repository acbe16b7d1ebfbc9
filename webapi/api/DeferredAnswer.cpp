#include "api/DeferredAnswer.h"

namespace webserver {

DeferredAnswer::DeferredAnswer(ApiRequest::CompletionFunction completion)
    : state(std::make_shared<State>(std::move(completion))) {}

void DeferredAnswer::operator()(int status, const json& data, const json& error) const {
    state->answer(status, data, error);
}

void DeferredAnswer::State::answer(int status, const json& data, const json& error) {
    if (!answered.exchange(true)) {
        completion(status, data, error);
    }
}

DeferredAnswer::State::~State() {
    try {
        answer(DROPPED_STATUS, nullptr, ApiRequest::makeErrorJson("The session or entity of this request is gone"));
    } catch (...) {
        // The transport that would carry the answer is gone as well.
    }
}

} // namespace webserver

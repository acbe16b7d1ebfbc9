#ifndef TORVANE_WEBAPI_DEFERREDANSWER_H
#define TORVANE_WEBAPI_DEFERREDANSWER_H

#include "api/ApiRequest.h"

#include <atomic>
#include <memory>

namespace webserver {

// The answer of a call whose handler returned 303, carried by the task that finishes the work.
// Copies share one answer, which is sent once. When the last copy goes unanswered (the task was
// dropped because its session or entity went away), the caller is told so instead of waiting for
// an answer that never comes. Callable from any thread.
class DeferredAnswer {
public:
    static constexpr int DROPPED_STATUS = 410;

    explicit DeferredAnswer(ApiRequest::CompletionFunction completion);

    void operator()(int status, const json& data = nullptr, const json& error = nullptr) const;

private:
    struct State {
        explicit State(ApiRequest::CompletionFunction completion) : completion(std::move(completion)) {}
        ~State();
        void answer(int status, const json& data, const json& error);

        const ApiRequest::CompletionFunction completion;
        std::atomic<bool> answered{false};
    };

    std::shared_ptr<State> state;
};

} // namespace webserver

#endif

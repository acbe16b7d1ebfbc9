#ifndef TORVANE_WEBAPI_DEFERREDANSWER_H
#define TORVANE_WEBAPI_DEFERREDANSWER_H

#include "api/ApiRequest.h"
#include "api/JsonException.h"

#include <atomic>
#include <exception>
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

    // Runs a task's work; a failure is the answer: 400 with a field error's object, or with any
    // other exception's text.
    template <class Work>
    void answerFailures(const Work& work) const {
        try {
            work();
        } catch (const JsonException& e) {
            (*this)(400, nullptr, e.getErrorJson());
        } catch (const std::exception& e) {
            (*this)(400, nullptr, ApiRequest::makeErrorJson(e.what()));
        }
    }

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

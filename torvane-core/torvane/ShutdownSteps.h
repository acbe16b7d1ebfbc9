#ifndef TORVANE_SHUTDOWNSTEPS_H
#define TORVANE_SHUTDOWNSTEPS_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace vesk {

// Runs the steps of a shut-down so that none of them can stop the rest: a step that throws is
// reported and the next one runs; a step that waits for other threads gets a deadline, after which it
// is left running on a thread of its own and the shut-down goes on without it.
//
// Once a step has been given up on, the objects it works on may still be in use by that thread, so
// they must never be destroyed: isAbandoned (process-wide) tells the shut-down to keep every object,
// let the saves run and end the process with _exit. Used from the main thread only.
class ShutdownSteps {
public:
    using Step = std::function<void()>;
    using Condition = std::function<bool()>;
    // Where problems are told besides the log (the daemon prints them); may be empty.
    using ReportFunction = std::function<void(const std::string& text)>;

    explicit ShutdownSteps(ReportFunction report = nullptr) : report(std::move(report)) {}

    // On the calling thread; false when the step threw.
    bool run(const std::string& name, const Step& step) noexcept;
    // On a thread of its own, waited for until the deadline; false when it threw or was given up on.
    // When no thread can be made, it runs on the calling thread without a deadline.
    bool runBounded(const std::string& name, Step step, std::chrono::milliseconds deadline) noexcept;
    // Polls the condition until it holds; false (and logged) when the deadline passed first. Gives
    // up on whatever kept the condition false, as runBounded does.
    bool waitUntil(const std::string& name, const Condition& condition, std::chrono::milliseconds interval,
                   std::chrono::milliseconds deadline) noexcept;

    // True once a step of this run threw or was given up on.
    bool hasFailed() const noexcept { return failed; }

    static bool isAbandoned() noexcept { return abandoned; }
    // A process shuts down once; a test that gives up on a step starts the next one afresh.
    static void clearAbandoned() noexcept { abandoned = false; }

private:
    void fail(const std::string& text) noexcept;
    void giveUp(const std::string& name, std::chrono::milliseconds deadline) noexcept;

    ReportFunction report;
    bool failed = false;
    static inline std::atomic<bool> abandoned{false};
};

} // namespace vesk

#endif

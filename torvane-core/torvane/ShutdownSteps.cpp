/*
 * Runs shut-down steps behind noexcept calls that turn exceptions and missed deadlines into a
 * false result and a report. Problems pass through fail, which marks this run as failed; giving up
 * on a wait also sets the process-wide abandoned flag.
 */
#include "ShutdownSteps.h"

#include "LogManager.h"
#include "Thread.h"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace vesk {

namespace {

// Rethrowing is the way to get at the message of an exception_ptr.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

void ShutdownSteps::fail(const std::string& text) noexcept {
    // Set before reporting, so the failure counts even if the log or the report function throws.
    // Such an exception is swallowed, as leaving a noexcept function would end the process.
    failed = true;
    try {
        if (auto log = LogManager::getInstance()) {
            log->postMessage(text, LogMessage::SEV_ERROR, "");
        }
        if (report) {
            report(text);
        }
    } catch (...) {
    }
}

void ShutdownSteps::giveUp(const std::string& name, std::chrono::milliseconds deadline) noexcept {
    abandoned = true;
    fail(name + ": gave up after " + std::to_string(deadline.count()) + " ms");
}

bool ShutdownSteps::run(const std::string& name, const Step& step) noexcept {
    try {
        step();
        return true;
    } catch (...) {
        fail(name + " failed: " + describe(std::current_exception()));
        return false;
    }
}

bool ShutdownSteps::runBounded(const std::string& name, Step step, std::chrono::milliseconds deadline) noexcept {
    std::future<void> done;
    try {
        // The task owns everything the thread touches of its own, so the thread can outlive this call.
        auto task = std::make_shared<std::packaged_task<void()>>(std::move(step));
        done = task->get_future();
        try {
            std::thread([task] { (*task)(); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: skipping the step would delete what its threads still use.
            (*task)();
        }
    } catch (...) {
        fail(name + " failed: " + describe(std::current_exception()));
        return false;
    }

    // After the fallback on the calling thread the future is already ready, so this returns at
    // once.
    if (done.wait_for(deadline) != std::future_status::ready) {
        giveUp(name, deadline);
        return false;
    }
    try {
        // An exception thrown by the step was stored in the future and comes out here.
        done.get();
        return true;
    } catch (...) {
        fail(name + " failed: " + describe(std::current_exception()));
        return false;
    }
}

bool ShutdownSteps::waitUntil(const std::string& name, const Condition& condition,
                              std::chrono::milliseconds interval, std::chrono::milliseconds deadline) noexcept {
    const auto end = std::chrono::steady_clock::now() + deadline;
    try {
        // The condition is tested before the clock, so even a deadline of 0 gets one test. With an
        // interval of 100 ms and a deadline of 250 ms, tests fall at about 0, 100, 200 and 300 ms,
        // and the last one gives up.
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end) {
                giveUp(name, deadline);
                return false;
            }
            Thread::sleep(static_cast<uint64_t>(interval.count()));
        }
        return true;
    } catch (...) {
        fail(name + " failed: " + describe(std::current_exception()));
        return false;
    }
}

} // namespace vesk

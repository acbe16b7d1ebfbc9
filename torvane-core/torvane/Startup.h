#ifndef TORVANE_STARTUP_H
#define TORVANE_STARTUP_H

#include "StartupLoader.h"

#include <chrono>
#include <functional>
#include <string>

namespace vesk {

// The life of every core singleton: startup creates them in a fixed order and runs their load steps,
// shutdown stops the services, saves what persists and deletes them. Both run on the application's
// main thread; a manager may use in its constructor only the managers created before it.
//
// While the core runs, the empty file "RUNNING" stands in the local data directory; a run that ends
// without a clean shut-down leaves it behind.

using StepFunction = std::function<void(const std::string& step)>;
using MessageFunction = StartupLoader::MessageFunction;
using ProgressFunction = std::function<void(float fraction)>;
using ModuleLoadFunction = std::function<void(StartupLoader& loader)>;
using ModuleStopFunction = std::function<void(const StepFunction& stepF, const ProgressFunction& progressF)>;

// The message and progress functions must be set; the others may be empty. A load step's exception
// ends it and reaches the caller, with everything created so far left in place.
void startup(const StepFunction& stepF, MessageFunction messageF, const std::function<void()>& runWizard,
             ProgressFunction progressF, const std::function<void()>& moduleInit = nullptr,
             const ModuleLoadFunction& moduleLoad = nullptr);

// How long the shut-down waits for each thing that other threads must finish first.
struct ShutdownDeadlines {
    std::chrono::milliseconds timer{std::chrono::seconds(10)};
    std::chrono::milliseconds hashers{std::chrono::seconds(30)};
    std::chrono::milliseconds share{std::chrono::seconds(30)};
    std::chrono::milliseconds sockets{std::chrono::seconds(30)};
    std::chrono::milliseconds maintenance{std::chrono::seconds(30)};
};

// A step that throws is reported through stepF and the log, and the later steps still run. When a wait
// had to be given up on (ShutdownSteps::isAbandoned), the saves still run but nothing is deleted, the
// module-destroy function is not called and "RUNNING" stays; the caller should then end with _exit.
// False when a step failed, so that the process can say its end was not clean.
bool shutdown(const StepFunction& stepF, const ProgressFunction& progressF, const ModuleStopFunction& moduleStop,
              const std::function<void()>& moduleDestroy, const ShutdownDeadlines& deadlines = {});

// The marker file's full path.
std::string runningMarkerPath();

} // namespace vesk

#endif

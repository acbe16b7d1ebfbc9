#ifndef TORVANE_STARTUPLOADER_H
#define TORVANE_STARTUPLOADER_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// What every load step of the core start-up is handed: ways to announce itself, report progress and
// show messages, and a list of tasks to run once every step has finished.
class StartupLoader {
public:
    using StepFunction = std::function<void(const std::string& step)>;
    using ProgressFunction = std::function<void(float fraction)>;
    // (text, is question, is error) → the user's answer; the daemon prints the text and answers true.
    using MessageFunction = std::function<bool(const std::string& message, bool isQuestion, bool isError)>;
    using Task = std::function<void()>;

    StartupLoader(const StepFunction& stepCallback, ProgressFunction& progressF, MessageFunction& messageF)
        : stepF([stepCallback](const std::string& step) {
              if (stepCallback) {
                  stepCallback(step);
              }
          }),
          progressF(progressF), messageF(messageF) {}

    void addPostLoadTask(Task task) { postLoadTasks.push_back(std::move(task)); }

    const StepFunction stepF;
    ProgressFunction& progressF;
    MessageFunction& messageF;
    std::vector<Task> postLoadTasks;
};

} // namespace vesk

#endif

#ifndef TORVANE_SETTINGHOLDER_H
#define TORVANE_SETTINGHOLDER_H

#include <functional>
#include <string>

namespace vesk {

// Makes long-lived services follow a settings write: records the values in force of the settings
// they depend on when it is made, and apply, run after the write, calls the services whose inputs
// changed, and has every connected hub announce the own identity again. Made on the thread that
// writes the settings; apply runs later on a task thread.
class SettingHolder {
public:
    using MessageFunction = std::function<void(const std::string&)>;

    explicit SettingHolder(MessageFunction onMessage);

    // Only the SOCKS step's failure is caught and reported through the message function.
    void apply();

private:
    bool socksChanged() const;

    const int outgoingConnections;
    const std::string socksServer;
    const int socksPort;
    const std::string socksUser;
    const std::string socksPassword;

    const MessageFunction onMessage;
};

} // namespace vesk

#endif

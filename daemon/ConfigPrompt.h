#ifndef TORVANED_CONFIGPROMPT_H
#define TORVANED_CONFIGPROMPT_H

#include <functional>
#include <string>

namespace webserver {
class WebServerManager;
}

namespace torvaned {

// The console commands that prepare the web server before the daemon first starts: --configure
// (ports and a first user), --add-user, --remove-user and --list-users. They work on the web server's
// own settings files without starting the core, on the main thread, reading standard input line by
// line, so they answer the same on a terminal and on a pipe.
class ConfigPrompt {
public:
    using Command = std::function<void()>;

    ConfigPrompt() = delete;

    // The command the start-up parameters ask for (the first of the four options that is given),
    // with the loading and saving of the web server settings around it; empty when none is asked for.
    static Command checkArgs();

    // Echo of standard input; does nothing when it is no terminal.
    static void setTerminalEcho(bool enabled) noexcept;

    // The commands; true when the settings are to be saved.
    static bool runConfigure(webserver::WebServerManager& server);
    static bool addUser(webserver::WebServerManager& server);
    static bool removeUser(webserver::WebServerManager& server);
    static bool listUsers(webserver::WebServerManager& server);

private:
    using CommandFunction = bool (*)(webserver::WebServerManager&);

    static void runCommand(CommandFunction command);
    static void promptPort(webserver::WebServerManager& server, bool tls, const std::string& protocol);
    static bool readPasswords(std::string& password);
};

} // namespace torvaned

#endif

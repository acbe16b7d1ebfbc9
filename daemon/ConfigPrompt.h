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
// line, so they answer the same on a terminal and on a pipe. A command that would rewrite the settings
// refuses while a daemon holds the settings directory: the daemon's next save would overwrite it.
class ConfigPrompt {
public:
    // True when the command did what it was asked.
    using Command = std::function<bool()>;

    enum class Outcome { CHANGED, UNCHANGED, FAILED };

    ConfigPrompt() = delete;

    // The command the start-up parameters ask for (the first of the four options that is given),
    // with the loading and saving of the web server settings around it; empty when none is asked for.
    static Command checkArgs();

    // Echo of standard input; does nothing when it is no terminal.
    static void setTerminalEcho(bool enabled) noexcept;
    // For an interrupt or a crash report: gives back the echo a password prompt took, if one did;
    // safe inside a signal handler.
    static void restoreTerminalEcho() noexcept;

    // The commands; CHANGED when the settings are to be saved.
    static Outcome runConfigure(webserver::WebServerManager& server);
    static Outcome addUser(webserver::WebServerManager& server);
    static Outcome removeUser(webserver::WebServerManager& server);
    static Outcome listUsers(webserver::WebServerManager& server);

private:
    using CommandFunction = Outcome (*)(webserver::WebServerManager&);

    static bool runCommand(CommandFunction command, bool changesSettings);
    // Saves and names the files written; false when a file could not be written.
    static bool save(webserver::WebServerManager& server, bool usersChanged, bool settingsChanged);
    static void promptPort(webserver::WebServerManager& server, bool tls, const std::string& protocol);
    static bool readPasswords(std::string& password);
};

} // namespace torvaned

#endif

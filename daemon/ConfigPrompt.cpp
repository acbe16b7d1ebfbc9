#include "ConfigPrompt.h"

#include "Console.h"
#include "PidFile.h"
#include "SettingsDirectoryLock.h"

#include <api/WebUser.h>
#include <api/WebUserManager.h>
#include <modules/WebUserApi.h>
#include <server/WebServerManager.h>
#include <torvane/Util.h>

#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <tuple>
#include <utility>

namespace torvaned {

using vesk::Util;
using webserver::WebServerManager;
using webserver::WebServerSettings;
using webserver::WebUserManager;
using Outcome = ConfigPrompt::Outcome;

namespace {

void writeBoldLine(const std::string& text) {
    Console::writeLine(Console::toBold(text));
}

void writeErrorLine(const std::string& text) {
    Console::writeLine(text);
}

std::string prompt(const std::string& question) {
    Console::write(question);
    return Console::readLine();
}

int portOf(const WebServerManager& server, bool tls) {
    return (tls ? server.getTlsServerConfig() : server.getPlainServerConfig()).port.getNumber();
}

bool terminalEchoes() {
    termios attributes{};
    return tcgetattr(STDIN_FILENO, &attributes) == 0 && (attributes.c_lflag & ECHO) != 0;
}

// Set while a hidden input has taken the echo of a terminal that had it; read by the signal thread.
std::atomic<bool> echoTaken{false};

// Echo stays off for its lifetime; a terminal that had no echo before keeps none after.
class HiddenInput {
public:
    HiddenInput() : echoed(terminalEchoes()) {
        echoTaken = echoed;
        ConfigPrompt::setTerminalEcho(false);
    }
    ~HiddenInput() {
        if (echoed) {
            ConfigPrompt::setTerminalEcho(true);
        }
        echoTaken = false;
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    const bool echoed;
};

} // namespace

ConfigPrompt::Command ConfigPrompt::checkArgs() {
    // The option, the command and whether it may rewrite the settings.
    static const std::array<std::tuple<const char*, CommandFunction, bool>, 4> commands{{
        {"--configure", &ConfigPrompt::runConfigure, true},
        {"--add-user", &ConfigPrompt::addUser, true},
        {"--remove-user", &ConfigPrompt::removeUser, true},
        {"--list-users", &ConfigPrompt::listUsers, false},
    }};
    for (const auto& [option, command, changesSettings] : commands) {
        if (Util::hasStartupParam(option)) {
            return [command = command, changesSettings = changesSettings] {
                return runCommand(command, changesSettings);
            };
        }
    }
    return nullptr;
}

bool ConfigPrompt::runCommand(CommandFunction command, bool changesSettings) {
    const auto directory = Util::getPath(Util::UserConfig);
    if (changesSettings) {
        if (const auto inUse = SettingsDirectoryLock::acquire(directory, PidFile::pathFor(directory))) {
            Console::writeError(*inUse + ". A running daemon would overwrite the changes: stop it first, or make "
                                         "them through its web API.\n");
            return false;
        }
    }

    WebServerManager::newInstance();
    auto& server = *WebServerManager::getInstance();
    server.load(writeErrorLine);
    Console::write("\n\n");

    const auto usersBefore = server.getUserManager().listUserNames();
    const auto outcome = command(server);
    Console::write("\n");

    bool succeeded = outcome != Outcome::FAILED;
    if (outcome == Outcome::CHANGED) {
        // The wizard changes the ports, and adds a user only when there was none.
        const bool settingsChanged = command == &ConfigPrompt::runConfigure;
        const bool usersChanged = !settingsChanged || server.getUserManager().listUserNames() != usersBefore;
        succeeded = save(server, usersChanged, settingsChanged);
    }
    WebServerManager::deleteInstance();
    return succeeded;
}

bool ConfigPrompt::save(WebServerManager& server, bool usersChanged, bool settingsChanged) {
    bool failed = false;
    server.save([&failed](const std::string& text) {
        writeErrorLine(text);
        failed = true;
    });
    // A save that failed before in this run (the import of the old settings file) fails quietly
    // again; what it left unwritten tells.
    if (!failed && settingsChanged && server.getSettings().isDirty()) {
        writeErrorLine("Configuration could not be written to " + WebServerSettings::settingsFilePath());
        failed = true;
    }
    if (failed) {
        return false;
    }
    std::vector<std::string> written;
    if (settingsChanged) {
        written.push_back(WebServerSettings::settingsFilePath());
    }
    if (usersChanged) {
        written.push_back(Util::getPath(Util::UserConfig) + WebUserManager::fileName);
    }
    writeBoldLine("Configuration was written to " + Util::joinStrings(" and ", written));
    return true;
}

void ConfigPrompt::restoreTerminalEcho() noexcept {
    if (echoTaken) {
        setTerminalEcho(true);
    }
}

void ConfigPrompt::setTerminalEcho(bool enabled) noexcept {
    termios attributes{};
    if (tcgetattr(STDIN_FILENO, &attributes) != 0) {
        return;
    }
    if (enabled) {
        attributes.c_lflag |= ECHO;
    } else {
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
}

void ConfigPrompt::promptPort(WebServerManager& server, bool tls, const std::string& protocol) {
    int port = 0;
    for (;;) {
        const auto line = prompt("Enter " + protocol + " port (empty: " + std::to_string(portOf(server, tls)) +
                                 ", 0 = disabled): ");
        if (line.empty()) {
            port = portOf(server, tls);
            break;
        }
        const auto value = Util::toInt64(line);
        if (value >= 0 && value <= 65535) {
            port = static_cast<int>(value);
            Console::write("\n");
            break;
        }
        Console::write("Invalid port number\n");
    }

    auto& settings = server.getSettings();
    settings.setItemValue(settings.getSettingItems()[tls ? WebServerSettings::TLS_PORT : WebServerSettings::PLAIN_PORT],
                          port);
    if (port > 0) {
        Console::write(Console::toBold(protocol + " port set to: ") + std::to_string(port) + "\n");
    } else {
        writeBoldLine(protocol + " protocol disabled");
    }
    if (port >= 1 && port <= 1023) {
        writeBoldLine("NOTE: Ports under 1024 require you to run the client as root. It's recommended to use ports "
                      "higher than 1024");
    }
}

Outcome ConfigPrompt::runConfigure(WebServerManager& server) {
    promptPort(server, false, "HTTP");
    Console::write("\n");
    promptPort(server, true, "HTTPS");
    Console::write("\n");

    if (!server.hasUsers()) {
        writeBoldLine("No existing users were found, adding new one.");
        addUser(server);
    } else {
        writeBoldLine("Configured users were found. Use the separate commands if you want to modify them (see help).");
    }
    Console::write("\n");

    const auto plainPort = portOf(server, false);
    const auto tlsPort = portOf(server, true);
    if ((plainPort <= 0 && tlsPort <= 0) || !server.hasUsers()) {
        writeBoldLine("No valid configuration was entered. Please re-run the command.");
        return Outcome::FAILED;
    }

    Console::write(Console::toBold("Configuration finished") + "\n\n");
    Console::writeLine("You may now connect to the client via web browser by using the following address(es): ");
    if (plainPort > 0) {
        Console::writeLine("http://<server address>:" + std::to_string(plainPort));
    }
    if (tlsPort > 0) {
        Console::writeLine("https://<server address>:" + std::to_string(tlsPort));
        Console::write("\n");
        writeBoldLine("NOTE:");
        Console::write("\n");
        Console::writeLine(
            "When connecting to the client via HTTPS, the browser will warn you about a self-signed certificate. "
            "If you want the error to go away, you should search for information specific to your operating system "
            "about adding the site/certificate as trusted. "
            "When browsing within the local network, using HTTPS is generally not needed.");
    }
    return Outcome::CHANGED;
}

bool ConfigPrompt::readPasswords(std::string& password) {
    HiddenInput hidden;
    password = prompt("Enter password (input hidden): ");
    Console::write("\n");
    const auto retyped = prompt("Retype password: ");
    Console::write("\n");

    if (password != retyped) {
        Console::writeLine("Passwords didn't match");
        return false;
    }
    if (password.empty()) {
        Console::writeLine("The password must not be empty");
        return false;
    }
    return true;
}

Outcome ConfigPrompt::addUser(WebServerManager& server) {
    Console::write(Console::toBold("The user will be created with administrative permissions. Users with restricted "
                                   "permissions can be added from the Web UI.") +
                   "\n\n");
    const auto name = prompt("Enter username: ");
    Console::write("\n");

    auto& users = server.getUserManager();
    auto user = users.findUser(name);
    if (user) {
        // Declining is the user's answer, not a failure.
        if (prompt("A user with the same name exists. Do you want to change the password? (y/n): ") != "y") {
            return Outcome::UNCHANGED;
        }
    } else if (!webserver::WebUser::isValidUsername(name)) {
        Console::writeLine("The username should contain only alphanumeric characters");
        return Outcome::FAILED;
    } else if (webserver::WebUserApi::isReservedUsername(name)) {
        // The web API could not remove such a user.
        Console::writeLine("The username " + name + " is reserved");
        return Outcome::FAILED;
    }

    std::string password;
    if (!readPasswords(password)) {
        return Outcome::FAILED;
    }
    if (user) {
        user->assignPassword(password);
        users.changeUser(user, true);
        Console::writeLine("Password for the user " + name + " was updated");
    } else {
        users.insertUser(std::make_shared<webserver::WebUser>(name, password, true));
        Console::writeLine("The user " + name + " was added");
    }
    return Outcome::CHANGED;
}

Outcome ConfigPrompt::removeUser(WebServerManager& server) {
    const auto name = prompt("Enter username to remove: ");
    if (server.getUserManager().deleteUser(name)) {
        Console::writeLine("The user " + name + " was removed");
        return Outcome::CHANGED;
    }
    Console::writeLine("The user " + name + " was not found");
    return Outcome::FAILED;
}

Outcome ConfigPrompt::listUsers(WebServerManager& server) {
    if (server.getUserManager().isUsersFileUnreadable()) {
        Console::writeLine("The users could not be listed: " + Util::getPath(Util::UserConfig) +
                           WebUserManager::fileName + " could not be read");
        return Outcome::FAILED;
    }
    const auto names = server.getUserManager().listUserNames();
    if (names.empty()) {
        Console::writeLine("No users exist");
    } else if (names.size() == 1) {
        Console::writeLine(names.front());
    } else {
        Console::writeLine("[" + Util::joinStrings(", ", names) + "]");
    }
    return Outcome::UNCHANGED;
}

} // namespace torvaned

/*
 * Runs a real hub as a child process. The constructor makes the certificate if TLS is asked for,
 * then on each attempt picks a port, writes the configuration files into the object's own
 * directory and starts the process, until one comes up or the attempts run out. The chosen port
 * and certificate feed the configuration as well as the URL and keyprint that tests connect with,
 * so the certificate has to exist before the first configuration is written.
 */
#include "support/UhubProcess.h"

#include "support/LoopbackListener.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::test {

namespace {

constexpr const char* authenticationPlugin = "/usr/lib/uhub/mod_auth_simple.so";
constexpr int attempts = 3;

} // namespace

bool UhubProcess::available() {
    return ChildProcess::available("uhub") && std::ifstream(authenticationPlugin).good();
}

UhubProcess::UhubProcess(const Options& options) {
    if (options.tls)
        certificate.emplace();
    // The port is free when picked but may be taken before uhub binds it: pick again then.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        port = freeLoopbackPort();
        // The configuration names the port, so it is written anew for each attempt.
        writeConfiguration(options);
        if (start())
            return;
    }
    // The message takes in the hub's log at this point, because the directory holding it goes away
    // with the members once the constructor throws.
    throw std::runtime_error("uhub did not start: " + log());
}

void UhubProcess::writeConfiguration(const Options& options) {
    std::ostringstream configuration;
    configuration << "server_port=" << port << "\n"
                  << "server_bind_addr=127.0.0.1\n"
                  << "hub_name=" << options.hubName << "\n"
                  << "hub_description=Hub of the tests\n"
                  << "show_banner=no\n"
                  << "max_users=100\n"
                  << "flood_ctl_interval=1\n"
                  << "flood_ctl_chat=1000\n"
                  << "flood_ctl_connect=1000\n"
                  << "flood_ctl_search=1000\n"
                  << "flood_ctl_update=1000\n"
                  << "flood_ctl_extras=1000\n"
                  << "file_acl=" << directory.file("users.conf") << "\n"
                  << "file_plugins=" << directory.file("plugins.conf") << "\n";
    if (certificate) {
        configuration << "tls_enable=yes\n"
                      << "tls_require=yes\n"
                      << "tls_certificate=" << certificate->certificatePath() << "\n"
                      << "tls_private_key=" << certificate->keyPath() << "\n";
    }
    directory.write("uhub.conf", configuration.str());
    directory.write("users.conf", "\n");

    std::ostringstream registered;
    for (const auto& [nick, password] : options.registeredUsers)
        registered << "reg " << nick << " " << password << "\n";
    for (const auto& [nick, password] : options.operators)
        registered << "op " << nick << " " << password << "\n";
    directory.write("auth.txt", registered.str());
    // Without registered users and operators no plugin is loaded and the file holds a bare
    // newline; otherwise the plugin line passes the path of auth.txt as its argument.
    directory.write("plugins.conf", registered.str().empty() ? std::string("\n")
                                                                    : std::string("plugin ") + authenticationPlugin +
                                                                          " \"file=" + directory.file("auth.txt") +
                                                                          "\"\n");
}

bool UhubProcess::start() {
    process = std::make_unique<ChildProcess>(
        "uhub", std::vector<std::string>{"-c", directory.file("uhub.conf"), "-l", directory.file("uhub.log")});
    // An answering port alone does not show that this hub came up, since another process may have
    // taken it. The child must also still be there after the wait, which -1 stands for.
    if (process->running() && waitForLoopbackPort(port) && process->waitForExit(0) == -1)
        return true;
    process.reset();
    return false;
}

std::string UhubProcess::url() const {
    return (isTls() ? "adcs://127.0.0.1:" : "adc://127.0.0.1:") + port;
}

std::string UhubProcess::keyprint() const {
    return certificate ? certificate->keyprint() : std::string();
}

std::string UhubProcess::log() const {
    std::ifstream file(directory.file("uhub.log"));
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace vesk::test

#include "CommandLine.h"

#include <torvane/File.h>
#include <torvane/Util.h>

#include <cstdlib>
#include <unistd.h>

#include <array>
#include <climits>
#include <utility>

namespace torvaned {

namespace {

using Row = std::pair<const char*, const char*>;

std::string padded(const std::string& text) {
    constexpr size_t width = 25;
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string rows(std::initializer_list<Row> list) {
    std::string text;
    for (const auto& [option, description] : list) {
        text += padded(option) + padded(description) + "\n";
    }
    return text;
}

} // namespace

void CommandLine::load(int argc, char* argv[]) {
    for (int i = 0; i < argc; ++i) {
        vesk::Util::addStartupParam(argv[i]);
    }
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof(buffer))) {
        startDirectory = vesk::Util::ensureTrailingSlash(buffer);
    }
}

std::string CommandLine::absolutePath(const std::string& path) {
    return path.empty() || startDirectory.empty() ? path : vesk::File::makeAbsolutePath(startDirectory, path);
}

std::string CommandLine::programPath(const char* firstWord) {
    std::array<char, 4097> buffer{};
    if (readlink("/proc/self/exe", buffer.data(), buffer.size() - 1) > 0) {
        return buffer.data();
    }
    if (const char* underscore = std::getenv("_")) {
        return underscore;
    }
    return firstWord ? firstWord : "";
}

std::string CommandLine::helpText() {
    return "Usage: torvaned [options]\n\n" +
           rows({{"-h", "Print help"},
                 {"-v", "Print version"},
                 {"-d", "Run as daemon"},
                 {"-p=PATH", "Custom pid file path (default: <CFG_DIR>/torvaned.pid)"},
                 {"-c=PATH", "Use the specified config directory for client settings"}}) +
           "\n" +
           rows({{"--no-autoconnect", "Don't connect to any favorite hub on startup"},
                 {"--cdm-hub", "Print all protocol communication with hubs in the console (debug)"},
                 {"--cdm-client", "Print all protocol communication with other clients in the console (debug)"},
                 {"--cdm-web", "Print web API commands and file requests in the console (debug)"}}) +
           "\n\nWeb server\n\n" +
           rows({{"--configure", "Run initial config wizard or change server ports"},
                 {"--add-user", "Add a new web user with administrative permissions (or change password for existing "
                                "users)"},
                 {"--remove-user", "Remove web user"},
                 {"--web-resources=PATH", "Use the specified resource directory for web server files"}}) +
           "\n";
}

} // namespace torvaned

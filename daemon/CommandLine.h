#ifndef TORVANED_COMMANDLINE_H
#define TORVANED_COMMANDLINE_H

#include <string>

namespace torvaned {

// The command line of torvaned: its words become the core's start-up parameters, which every part
// of the daemon then asks for its options.
class CommandLine {
public:
    CommandLine() = delete;

    // Every word in order, the program's path included; remembers the working directory.
    static void load(int argc, char* argv[]);

    // A path of the command line made absolute against the directory the daemon was started in,
    // which it leaves when it detaches.
    static std::string absolutePath(const std::string& path);

    // The program's own path: /proc/self/exe, else $_, else the first word.
    static std::string programPath(const char* firstWord);

    static std::string helpText();

private:
    static inline std::string startDirectory;
};

} // namespace torvaned

#endif

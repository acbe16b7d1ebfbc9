#ifndef TORVANED_CONSOLE_H
#define TORVANED_CONSOLE_H

#include <string>

namespace torvaned {

// The daemon's one way to its terminal. Each output call hands its whole text to the system in one
// write, so lines from different threads never mix; callable from any thread. Input is read byte by
// byte, so it works the same on a terminal and on a pipe.
class Console {
public:
    Console() = delete;

    static void write(const std::string& text) noexcept;
    static void writeLine(const std::string& text) noexcept;
    static void writeError(const std::string& text) noexcept;

    // One line of standard input without its end of line (nor a carriage return before it); an empty
    // text at the end of the input.
    static std::string readLine();

    // Between the terminal's bold and normal sequences.
    static std::string toBold(const std::string& text);

    // Writes all bytes to the descriptor, retrying after interruptions; async-signal-safe.
    static void writeAll(int fd, const char* data, size_t length) noexcept;
};

} // namespace torvaned

#endif

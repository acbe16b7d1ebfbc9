#include "Console.h"

#include <cerrno>
#include <unistd.h>

namespace torvaned {

void Console::writeAll(int fd, const char* data, size_t length) noexcept {
    while (length > 0) {
        const auto written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void Console::write(const std::string& text) noexcept {
    writeAll(STDOUT_FILENO, text.data(), text.size());
}

void Console::writeLine(const std::string& text) noexcept {
    try {
        write(text + "\n");
    } catch (...) {
        // Out of memory for the copy: the line is lost, nothing else.
    }
}

void Console::writeError(const std::string& text) noexcept {
    writeAll(STDERR_FILENO, text.data(), text.size());
}

std::string Console::readLine() {
    std::string line;
    char c = 0;
    for (;;) {
        const auto got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || c == '\n') {
            break;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::string Console::toBold(const std::string& text) {
    return "\x1b[1m" + text + "\x1b[0m";
}

} // namespace torvaned

#ifndef TORVANE_TESTS_COMMADECIMALLOCALE_H
#define TORVANE_TESTS_COMMADECIMALLOCALE_H

#include <optional>
#include <string>

namespace vesk::test {

// Switches the process's LC_NUMERIC to a locale that writes decimals with a comma, as a user's
// de_DE would, and puts the old one back when the object goes away. An installed de_DE or fr_FR is
// taken first; without one, de_DE is compiled once per process from the system's locale sources
// into a temporary folder that LOCPATH points at. Switch before starting threads that format
// numbers: the process locale is shared.
class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    bool active() const { return switched; }
    // Why no comma locale could be had, for the test's skip message.
    const std::string& failure() const { return reason; }

private:
    bool trySwitch(const char* name);

    std::string previousNumeric;
    std::optional<std::string> previousLocpath;
    bool switched = false;
    std::string reason;
};

} // namespace vesk::test

#endif

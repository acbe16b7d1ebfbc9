#ifndef TORVANE_STRINGTOKENIZER_H
#define TORVANE_STRINGTOKENIZER_H

#include <string>
#include <vector>

namespace vesk {

// Splits a text at every separator; empty tokens are dropped unless asked for.
class StringTokenizer {
public:
    StringTokenizer(const std::string& text, char separator, bool keepEmpty = false);
    // The same with a separator text, such as "$$" of the user lists.
    StringTokenizer(const std::string& text, const std::string& separator, bool keepEmpty = false);

    const std::vector<std::string>& getTokens() const noexcept { return tokens; }
    std::vector<std::string>& getTokens() noexcept { return tokens; }

private:
    void split(const std::string& text, const std::string& separator, bool keepEmpty);

    std::vector<std::string> tokens;
};

} // namespace vesk

#endif

#ifndef TORVANE_TEXTFORMATTER_H
#define TORVANE_TEXTFORMATTER_H

#include <functional>
#include <string>
#include <vector>

namespace vesk {

// Fills the placeholders of a translated text: "%1%", "%2%", ... by position, printf-style
// directives ("%s", "%-8d", "%.01f") in the order they come, "%%" as a percent sign.
// Translations come from language files that users download, so the text is parsed here, by a
// strict grammar, and a formatting library only ever sees one well-formed directive at a time.
// A text that does not parse comes out as it stands, with the arguments appended.
class TextFormatter {
public:
    // Renders one argument under one directive ("%1%" for its plain form).
    using Argument = std::function<std::string(const std::string& directive)>;

    // Widths, precisions and positions above these make a text malformed: no translation needs
    // them, and a huge width would only allocate.
    static constexpr unsigned MaxWidth = 999;
    static constexpr unsigned MaxPosition = 99;

    // Surplus arguments are ignored; a placeholder without an argument produces nothing.
    static std::string format(const std::string& text, const std::vector<Argument>& arguments);
};

} // namespace vesk

#endif

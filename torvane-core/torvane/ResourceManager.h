#ifndef TORVANE_RESOURCEMANAGER_H
#define TORVANE_RESOURCEMANAGER_H

#include "Singleton.h"
#include "TextFormatter.h"

#include <boost/format.hpp>

#include <array>
#include <string>

namespace vesk {

// The localisation table: every user-visible core text by identifier, in English until a language
// file replaces some of them at start-up.
class ResourceManager : public Singleton<ResourceManager> {
public:
    enum StringId {
#define TORVANE_STRING(key, text) key,
#include "StringDefs.h"
#undef TORVANE_STRING
        Last
    };
    static constexpr int StringCount = Last;

    // Key names address the entries in language files; they never change.
    static const std::array<std::string, StringCount> keys;
    // Current texts: built-in English until a language file is loaded at start-up.
    static std::array<std::string, StringCount> texts;

    static const std::string& getString(StringId id) noexcept { return texts[id]; }

    // A bare file name is looked up in the language directory. Failures are logged and leave the
    // whole table as it was.
    void loadStringTable(const std::string& fileName);

    bool isRightToLeft() const noexcept { return rightToLeft; }

private:
    bool rightToLeft = false;
};

// The current text of an identifier; the short form the core uses when it logs or reports.
inline const std::string& text(ResourceManager::StringId id) noexcept { return ResourceManager::getString(id); }

// Marks the absence of a text in holders of optional text references.
constexpr int StringIdNone = ResourceManager::StringCount;

// Renders one argument of formatText under the directive of its placeholder.
template <typename T>
TextFormatter::Argument textArgument(const T& value) {
    return [&value](const std::string& directive) {
        boost::format format;
        format.exceptions(boost::io::no_error_bits);
        format.parse(directive);
        return (format % value).str();
    };
}

// Fills a localised text's placeholders; never fails, whatever a translation holds (see
// TextFormatter).
template <typename... Args>
std::string formatText(const std::string& text, const Args&... args) {
    return TextFormatter::format(text, {textArgument(args)...});
}

} // namespace vesk

#endif

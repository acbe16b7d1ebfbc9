#ifndef TORVANE_UTF8_H
#define TORVANE_UTF8_H

#include <string>

namespace vesk {

// All text inside the core is UTF-8 in plain byte strings; these are the
// code-point level helpers and the charset conversions for hubs that speak
// another encoding.
class Utf8 {
public:
    static const std::string utf8;

    // Sets the process locale from the environment; call before other threads start.
    static void initialize();

    // Decodes the sequence at str (read up to its first zero byte at most).
    // Returns the sequence length, or minus the number of bytes to skip when invalid. Overlong
    // forms, surrogates and code points above U+10FFFF are invalid (c is then U+FFFD).
    static int decodeChar(const char* str, wchar_t& c);
    static void encodeChar(std::string& str, wchar_t c);

    static bool isValid(const std::string& str);
    // Replaces every byte of an invalid sequence by "_" and re-encodes the rest.
    static std::string sanitize(const std::string& str);
    // At most limit bytes of the text, cut before a character rather than inside one.
    static std::string cutAtCharacterBoundary(const std::string& text, size_t limit);

    static wchar_t toLowerChar(wchar_t c);
    static wchar_t toUpperChar(wchar_t c);
    static std::string toLower(const std::string& str);

    static bool isAscii(const char* str);
    static bool isLowerChar(wchar_t c);
    static bool isLower(const std::string& str);
    static bool isPunctuation(wchar_t c);

    // True for the spellings of UTF-8 ("utf-8", "UTF8", ...).
    static bool isUtf8Name(const std::string& charset);
    // True when texts in the charset can be converted to UTF-8.
    static bool isSupportedCharset(const std::string& charset);

    // An empty charset name means the text is UTF-8 already; a converted text is always valid UTF-8.
    static std::string fromCharset(const std::string& str, const std::string& charset);
    // As fromCharset, but a text that is valid UTF-8 already is taken as it is: NMDC hubs carry the
    // text of UTF-8 clients beside that of their own charset.
    static std::string fromCharsetUnlessUtf8(const std::string& str, const std::string& charset);
    static std::string toCharset(const std::string& str, const std::string& charset);
    // Unconvertible bytes become "_"; an unsupported charset gives an empty text.
    static std::string convert(const std::string& str, const std::string& fromCharset,
                               const std::string& toCharset);
};

} // namespace vesk

#endif

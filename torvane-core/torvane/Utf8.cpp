#include "Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <clocale>
#include <cwctype>
#include <iconv.h>
#include <locale.h>

namespace vesk {

const std::string Utf8::utf8 = "utf-8";

namespace {

constexpr wchar_t replacementChar = 0xFFFD;

bool isContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

bool isUnencodable(wchar_t c) {
    return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || c < 0;
}

// A sequence longer than its code point needs (C0 AF for "/") would carry "/", "." or NUL past
// every check made on the encoded bytes and turn into them when re-encoded.
bool isOverlong(wchar_t c, int length) {
    static constexpr wchar_t shortestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
    return c < shortestOfLength[length];
}

// Case mapping must not depend on the locale the daemon happens to be started
// in: the plain "C" locale maps ASCII letters only, which would make
// case-insensitive share lookups miss every accented name.
locale_t caseMappingLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

class IconvDescriptor {
public:
    IconvDescriptor(const std::string& from, const std::string& to)
        : descriptor(iconv_open(to.c_str(), from.c_str())) {}
    ~IconvDescriptor() {
        if (isOpen())
            iconv_close(descriptor);
    }
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;

    bool isOpen() const { return descriptor != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return descriptor; }

private:
    iconv_t descriptor;
};

// One conversion into an output that grows as needed. Its end resets the descriptor's state: a
// stateful target (ISO-2022, UTF-7) would otherwise hold back the last bits of a character or be
// left shifted out of ASCII.
class Conversion {
public:
    Conversion(iconv_t descriptor, size_t initialSize, bool fromUtf8)
        : descriptor(descriptor), output(initialSize, '\0'), fromUtf8(fromUtf8) {}

    // False, with errno set, at input that iconv does not take.
    bool feed(char** in, size_t* inLeft) {
        for (;;) {
            char* out = &output[written];
            size_t outLeft = output.size() - written;
            const size_t rc = iconv(descriptor, in, inLeft, &out, &outLeft);
            written = output.size() - outLeft;
            if (rc != static_cast<size_t>(-1))
                return true;
            if (errno != E2BIG)
                return false;
            output.resize(output.size() * 2);
        }
    }

    // The "_" must be in the target's encoding. From UTF-8 it goes through the descriptor, which
    // first shifts a stateful target back to ASCII (a target without "_" gets nothing); any other
    // source converts to UTF-8, where the byte stands for itself.
    void replace(size_t count) {
        std::string underscores(count, '_');
        if (fromUtf8) {
            char* in = &underscores[0];
            feed(&in, &count);
            return;
        }
        // Grown as feed grows it: a text of many bad bytes must not copy the output once per byte.
        if (output.size() - written < count)
            output.resize(std::max(output.size() * 2, written + count));
        output.replace(written, count, underscores);
        written += count;
    }

    std::string finish() {
        feed(nullptr, nullptr);
        output.resize(written);
        return std::move(output);
    }

private:
    iconv_t descriptor;
    std::string output;
    size_t written = 0;
    const bool fromUtf8;
};

} // namespace

void Utf8::initialize() {
    setlocale(LC_ALL, "");
}

int Utf8::decodeChar(const char* str, wchar_t& c) {
    const auto lead = static_cast<unsigned char>(str[0]);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    if (lead < 0xC0 || lead >= 0xF8)
        return -1;

    int length;
    wchar_t value;
    if (lead < 0xE0) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead < 0xF0) {
        length = 3;
        value = lead & 0x0F;
    } else {
        length = 4;
        value = lead & 0x07;
    }

    for (int i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(str[i]);
        if (!isContinuation(b)) {
            c = value;
            return -i;
        }
        value = (value << 6) | (b & 0x3F);
    }

    if (isUnencodable(value) || isOverlong(value, length)) {
        c = replacementChar;
        return -length;
    }
    c = value;
    return length;
}

void Utf8::encodeChar(std::string& str, wchar_t c) {
    const auto v = static_cast<uint32_t>(isUnencodable(c) ? replacementChar : c);
    if (v < 0x80) {
        str += static_cast<char>(v);
    } else if (v < 0x800) {
        str += static_cast<char>(0xC0 | (v >> 6));
        str += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        str += static_cast<char>(0xE0 | (v >> 12));
        str += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        str += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        str += static_cast<char>(0xF0 | (v >> 18));
        str += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        str += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        str += static_cast<char>(0x80 | (v & 0x3F));
    }
}

bool Utf8::isValid(const std::string& str) {
    const char* p = str.c_str();
    const char* const end = p + str.size();
    wchar_t c;
    while (p < end) {
        const int n = decodeChar(p, c);
        if (n < 0)
            return false;
        p += n;
    }
    return true;
}

namespace {

// Re-encodes the text character by character; an invalid sequence is handed over by its length.
template <typename MapChar, typename OnInvalid>
std::string recode(const std::string& str, MapChar mapChar, OnInvalid onInvalid) {
    std::string result;
    result.reserve(str.size());
    const char* p = str.c_str();
    const char* const end = p + str.size();
    wchar_t c;
    while (p < end) {
        const int n = Utf8::decodeChar(p, c);
        if (n < 0) {
            onInvalid(result, static_cast<size_t>(-n));
            p -= n;
        } else {
            Utf8::encodeChar(result, mapChar(c));
            p += n;
        }
    }
    return result;
}

} // namespace

std::string Utf8::cutAtCharacterBoundary(const std::string& text, size_t limit) {
    size_t size = std::min(text.size(), limit);
    while (size < text.size() && size > 0 && isContinuation(static_cast<unsigned char>(text[size])))
        --size;
    return text.substr(0, size);
}

std::string Utf8::sanitize(const std::string& str) {
    return recode(str, [](wchar_t c) { return c; },
                  [](std::string& result, size_t length) { result.append(length, '_'); });
}

wchar_t Utf8::toLowerChar(wchar_t c) {
    // What C.UTF-8 does for ASCII, without the library call that sorting and matching pay per letter.
    if (c >= 0 && c < 0x80) {
        return c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c;
    }
    const locale_t locale = caseMappingLocale();
    return static_cast<wchar_t>(locale ? towlower_l(static_cast<wint_t>(c), locale)
                                       : towlower(static_cast<wint_t>(c)));
}

wchar_t Utf8::toUpperChar(wchar_t c) {
    const locale_t locale = caseMappingLocale();
    return static_cast<wchar_t>(locale ? towupper_l(static_cast<wint_t>(c), locale)
                                       : towupper(static_cast<wint_t>(c)));
}

std::string Utf8::toLower(const std::string& str) {
    const bool plainAscii = std::all_of(str.begin(), str.end(), [](char c) { return c > 0; });
    if (plainAscii) {
        std::string lowered(str);
        for (auto& c : lowered) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c + ('a' - 'A'));
            }
        }
        return lowered;
    }
    return recode(str, toLowerChar, [](std::string& result, size_t) { result += '_'; });
}

bool Utf8::isAscii(const char* str) {
    for (; *str; ++str) {
        if (static_cast<unsigned char>(*str) >= 0x80)
            return false;
    }
    return true;
}

bool Utf8::isLowerChar(wchar_t c) {
    return toLowerChar(c) == c;
}

bool Utf8::isLower(const std::string& str) {
    return toLower(str) == str;
}

bool Utf8::isPunctuation(wchar_t c) {
    return (c >= 32 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 127);
}

bool Utf8::isUtf8Name(const std::string& charset) {
    const std::string lower = toLower(charset);
    return lower == utf8 || lower == "utf8";
}

bool Utf8::isSupportedCharset(const std::string& charset) {
    // iconv would end the name at a NUL and take "" as the locale's charset.
    return !charset.empty() && charset.find('\0') == std::string::npos && IconvDescriptor(charset, utf8).isOpen();
}

std::string Utf8::fromCharset(const std::string& str, const std::string& charset) {
    if (str.empty() || charset.empty())
        return str;
    // From its own UTF-8 aliases iconv passes code points above U+10FFFF through.
    const std::string converted = convert(str, charset, utf8);
    return isValid(converted) ? converted : sanitize(converted);
}

std::string Utf8::fromCharsetUnlessUtf8(const std::string& str, const std::string& charset) {
    return isValid(str) ? str : fromCharset(str, charset);
}

std::string Utf8::toCharset(const std::string& str, const std::string& charset) {
    if (str.empty() || charset.empty())
        return str;
    return convert(str, utf8, charset);
}

std::string Utf8::convert(const std::string& str, const std::string& fromCharset,
                          const std::string& toCharset) {
    if (str.empty())
        return std::string();

    IconvDescriptor descriptor(fromCharset, toCharset);
    if (!descriptor.isOpen())
        return std::string();

    Conversion conversion(descriptor.get(), str.size() * 2, Utf8::isUtf8Name(fromCharset));
    // iconv takes a non-const input pointer but never writes through it.
    char* in = const_cast<char*>(str.data());
    size_t inLeft = str.size();
    // A target named with "//IGNORE" skips what it cannot take, yet reports EILSEQ where it
    // stopped, after good input or after all of it: only a second stop at the same byte is bad.
    const char* lastStop = nullptr;
    while (!conversion.feed(&in, &inLeft)) {
        if (errno == EILSEQ) {
            if (inLeft == 0)
                break;
            if (in != lastStop) {
                lastStop = in;
                continue;
            }
            ++in;
            --inLeft;
            conversion.replace(1);
        } else {
            // A sequence cut off at the end.
            conversion.replace(inLeft);
            break;
        }
    }
    return conversion.finish();
}

} // namespace vesk

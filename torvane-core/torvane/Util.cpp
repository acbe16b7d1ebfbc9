#include "Util.h"

#include "Exception.h"
#include "File.h"
#include "ResourceManager.h"
#include "SimpleXML.h"
#include "Utf8.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

namespace vesk {

// ---- Random numbers and system information ----

namespace {

// MT19937 with the seeding of the 1998 reference code (multiplier 69069), kept so that seeded
// sequences stay what they always were.
class SharedTwister {
public:
    void seed(uint32_t value) {
        std::lock_guard<std::mutex> guard(mutex);
        seedLocked(value);
    }

    uint32_t next() {
        std::lock_guard<std::mutex> guard(mutex);
        if (index >= N) {
            if (index == N + 1)
                seedLocked(4357);
            regenerate();
        }
        uint32_t y = state[index++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9D2C5680U;
        y ^= (y << 15) & 0xEFC60000U;
        y ^= y >> 18;
        return y;
    }

private:
    static constexpr size_t N = 624;
    static constexpr size_t M = 397;
    static constexpr uint32_t MatrixA = 0x9908B0DFU;
    static constexpr uint32_t UpperMask = 0x80000000U;
    static constexpr uint32_t LowerMask = 0x7FFFFFFFU;

    void seedLocked(uint32_t value) {
        state[0] = value;
        for (size_t i = 1; i < N; ++i)
            state[i] = state[i - 1] * 69069U;
        index = N;
    }

    static uint32_t twist(uint32_t upper, uint32_t lower, uint32_t far) {
        const uint32_t y = (upper & UpperMask) | (lower & LowerMask);
        return far ^ (y >> 1) ^ ((y & 1U) ? MatrixA : 0U);
    }

    void regenerate() {
        size_t k = 0;
        for (; k < N - M; ++k)
            state[k] = twist(state[k], state[k + 1], state[k + M]);
        for (; k < N - 1; ++k)
            state[k] = twist(state[k], state[k + 1], state[k + M - N]);
        state[N - 1] = twist(state[N - 1], state[0], state[M - 1]);
        index = 0;
    }

    std::mutex mutex;
    std::array<uint32_t, N> state{};
    size_t index = N + 1;
};

SharedTwister& sharedTwister() {
    static SharedTwister twister;
    return twister;
}

// strerror_r comes in two flavours; each overload takes the one this libc provides.
[[maybe_unused]] std::string errorText(int result, const char* buffer) {
    return result == 0 ? std::string(buffer) : std::string();
}
[[maybe_unused]] std::string errorText(const char* result, const char*) {
    return result ? std::string(result) : std::string();
}

} // namespace

uint32_t Util::rand() {
    return sharedTwister().next();
}

void Util::seedRand(uint32_t seed) {
    sharedTwister().seed(seed);
}

int Util::randInt(int min, int max) {
    std::random_device device("default");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(generator);
}

uint32_t Util::randSecure() {
    uint32_t value = 0;
    getRandomBytes(reinterpret_cast<uint8_t*>(&value), sizeof(value));
    return value;
}

void Util::getRandomBytes(uint8_t* buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        const ssize_t got = getrandom(buffer + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw CryptoException("Cannot read random bytes: " + translateLastError());
        }
        filled += static_cast<size_t>(got);
    }
}

std::string Util::translateError(int error) {
    char buffer[256] = {};
    return errorText(strerror_r(error, buffer, sizeof(buffer)), buffer);
}

std::string Util::translateLastError() {
    return translateError(errno);
}

std::string Util::getLoginName() {
    char name[63] = {};
    if (getlogin_r(name, sizeof(name)) != 0 || name[0] == '\0')
        return "torvane";
    return name;
}

std::string Util::getOsVersion() {
    utsname info{};
    if (uname(&info) != 0)
        return "unix (unknown version)";
    return std::string(info.sysname) + " " + info.release + " (" + info.machine + ")";
}

int Util::runSystemCommand(const std::string& command) {
    return std::system(command.c_str());
}

// ---- Paths and file names ----

std::string Util::getFilePath(const std::string& path, char separator) {
    const auto last = path.rfind(separator);
    return last == std::string::npos ? path : path.substr(0, last + 1);
}

std::string Util::getFileName(const std::string& path, char separator) {
    const auto last = path.rfind(separator);
    return last == std::string::npos ? path : path.substr(last + 1);
}

std::string Util::getFileExt(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

std::string Util::getFileExtNoDot(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string Util::getLastDir(const std::string& path, char separator) {
    const auto last = path.rfind(separator);
    if (last == std::string::npos)
        return path;
    if (last == 0)
        return path.substr(1);
    const auto previous = path.rfind(separator, last - 1);
    if (previous == std::string::npos)
        return path.substr(0, last);
    return path.substr(previous + 1, last - previous - 1);
}

std::string Util::getParentDir(const std::string& path, char separator, bool allowEmpty) {
    const auto last = path.rfind(separator);
    if (last == 0)
        return std::string(1, separator);
    const auto previous =
        last == std::string::npos ? std::string::npos : path.rfind(separator, last - 1);
    if (previous == std::string::npos)
        return allowEmpty ? std::string() : path;
    return path.substr(0, previous + 1);
}

std::string Util::joinDirectory(const std::string& path, const std::string& name, char separator) {
    return path + name + separator;
}

std::string Util::ensureTrailingSlash(std::string path, char separator) {
    if (!path.empty() && path.back() != separator)
        path += separator;
    return path;
}

std::string Util::validatePath(const std::string& path, bool requireTrailingSlash) {
    std::string cleaned = cleanPath(path, false);
    if (!requireTrailingSlash)
        return cleaned;
    // The added slash can leave the last name ending in ".", which cleaning defuses anywhere else:
    // cleaned once more, a validated path is validated again unchanged. A clean path holds no dot
    // name, so this cleaning cannot take the slash away.
    return cleanPath(ensureTrailingSlash(std::move(cleaned), '/'), false);
}

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// A zero byte counts too: the system would end the path there, naming another file.
bool isControlCharacter(char c) {
    return static_cast<unsigned char>(c) < 32;
}

// Both rules below rewrite in one pass: erasing match by match would move the rest of the text
// each time, and a name from a peer's list may hold a run of tens of thousands of separators.

// Runs of "<sep>.<sep>" collapse to one separator.
void removeDotComponents(std::string& path, char separator) {
    size_t kept = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (kept > 0 && path[kept - 1] == separator && path[i] == '.' && i + 1 < path.size() &&
            path[i + 1] == separator) {
            ++i;
            continue;
        }
        path[kept++] = path[i];
    }
    path.resize(kept);
}

// Runs of separators collapse to one, except that in path mode a run at the start keeps two.
void collapseDoubledSeparators(std::string& path, char separator, bool fileNameMode) {
    const size_t untouched = fileNameMode ? 0 : 1;
    size_t kept = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (kept > untouched && path[kept - 1] == separator && path[i] == separator)
            continue;
        path[kept++] = path[i];
    }
    path.resize(kept);
}

void defuseParentComponents(std::string& path, char separator) {
    const std::string pattern{separator, '.', '.', separator};
    for (auto i = path.find(pattern); i != std::string::npos; i = path.find(pattern, i + 2))
        path.replace(i + 1, 3, "___");
}

void defuseTrailingDots(std::string& path, char separator) {
    const std::string pattern{'.', separator};
    for (auto i = path.find(pattern, 1); i != std::string::npos; i = path.find(pattern, i + 1))
        path[i] = '_';
}

// What the rules above leave ("./x", a final "/..", a whole ".") must not act as "." or "..".
void defuseRemainingDotNames(std::string& path) {
    std::string::size_type start = 0;
    while (start <= path.size()) {
        auto end = start;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        const auto length = end - start;
        if ((length == 1 || length == 2) && path.compare(start, length, std::string(length, '.')) == 0)
            path.replace(start, length, std::string(length, '_'));
        start = end + 1;
    }
}

// None of the rules above changes a path without control characters, backslashes, "//", "/."
// or "./": most paths, and a queue load cleans every target it reads.
bool needsCleaning(const std::string& path) noexcept {
    for (size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        // Letters, digits and bytes of multibyte characters take the first test alone.
        if (static_cast<unsigned char>(c) > '/' && c != '\\')
            continue;
        const char next = i + 1 < path.size() ? path[i + 1] : '\0';
        if (isControlCharacter(c) || c == '\\' || (c == '/' && (next == '/' || next == '.')) || (c == '.' && next == '/'))
            return true;
    }
    // Compared by hand: operator== with a literal was a library call for every clean path.
    return !path.empty() && path.size() <= 2 && path[0] == '.' && path.back() == '.';
}

} // namespace

std::string Util::cleanPath(std::string path, bool fileNameMode) {
    if (!fileNameMode && !needsCleaning(path))
        return path;
    for (auto& c : path)
        if (isControlCharacter(c))
            c = '_';
    removeDotComponents(path, '\\');
    removeDotComponents(path, '/');
    collapseDoubledSeparators(path, '\\', fileNameMode);
    collapseDoubledSeparators(path, '/', fileNameMode);
    defuseParentComponents(path, '\\');
    defuseParentComponents(path, '/');
    defuseTrailingDots(path, '\\');
    defuseTrailingDots(path, '/');
    defuseRemainingDotNames(path);
    if (fileNameMode)
        return cleanFileName(std::move(path));
    return path;
}

std::string Util::cleanFileName(std::string name) {
    for (auto& c : name)
        if (isSeparator(c))
            c = '_';
    return name;
}

bool Util::isAbsolutePath(const std::string& path) noexcept {
    return !path.empty() && path.front() == '/';
}

bool Util::isRootPath(const std::string& path) noexcept {
    return path == "/";
}

bool Util::isAdcDirectoryPath(const std::string& path) noexcept {
    return !path.empty() && path.front() == '/' && path.back() == '/';
}

bool Util::fileExists(const std::string& path) noexcept {
    return !path.empty() && File::getSize(path) != -1;
}

std::string Util::toAdcFile(const std::string& nmdcPath) {
    if (nmdcPath == "files.xml.bz2" || nmdcPath == "files.xml")
        return nmdcPath;
    std::string adc = "/" + nmdcPath;
    std::replace(adc.begin(), adc.end(), '\\', '/');
    return adc;
}

std::string Util::toNmdcFile(const std::string& adcPath) {
    if (adcPath.empty())
        return std::string();
    std::string nmdc = adcPath.substr(1);
    std::replace(nmdc.begin(), nmdc.end(), '/', '\\');
    return nmdc;
}

// ---- String comparison and searching ----

namespace {

// One code point, lowered; an undecodable sequence reads as what the decoder assembled.
struct LoweredChar {
    wchar_t value;
    int length;
};

LoweredChar readLowered(const char* text) {
    wchar_t c = 0;
    const int length = Utf8::decodeChar(text, c);
    return {Utf8::toLowerChar(c), length < 0 ? -length : length};
}

// The order of an ended text against the rest of the other: anything left, a broken sequence
// reading as 0 included, sorts after the end, as it does when the other text is the one that ended.
int compareEndWith(const char* rest) {
    if (*rest == '\0')
        return 0;
    const int value = static_cast<int>(readLowered(rest).value);
    return value > 0 ? -value : -1;
}

// Shared loop of compareNoCase and compareNoCaseN; limit bounds the bytes taken from a.
int compareNoCaseLimited(const char* a, const char* b, size_t limit) {
    const char* const begin = a;
    while (*a) {
        if (static_cast<size_t>(a - begin) >= limit)
            return 0;
        // Both ASCII: lowered here without decoding.
        const auto byteA = static_cast<unsigned char>(*a);
        const auto byteB = static_cast<unsigned char>(*b);
        if (byteA < 0x80 && byteB < 0x80 && byteB != 0) {
            const int lowA = byteA >= 'A' && byteA <= 'Z' ? byteA + ('a' - 'A') : byteA;
            const int lowB = byteB >= 'A' && byteB <= 'Z' ? byteB + ('a' - 'A') : byteB;
            if (lowA != lowB)
                return lowA - lowB;
            ++a;
            ++b;
            continue;
        }
        const LoweredChar ca = readLowered(a);
        if (*b == '\0')
            return ca.value > 0 ? static_cast<int>(ca.value) : 1;
        const LoweredChar cb = readLowered(b);
        if (ca.value != cb.value)
            return static_cast<int>(ca.value) - static_cast<int>(cb.value);
        a += ca.length;
        b += cb.length;
    }
    return compareEndWith(b);
}

// A digit byte: a cut sequence may assemble a digit's value, but no number can be read there.
bool isDigit(const LoweredChar& c) {
    return c.length == 1 && c.value >= L'0' && c.value <= L'9';
}

// A run of digits as its digits without leading zeros, which order numbers of any length.
std::string_view readNumber(const char*& text) {
    while (*text == '0')
        ++text;
    const char* const begin = text;
    while (*text >= '0' && *text <= '9')
        ++text;
    return std::string_view(begin, static_cast<size_t>(text - begin));
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

int compareNumbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

// The light reader of findNoCase: up to three-byte sequences, lowered by towlower.
LoweredChar readSimpleLowered(const char* text) {
    const auto lead = static_cast<unsigned char>(*text);
    const auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (lead < 0x80)
        return {static_cast<wchar_t>(lead >= 'A' && lead <= 'Z' ? lead + ('a' - 'A') : lead), 1};
    if (lead >= 0xC0 && lead <= 0xDF && isContinuation(text[1])) {
        const wchar_t c = ((lead & 0x1F) << 6) | (text[1] & 0x3F);
        return {static_cast<wchar_t>(std::towlower(c)), 2};
    }
    if (lead >= 0xE0 && isContinuation(text[1]) && isContinuation(text[2])) {
        const wchar_t c = ((lead & 0x0F) << 12) | ((text[1] & 0x3F) << 6) | (text[2] & 0x3F);
        return {static_cast<wchar_t>(std::towlower(c)), 3};
    }
    return {0, 1};
}

bool matchesRest(const char* haystack, const char* haystackEnd, const char* needle) {
    while (*needle) {
        if (haystack >= haystackEnd)
            return false;
        const LoweredChar h = readSimpleLowered(haystack);
        const LoweredChar n = readSimpleLowered(needle);
        if (h.value != n.value)
            return false;
        haystack += h.length;
        needle += n.length;
    }
    return true;
}

} // namespace

int Util::compareNoCase(const char* a, const char* b) {
    return compareNoCaseLimited(a, b, std::string::npos);
}

int Util::compareNoCaseN(const char* a, const char* b, size_t n) {
    return compareNoCaseLimited(a, b, n);
}

int Util::naturalCompare(const std::string& first, const std::string& second) {
    const char* a = first.c_str();
    const char* b = second.c_str();
    while (*a && *b) {
        const LoweredChar ca = readLowered(a);
        const LoweredChar cb = readLowered(b);
        const bool digitA = isDigit(ca), digitB = isDigit(cb);
        if (digitA != digitB)
            return digitA ? -1 : 1;
        if (!digitA) {
            if (ca.value != cb.value)
                return static_cast<int>(ca.value) - static_cast<int>(cb.value);
            a += ca.length;
            b += cb.length;
            continue;
        }
        if (const int byValue = compareNumbers(readNumber(a), readNumber(b)))
            return byValue;
    }
    return compareNoCase(a, b);
}

namespace {

void appendBigEndian(std::string& key, uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        key += static_cast<char>((value >> shift) & 0xFF);
}

// Numbers open with 0x00, so that they sort before every other character; then comes the count of
// their digits, so that a longer number sorts after a shorter one, and then the digits.
void appendNaturalNumber(std::string& key, std::string_view digits) {
    key += '\0';
    appendBigEndian(key, static_cast<uint32_t>(digits.size()), 4);
    key.append(digits);
}

// Characters by their lowered value, in groups whose lead bytes rise with the values: the rare
// values below 2 (a broken sequence reads as 0), ASCII as itself, then two and four bytes.
void appendNaturalChar(std::string& key, wchar_t value) {
    if (value >= 2 && value < 0x80) {
        key += static_cast<char>(value);
    } else if (value >= 0x80 && value <= 0xFFFF) {
        key += '\x80';
        appendBigEndian(key, static_cast<uint32_t>(value), 2);
    } else if (value > 0xFFFF) {
        key += '\x81';
        appendBigEndian(key, static_cast<uint32_t>(value), 4);
    } else {
        key += '\x01';
        appendBigEndian(key, static_cast<uint32_t>(value) ^ 0x80000000U, 4);
    }
}

} // namespace

std::string Util::naturalSortKey(const std::string& text) {
    std::string key;
    key.reserve(text.size() + 8);
    const char* p = text.c_str();
    while (*p) {
        const LoweredChar c = readLowered(p);
        if (isDigit(c)) {
            appendNaturalNumber(key, readNumber(p));
        } else {
            appendNaturalChar(key, c.value);
            p += c.length;
        }
    }
    return key;
}

std::string::size_type Util::findNoCase(const std::string& haystack, const std::string& needle,
                                        std::string::size_type start) {
    if (start > haystack.size() || haystack.size() - start < needle.size())
        return std::string::npos;
    if (needle.empty())
        return 0;
    const char* const text = haystack.c_str();
    const char* const end = text + haystack.size();
    const LoweredChar first = readSimpleLowered(needle.c_str());
    for (auto position = start; position <= haystack.size() - needle.size();) {
        const LoweredChar candidate = readSimpleLowered(text + position);
        if (candidate.value == first.value &&
            matchesRest(text + position + candidate.length, end, needle.c_str() + first.length))
            return position;
        position += candidate.length;
    }
    return std::string::npos;
}

int Util::comparePathsDirFirst(const std::string& a, const std::string& b) {
    // In place, without copies: the hashers keep every queued file ordered by it.
    const auto directoryOf = [](const std::string& path) {
        // memrchr scans in wide steps; the name after the last slash is most of the work.
        const auto* last = static_cast<const char*>(memrchr(path.data(), '/', path.size()));
        return last == nullptr ? std::string_view(path) : std::string_view(path.data(), last - path.data() + 1);
    };
    const int byDirectory = sign(directoryOf(a).compare(directoryOf(b)));
    return byDirectory != 0 ? byDirectory : sign(a.compare(b));
}

int Util::compareDirectoryContent(const DirectoryContentInfo& a,
                                  const DirectoryContentInfo& b) noexcept {
    if (a.directories != b.directories)
        return a.directories < b.directories ? -1 : 1;
    if (a.files != b.files)
        return a.files < b.files ? -1 : 1;
    return 0;
}

void Util::replaceAll(const std::string& search, const std::string& replacement,
                      std::string& text) {
    if (search.empty())
        return;
    auto i = text.find(search);
    if (i == std::string::npos)
        return;
    // Built anew: replacing in place would move the rest of the text at every match, and texts
    // from hubs may hold hundreds of thousands of them.
    std::string replaced;
    replaced.reserve(text.size());
    size_t start = 0;
    for (; i != std::string::npos; i = text.find(search, start)) {
        replaced.append(text, start, i - start);
        replaced += replacement;
        start = i + search.size();
    }
    replaced.append(text, start, std::string::npos);
    text = std::move(replaced);
}

std::string Util::joinStrings(const std::string& separator, const std::vector<std::string>& items) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            joined += separator;
        joined += items[i];
    }
    return joined;
}

std::string Util::listToString(const std::vector<std::string>& items, bool forceBrackets, bool squareBrackets) {
    if (items.size() == 1 && !forceBrackets)
        return items.front();
    return (squareBrackets ? "[" : "(") + joinStrings(", ", items) + (squareBrackets ? "]" : ")");
}

double Util::toDouble(const std::string& text) {
    const auto separator = text.find_last_of(".,");
    // Not one char: a locale may spell its decimal point in several bytes of UTF-8.
    const std::string decimalPoint = std::localeconv()->decimal_point;
    if (separator == std::string::npos || (decimalPoint.size() == 1 && decimalPoint[0] == text[separator]))
        return std::strtod(text.c_str(), nullptr);
    std::string local = text;
    local.replace(separator, 1, decimalPoint);
    return std::strtod(local.c_str(), nullptr);
}

int64_t Util::toInt64(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

int Util::toInt(const std::string& text) {
    return static_cast<int>(std::clamp<int64_t>(toInt64(text), std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

int64_t Util::multiplySaturated(int64_t value, int64_t factor) noexcept {
    int64_t product = 0;
    if (__builtin_mul_overflow(value, factor, &product))
        return (value < 0) == (factor < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return product;
}

// ---- Text formatting and parameters ----

namespace {

std::string expandValue(const ParameterMap::mapped_type& value) {
    if (const auto* text = boost::get<std::string>(&value))
        return *text;
    return boost::get<std::function<std::string()>>(value)();
}

template <typename... Args>
std::string printed(const char* format, Args... args) {
    char buffer[128];
    const int length = std::snprintf(buffer, sizeof(buffer), format, args...);
    return length <= 0 ? std::string()
                       : std::string(buffer, std::min<size_t>(length, sizeof(buffer) - 1));
}

std::optional<tm> localTimeOf(time_t time) {
    tm local{};
    // strftime writes the year, and the ISO year one past it, as an int: past that it writes a wrong one.
    if (!localtime_r(&time, &local) || local.tm_year > std::numeric_limits<int>::max() - 1901)
        return std::nullopt;
    return local;
}

} // namespace

std::string Util::formatParams(const std::string& format, const ParameterMap& params,
                               const ValueFilter& filter, time_t time) {
    // Built anew in one pass: erasing or replacing each placeholder in place would move the rest of
    // the text every time, and a hub's user command may hold a hundred thousand of them.
    std::string result;
    result.reserve(format.size());
    std::string::size_type position = 0;
    for (auto open = format.find("%["); open != std::string::npos; open = format.find("%[", position)) {
        const auto close = format.find(']', open + 2);
        if (close == std::string::npos)
            break;
        result.append(format, position, open - position);
        position = close + 1;
        const auto found = params.find(format.substr(open + 2, close - open - 2));
        if (found == params.end())
            continue;
        std::string value = expandValue(found->second);
        replaceAll("%", "%%", value);
        result += filter ? filter(value) : value;
    }
    result.append(format, position, std::string::npos);
    // A time that local time cannot hold counts as none (a peer's list may give any date): the
    // time formatter would give an empty text for it, and a download target would lose its folder.
    return time > 0 && localTimeOf(time) ? formatTime(result, time) : result;
}

namespace {

// strftime behind a one-byte mark, so that an output too long for every buffer up to the bound
// (none) differs from a legitimately empty one (the mark alone).
std::optional<std::string> strftimeBounded(const std::string& format, const tm& local) {
    const std::string marked = '\x01' + format;
    // No conversion grows beyond a fixed width, so a bigger buffer than this cannot help. The
    // buffer doubles, so a field too wide for it costs few tries, however long the text.
    const size_t limit = marked.size() * 128 + 1024;
    for (size_t size = marked.size() + 256;; size = std::min(size * 2, limit)) {
        std::vector<char> buffer(size);
        errno = 0;
        const size_t length = std::strftime(buffer.data(), size - 1, marked.c_str(), &local);
        if (length > 0)
            return std::string(buffer.data() + 1, length - 1);
        if (errno == EINVAL)
            return std::string();
        if (size >= limit)
            return std::nullopt;
    }
}

// The bytes of the field at the start: "%", flags, width, modifier and conversion.
size_t fieldLength(const std::string& format, size_t start) {
    auto end = std::min(format.find_first_not_of("_-0^#+", start + 1), format.size());
    end = std::min(format.find_first_not_of("0123456789", end), format.size());
    if (end < format.size() && (format[end] == 'E' || format[end] == 'O'))
        ++end;
    return std::min(end + 1, format.size()) - start;
}

// Each field alone: one too wide to expand stays as written, as unknown fields do, and the rest
// of the text is kept.
std::string strftimeFieldByField(const std::string& format, const tm& local) {
    std::string result;
    for (size_t position = 0; position < format.size();) {
        const auto percent = std::min(format.find('%', position), format.size());
        if (percent > position) {
            result.append(format, position, percent - position);
            position = percent;
            continue;
        }
        const auto field = format.substr(position, fieldLength(format, position));
        result += strftimeBounded(field, local).value_or(field);
        position += field.size();
    }
    return result;
}

std::string strftimePiece(const std::string& format, const tm& local) {
    if (format.empty())
        return std::string();
    if (auto whole = strftimeBounded(format, local))
        return *whole;
    return strftimeFieldByField(format, local);
}

} // namespace

std::string Util::formatTime(const std::string& format, time_t time) {
    if (format.empty())
        return std::string();
    const auto local = localTimeOf(time);
    if (!local)
        return std::string();

    // strftime ends at a zero byte, and a name or message from a hub may hold one: each piece
    // between them is expanded alone, so nothing after it is lost.
    std::string result;
    for (size_t start = 0;;) {
        const auto zero = format.find('\0', start);
        const auto length = zero == std::string::npos ? std::string::npos : zero - start;
        result += strftimePiece(format.substr(start, length), *local);
        if (zero == std::string::npos)
            return result;
        result += '\0';
        start = zero + 1;
    }
}

std::string Util::getTimeString() {
    const time_t now = std::time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local))
        return "xx:xx:xx";
    char buffer[64];
    const size_t length = std::strftime(buffer, 63, "%X", &local);
    return std::string(buffer, length);
}

std::string Util::formatSeconds(int64_t seconds, bool suppressHours) {
    if (suppressHours)
        return printed("%02d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
    return printed("%01lu:%02d:%02d", static_cast<unsigned long>(seconds / 3600),
                   static_cast<int>((seconds / 60) % 60), static_cast<int>(seconds % 60));
}

std::string Util::formatDuration(uint64_t seconds, bool translate, bool twoUnits) {
    struct Unit {
        uint64_t length;
        const char* english;
        const char* englishPlural;
        ResourceManager::StringId singular;
        ResourceManager::StringId plural;
    };
    static const Unit units[] = {
        {31536000, "year", "years", ResourceManager::Year, ResourceManager::Years},
        {2592000, "month", "months", ResourceManager::Month, ResourceManager::Months},
        {604800, "week", "weeks", ResourceManager::Week, ResourceManager::Weeks},
        {86400, "day", "days", ResourceManager::Day, ResourceManager::Days},
        {3600, "hour", "hours", ResourceManager::Hour, ResourceManager::Hours},
        {60, "min", "min", ResourceManager::Minute, ResourceManager::MinutesLower},
        {1, "sec", "sec", ResourceManager::Second, ResourceManager::SecondsLower},
    };
    const Unit& minute = units[5];
    const Unit& second = units[6];

    std::string result;
    int written = 0;
    const auto write = [&](const Unit& unit, uint64_t count) {
        if (twoUnits && written >= 2)
            return;
        const bool singular = count <= 1;
        const std::string word = translate
            ? Utf8::toLower(text(singular ? unit.singular : unit.plural))
            : std::string(singular ? unit.english : unit.englishPlural);
        result += (std::to_string(count) + " " + word + " ").substr(0, 127);
        ++written;
    };

    for (const Unit& unit : units) {
        const uint64_t count = seconds / unit.length;
        seconds %= unit.length;
        const bool wanted = &unit == &second ? !twoUnits && written <= 2
                          : &unit == &minute ? count >= 1 || twoUnits
                                             : count >= 1;
        if (wanted)
            write(unit, count);
    }
    if (!result.empty())
        result.pop_back();
    return result;
}

std::string Util::formatBytes(int64_t bytes) {
    // The whole count: a share size a hub user gives may be any negative number.
    if (bytes < 1024)
        return printed("%lld %s", static_cast<long long>(bytes), text(ResourceManager::B).c_str());
    static const ResourceManager::StringId units[] = {ResourceManager::Kib, ResourceManager::Mib,
                                                      ResourceManager::Gib, ResourceManager::Tib,
                                                      ResourceManager::Pib, ResourceManager::Eib};
    int unit = 0;
    while (unit < 5 && bytes >= (int64_t(1) << (10 * (unit + 2))))
        ++unit;
    const double value = static_cast<double>(bytes) / static_cast<double>(int64_t(1) << (10 * (unit + 1)));
    return printed("%.02f %s", value, text(units[unit]).c_str());
}

std::string Util::formatConnectionSpeed(int64_t bytesPerSecond) {
    static const ResourceManager::StringId units[] = {ResourceManager::Kbits, ResourceManager::Mbits,
                                                      ResourceManager::Gbits, ResourceManager::Tbits,
                                                      ResourceManager::Pbits};
    // Rates from 10^18 bit/s up have no larger unit and stay in Pbit/s.
    const double bits = static_cast<double>(bytesPerSecond) * 8.0;
    int unit = 0;
    double divisor = 1e3;
    while (unit < 4 && bits >= divisor * 1e3) {
        ++unit;
        divisor *= 1e3;
    }
    return printed("%.02f %s", bits / divisor, text(units[unit]).c_str());
}

std::string Util::formatAbbreviated(int number) {
    if (number <= 1999)
        return printed("%d", number);
    if (number <= 999999)
        return printed("%.01f%s", number / 1000.0, "k");
    return printed("%.01f%s", number / 1000000.0, "m");
}

std::string Util::formatDecimal(double value, int decimals) {
    // Room for the largest double written in full.
    std::array<char, 512> text;
    const auto result =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
    return result.ec == std::errc() ? std::string(text.data(), result.ptr) : std::string();
}

int64_t Util::convertSize(int64_t value, SizeUnits valueUnit, SizeUnits to) noexcept {
    if (valueUnit > to) {
        // Sizes from settings files may be anything.
        return multiplySaturated(value, int64_t(1) << (10 * (valueUnit - to)));
    }
    if (valueUnit < to)
        return value / (int64_t(1) << (10 * (to - valueUnit)));
    return value;
}

namespace {

std::string countText(int count, ResourceManager::StringId one, ResourceManager::StringId many) {
    if (count == 1)
        return "1 " + Utf8::toLower(text(one));
    return formatText(text(many), Util::formatAbbreviated(count));
}

} // namespace

std::string Util::formatDirectoryContent(const DirectoryContentInfo& content) {
    if (content.directories < 0 || content.files < 0)
        return std::string();
    std::string result;
    if (content.directories > 0) {
        result = countText(content.directories, ResourceManager::Folder, ResourceManager::XFolders);
        if (content.files == 0)
            return result;
        result += ", ";
    }
    return result + countText(content.files, ResourceManager::File, ResourceManager::XFiles);
}

// ---- URLs and network addresses ----

namespace {

// substr that gives an empty text for a range that malformed input turned around.
std::string slice(const std::string& text, std::string::size_type begin,
                  std::string::size_type end) {
    return begin < end && begin < text.size() ? text.substr(begin, end - begin) : std::string();
}

void setDefaultPort(const std::string& protocol, std::string& port) {
    if (protocol == "http")
        port = "80";
    else if (protocol == "https")
        port = "443";
    else if (protocol == "dchub" || protocol.empty())
        port = "411";
}

} // namespace

void Util::decodeUrl(const std::string& url, std::string& protocol, std::string& host,
                     std::string& port, std::string& path, std::string& query,
                     std::string& fragment) {
    const auto hash = url.rfind('#');
    const auto queryEnd = hash == std::string::npos ? url.size() : hash;
    const auto question = queryEnd == 0 ? std::string::npos : url.rfind('?', queryEnd - 1);
    const auto pathEnd = question == std::string::npos ? queryEnd : question;

    const auto scheme = url.find("://");
    protocol = scheme == std::string::npos ? std::string() : url.substr(0, scheme);
    const auto authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    auto pathStart = url.find_first_of("/#?", authorityStart);
    if (pathStart == std::string::npos)
        pathStart = pathEnd;

    if (authorityStart < pathStart) {
        bool hasPort = false;
        if (url[authorityStart] == '[') {
            const auto close = url.find(']', authorityStart);
            if (close == std::string::npos)
                return;
            host = url.substr(authorityStart + 1, close - authorityStart - 1);
            if (close + 1 < url.size() && url[close + 1] == ':' && close + 1 < pathStart) {
                port = slice(url, close + 2, pathStart);
                hasPort = true;
            }
        } else {
            const auto colon = url.find(':', authorityStart);
            if (colon < pathStart) {
                host = url.substr(authorityStart, colon - authorityStart);
                port = slice(url, colon + 1, pathStart);
                hasPort = true;
            } else {
                host = url.substr(authorityStart, pathStart - authorityStart);
            }
        }
        if (!hasPort)
            setDefaultPort(protocol, port);
    }

    path = slice(url, pathStart, pathEnd);
    query = question == std::string::npos ? std::string() : slice(url, question + 1, queryEnd);
    fragment = hash == std::string::npos ? std::string() : url.substr(hash + 1);
}

int Util::hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

bool isReservedInUri(unsigned char c) {
    static const std::string reserved = ";/?:@&=+$,<>#%\" {}|\\^[]`";
    return c < 0x21 || c > 0x7E || reserved.find(static_cast<char>(c)) != std::string::npos;
}

std::string decodePercent(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && Util::hexDigitValue(text[i + 1]) >= 0 &&
            Util::hexDigitValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(Util::hexDigitValue(text[i + 1]) * 16 + Util::hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i] == '+' ? ' ' : text[i];
        }
    }
    return decoded;
}

std::string encodePercent(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ') {
            encoded += '+';
        } else if (isReservedInUri(byte)) {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

} // namespace

std::string Util::encodeUri(const std::string& text, bool reverse) {
    return reverse ? decodePercent(text) : encodePercent(text);
}

std::map<std::string, std::string> Util::decodeQuery(const std::string& query) {
    std::map<std::string, std::string> values;
    std::string::size_type position = 0;
    while (position < query.size()) {
        const auto equals = query.find('=', position);
        if (equals == std::string::npos)
            break;
        auto ampersand = query.find('&', equals + 1);
        if (ampersand == std::string::npos)
            ampersand = query.size();
        std::string name = query.substr(position, equals - position);
        std::string value = query.substr(equals + 1, ampersand - equals - 1);
        if (!name.empty() && !value.empty())
            values[std::move(name)] = std::move(value);
        position = ampersand + 1;
    }
    return values;
}

void Util::parseIpPort(const std::string& text, std::string& ip, std::string& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        ip = text;
        return;
    }
    ip = text.substr(0, colon);
    port = text.substr(colon + 1);
}

void Util::sanitizeUrl(std::string& url) {
    static const char* const framing = "<>\"";
    const auto first = url.find_first_not_of(framing);
    if (first == std::string::npos) {
        url.clear();
        return;
    }
    const auto last = url.find_last_not_of(framing);
    url = url.substr(first, last - first + 1);
}

std::string Util::addBrackets(const std::string& text) {
    return "<" + text + ">";
}

namespace {

bool parseIpv4(const std::string& ip, uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

// A zone suffix ("%eth0") names the interface and is no part of the address.
bool parseIpv6(const std::string& ip, in6_addr& address) {
    const std::string bare = ip.substr(0, ip.find('%'));
    return inet_pton(AF_INET6, bare.c_str(), &address) == 1;
}

bool inIpv4Range(uint32_t address, uint32_t network, int prefixLength) {
    const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t(0) << (32 - prefixLength);
    return (address & mask) == network;
}

} // namespace

bool Util::isLocalIp(const std::string& ip, bool v6) {
    if (v6) {
        in6_addr address{};
        if (!parseIpv6(ip, address))
            return false;
        const bool linkLocal = address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
        return linkLocal || IN6_IS_ADDR_LOOPBACK(&address);
    }
    uint32_t address = 0;
    return parseIpv4(ip, address) &&
           (inIpv4Range(address, 0x7F000000, 8) || inIpv4Range(address, 0xA9FE0000, 16));
}

bool Util::isPrivateIp(const std::string& ip, bool v6) {
    if (v6) {
        in6_addr address{};
        return parseIpv6(ip, address) && address.s6_addr[0] == 0xFD;
    }
    uint32_t address = 0;
    return parseIpv4(ip, address) &&
           (inIpv4Range(address, 0x0A000000, 8) || inIpv4Range(address, 0xAC100000, 12) ||
            inIpv4Range(address, 0xC0A80000, 16));
}

bool Util::isPublicIp(const std::string& ip, bool v6) {
    return !ip.empty() && !isLocalIp(ip, v6) && !isPrivateIp(ip, v6);
}

// ---- Configuration paths and start-up context ----

bool Util::localMode = false;
std::string Util::paths[Util::PathsLast];
std::string Util::appPath;
std::vector<std::string> Util::startupParams;

std::string Util::getAppDirectory() {
    return getFilePath(appPath);
}

std::string Util::getAppName() {
    return getFileName(appPath);
}

void Util::addStartupParam(const std::string& param) {
    if (param.empty() || hasStartupParam(param))
        return;
    startupParams.push_back(param);
}

bool Util::hasStartupParam(const std::string& param) {
    return std::find(startupParams.begin(), startupParams.end(), param) != startupParams.end();
}

std::optional<std::string> Util::getStartupParam(const std::string& name) {
    for (const auto& param : startupParams) {
        const auto equals = param.find('=');
        if (equals == std::string::npos)
            continue;
        if (compareNoCaseN(param.substr(0, equals), name, equals) == 0)
            return param.substr(equals + 1);
    }
    return std::nullopt;
}

std::string Util::getStartupParams(bool isFirst) {
    if (startupParams.empty())
        return std::string();
    const std::string joined = joinStrings(" ", startupParams);
    return isFirst ? joined : " " + joined;
}

namespace {

const std::string systemConfigDirectory = "/usr/local/etc/torvane/";
const std::string resourceDirectory = "/usr/local/share/torvane/";
const std::string legacySettingsName = "Settings";

// HOME, else the password database (a daemon started by init may have no HOME), else /tmp/. An
// empty HOME names no directory: taken as it is, it would put the settings and downloads in "/".
std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return "/tmp/";
}

// True when the directory is ours and closed to everybody else, so that nobody can plant or
// read viewed files in it.
bool ensurePrivateDirectory(const std::string& directory) {
    File::createPrivateDirectory(directory);
    // Without its trailing "/", so that lstat sees a planted link itself.
    const std::string entry = directory.substr(0, directory.size() - 1);
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod(entry.c_str(), 0700) != 0)
        return false;
    return true;
}

// TMPDIR when the user has chosen one, else /tmp/.
std::string systemTemporaryDirectory() {
    const char* chosen = std::getenv("TMPDIR");
    return chosen && *chosen == '/' ? Util::ensureTrailingSlash(chosen) : "/tmp/";
}

std::string expandBootPath(const std::string& text) {
    return Util::formatParams(text, Util::getBootParameters(), nullptr, std::time(nullptr));
}

std::string legacySettingsDirectory() {
    return Util::getAppDirectory() + legacySettingsName + "/";
}

} // namespace

ParameterMap Util::getBootParameters() {
    return {{"HOME", homeDirectory()}};
}

bool Util::readBootFile(const std::string& directory) {
    std::string path = directory + "veskboot.xml.user";
    if (File::getSize(path) == -1)
        path = directory + "veskboot.xml";

    SimpleXML boot;
    try {
        boot.fromXML(File(path, File::READ, 0).read());
        boot.stepIn();
    } catch (const Exception&) {
        return false;
    }

    if (boot.findChild("LocalMode"))
        localMode = boot.getChildData() != "0";
    boot.resetCurrentChild();
    if (boot.findChild("ConfigPath"))
        paths[UserConfig] = expandBootPath(boot.getChildData());
    boot.resetCurrentChild();
    if (boot.findChild("TempPath")) {
        const std::string temporary = ensureTrailingSlash(expandBootPath(boot.getChildData()));
        paths[Temporary] = File::makeAbsolutePath(getAppDirectory(), temporary);
    }
    return true;
}

void Util::initialize(const std::string& configPath) {
    Utf8::initialize();
    seedRand(static_cast<uint32_t>(std::time(nullptr)));

    // Start from an empty table, whatever an earlier call left.
    for (auto& path : paths)
        path.clear();
    localMode = false;

    const std::string appDirectory = getAppDirectory();
    paths[SystemConfig] = systemConfigDirectory;
    if (readBootFile(appDirectory))
        paths[SystemConfig] = appDirectory;
    else if (paths[SystemConfig] != appDirectory)
        readBootFile(paths[SystemConfig]);

    if (!configPath.empty())
        paths[UserConfig] = configPath;
    if (!paths[UserConfig].empty() && !File::isAbsolute(paths[UserConfig]))
        paths[UserConfig] = paths[SystemConfig] + paths[UserConfig];
    paths[UserConfig] = validatePath(paths[UserConfig], true);

    if (localMode) {
        if (paths[UserConfig].empty())
            paths[UserConfig] = appDirectory + legacySettingsName + "/";
        paths[Downloads] = paths[UserConfig] + "Downloads/";
        paths[UserData] = paths[UserConfig];
        if (paths[Resources].empty())
            paths[Resources] = appDirectory;
    } else {
        const std::string home = homeDirectory();
        if (paths[UserConfig].empty())
            paths[UserConfig] = home + "/.torvane/";
        paths[Downloads] = home + "/Downloads/";
        paths[UserData] = paths[UserConfig];
        paths[Resources] = resourceDirectory;
    }

    File::createPrivateDirectory(paths[UserConfig]);
    File::createPrivateDirectory(paths[UserData]);

    if (!paths[Temporary].empty()) {
        File::ensureDirectory(paths[Temporary]);
    } else {
        // Not the shared /tmp itself: viewed files must not be readable or replaceable by others.
        const std::string perUser =
            systemTemporaryDirectory() + "torvane-" + std::to_string(geteuid()) + "/";
        paths[Temporary] = ensurePrivateDirectory(perUser) ? perUser : paths[UserData] + "Temp/";
        ensurePrivateDirectory(paths[Temporary]);
    }

    paths[Languages] = (localMode ? appDirectory : paths[UserData]) + "Language/";
    paths[FileLists] = paths[UserConfig] + "FileLists/";
    paths[Bundles] = paths[UserConfig] + "Bundles/";
    paths[ShareCache] = paths[UserData] + "ShareCache/";
    File::ensureDirectory(paths[Languages]);
}

std::string Util::getOpenPath() {
    return paths[Temporary] + "Opened Items/";
}

void Util::migrateSettingsFile(const std::string& path) {
    if (localMode || fileExists(path))
        return;
    const std::string old = legacySettingsDirectory() + getFileName(path);
    if (!fileExists(old))
        return;
    try {
        File::copyFile(old, old + ".bak");
        File::renameFile(old, path);
    } catch (const FileException&) {
    }
}

void Util::migrateSettingsDirectory(const std::string& directory, const std::string& pattern) {
    if (localMode)
        return;
    const std::string old = legacySettingsDirectory() + getLastDir(directory) + "/";
    if (!File::isDirectory(old) || !File::findFiles(directory, pattern).empty())
        return;
    try {
        File::moveDirectory(old, directory, pattern);
    } catch (const FileException&) {
    }
}

} // namespace vesk

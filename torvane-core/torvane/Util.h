#ifndef TORVANE_UTIL_H
#define TORVANE_UTIL_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/variant.hpp>

namespace vesk {

// Counts of directories and files below a directory; -1 while not counted.
struct DirectoryContentInfo {
    int directories = -1;
    int files = -1;

    DirectoryContentInfo() = default;
    DirectoryContentInfo(int directories, int files) : directories(directories), files(files) {}
};

// Named values for "%[name]" placeholders; a function value is called only when expanded.
using ParameterMap =
    std::unordered_map<std::string, boost::variant<std::string, std::function<std::string()>>>;

// Static helpers of the core that belong to no manager.
class Util {
public:
    Util() = delete;

    // ---- Random numbers and system information ----

    // The shared generator for ports, tokens of no secrecy and similar draws; never for secrets.
    static uint32_t rand();
    static void seedRand(uint32_t seed);
    // Uniform in [min, max] from a generator seeded freshly from the random device.
    static int randInt(int min, int max);
    // A number from the kernel's cryptographic source, for values a peer must not predict.
    static uint32_t randSecure();
    // Fills the buffer from the kernel's cryptographic source; identities and security tokens
    // take their bytes from here. Throws CryptoException when the source fails.
    static void getRandomBytes(uint8_t* buffer, size_t length);

    static std::string translateError(int error);
    static std::string translateLastError();
    static std::string getLoginName();
    static std::string getOsVersion();
    static int runSystemCommand(const std::string& command);

    // ---- Paths and file names ----
    // Local and ADC paths use "/", NMDC paths "\\"; directory paths end with their separator.

    static std::string getFilePath(const std::string& path, char separator = '/');
    static std::string getFileName(const std::string& path, char separator = '/');
    static std::string getFileExt(const std::string& path);
    static std::string getFileExtNoDot(const std::string& path);
    static std::string getLastDir(const std::string& path, char separator = '/');
    static std::string getParentDir(const std::string& path, char separator = '/',
                                    bool allowEmpty = false);
    static std::string joinDirectory(const std::string& path, const std::string& name,
                                     char separator = '/');
    static std::string ensureTrailingSlash(std::string path, char separator = '/');
    static std::string validatePath(const std::string& path, bool requireTrailingSlash = false);

    // Makes names from other users or from configuration safe as local names: control
    // characters become "_", and no "." or ".." component survives, so a cleaned name never
    // climbs out of its directory. File-name mode also replaces every separator.
    static std::string cleanPath(std::string path, bool fileNameMode);
    static std::string cleanFileName(std::string name);

    static bool isAbsolutePath(const std::string& path) noexcept;
    static bool isRootPath(const std::string& path) noexcept;
    static bool isAdcDirectoryPath(const std::string& path) noexcept;
    static bool fileExists(const std::string& path) noexcept;

    static std::string toAdcFile(const std::string& nmdcPath);
    static std::string toNmdcFile(const std::string& adcPath);

    // ---- String comparison and searching ----
    // Case-insensitive means lower-cased code points; the texts are read up to a zero byte.

    static int compareNoCase(const char* a, const char* b);
    static int compareNoCase(const std::string& a, const std::string& b) {
        return compareNoCase(a.c_str(), b.c_str());
    }
    static int stricmp(const std::string& a, const std::string& b) { return compareNoCase(a, b); }
    // Compares no further than the first n bytes of a.
    static int compareNoCaseN(const char* a, const char* b, size_t n);
    static int compareNoCaseN(const std::string& a, const std::string& b, size_t n) {
        return compareNoCaseN(a.c_str(), b.c_str(), n);
    }
    // Case-insensitive, with runs of digits compared by value: file2 before file10.
    static int naturalCompare(const std::string& a, const std::string& b);
    // A byte string that orders as naturalCompare orders the texts: sorts read it once per item
    // and then compare plain bytes.
    static std::string naturalSortKey(const std::string& text);
    static std::string::size_type findNoCase(const std::string& haystack, const std::string& needle,
                                             std::string::size_type start = 0);
    // Orders by directory part first, so the files of one directory stay together.
    static int comparePathsDirFirst(const std::string& a, const std::string& b);
    static int compareDirectoryContent(const DirectoryContentInfo& a,
                                       const DirectoryContentInfo& b) noexcept;

    // Inserted text is not searched again; the search text must not be empty.
    static void replaceAll(const std::string& search, const std::string& replacement,
                           std::string& text);
    static std::string joinStrings(const std::string& separator,
                                   const std::vector<std::string>& items);
    // One item alone unless brackets are forced; else the items joined by ", " inside "[" and "]"
    // (square brackets) or "(" and ")"; no items give the brackets alone.
    static std::string listToString(const std::vector<std::string>& items, bool forceBrackets,
                                    bool squareBrackets);
    // Accepts "." or "," as the decimal point, whatever the locale; no number gives 0.
    static double toDouble(const std::string& text);
    // Leading blanks and a sign, digits up to the first other character, 0 without digits;
    // numbers beyond the range end at its limits.
    static int64_t toInt64(const std::string& text);
    static int toInt(const std::string& text);
    // The product, or the limit of the range that it lies beyond.
    static int64_t multiplySaturated(int64_t value, int64_t factor) noexcept;

    // ---- Text formatting and parameters ----

    enum SizeUnits { B, KB, MB, GB, TB, PB, EB };
    using ValueFilter = std::function<std::string(const std::string&)>;

    // Fills "%[name]" placeholders (unknown names vanish, inserted values are never expanded
    // again), then, when a time is given, the strftime fields of the format.
    static std::string formatParams(const std::string& format, const ParameterMap& params,
                                    const ValueFilter& filter = nullptr, time_t time = 0);
    // strftime in local time; empty when the time cannot be converted or expands to nothing. A field
    // too wide for a buffer bounded by the length of the text stays as written.
    static std::string formatTime(const std::string& format, time_t time);
    static std::string getTimeString();
    static std::string formatSeconds(int64_t seconds, bool suppressHours = false);
    static std::string formatDuration(uint64_t seconds, bool translate, bool twoUnits = false);
    static std::string formatBytes(int64_t bytes);
    static std::string formatConnectionSpeed(int64_t bytesPerSecond);
    static std::string formatAbbreviated(int number);
    // Fixed-point with "." whatever the process locale, for numbers that peers and other programs
    // read; texts for the user keep the locale's own form.
    static std::string formatDecimal(double value, int decimals);
    static int64_t convertSize(int64_t value, SizeUnits valueUnit, SizeUnits to = B) noexcept;
    static std::string formatDirectoryContent(const DirectoryContentInfo& content);

    // ---- URLs and network addresses ----

    // Splits an address; without a port, http, https, dchub and a bare host get their default
    // port and other protocols leave the port as passed in.
    static void decodeUrl(const std::string& url, std::string& protocol, std::string& host,
                          std::string& port, std::string& path, std::string& query,
                          std::string& fragment);
    // The value of one hexadecimal digit of either case; -1 for any other character.
    static int hexDigitValue(char c) noexcept;
    // Percent-encodes, or with reverse set decodes (also "+" to a blank).
    static std::string encodeUri(const std::string& text, bool reverse = false);
    static std::map<std::string, std::string> decodeQuery(const std::string& query);
    // Splits at the last ":"; without one the port is left as passed in.
    static void parseIpPort(const std::string& text, std::string& ip, std::string& port);
    // Strips "<", ">" and '"' from both ends, as pasted links often carry them.
    static void sanitizeUrl(std::string& url);
    static std::string addBrackets(const std::string& text);

    // Loopback and link-local addresses.
    static bool isLocalIp(const std::string& ip, bool v6);
    static bool isPrivateIp(const std::string& ip, bool v6);
    static bool isPublicIp(const std::string& ip, bool v6);

    // ---- Configuration paths and start-up context ----
    // Set once on the main thread at start-up and only read afterwards.

    // The numeric order is fixed: callers pass the kind by value.
    enum Paths {
        SystemConfig,
        UserConfig,
        UserData,
        Resources,
        Languages,
        Downloads,
        FileLists,
        Bundles,
        ShareCache,
        Temporary,
        PathsLast
    };

    // Fills the path table: the command-line directory ("-c") beats the boot file's ConfigPath,
    // which beats the default below the home directory.
    static void initialize(const std::string& configPath);
    // Each directory ends with "/"; all are empty before initialize.
    static const std::string& getPath(Paths kind) noexcept { return paths[kind]; }
    // Reads veskboot.xml.user, else veskboot.xml, from the directory; false when none was read.
    static bool readBootFile(const std::string& directory);
    // HOME for boot-file paths.
    static ParameterMap getBootParameters();
    // Where files opened for viewing go; private to the user unless a boot file says otherwise.
    static std::string getOpenPath();

    // Moves a settings file, or the matching entries of a settings directory, over from the
    // legacy Settings directory beside the application; errors are ignored.
    static void migrateSettingsFile(const std::string& path);
    static void migrateSettingsDirectory(const std::string& directory, const std::string& pattern);

    static void setApp(const std::string& path) { appPath = path; }
    static const std::string& getAppPath() noexcept { return appPath; }
    static std::string getAppDirectory();
    static std::string getAppName();

    // Empty and repeated parameters are not recorded.
    static void addStartupParam(const std::string& param);
    static bool hasStartupParam(const std::string& param);
    // The value after "=" of the first "name=value" parameter whose name matches without case.
    static std::optional<std::string> getStartupParam(const std::string& name);
    static std::string getStartupParams(bool isFirst);

    // Settings and language files stay beside the application; no migration.
    static bool localMode;

private:
    static std::string paths[PathsLast];
    static std::string appPath;
    static std::vector<std::string> startupParams;
};

} // namespace vesk

#endif

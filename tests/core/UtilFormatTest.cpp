/*
 * Checks the text formatting helpers of Util with tables of inputs and exact expected strings.
 * Placeholder expansion comes first: formatParams inserts values and, when given a usable time,
 * also expands time fields, so values with percent signs must survive both steps. formatTime is
 * then tested alone with long, wide, empty and out-of-range results. The remaining tests cover
 * durations, sizes, speeds and decimals, mostly at the boundaries where a unit or a rounding
 * changes. Time zone and locale belong to the whole process, so tests that change them do it
 * through scoped objects.
 */
#include <torvane/Util.h>

#include "support/CommaDecimalLocale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// Noon of 15 July 2024 in local time: far from any year boundary in every zone.
time_t middleOf2024() {
    tm local{};
    local.tm_year = 2024 - 1900;
    // Months count from 0, so 6 is July.
    local.tm_mon = 6;
    local.tm_mday = 15;
    local.tm_hour = 12;
    // A negative value makes mktime work out whether daylight saving applies; a fixed 0 or 1 could
    // shift the hour.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// A time of 0 means "no time": fields such as "%Y" stay, and percent signs in values are doubled
// so that a later time expansion restores them. "50%" thus gives "50%%" without a time and "50%"
// with one. Inserted text is not searched again, so "%[y]" from a value is not replaced. A missing
// name yields nothing, while an unclosed placeholder stays as written.
TEST(UtilFormatParams, PlaceholderTable) {
    ParameterMap params;
    params["x"] = std::string("1");
    params["pct"] = std::string("50%");
    params["nested"] = std::string("%[y]");
    params["y"] = std::string("Y");
    params["slash"] = std::string("a/b");
    // The empty name is an ordinary key, reached by "%[]".
    params[""] = std::string("E");

    struct Case {
        std::string format;
        time_t time;
        std::string expected;
    };
    const time_t when = middleOf2024();
    const std::vector<Case> cases = {
        {"a%[x]b", 0, "a1b"},
        {"a%[missing]b", 0, "ab"},
        {"a%[x", 0, "a%[x"},
        {"%[missing]%[x]", 0, "1"},
        {"%[x]%[x]", 0, "11"},
        {"%[]", 0, "E"},
        {"%[pct]", 0, "50%%"},
        {"%[pct]", when, "50%"},
        {"%[nested]", 0, "%%[y]"},
        {"%[x]%Y", when, "12024"},
        {"%[x]%Y", 0, "1%Y"},
        {"no placeholders", 0, "no placeholders"},
        {"", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::formatParams(c.format, params, nullptr, c.time), c.expected)
            << c.format << " at " << c.time;
}

TEST(UtilFormatParams, FunctionValuesAndFilter) {
    int calls = 0;
    ParameterMap params;
    // The function runs once for each occurrence, not once per call of formatParams, hence "1-2".
    // Text without the placeholder does not run it, so the counter stays at 2.
    params["n"] = std::function<std::string()>([&calls] { return std::to_string(++calls); });
    params["slash"] = std::string("a/b");
    EXPECT_EQ(Util::formatParams("%[n]-%[n]", params), "1-2");
    EXPECT_EQ(Util::formatParams("plain", params), "plain");
    EXPECT_EQ(calls, 2);

    // The filter sees only the inserted value: the slash in "a/b" becomes an underscore, while
    // those of the format remain as directory separators.
    EXPECT_EQ(Util::formatParams("/logs/%[slash].log", params, Util::cleanFileName),
              "/logs/a_b.log");

    // Calling an empty std::function throws, and formatParams lets the exception through to its
    // caller.
    params["empty"] = std::function<std::string()>();
    EXPECT_THROW(Util::formatParams("%[empty]", params), std::bad_function_call);
}

// A date that local time cannot hold comes from a peer's file list as readily as any other.
TEST(UtilFormatParams, TimeBeyondLocalTimeCountsAsNoTime) {
    // About 146 billion years after 1970, a year that does not fit into the int field of tm. The
    // assertion below confirms that localtime_r refuses it.
    const time_t beyond = time_t(1) << 62;
    tm local{};
    ASSERT_EQ(localtime_r(&beyond, &local), nullptr);
    const ParameterMap params = {{"x", std::string("50%")}};
    // The same result as for time 0: the field is kept and the value's percent sign is doubled.
    EXPECT_EQ(Util::formatParams("/dl/%Y/%[x]/", params, nullptr, beyond), "/dl/%Y/50%%/");
}

// Local time can hold years up to about 1,900 past the largest int, which strftime then writes wrong.
TEST(UtilFormatParams, TimeWhoseYearNoIntHoldsCountsAsNoTime) {
    // Adds 1900 in 64 bits, because the sum is exactly what may exceed an int. A time that cannot
    // be converted gives 0, which the first assertion below would reject.
    const auto yearOf = [](time_t time) {
        tm local{};
        return localtime_r(&time, &local) ? int64_t(local.tm_year) + 1900 : int64_t(0);
    };
    const time_t secondsPerYear = 31556952;
    // tm_year holds the year minus 1900, so it still fits when the year is 950 past the largest
    // int. The middle of that 1900-year gap is chosen because the average year length, 365.2425
    // days, makes the target only approximate.
    const time_t beyond = (time_t(std::numeric_limits<int>::max()) + 950 - 1970) * secondsPerYear;
    ASSERT_GT(yearOf(beyond), std::numeric_limits<int>::max());
    const ParameterMap params = {{"x", std::string("50%")}};
    EXPECT_EQ(Util::formatTime("%Y", beyond), "");
    EXPECT_EQ(Util::formatParams("/dl/%Y/%[x]/", params, nullptr, beyond), "/dl/%Y/50%%/");

    // Ten years below the limit the year must still be written in full, so the refusal does not
    // start too early.
    const time_t farButWritable = (time_t(std::numeric_limits<int>::max()) - 10 - 1970) * secondsPerYear;
    ASSERT_LT(yearOf(farButWritable), std::numeric_limits<int>::max() - 1);
    EXPECT_EQ(Util::formatTime("%Y", farButWritable), std::to_string(yearOf(farButWritable)));
}

// A chat line from a hub may be half a megabyte of percent signs, and each line logged is formatted.
TEST(UtilFormatParams, AValueFullOfPercentSignsIsDoubledInOnePass) {
    // Without a time the result doubles to 1 MiB; with one, the doubled signs shrink back to the
    // original message. The rounds repeat the work so that a cost growing with the square of the
    // length would show in the running time.
    const std::string message(512 * 1024, '%');
    const ParameterMap params = {{"message", message}};
    for (int line = 0; line < 8; ++line) {
        ASSERT_EQ(Util::formatParams("%[message]", params), message + message);
        ASSERT_EQ(Util::formatParams("%[message]", params, nullptr, middleOf2024()), message);
    }
}

// Sets a time zone for one test and restores the previous one.
class ScopedTimeZone {
public:
    // tzset is called after each change because localtime_r is not required to read TZ again by
    // itself.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* current = std::getenv("TZ"))
            previous = current;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Also runs when a failed assertion leaves the test early. An empty previous value means that
    // TZ is unset again.
    ~ScopedTimeZone() {
        if (previous.empty())
            unsetenv("TZ");
        else
            setenv("TZ", previous.c_str(), 1);
        tzset();
    }

private:
    std::string previous;
};

TEST(UtilFormatTime, Expands) {
    const time_t when = middleOf2024();
    EXPECT_EQ(Util::formatTime("%Y-%m-%d", when), "2024-07-15");
    EXPECT_EQ(Util::formatTime("100%%", when), "100%");
    EXPECT_EQ(Util::formatTime("", when), "");
    // Long enough to outgrow a small fixed buffer, and the year at the very end would be lost if
    // the output were cut.
    const std::string longFormat(5000, 'x');
    EXPECT_EQ(Util::formatTime(longFormat + "%Y", when), longFormat + "2024");
    // A zero byte ends nothing: what follows it is expanded too.
    EXPECT_EQ(Util::formatTime(std::string("%Y\0%m", 5), when), std::string("2024\0" "07", 7));
}

// A user command from a hub or a download target may ask for a field wider than any text should
// grow: that field stays as written and the rest of the text is kept.
TEST(UtilFormatTime, FieldTooWideStaysAsWritten) {
    // The permitted width depends on the length of the text. "%99999Y" is refused in a short
    // format, and "%6Y" after 100000 characters is expanded to "002024", but a width of 2147483647
    // is refused there too. A refused field must not stop the fields around it, and an unfinished
    // "%99999" at the end is kept.
    const time_t when = middleOf2024();
    const std::string longFormat(100000, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%99999Y", "%99999Y"},
        {"a %99999Y b %Y", "a %99999Y b 2024"},
        {"100%% %2147483647Y %m", "100% %2147483647Y 07"},
        {"%-_099999EY%d", "%-_099999EY15"},
        {"%4Y %99999", "2024 %99999"},
        // Within what the length of the text allows, a wide field is expanded.
        {longFormat + "%6Y", longFormat + "002024"},
        {longFormat + "%2147483647Y%Y", longFormat + "%2147483647Y2024"},
    };
    for (const auto& [format, expected] : cases)
        EXPECT_EQ(Util::formatTime(format, when), expected) << format.substr(0, 40);
    // The value's percent sign is doubled and then reduced to one again, although a field beside
    // it was refused.
    EXPECT_EQ(Util::formatParams("/dl/%99999Y/%[x]/%Y/", {{"x", std::string("50%")}}, nullptr, when),
              "/dl/%99999Y/50%/2024/");
}

// strftime returns 0 both when the buffer is too small and when the result is empty, so growing
// the buffer until it returns something else would not end here.
TEST(UtilFormatTime, EmptyExpansionEndsWithEmptyText) {
    // A zone whose abbreviation is empty: "%Z" legitimately expands to nothing.
    ScopedTimeZone zone("<>0");
    EXPECT_EQ(Util::formatTime("%Z", 86400), "");
    EXPECT_EQ(Util::formatTime("%Z%Z%Z", 86400), "");
    // The time is one day after the epoch because 0 would mean "no time" and leave "%Z"
    // unexpanded.
    EXPECT_EQ(Util::formatParams("%[x]%Z", {{"x", std::string("")}}, nullptr, 86400), "");
}

TEST(UtilFormatTime, TimeString) {
    // The text changes with the clock, so only its presence and an upper length are checked.
    const std::string now = Util::getTimeString();
    EXPECT_FALSE(now.empty());
    EXPECT_LE(now.size(), 63U);
}

// With hours suppressed, minutes run past 59: 3725 seconds are 62 minutes and 5 seconds. Otherwise
// hours are neither padded nor wrapped into days, so 360000 gives "100:00:00".
TEST(UtilFormatNumbers, SecondsTable) {
    struct Case {
        int64_t seconds;
        bool suppressHours;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {59, true, "00:59"},    {3725, true, "62:05"},   {0, false, "0:00:00"},
        {3725, false, "1:02:05"}, {360000, false, "100:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::formatSeconds(c.seconds, c.suppressHours), c.expected) << c.seconds;
}

// At most three units are written, so 90061 seconds, one of each unit up to a day, lose the last
// second. With twoUnits the limit is two and seconds are left out, which turns 59 into "0 min".
// Units of zero in between are skipped, as in "2 weeks 5 sec". A month counts as 30 days and a
// year as 365.
TEST(UtilFormatNumbers, DurationTable) {
    struct Case {
        uint64_t seconds;
        bool translate, twoUnits;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, false, false, "0 sec"},
        {61, true, false, "1 minute 1 second"},
        {120, false, false, "2 min 0 sec"},
        {120, true, false, "2 minutes 0 second"},
        {90061, false, false, "1 day 1 hour 1 min"},
        {3600, false, true, "1 hour 0 min"},
        {59, false, true, "0 min"},
        {31536000 + 2 * 2592000 + 3 * 86400, false, true, "1 year 2 months"},
        {2 * 604800 + 5, false, false, "2 weeks 5 sec"},
        {7200, true, false, "2 hours 0 second"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::formatDuration(c.seconds, c.translate, c.twoUnits), c.expected)
            << c.seconds << " translate=" << c.translate << " twoUnits=" << c.twoUnits;
}

// Units change at powers of 1024. Negative amounts stay in bytes whatever their size, which
// includes INT64_MIN, whose magnitude has no positive int64_t. INT64_MAX is one byte short of 8
// EiB and rounds up to it.
TEST(UtilFormatNumbers, BytesTable) {
    struct Case {
        int64_t bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {-5, "-5 B"},
        {-4294967296, "-4294967296 B"},
        {INT64_MIN, "-9223372036854775808 B"},
        {0, "0 B"},
        {int64_t(1) << 20, "1.00 MiB"},
        {(int64_t(1) << 30) * 3 / 2, "1.50 GiB"},
        {int64_t(1) << 40, "1.00 TiB"},
        {int64_t(1) << 50, "1.00 PiB"},
        {int64_t(1) << 60, "1.00 EiB"},
        {INT64_MAX, "8.00 EiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::formatBytes(c.bytes), c.expected) << c.bytes;
}

// Bytes become bits and units step by 1000: 125000 bytes are 1000000 bits, so "1.00 Mbit/s", while
// 124999 give 999.992 Kbit and stay below. Pbit is the largest unit, so higher speeds grow in
// digits instead.
TEST(UtilFormatNumbers, ConnectionSpeedTable) {
    struct Case {
        int64_t bytesPerSecond;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1, "0.01 Kbit/s"},
        {-125, "-1.00 Kbit/s"},
        {125000, "1.00 Mbit/s"},
        {124999, "999.99 Kbit/s"},
        {125000000, "1.00 Gbit/s"},
        {125000000000, "1.00 Tbit/s"},
        {125000000000000, "1.00 Pbit/s"},
        {125000000000000000, "1000.00 Pbit/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::formatConnectionSpeed(c.bytesPerSecond), c.expected) << c.bytesPerSecond;
}

TEST(UtilFormatNumbers, AbbreviatedAndSizes) {
    EXPECT_EQ(Util::formatAbbreviated(1999), "1999");
    EXPECT_EQ(Util::formatAbbreviated(-20), "-20");
    EXPECT_EQ(Util::formatAbbreviated(2500), "2.5k");
    // The unit is chosen before rounding, so a value just below a million becomes "1000.0k" rather
    // than "1.0m".
    EXPECT_EQ(Util::formatAbbreviated(999999), "1000.0k");
    EXPECT_EQ(Util::formatAbbreviated(1500000), "1.5m");

    EXPECT_EQ(Util::convertSize(10, Util::MB, Util::B), 10485760);
    // Converting to a larger unit cuts off the remainder: one byte more than 10 MB is still 10.
    EXPECT_EQ(Util::convertSize(10485761, Util::B, Util::MB), 10);
    EXPECT_EQ(Util::convertSize(7, Util::KB, Util::KB), 7);
    // Without a target unit the result is in bytes.
    EXPECT_EQ(Util::convertSize(1, Util::EB), int64_t(1) << 60);
    // A product too large for int64_t stops at the limit on its own side instead of wrapping
    // around.
    EXPECT_EQ(Util::convertSize(INT64_MAX / 2, Util::KB), INT64_MAX);
    EXPECT_EQ(Util::convertSize(-(INT64_MAX / 2), Util::KB), INT64_MIN);
}

// Decimals that go to peers keep their point under a user's locale that writes a comma.
TEST(UtilFormatNumbers, DecimalIgnoresTheLocale) {
    // The last digit depends on the stored binary value: 0.005 is kept slightly above its decimal
    // form and rounds up to 0.01. In contrast, 2.5 is exact, so the tie goes to the even digit and
    // gives "2".
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.50"},   {0.6, "0.60"},   {0.005, "0.01"},
        {99.999, "100.00"}, {-1.25, "-1.25"}, {1e18, "1000000000000000000.00"}};
    test::CommaDecimalLocale comma;
    // The locale may not be installed; without it the comparisons would pass without proving
    // anything about the comma.
    if (!comma.active())
        GTEST_SKIP() << comma.failure();
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(Util::formatDecimal(value, 2), expected) << value;
    EXPECT_EQ(Util::formatDecimal(1.55, 1), "1.6");
    EXPECT_EQ(Util::formatDecimal(2.5, 0), "2");
}

// A count of zero is left out unless both are zero, which gives "0 files". A negative count on
// either side gives an empty text, and large counts use the abbreviated form.
TEST(UtilFormatNumbers, DirectoryContentTable) {
    struct Case {
        int directories, files;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, 0, "0 files"},     {2, 0, "2 folders"},        {1, 1, "1 folder, 1 file"},
        {0, 2500, "2.5k files"}, {1, 0, "1 folder"},       {3, 2, "3 folders, 2 files"},
        {-1, 5, ""},           {5, -1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::formatDirectoryContent({c.directories, c.files}), c.expected)
            << c.directories << "/" << c.files;
}

} // namespace
} // namespace vesk

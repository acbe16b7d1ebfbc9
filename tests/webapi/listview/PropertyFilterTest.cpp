/*
 * Checks how a filter pattern such as ">=1 MiB" is split into operator, number and unit, and which
 * properties of an item it is then tested against. Most checks go through makeFilter, which
 * prepares a filter, and matches, which runs it on one item through the shared test handler. A
 * table of cases covers single properties and the search over all of them; separate tests cover
 * the unit parsers, empty filters and preparing one filter repeatedly.
 */
#include "webapi/listview/ListViewTestItems.h"

#include "listview/PropertyFilter.h"

#include <torvane/StringMatch.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

using namespace webserver;
using webserver::test::TestItemPtr;

namespace {

// Lies outside the property numbers, which start at 0, and asks the filter to search across
// properties.
constexpr int ALL = -1;

// Binds the test item type's getters as a list view does.
bool matches(const PropertyFilter::Ptr& filter, const TestItemPtr& item) {
    const auto& handler = webserver::test::testItemHandler;
    const PropertyFilter::Matcher matcher(filter);
    // The matcher picks the property numbers and calls back for the values, so the filter itself
    // never sees the item type.
    return matcher.match([&](int p) { return handler.numberGetter(item, p); },
                         [&](int p) { return handler.textGetter(item, p); },
                         [&](int p, const vesk::StringMatch& text, double value) {
                             return handler.customFilter(item, p, text, value);
                         });
}

// Property comes before method here so that the method can default to 0; prepare takes them the
// other way round.
PropertyFilter::Ptr makeFilter(const std::string& pattern, int property, int method = 0) {
    auto filter = std::make_shared<PropertyFilter>(webserver::test::testItemProperties);
    filter->prepare(pattern, method, property);
    return filter;
}

// Reads the clock when called. The table's setters call it as their case runs, so ages are counted
// from then and not from the building of the table.
double secondsAgo(double seconds) {
    return static_cast<double>(std::time(nullptr)) - seconds;
}

TestItemPtr itemWith(void (*set)(webserver::test::TestItem&)) {
    auto item = webserver::test::makeItem("item");
    set(*item);
    return item;
}

TEST(PropertyFilterTest, ANewFilterIsEmptyAndMatchesEverything) {
    const auto filter = std::make_shared<PropertyFilter>(webserver::test::testItemProperties);
    EXPECT_TRUE(filter->empty());
    EXPECT_TRUE(matches(filter, webserver::test::makeItem("anything")));

    // Preparing again replaces the earlier pattern. After the operator is taken off ">" nothing
    // remains, so the filter counts as empty, while "x" leaves text to search for.
    filter->prepare(">", 0, webserver::test::TEST_SIZE);
    EXPECT_TRUE(filter->empty()) << "an operator alone leaves no pattern";
    filter->prepare("==", 0, ALL);
    EXPECT_TRUE(filter->empty());
    filter->prepare("x", 0, ALL);
    EXPECT_FALSE(filter->empty());

    // Ids rise by one with each filter constructed, so this holds only while no other filter is
    // made between the two.
    const auto next = std::make_shared<PropertyFilter>(webserver::test::testItemProperties);
    EXPECT_EQ(next->getId(), filter->getId() + 1);
}

TEST(PropertyFilterTest, UnitsAndNumbers) {
    bool unit = false;
    // Comma and point both work as the decimal mark. KB counts in thousands, 5.5 * 1000 = 5500,
    // and KiB in 1024s, 5 * 1024 = 5120. The flag is written on each call, so the plain "7" sets
    // it back to false.
    EXPECT_EQ(PropertyFilter::parseSize("5,5KB", unit), 5500);
    EXPECT_TRUE(unit);
    EXPECT_EQ(PropertyFilter::parseSize("5.5KB", unit), 5500);
    EXPECT_EQ(PropertyFilter::parseSize("5 KiB", unit), 5120);
    EXPECT_EQ(PropertyFilter::parseSize("5kib", unit), 5120);
    EXPECT_EQ(PropertyFilter::parseSize("2TiB", unit), 2199023255552.0);
    EXPECT_EQ(PropertyFilter::parseSize("7", unit), 7);
    EXPECT_FALSE(unit);
    // Bit units are divided by eight to give bytes: 10,000,000 / 8 = 1,250,000 for "10mbit" and 2
    // * 1024 / 8 = 256 for "2kibit".
    EXPECT_EQ(PropertyFilter::parseSpeed("10mbit", unit), 1250000);
    EXPECT_EQ(PropertyFilter::parseSpeed("1tibit", unit), 137438953472.0);
    EXPECT_EQ(PropertyFilter::parseSpeed("2kibit", unit), 256);
    EXPECT_EQ(PropertyFilter::parseTime("0", unit), 0);
    // A day is 86400 seconds and the sign is kept, so five days back are -432000.
    EXPECT_EQ(PropertyFilter::parseTime("-5d", unit), -432000);
    EXPECT_TRUE(unit);
    // A duration too long for 64 bits saturates, reaching back before any time an item has.
    EXPECT_LT(PropertyFilter::parseTime("99999999999999999y", unit), -9e18);
    EXPECT_LT(PropertyFilter::parseTime("-99999999999999999y", unit), -9e18);
}

// One row of the table: the setter changes a fresh item named "item", and the last field is the
// expected outcome. The setter is a plain function pointer, so its lambda cannot capture anything.
struct FilterCase {
    std::string pattern;
    int property;
    int method;
    void (*item)(webserver::test::TestItem&);
    bool matches;
};

// With ALL, the pattern's form decides what is tested. Plain text finds the name but not the tags;
// a bare number such as ">10" tests the count and not the size; a size unit tests the size, where
// 2e9 exceeds 1 GiB = 1073741824; a time unit tests the time. On the name, "=te" loses its
// operator and is found inside "item". "=i.e" also loses method 1, so it is searched for literally
// and fails, while "i.e" stays a regular expression and matches. The invalid expression "("
// matches nothing, even an item of that name.
TEST(PropertyFilterTest, OperatorsUnitsAndProperties) {
    using namespace webserver::test;
    // Boundary values come in pairs: 1048576 passes ">=1 MiB" but not ">1 MiB", and 1250000 fails
    // ">10mbit" where 1250001 passes. For times, "min" means minutes and "m" months: 600 seconds
    // is older than "5min" but not than "5m", which takes six times 2592000 seconds (30 days) to
    // pass. A time without a unit is in seconds, so "<3600" takes an item 1800 seconds old and
    // refuses one of 7200. A bare "0" is compared with the stored time itself and not with an age.
    const FilterCase cases[] = {
        // A number without an operator on a numeric property tests equality.
        {"=5", TEST_SIZE, 0, [](TestItem& i) { i.size = 5; }, true},
        {"5", TEST_SIZE, 0, [](TestItem& i) { i.size = 5; }, true},
        {"5", TEST_SIZE, 0, [](TestItem& i) { i.size = 6; }, false},
        {"!=5", TEST_SIZE, 0, [](TestItem& i) { i.size = 6; }, true},
        {">=1 MiB", TEST_SIZE, 0, [](TestItem& i) { i.size = 1048576; }, true},
        {">1 MiB", TEST_SIZE, 0, [](TestItem& i) { i.size = 1048576; }, false},
        {"<=5,5KB", TEST_SIZE, 0, [](TestItem& i) { i.size = 5500; }, true},
        {"abc", TEST_COUNT, 0, [](TestItem& i) { i.count = 0; }, true},
        {">10mbit", TEST_SPEED, 0, [](TestItem& i) { i.speed = 1250001; }, true},
        {">10mbit", TEST_SPEED, 0, [](TestItem& i) { i.speed = 1250000; }, false},
        // Times lie the duration back from now: ">2d" is older than two days.
        {"<2d", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(86400); }, true},
        {">2d", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(86400); }, false},
        {">2d", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(3 * 86400); }, true},
        {">5min", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(600); }, true},
        {">5m", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(600); }, false},
        {">5m", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(6 * 2592000); }, true},
        {">5mins", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(60); }, true},
        {">1.5d", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(1.2 * 86400); }, true},
        {"<3600", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(1800); }, true},
        {"<3600", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(7200); }, false},
        {"0", TEST_TIME, 0, [](TestItem& i) { i.time = 0; }, true},
        {"0", TEST_TIME, 0, [](TestItem& i) { i.time = secondsAgo(0); }, false},
        {"<99999999999999999y", TEST_TIME, 0, [](TestItem& i) { i.time = 0; }, true},
        // All properties: the kind of the pattern picks the properties tested.
        {"ite", ALL, 0, [](TestItem&) {}, true},
        {"only", ALL, 0, [](TestItem& i) { i.tags = {"only"}; }, false},
        {">10", ALL, 0, [](TestItem& i) { i.count = 11; }, true},
        {">10", ALL, 0, [](TestItem& i) { i.size = 11; }, false},
        {">1GiB", ALL, 0, [](TestItem& i) { i.size = 2e9; }, true},
        {">1GiB", ALL, 0, [](TestItem& i) { i.count = 2e9; }, false},
        {">1d", ALL, 0, [](TestItem& i) { i.time = secondsAgo(2 * 86400); }, true},
        {">1d", ALL, 0, [](TestItem& i) { i.time = secondsAgo(0), i.count = 2e9; }, false},
        // An operator on a text property is dropped, and so is the method that came with it.
        {"=te", TEST_NAME, 0, [](TestItem&) {}, true},
        {"=i.e", TEST_NAME, 1, [](TestItem&) {}, false},
        {"i.e", TEST_NAME, 1, [](TestItem&) {}, true},
        {"*em", TEST_NAME, 2, [](TestItem&) {}, true},
        {"ITEM", TEST_NAME, 3, [](TestItem&) {}, true},
        {"(", TEST_NAME, 1, [](TestItem& i) { i.name = "("; }, false},
        {"ta", TEST_TAGS, 0, [](TestItem& i) { i.tags = {"x", "tag"}; }, true},
        {"ta", TEST_TAGS, 0, [](TestItem& i) { i.tags = {"x"}; }, false},
    };
    for (const auto& c : cases) {
        const auto filter = makeFilter(c.pattern, c.property, c.method);
        // An empty filter matches everything, so without this check a pattern lost in parsing
        // could pass the rows that expect a match.
        EXPECT_FALSE(filter->empty());
        EXPECT_EQ(matches(filter, itemWith(c.item)), c.matches)
            << "'" << c.pattern << "' on property " << c.property << " with method " << c.method;
    }
}

TEST(PropertyFilterTest, AnOperatorKeepsTheMethodOfTheFilter) {
    const auto filter = makeFilter("i.e", webserver::test::TEST_NAME, 1);
    const auto item = webserver::test::makeItem("item");
    EXPECT_TRUE(matches(filter, item));
    // The method 0 passed here is ignored because of the operator, so the expression from the
    // first call stays in force. Without an operator the last call does switch to method 0, and
    // the literal "i.e" does not occur in "item".
    filter->prepare("=i.e", 0, webserver::test::TEST_NAME);
    EXPECT_TRUE(matches(filter, item)) << "still a regular expression";
    filter->prepare("i.e", 0, webserver::test::TEST_NAME);
    EXPECT_FALSE(matches(filter, item)) << "now a partial match";
}

} // namespace

/*
 * Gives the list view tests one property table, three handlers built on it and a helper that makes
 * items. A handler is made from free functions that take an item and a property number and answer
 * with its text, number, order, JSON or filter match. The handlers share the table and differ in
 * the custom order or in lacking the custom filter. The changing order alone keeps state, a call
 * counter shared by the whole process.
 */
#include "webapi/listview/ListViewTestItems.h"

#include <torvane/StringMatch.h>

#include <algorithm>
#include <atomic>

namespace webserver::test {

namespace {

// A property that is not text gives an empty string instead of failing; numberOf gives 0 in the
// same way.
std::string textOf(const TestItemPtr& item, int property) {
    switch (property) {
        case TEST_NAME:
            return item->name;
        case TEST_DESCRIPTION:
            return item->description;
        default:
            return std::string();
    }
}

double numberOf(const TestItemPtr& item, int property) {
    switch (property) {
        case TEST_SIZE:
            return item->size;
        case TEST_TIME:
            return item->time;
        case TEST_SPEED:
            return item->speed;
        case TEST_COUNT:
            return item->count;
        default:
            return 0;
    }
}

// Fewer tags come first. The sizes become int before the subtraction, as an unsigned difference
// would wrap: one tag against three gives -2.
int compareTagCounts(const TestItemPtr& a, const TestItemPtr& b, int /*property*/) {
    return static_cast<int>(a->tags.size()) - static_cast<int>(b->tags.size());
}

// As a comparison reading values that other threads change meanwhile can answer: "before" mostly,
// "after" now and then, whichever items it is given.
int compareAsIfChanging(const TestItemPtr& /*a*/, const TestItemPtr& /*b*/, int /*property*/) {
    // The first call answers 1, the next seven -1, and so on. Comparing a with b and then b with a
    // can thus give "before" both times, which no consistent order does.
    static std::atomic<unsigned> calls{0};
    return calls++ % 8 == 0 ? 1 : -1;
}

nlohmann::json tagsOf(const TestItemPtr& item, int /*property*/) {
    return item->tags;
}

// An item without tags matches nothing, since any_of is false for an empty range.
bool matchTags(const TestItemPtr& item, int /*property*/, const vesk::StringMatch& matcher, double /*value*/) {
    return std::any_of(item->tags.begin(), item->tags.end(), [&](const std::string& tag) { return matcher.match(tag); });
}

} // namespace

// Must stay above the handlers: globals of one source file are initialised in the order of their
// definitions, and the handlers take this table in their constructors.
const PropertyList testItemProperties = {
    {TEST_NAME, "name", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT},
    {TEST_DESCRIPTION, "description", FilterType::TEXT, SerializationMethod::TEXT, SortMethod::NONE},
    {TEST_SIZE, "size", FilterType::SIZE, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {TEST_TIME, "time", FilterType::TIME, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {TEST_SPEED, "speed", FilterType::SPEED, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {TEST_COUNT, "count", FilterType::NUMERIC_OTHER, SerializationMethod::NUMERIC, SortMethod::NUMERIC},
    {TEST_TAGS, "tags", FilterType::LIST_TEXT, SerializationMethod::CUSTOM, SortMethod::CUSTOM},
};

const PropertyItemHandler<TestItemPtr> testItemHandler(testItemProperties, textOf, numberOf, compareTagCounts, tagsOf,
                                                       matchTags);
const PropertyItemHandler<TestItemPtr> testItemHandlerWithoutCustomFilter(testItemProperties, textOf, numberOf,
                                                                          compareTagCounts, tagsOf);
const PropertyItemHandler<TestItemPtr> testItemHandlerWithChangingOrder(testItemProperties, textOf, numberOf,
                                                                        compareAsIfChanging, tagsOf, matchTags);

TestItemPtr makeItem(const std::string& name, double size, double count) {
    auto item = std::make_shared<TestItem>();
    item->name = name;
    item->size = size;
    item->count = count;
    return item;
}

// The name doubles as the id, so items that a test must tell apart need different names.
std::string itemIdOf(const TestItemPtr& item) {
    return item->name;
}

} // namespace webserver::test

#ifndef TORVANE_TESTS_LISTVIEWTESTITEMS_H
#define TORVANE_TESTS_LISTVIEWTESTITEMS_H

#include "listview/PropertyItemHandler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace webserver::test {

// A small item type with one property of every filter kind, for the list view tests.
struct TestItem {
    std::string name;
    std::string description;
    double size = 0;
    double time = 0;
    double speed = 0;
    double count = 0;
    std::vector<std::string> tags;
};

using TestItemPtr = std::shared_ptr<TestItem>;

enum TestItemProperty {
    TEST_NAME,
    // Sorted by nothing.
    TEST_DESCRIPTION,
    TEST_SIZE,
    TEST_TIME,
    TEST_SPEED,
    TEST_COUNT,
    // A list: filtered by the custom filter, any tag that matches.
    TEST_TAGS,
    TEST_PROPERTY_COUNT,
};

extern const PropertyList testItemProperties;
extern const PropertyItemHandler<TestItemPtr> testItemHandler;
// The same table with no custom filter.
extern const PropertyItemHandler<TestItemPtr> testItemHandlerWithoutCustomFilter;
// The same table whose custom order answers as values changing during a sort would.
extern const PropertyItemHandler<TestItemPtr> testItemHandlerWithChangingOrder;

TestItemPtr makeItem(const std::string& name, double size = 0, double count = 0);

std::string itemIdOf(const TestItemPtr& item);

} // namespace webserver::test

#endif

// A list view over 50,000 generated items of 16 properties, sorted by a text property with a window
// of 100, beside the naive form (a stable sort of every item and the whole window serialised) for
// the same changes:
//   FirstUpdate      opening the view and its first update (a whole sort and the first window)
//   OtherChanges     one update after 1,000 changes that leave the sort key alone
//   SortKeyChanges   one update after 1,000 changes of the sort key
//   FilterChange     a text filter rewritten (PUT) and the update that follows
//   FilterCrossings  one update after 10,000 changes that take items out of a numeric filter or
//                    bring them back in (the naive form filters and sorts every item again)
#include "api/ApiRequest.h"
#include "api/ApiRouter.h"
#include "api/Session.h"
#include "api/SubscribableApiModule.h"
#include "api/WebUser.h"
#include "listview/ListViewController.h"
#include "listview/PropertyFilter.h"
#include "server/WebServerManager.h"

#include <torvane/LogManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/StringMatch.h>
#include <torvane/Util.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace webserver;
using nlohmann::json;

namespace {

constexpr size_t itemCount = 50000;
constexpr int windowSize = 100;
constexpr int changeCount = 1000;
constexpr int crossingCount = 10000;
// Property ids run from 0 to 15. Ids below textCount index BenchItem::texts, and the others index
// BenchItem::numbers after textCount is subtracted, so id 8 (file_count) is numbers[1].
constexpr int propertyCount = 16;
constexpr int textCount = 7;

// Seven texts (nick first, the sort key), then nine numbers.
struct BenchItem {
    std::array<std::string, textCount> texts;
    std::array<double, propertyCount - textCount> numbers;
};
using BenchItemPtr = std::shared_ptr<BenchItem>;

std::string itemIdOf(const BenchItemPtr& item) {
    return item->texts[0];
}

// Each property's id is its position in the names array, and the handler's getters rely on that.
// The list is defined above benchHandler because objects at namespace scope in one file are
// initialised in order.
const PropertyList benchProperties = [] {
    const char* names[propertyCount] = {"nick",       "description", "tag",       "email",     "connection", "ip",
                                        "country",    "share_size",  "file_count", "upload",   "download",   "slots",
                                        "free_slots", "hubs",        "last_seen", "messages"};
    const FilterType numberTypes[propertyCount - textCount] = {
        FilterType::SIZE,          FilterType::NUMERIC_OTHER, FilterType::SPEED,
        FilterType::SPEED,         FilterType::NUMERIC_OTHER, FilterType::NUMERIC_OTHER,
        FilterType::NUMERIC_OTHER, FilterType::TIME,          FilterType::NUMERIC_OTHER};
    PropertyList list;
    for (int id = 0; id < propertyCount; ++id) {
        if (id < textCount) {
            list.push_back({id, names[id], FilterType::TEXT, SerializationMethod::TEXT, SortMethod::TEXT});
        } else {
            list.push_back({id, names[id], numberTypes[id - textCount], SerializationMethod::NUMERIC, SortMethod::NUMERIC});
        }
    }
    return list;
}();

// Each getter answers only for its own id range and returns an empty text or 0 for the rest. The
// last two callbacks are fillers, since no property in the list has a custom sort or serialisation
// method.
const PropertyItemHandler<BenchItemPtr> benchHandler(
    benchProperties,
    [](const BenchItemPtr& item, int id) { return id < textCount ? item->texts[id] : std::string(); },
    [](const BenchItemPtr& item, int id) { return id >= textCount ? item->numbers[id - textCount] : 0.0; },
    [](const BenchItemPtr&, const BenchItemPtr&, int) { return 0; },
    [](const BenchItemPtr&, int) { return json(); });

const char* const words[] = {"share", "music", "films", "linux", "books", "games", "photo", "anime", "retro", "audio"};

// Builds nicks such as "Guest4711k". Nothing keeps them unique, so two items may share a sort key.
std::string randomNick(std::mt19937& random) {
    static const char* const prefixes[] = {"User", "dc", "Guest", "anon", "Peer", "box", "Zed", "mio"};
    return std::string(prefixes[random() % 8]) + std::to_string(random() % 100000) + char('a' + random() % 26);
}

std::vector<BenchItemPtr> generateItems() {
    // The fixed seed gives the same items on every run of a build, so runs can be compared.
    std::mt19937 random(42);
    std::vector<BenchItemPtr> items;
    for (size_t i = 0; i < itemCount; ++i) {
        auto item = std::make_shared<BenchItem>();
        item->texts = {randomNick(random),
                       std::string(words[random() % 10]) + " and " + words[random() % 10] + " of all kinds",
                       "<TV 1." + std::to_string(random() % 9) + " V:" + std::to_string(random() % 20) + ">",
                       "mail" + std::to_string(random() % 1000) + "@example.org",
                       std::to_string(random() % 1000) + " Mbit/s",
                       "10.0." + std::to_string(random() % 256) + "." + std::to_string(random() % 256),
                       random() % 2 ? "Finland" : "Portugal"};
        for (auto& number : item->numbers) {
            // Whole numbers below 10^9, which a double holds exactly.
            number = static_cast<double>(random() % 1000000000);
        }
        items.push_back(std::move(item));
    }
    return items;
}

// The managers a session and a module need; the server is made but not started.
struct Environment {
    // The directory is set before the managers are created, and the session comes last because it
    // takes a reference to the server. The items and the random engine are member initialisers, so
    // they are ready before this body runs.
    Environment() {
        char pattern[] = "/tmp/listview-bench-XXXXXX";
        directory = std::string(mkdtemp(pattern)) + "/";
        vesk::Util::initialize(directory);
        vesk::SettingsManager::newInstance();
        vesk::LogManager::newInstance();
        WebServerManager::newInstance();
        session = std::make_shared<Session>(std::make_shared<WebUser>("bench", "", true), "token", Session::TYPE_PLAIN,
                                            *WebServerManager::getInstance(), 0, "127.0.0.1");
    }

    // Tears down in reverse order: the session goes first, as it was given a reference to the
    // server. The error code keeps a failed removal of the directory from throwing out of the
    // destructor.
    ~Environment() {
        session.reset();
        WebServerManager::deleteInstance();
        vesk::LogManager::deleteInstance();
        vesk::SettingsManager::deleteInstance();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    std::string directory;
    SessionPtr session;
    // Shared by all benchmarks and never generated again: a nick or number changed by one
    // benchmark is still changed when the next one starts.
    std::vector<BenchItemPtr> items = generateItems();
    std::mt19937 random{7};
};

// Built on the first call, which happens inside a benchmark, and kept until the program exits. Its
// cost can fall on a timed section only if nothing called it earlier; the benchmarks here call it
// before their loops or while timing is paused.
Environment& environment() {
    static Environment instance;
    return instance;
}

// Owns the view; its events are written out as a socket would send them, and the benchmark runs
// the updates itself.
class BenchModule : public SubscribableApiModule {
public:
    // The item getter returns a copy of the vector, but the copied pointers lead to the same
    // items, so the view sees changes made in place.
    explicit BenchModule(Session* session)
        : SubscribableApiModule(session, Access::ANY, {}),
          view("bench_view", this, benchHandler, [] { return environment().items; }, 200) {}

    // The wrapper passed along ignores the callback it is handed, so a tick runs no update.
    // Updates happen only where the benchmarks call runUpdate, which keeps them inside the timed
    // section.
    TimerPtr createTimer(Task callback, uint64_t intervalMillis) override {
        return session->getServer().createTimer(std::move(callback), static_cast<int64_t>(intervalMillis),
                                                [](const Timer::Callback&) {});
    }

    bool sendEvent(const std::string& name, const json& data) override {
        // Serialising is part of the measured work, as it is in NaiveView::sortAndSend; dropping
        // it here would tilt the comparison.
        sentBytes += json({{"event", name}, {"data", data}}).dump().size();
        return true;
    }

    // The answer's data.
    json call(const std::string& method, const std::string& path, const json& body) {
        json data;
        json error;
        ApiRequest request("/api/v1/bench/bench_view/" + path, method, body, environment().session, nullptr, data,
                           error);
        ApiRouter::runGuarded(request, [&] { return routeRequest(request); });
        return data;
    }

    void open() {
        call("POST", "settings", {{"sort_property", "nick"}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", windowSize}});
        view.runUpdate();
    }

    size_t sentBytes = 0;
    ListViewController<BenchItemPtr, propertyCount> view;
};

// Picks with replacement, so one round can hit an item more than once. The reference is to the
// pointer in the shared list, not to a copy of the item.
BenchItemPtr& randomItem() {
    auto& env = environment();
    return env.items[env.random() % env.items.size()];
}

// Writes share_size, whose id is textCount. AfterChanges reports exactly that id, so keep the two
// in step.
void changeOtherProperty(BenchItemPtr& item) {
    item->numbers[0] = static_cast<double>(environment().random() % 1000000000);
}

void changeSortKey(BenchItemPtr& item) {
    item->texts[0] = randomNick(environment().random);
}

// Two patterns, so that each rewrite differs from the one before. A description draws two of ten
// words, so either pattern's word occurs in about 1 - 0.9 * 0.9 = 19% of them, some 9,500 items.
const json filterPatterns[] = {{{"method", 0}, {"property", "description"}, {"pattern", "music"}},
                               {{"method", 0}, {"property", "description"}, {"pattern", "linux"}}};

// The numbers lie below 10^9; a crossing puts one on either side of the bound.
constexpr int crossedProperty = textCount + 1;
const json crossedFilter = {{"method", 0}, {"property", "file_count"}, {"pattern", "<500000000"}};

// Every call switches sides, whatever the starting value: 499999999 becomes 750000000, the next
// call makes it 250000000, and so on. An item picked twice in a round therefore ends on the side
// it started from.
void crossFilterBound(BenchItemPtr& item) {
    auto& value = item->numbers[crossedProperty - textCount];
    value = value < 500000000 ? 750000000 : 250000000;
}

// ---- The naive form ----

// Every item sorted again, the window written whole, and each change found by a scan.
struct NaiveView {
    // The vector is the view's own, so sorting it leaves the environment's order alone, while the
    // items behind the pointers stay shared and show every change.
    explicit NaiveView(std::vector<BenchItemPtr> items) : matching(std::move(items)) {}

    // Sorts in place, so without a filter call in between the next sort starts from the previous
    // order. The window is cut short when fewer than windowSize items match.
    void sortAndSend() {
        std::stable_sort(matching.begin(), matching.end(), [](const BenchItemPtr& a, const BenchItemPtr& b) {
            return vesk::Util::naturalCompare(benchHandler.textGetter(a, 0), benchHandler.textGetter(b, 0)) < 0;
        });
        json window = json::array();
        for (int i = 0; i < windowSize && i < static_cast<int>(matching.size()); ++i) {
            window.push_back(Serializer::serializeItem(matching[static_cast<size_t>(i)], benchHandler));
        }
        sentBytes += json({{"event", "bench_view_updated"}, {"data", {{"items", window}}}}).dump().size();
    }

    void applyChange(const BenchItemPtr& item) {
        // Compares pointers, not contents. The result is not needed, and DoNotOptimize keeps the
        // compiler from dropping the scan.
        benchmark::DoNotOptimize(std::find(matching.begin(), matching.end(), item));
    }

    // Takes the same JSON body as the view's filter requests. The property must be one of
    // benchProperties, because the search result is dereferenced without a check.
    void filter(const json& body) {
        PropertyFilter filter(benchProperties);
        const auto property = std::find_if(benchProperties.begin(), benchProperties.end(),
                                           [&](const Property& p) { return p.name == body["property"]; });
        filter.prepare(body["pattern"].get<std::string>(), body["method"].get<int>(), property->id);
        // The filter lives on the stack, so the pointer gets a deleter that does nothing; a
        // default one would delete a local object.
        const PropertyFilter::Ptr unowned(&filter, [](PropertyFilter*) {});
        const PropertyFilter::Matcher matcher(unowned);
        matching.clear();
        // Starts again from all items rather than from the last result, otherwise items that come
        // back into the filter would be missed.
        for (const auto& item : environment().items) {
            if (matcher.match([&](int p) { return benchHandler.numberGetter(item, p); },
                              [&](int p) { return benchHandler.textGetter(item, p); },
                              [](int, const vesk::StringMatch&, double) { return false; })) {
                matching.push_back(item);
            }
        }
    }

    std::vector<BenchItemPtr> matching;
    size_t sentBytes = 0;
};

// ---- The view ----

void FirstUpdate(benchmark::State& state) {
    BenchModule module(environment().session.get());
    for (auto _ : state) {
        module.open();
        // The view is removed outside the timing, so that the next open is a first one again.
        state.PauseTiming();
        module.call("DELETE", "", nullptr);
        state.ResumeTiming();
    }
}

template <void (*Change)(BenchItemPtr&)>
void AfterChanges(benchmark::State& state) {
    BenchModule module(environment().session.get());
    module.open();
    // Must name the property that Change writes: id 0 (nick) for changeSortKey, otherwise id 7
    // (share_size).
    const std::set<int> changed{Change == changeSortKey ? 0 : textCount};
    for (auto _ : state) {
        for (int i = 0; i < changeCount; ++i) {
            auto& item = randomItem();
            Change(item);
            // Reported after the write, so the item already holds its new value when the view
            // hears of it.
            module.view.onItemUpdated(item, changed);
        }
        module.view.runUpdate();
    }
}

void FilterChange(benchmark::State& state) {
    BenchModule module(environment().session.get());
    module.open();
    // The filter is created empty and untimed; its id then forms the path of each PUT, such as
    // "filter/5" for id 5.
    const auto filterId = std::to_string(module.call("POST", "filter", nullptr)["id"].get<uint32_t>());
    size_t round = 0;
    for (auto _ : state) {
        module.call("PUT", "filter/" + filterId, filterPatterns[round++ % 2]);
        module.view.runUpdate();
    }
}

void FilterCrossings(benchmark::State& state) {
    BenchModule module(environment().session.get());
    // Set before the view opens, so the first, untimed update already covers the filtered list.
    module.call("POST", "filter", crossedFilter);
    module.open();
    const std::set<int> changed{crossedProperty};
    for (auto _ : state) {
        // With repeated picks cancelling out in pairs, about 8,200 of the 50,000 items end a round
        // on the other side of the bound.
        for (int i = 0; i < crossingCount; ++i) {
            auto& item = randomItem();
            crossFilterBound(item);
            module.view.onItemUpdated(item, changed);
        }
        module.view.runUpdate();
    }
}

// ---- The naive form, for the same work ----

void NaiveFirstUpdate(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh copy in the environment's order for each round; reusing the view would time the
        // sorting of an already sorted list.
        NaiveView view(environment().items);
        state.ResumeTiming();
        view.sortAndSend();
    }
}

template <void (*Change)(BenchItemPtr&)>
void NaiveAfterChanges(benchmark::State& state) {
    NaiveView view(environment().items);
    // The first full sort stays untimed, matching module.open() in AfterChanges.
    view.sortAndSend();
    for (auto _ : state) {
        for (int i = 0; i < changeCount; ++i) {
            auto& item = randomItem();
            Change(item);
            view.applyChange(item);
        }
        view.sortAndSend();
    }
}

void NaiveFilterChange(benchmark::State& state) {
    NaiveView view(environment().items);
    size_t round = 0;
    for (auto _ : state) {
        view.filter(filterPatterns[round++ % 2]);
        view.sortAndSend();
    }
}

void NaiveFilterCrossings(benchmark::State& state) {
    NaiveView view(environment().items);
    for (auto _ : state) {
        for (int i = 0; i < crossingCount; ++i) {
            // No change is reported per item, because filter() below tests every item anyway.
            crossFilterBound(randomItem());
        }
        view.filter(crossedFilter);
        view.sortAndSend();
    }
}

// Each benchmark is registered next to its naive counterpart. They work on the same items, so the
// order here also decides which earlier changes a benchmark starts from.
BENCHMARK(FirstUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(NaiveFirstUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(AfterChanges, changeOtherProperty)->Name("OtherChanges")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(NaiveAfterChanges, changeOtherProperty)->Name("NaiveOtherChanges")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(AfterChanges, changeSortKey)->Name("SortKeyChanges")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(NaiveAfterChanges, changeSortKey)->Name("NaiveSortKeyChanges")->Unit(benchmark::kMillisecond);
BENCHMARK(FilterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(NaiveFilterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(FilterCrossings)->Unit(benchmark::kMillisecond);
BENCHMARK(NaiveFilterCrossings)->Unit(benchmark::kMillisecond);

} // namespace

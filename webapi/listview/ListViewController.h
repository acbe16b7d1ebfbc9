#ifndef TORVANE_WEBAPI_LISTVIEWCONTROLLER_H
#define TORVANE_WEBAPI_LISTVIEWCONTROLLER_H

#include "api/JsonFields.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "api/SessionListener.h"
#include "api/SubscribableApiModule.h"
#include "listview/MergeSortWithinBounds.h"
#include "listview/PropertyFilter.h"
#include "listview/PropertyItemHandler.h"
#include "server/Timer.h"

#include <torvane/Util.h>

#include <boost/format.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace webserver {

// Numeric order is precedence when changes of one item merge: a pending REMOVE outranks a later ADD.
enum class ItemUpdateType : uint8_t {
    UPDATE = 0,
    ADD = 1,
    REMOVE = 2,
};

// The server-side window of one session onto one collection of an API module: the client opens it
// with settings (sort property and direction, window start and size), adds filters, and receives
// after each batch of changes one "<view>_updated" event with only what it does not know yet.
//
// ItemT is a shared or intrusive pointer; items are told apart by the object they point to.
//
// Threads and locks:
// - Owners report changes from core threads (onItemAdded, onItemRemoved, onItemUpdated, resetItems);
//   each report takes only the change lock for one merge.
// - Routes run on request threads; runUpdate runs on a web server task thread, one run at a time.
// - viewLock guards the items, the filter list, the source filter pointer, the settings, the counts
//   and the flags. A filter's own lock is always taken before viewLock, never while holding it: the
//   filter pointers are copied under viewLock, which is released before their Matchers are taken.
// - clear and runUpdate take viewLock before the change lock; nothing takes them the other way round.
// - openingLock is held through a settings request or a close, before every other lock; itemListF
//   runs under it too.
// - itemListF runs under viewLock and must not call back into the view.
// The owning module outlives the view; the view registers its routes on it and must be built in
// the module's constructor.
template <class ItemT, int PropertyCount>
class ListViewController : public SessionListener {
public:
    using ItemList = std::vector<ItemT>;
    using ItemListFunction = std::function<ItemList()>;
    using PropertyIdSet = std::set<int>;
    using MatcherList = std::vector<PropertyFilter::Matcher>;

    enum ViewSetting {
        SORT_PROPERTY = 0,
        SORT_ASCENDING = 1,
        RANGE_START = 2,
        MAX_COUNT = 3,
        SETTING_COUNT = 4,
    };
    using Settings = std::array<int32_t, SETTING_COUNT>;

    struct ItemUpdate {
        ItemUpdateType type;
        PropertyIdSet changedProperties;
    };

    ListViewController(std::string viewName, SubscribableApiModule* module, const PropertyItemHandler<ItemT>& handler,
                       ItemListFunction itemListF, int64_t updateIntervalMillis)
        : itemHandler(handler), module(module), viewName(std::move(viewName)), itemListF(std::move(itemListF)) {
        settings.fill(-1);
        lastSettings.fill(0);
        timer = module->createTimer([this] { runUpdate(); }, static_cast<uint64_t>(updateIntervalMillis));
        module->getSession()->addListener(this);
        registerRoutes();
    }

    ~ListViewController() override {
        module->getSession()->removeListener(this);
        timer->stop(true);
    }

    ListViewController(const ListViewController&) = delete;
    ListViewController& operator=(const ListViewController&) = delete;

    // ---- For owners, from their core listener callbacks ----

    bool isActive() const noexcept { return active; }

    void onItemAdded(const ItemT& item) { queueItemUpdate(item, {ItemUpdateType::ADD, {}}); }
    void onItemRemoved(const ItemT& item) { queueItemUpdate(item, {ItemUpdateType::REMOVE, {}}); }
    void onItemUpdated(const ItemT& item, const PropertyIdSet& changedPropertyIds) {
        std::lock_guard<std::mutex> l(changes.lock);
        changes.updatedProperties.insert(changedPropertyIds.begin(), changedPropertyIds.end());
        mergeUpdate(item, {ItemUpdateType::UPDATE, changedPropertyIds});
    }

    // For an owner that reports an item's removal and its return from one thread, so that their
    // order is certain: unlike onItemAdded, the return outranks a removal still pending. A view
    // that kept the item reports the changed properties instead.
    void onItemReturned(const ItemT& item, const PropertyIdSet& changedPropertyIds) {
        std::lock_guard<std::mutex> l(changes.lock);
        changes.updatedProperties.insert(changedPropertyIds.begin(), changedPropertyIds.end());
        const auto [position, inserted] = changes.positions.try_emplace(item, changes.updates.size());
        if (inserted) {
            changes.updates.emplace_back(item, ItemUpdate{ItemUpdateType::ADD, changedPropertyIds});
            return;
        }
        auto& pending = changes.updates[position->second].second;
        pending.type = ItemUpdateType::ADD;
        pending.changedProperties.insert(changedPropertyIds.begin(), changedPropertyIds.end());
    }

    // For owners whose collection is replaced as a whole: filters and sort stay, the window goes back
    // to the first item and both counts are sent again.
    void resetItems() {
        {
            std::unique_lock<std::shared_mutex> l(viewLock);
            changed = true;
            settings[RANGE_START] = 0;
        }
        initItems();
    }

    // ---- The update cycle: the timer's callback ----

    void runUpdate() {
        PropertyIdSet updatedProperties;
        UpdateList updates;
        {
            // Without a sort property the client cannot place anything yet: its changes wait for one,
            // so that the view neither keeps items that went nor misses items that came meanwhile.
            std::shared_lock<std::shared_mutex> view(viewLock);
            if (settings[SORT_PROPERTY] == -1) {
                return;
            }
            std::lock_guard<std::mutex> l(changes.lock);
            std::swap(updatedProperties, changes.updatedProperties);
            std::swap(updates, changes.updates);
            changes.positions.clear();
        }

        Settings s;
        uint64_t generation = 0;
        uint64_t load = 0;
        {
            std::unique_lock<std::shared_mutex> l(viewLock);
            if (updates.empty() && !changed && !sortNeeded) {
                return;
            }
            changed = false;
            s = settings;
            generation = itemGeneration;
            load = loadCount;
        }
        // Closed meanwhile: closing dropped the items and the changes.
        if (s[SORT_PROPERTY] == -1) {
            return;
        }

        const SortOrder order{s[SORT_PROPERTY], s[SORT_ASCENDING] == 1};
        sortMatchingItems(updates, updatedProperties, order, s[SORT_ASCENDING]);
        int64_t start = s[RANGE_START];
        const auto updatedItems = applyPendingChanges(updates, order, start);

        json data;
        ItemList window;
        if (start >= 0) {
            buildWindow(updatedItems, data, start, s[MAX_COUNT], window);
            if (start != s[RANGE_START]) {
                data["range_offset"] = start - s[RANGE_START];
            }
            data["range_start"] = start;
        }

        {
            std::unique_lock<std::shared_mutex> l(viewLock);
            // Closed, or reloaded meanwhile: the window shows items of the collection before, and the
            // reload set off the next run, which sends the new one.
            if (!active || load != loadCount) {
                return;
            }
            // Refiltered meanwhile, or taken over by a new socket: the window shows items the filters
            // may hide now, or goes to a client that lacks what it builds on. The change set off the
            // next run, which sends its window whole, as this run's changes go unsent.
            if (generation != itemGeneration) {
                visibleItems.clear();
                return;
            }
            visibleItems = std::move(window);
            const auto matchingCount = static_cast<int>(matchingItems.size());
            const auto totalCount = static_cast<int>(allItems.size());
            if (matchingCount != lastMatchingCount) {
                lastMatchingCount = matchingCount;
                data["matching_items"] = matchingCount;
            }
            if (totalCount != lastTotalCount) {
                lastTotalCount = totalCount;
                data["total_items"] = totalCount;
            }
        }

        if (!data.is_null() && module->mayReceiveEvents()) {
            module->sendEvent(viewName + "_updated", data);
        }
    }

    // Runs in a pass over the items once it has taken the client filters and before it takes the
    // view lock; lets tests change the filters there. Set before the view is used.
    void setAfterFiltersTaken(std::function<void()> hook) { afterFiltersTaken = std::move(hook); }

    void on(SessionListener::SocketDisconnected) noexcept override { closeView(); }
    // A socket that takes the session over knows nothing of what the one before was sent, and may
    // have missed events that went to it: the next run sends the window whole and both counts.
    void on(SessionListener::SocketConnected, const WebSocketPtr&) noexcept override {
        std::unique_lock<std::shared_mutex> l(viewLock);
        forgetSentWindow();
        changed = true;
    }

private:
    using json = nlohmann::json;

    struct ItemHash {
        size_t operator()(const ItemT& item) const noexcept { return std::hash<const void*>()(&*item); }
    };
    struct ItemEqual {
        bool operator()(const ItemT& a, const ItemT& b) const noexcept { return &*a == &*b; }
    };
    using ItemSet = std::unordered_set<ItemT, ItemHash, ItemEqual>;
    using UpdateList = std::vector<std::pair<ItemT, ItemUpdate>>;
    using UpdatedItems = std::unordered_map<ItemT, PropertyIdSet, ItemHash, ItemEqual>;

    struct SortOrder {
        int property;
        bool ascending;
    };

    // The pending changes, at most one per item, in the order in which items first changed.
    struct ChangeQueue {
        PropertyIdSet updatedProperties;
        std::mutex lock;
        UpdateList updates;
        std::unordered_map<ItemT, size_t, ItemHash, ItemEqual> positions;
    };

    // The items that pass every client filter, in sort order, with an index for membership. The
    // index is built at the first membership question after a load: a reset that nobody changes
    // before the next one never pays for it. Callers hold viewLock exclusively.
    class MatchingItems {
    public:
        const ItemList& list() const noexcept { return items; }
        size_t size() const noexcept { return items.size(); }
        bool contains(const ItemT& item) { return index().count(item) != 0; }
        void assign(ItemList newItems) {
            items = std::move(newItems);
            members.clear();
            indexed = items.empty();
        }
        void clear() {
            items.clear();
            members.clear();
            indexed = true;
        }
        // A new order of the members less the gone ones and with the new ones.
        void replace(ItemList newItems, const ItemSet& gone, const ItemList& arrived) {
            items = std::move(newItems);
            if (!indexed) {
                return;
            }
            for (const auto& item : gone) {
                members.erase(item);
            }
            members.insert(arrived.begin(), arrived.end());
        }
        // Sorting reorders the list, never its members.
        ItemList& order() noexcept { return items; }

    private:
        const ItemSet& index() {
            if (!indexed) {
                members.reserve(items.size());
                members.insert(items.begin(), items.end());
                indexed = true;
            }
            return members;
        }

        ItemList items;
        ItemSet members;
        bool indexed = true;
    };

    // Every item that passed the source filter, in no particular order, with an index from item to
    // position built at the first membership question, as for the matching items. Callers hold
    // viewLock exclusively, except for size and list.
    class AllItems {
    public:
        const ItemList& list() const noexcept { return items; }
        size_t size() const noexcept { return items.size(); }
        bool contains(const ItemT& item) { return index().count(item) != 0; }
        // The list must hold each item once.
        void assign(ItemList newItems) {
            items = std::move(newItems);
            positions.clear();
            indexed = items.empty();
        }
        // False for an item held already.
        bool insert(const ItemT& item) {
            if (!index().try_emplace(item, items.size()).second) {
                return false;
            }
            items.push_back(item);
            return true;
        }
        // The last item takes the place of the erased one.
        bool erase(const ItemT& item) {
            auto& byItem = index();
            const auto found = byItem.find(item);
            if (found == byItem.end()) {
                return false;
            }
            const auto position = found->second;
            byItem.erase(found);
            if (position + 1 != items.size()) {
                items[position] = std::move(items.back());
                byItem[items[position]] = position;
            }
            items.pop_back();
            return true;
        }
        void clear() {
            items.clear();
            positions.clear();
            indexed = true;
        }

    private:
        using Positions = std::unordered_map<ItemT, size_t, ItemHash, ItemEqual>;

        Positions& index() {
            if (!indexed) {
                positions.reserve(items.size());
                for (size_t position = 0; position < items.size(); ++position) {
                    positions.emplace(items[position], position);
                }
                indexed = true;
            }
            return positions;
        }

        ItemList items;
        Positions positions;
        bool indexed = true;
    };

    // ---- Changes ----

    void queueItemUpdate(const ItemT& item, const ItemUpdate& update) {
        std::lock_guard<std::mutex> l(changes.lock);
        mergeUpdate(item, update);
    }

    // The change lock is held.
    void mergeUpdate(const ItemT& item, const ItemUpdate& update) {
        const auto [position, inserted] = changes.positions.try_emplace(item, changes.updates.size());
        if (inserted) {
            changes.updates.emplace_back(item, update);
            return;
        }
        auto& pending = changes.updates[position->second].second;
        if (update.type < pending.type) {
            return;
        }
        if (update.type == pending.type) {
            pending.changedProperties.insert(update.changedProperties.begin(), update.changedProperties.end());
        } else {
            pending = update;
        }
    }

    // ---- Items and filters ----

    // Replaces whatever the view held, pending changes included, in one step, so that a reset and an
    // opening that meet leave one whole load.
    void initItems() {
        const auto source = getSourceMatcher();
        const auto held = lockWithCurrentFilters();
        const auto& matchers = held.first;
        dropItems();
        auto loaded = itemListF();
        if (source) {
            loaded.erase(std::remove_if(loaded.begin(), loaded.end(),
                                        [&](const ItemT& item) { return !matchesFilter(item, *source); }),
                         loaded.end());
        }
        dropDuplicates(loaded);
        ItemList matching;
        if (matchers.empty()) {
            matching = loaded;
        } else {
            std::copy_if(loaded.begin(), loaded.end(), std::back_inserter(matching),
                         [&](const ItemT& item) { return matchesFilter(item, matchers); });
        }
        allItems.assign(std::move(loaded));
        matchingItems.assign(std::move(matching));
        sortNeeded = true;
    }

    // Keeps the first of each item. Owners list each item once, so this only has to be cheap when
    // there is nothing to drop: a bitmap of hashed addresses, small enough for the cache, finds the
    // few items that may come twice, and a set settles only those.
    static void dropDuplicates(ItemList& items) {
        if (items.size() < 2) {
            return;
        }
        unsigned bits = 4;
        while ((size_t{1} << bits) < items.size() * 16) {
            ++bits;
        }
        const auto slot = [bits](const ItemT& item) {
            return static_cast<size_t>((reinterpret_cast<uintptr_t>(&*item) * UINT64_C(0x9E3779B97F4A7C15)) >>
                                       (64 - bits));
        };
        std::vector<bool> seen(size_t{1} << bits);
        std::vector<bool> shared(seen.size());
        bool anyShared = false;
        for (const auto& item : items) {
            const auto at = slot(item);
            if (seen[at]) {
                shared[at] = true;
                anyShared = true;
            }
            seen[at] = true;
        }
        if (!anyShared) {
            return;
        }
        ItemSet kept;
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const ItemT& item) { return shared[slot(item)] && !kept.insert(item).second; }),
                    items.end());
    }

    void clear(bool resetFilters) {
        std::unique_lock<std::shared_mutex> l(viewLock);
        dropItems();
        if (resetFilters) {
            filters.clear();
        }
    }

    // viewLock is held exclusively; the next event reports both counts again.
    void dropItems() {
        {
            std::lock_guard<std::mutex> changeLock(changes.lock);
            changes.updatedProperties.clear();
            changes.updates.clear();
            changes.positions.clear();
        }
        matchingItems.clear();
        allItems.clear();
        ++loadCount;
        forgetSentWindow();
    }

    // viewLock is held exclusively. A run under way does not take its window as known either.
    void forgetSentWindow() {
        visibleItems.clear();
        ++itemGeneration;
        lastMatchingCount = -1;
        lastTotalCount = -1;
    }

    // The non-empty client filters, each locked for reading until the list goes. The caller holds no
    // view lock: a filter being prepared is waited for outside it.
    MatcherList getFilterMatchers(uint64_t* generation = nullptr) const {
        std::vector<PropertyFilter::Ptr> current;
        {
            std::shared_lock<std::shared_mutex> l(viewLock);
            current = filters;
            if (generation) {
                *generation = filterGeneration;
            }
        }
        MatcherList matchers;
        for (auto& filter : current) {
            PropertyFilter::Matcher matcher(std::move(filter));
            if (!matcher.isEmpty()) {
                matchers.push_back(std::move(matcher));
            }
        }
        return matchers;
    }

    using ExclusiveViewLock = std::unique_lock<std::shared_mutex>;

    // The client filters' Matchers and viewLock held exclusively, taken while those are still the
    // view's filters: a pass whose filters a refilter replaced before it got the lock takes them
    // again, or it would apply a filter that is gone, or miss one that came, after that refilter.
    std::pair<MatcherList, ExclusiveViewLock> lockWithCurrentFilters() {
        for (;;) {
            uint64_t generation = 0;
            auto matchers = getFilterMatchers(&generation);
            if (afterFiltersTaken) {
                afterFiltersTaken();
            }
            ExclusiveViewLock l(viewLock);
            if (generation == filterGeneration) {
                return {std::move(matchers), std::move(l)};
            }
        }
    }

    std::optional<PropertyFilter::Matcher> getSourceMatcher() const {
        PropertyFilter::Ptr source;
        {
            std::shared_lock<std::shared_mutex> l(viewLock);
            source = sourceFilter;
        }
        if (!source) {
            return std::nullopt;
        }
        return PropertyFilter::Matcher(std::move(source));
    }

    bool matchesFilter(const ItemT& item, const PropertyFilter::Matcher& matcher) const {
        const auto number = [&](int position) { return itemHandler.numberGetter(item, position); };
        const auto text = [&](int position) { return itemHandler.textGetter(item, position); };
        // A list property of a type whose handler has no custom filter matches nothing.
        const auto custom = [&](int position, const vesk::StringMatch& textMatcher, double value) {
            return itemHandler.customFilter && itemHandler.customFilter(item, position, textMatcher, value);
        };
        return matcher.match(number, text, custom);
    }

    bool matchesFilter(const ItemT& item, const MatcherList& matchers) const {
        return std::all_of(matchers.begin(), matchers.end(),
                           [&](const PropertyFilter::Matcher& matcher) { return matchesFilter(item, matcher); });
    }

    // After a client filter changed: the matching items are rebuilt from every item that passed the
    // source filter, the window goes back to the start, and the next run sorts and sends.
    void refilterItems() {
        const auto held = lockWithCurrentFilters();
        const auto& matchers = held.first;
        ItemList matching;
        for (const auto& item : allItems.list()) {
            if (matchesFilter(item, matchers)) {
                matching.push_back(item);
            }
        }
        matchingItems.assign(std::move(matching));
        // Changes of a hidden item are not kept, so the client no longer knows one it was shown.
        visibleItems.erase(std::remove_if(visibleItems.begin(), visibleItems.end(),
                                          [&](const ItemT& item) { return !matchesFilter(item, matchers); }),
                           visibleItems.end());
        ++itemGeneration;
        ++filterGeneration;
        sortNeeded = true;
        changed = true;
        settings[RANGE_START] = 0;
    }

    void closeView() {
        std::lock_guard<std::mutex> l(openingLock);
        deactivate();
    }

    // openingLock is held.
    void deactivate() {
        active = false;
        timer->stop(false);
        clear(true);
        std::unique_lock<std::shared_mutex> l(viewLock);
        settings.fill(-1);
    }

    // ---- Sorting ----

    static bool textBefore(const std::string& a, const std::string& b, bool ascending) {
        const auto c = vesk::Util::naturalCompare(a, b);
        return ascending ? c < 0 : c > 0;
    }

    // Values that are no number go after every number in both directions, which keeps the ordering
    // strict and weak.
    static bool numberBefore(double a, double b, bool ascending) {
        if (std::isnan(a) || std::isnan(b)) {
            return !std::isnan(a) && std::isnan(b);
        }
        return ascending ? a < b : a > b;
    }

    static bool directedBefore(int comparison, bool ascending) {
        return ascending ? comparison < 0 : comparison > 0;
    }

    // True when a sorts before b.
    bool compareItems(const ItemT& a, const ItemT& b, const SortOrder& order) const {
        const auto p = order.property;
        switch (itemHandler.properties[static_cast<size_t>(p)].sortMethod) {
            case SortMethod::TEXT:
                return textBefore(itemHandler.textGetter(a, p), itemHandler.textGetter(b, p), order.ascending);
            case SortMethod::NUMERIC:
                return numberBefore(itemHandler.numberGetter(a, p), itemHandler.numberGetter(b, p), order.ascending);
            case SortMethod::CUSTOM:
                return directedBefore(itemHandler.customSorter(a, b, p), order.ascending);
            case SortMethod::NONE:
                break;
        }
        return false;
    }

    bool comparesItemsThemselves(const SortOrder& order) const {
        return itemHandler.properties[static_cast<size_t>(order.property)].sortMethod == SortMethod::CUSTOM &&
               !itemHandler.hasSortKey(order.property);
    }

    // Calls action(keyOf, before) with the reader of the sort property's key and the order of the
    // keys. Custom sorts without keys compare the items themselves.
    template <class Action>
    void withSortKeys(const SortOrder& order, const Action& action) const {
        const auto p = order.property;
        const auto ascending = order.ascending;
        switch (itemHandler.properties[static_cast<size_t>(p)].sortMethod) {
            case SortMethod::TEXT:
                action([&](const ItemT& item) { return vesk::Util::naturalSortKey(itemHandler.textGetter(item, p)); },
                       [ascending](const std::string& a, const std::string& b) { return ascending ? a < b : b < a; });
                break;
            case SortMethod::NUMERIC:
                action([&](const ItemT& item) { return numberSortKey(itemHandler.numberGetter(item, p), ascending); },
                       [](uint64_t a, uint64_t b) { return a < b; });
                break;
            case SortMethod::CUSTOM:
                if (itemHandler.hasSortKey(p)) {
                    action([&](const ItemT& item) { return itemHandler.customSortKeyGetter(item, p); },
                           [ascending](const CustomSortKey& a, const CustomSortKey& b) {
                               return ascending ? a < b : b < a;
                           });
                } else {
                    action([](const ItemT& item) { return item; }, [&](const ItemT& a, const ItemT& b) {
                        return directedBefore(itemHandler.customSorter(a, b, p), ascending);
                    });
                }
                break;
            case SortMethod::NONE:
                break;
        }
    }

    // A number as an unsigned key in the direction's order, so that sorts compare plain integers:
    // the sign bit flipped for numbers from zero up, every bit for those below (both zeros alike),
    // all reversed for descending; values that are no number go after every number either way.
    static uint64_t numberSortKey(double value, bool ascending) {
        if (std::isnan(value)) {
            return std::numeric_limits<uint64_t>::max();
        }
        value += 0.0; // -0 becomes +0
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        const uint64_t signBit = uint64_t{1} << 63;
        const uint64_t key = (bits & signBit) != 0 ? ~bits : bits | signBit;
        return ascending ? key : ~key;
    }

    // Reads each item's key once, then sorts stably. Small plain keys are sorted beside the items'
    // positions in one array, the position breaking ties; texts stay where they are read and their
    // positions are sorted, which moves four bytes instead of a text.
    template <class KeyOf, class Before>
    static void sortByKeys(ItemList& items, const KeyOf& keyOf, const Before& before) {
        using Key = std::decay_t<decltype(keyOf(items.front()))>;
        std::vector<uint32_t> order;
        if constexpr (std::is_trivially_copyable_v<Key>) {
            std::vector<std::pair<Key, uint32_t>> keys;
            keys.reserve(items.size());
            for (size_t position = 0; position < items.size(); ++position) {
                keys.emplace_back(keyOf(items[position]), static_cast<uint32_t>(position));
            }
            std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
                return before(a.first, b.first) || (!before(b.first, a.first) && a.second < b.second);
            });
            order.reserve(keys.size());
            std::transform(keys.begin(), keys.end(), std::back_inserter(order),
                           [](const auto& key) { return key.second; });
        } else {
            std::vector<Key> keys;
            keys.reserve(items.size());
            for (const auto& item : items) {
                keys.push_back(keyOf(item));
            }
            order.resize(items.size());
            for (size_t position = 0; position < order.size(); ++position) {
                order[position] = static_cast<uint32_t>(position);
            }
            std::stable_sort(order.begin(), order.end(),
                             [&](uint32_t a, uint32_t b) { return before(keys[a], keys[b]); });
        }
        ItemList sorted;
        sorted.reserve(items.size());
        for (const auto position : order) {
            sorted.push_back(std::move(items[position]));
        }
        items = std::move(sorted);
    }

    // Takes the moved items out of the sorted list and merges them back, sorted, into the rest,
    // which kept its order. Equal keys keep the order they had, as a whole stable sort leaves them:
    // an item reported changed whose key did not change stays among its equals where it was. A
    // moved item's key is read once, the rest's only where the merge probes them, so that a few
    // changed keys among many items cost far less than a whole sort.
    template <class KeyOf, class Before>
    static void replaceByKeys(ItemList& items, const ItemSet& moved, const KeyOf& keyOf, const Before& before) {
        using Key = std::decay_t<decltype(keyOf(items.front()))>;
        struct Taken {
            Key key;
            ItemT item;
            size_t position;
        };
        std::vector<std::pair<ItemT, size_t>> rest;
        rest.reserve(items.size());
        std::vector<Taken> taken;
        for (size_t position = 0; position < items.size(); ++position) {
            auto& item = items[position];
            if (moved.count(item) != 0) {
                auto key = keyOf(item);
                taken.push_back({std::move(key), std::move(item), position});
            } else {
                rest.emplace_back(std::move(item), position);
            }
        }
        // Stable, so that equal keys stay in list order. A custom order without keys compares the
        // items themselves, whose values may change meanwhile.
        mergeSortWithinBounds(taken, [&](const Taken& a, const Taken& b) { return before(a.key, b.key); });

        ItemList merged;
        merged.reserve(rest.size() + taken.size());
        auto from = rest.begin();
        const auto moveRestUpTo = [&](decltype(from) at) {
            for (; from != at; ++from) {
                merged.push_back(std::move(from->first));
            }
        };
        for (auto& moving : taken) {
            const auto after = [&](const std::pair<ItemT, size_t>& other) {
                const auto otherKey = keyOf(other.first);
                return before(moving.key, otherKey) || (!before(otherKey, moving.key) && moving.position < other.second);
            };
            moveRestUpTo(firstFrom(from, rest.end(), after));
            merged.push_back(std::move(moving.item));
        }
        moveRestUpTo(rest.end());
        items = std::move(merged);
    }

    void sortItems(ItemList& items, const SortOrder& order) const {
        if (items.empty()) {
            return;
        }
        if (comparesItemsThemselves(order)) {
            // No key to read once: the comparison reads values that may change while the sort runs.
            mergeSortWithinBounds(items, [&](const ItemT& a, const ItemT& b) { return compareItems(a, b, order); });
            return;
        }
        withSortKeys(order, [&](const auto& keyOf, const auto& before) { sortByKeys(items, keyOf, before); });
    }

    // A whole sort only when the order may have changed as a whole: the sort setting changed, or the
    // items were loaded or refiltered. When only some items' sort keys changed, those are re-placed.
    void sortMatchingItems(const UpdateList& updates, const PropertyIdSet& updatedProperties, const SortOrder& order,
                           int ascendingSetting) {
        std::unique_lock<std::shared_mutex> l(viewLock);
        auto& items = matchingItems.order();
        if (lastSettings[SORT_ASCENDING] != ascendingSetting || lastSettings[SORT_PROPERTY] != order.property ||
            sortNeeded) {
            sortNeeded = false;
            sortItems(items, order);
            // Recorded even when the run is cut short afterwards: the items stay in this order.
            lastSettings[SORT_PROPERTY] = order.property;
            lastSettings[SORT_ASCENDING] = ascendingSetting;
            return;
        }
        if (updatedProperties.count(order.property) == 0) {
            return;
        }
        // A removal or an addition merged over an update no longer names what changed, and the rest
        // must stay sorted for the merge: such items are placed again too.
        ItemSet moved;
        for (const auto& [item, update] : updates) {
            const bool keyMayHaveChanged =
                update.type != ItemUpdateType::UPDATE || update.changedProperties.count(order.property) != 0;
            if (keyMayHaveChanged && matchingItems.contains(item)) {
                moved.insert(item);
            }
        }
        if (!moved.empty()) {
            withSortKeys(order,
                         [&](const auto& keyOf, const auto& before) { replaceByKeys(items, moved, keyOf, before); });
        }
    }

    // Whether the client must be told of the item's changed properties: only when it stays among
    // the matching items. An item that starts or stops matching joins the batch's newcomers or
    // leavers instead.
    bool applyItemUpdate(const ItemT& item, const std::optional<PropertyFilter::Matcher>& source,
                         const MatcherList& matchers, ItemList& added, ItemSet& removed) {
        if (source && !matchesFilter(item, *source)) {
            return false;
        }
        const bool was = matchingItems.contains(item);
        if (!was && !allItems.contains(item)) {
            return false;
        }
        const bool now = matchesFilter(item, matchers);
        if (now && was) {
            return true;
        }
        if (now) {
            added.push_back(item);
        } else if (was) {
            removed.insert(item);
        }
        return false;
    }

    // Filters are locked once for the whole batch, and the batch is applied under one view lock.
    // Items that leave or join the matching ones, by a removal, an addition or an update that
    // changes what the filters say, are applied in bulk after the loop: a big hub's burst of
    // thousands of joins, or of updates across a filter's bound, costs one sort of the newcomers and
    // one merge instead of a vector insert or erase each.
    UpdatedItems applyPendingChanges(const UpdateList& updates, const SortOrder& order, int64_t& start) {
        UpdatedItems updatedItems;
        if (updates.empty()) {
            return updatedItems;
        }
        const auto source = getSourceMatcher();
        const auto held = lockWithCurrentFilters();
        const auto& matchers = held.first;
        ItemList added;
        ItemSet removed;
        for (const auto& [item, update] : updates) {
            switch (update.type) {
                case ItemUpdateType::ADD:
                    if (source && !matchesFilter(item, *source)) {
                        break;
                    }
                    if (!allItems.insert(item)) {
                        // A return of an item that the view still holds.
                        if (!update.changedProperties.empty() &&
                            applyItemUpdate(item, source, matchers, added, removed)) {
                            updatedItems[item] = update.changedProperties;
                        }
                    } else if (matchesFilter(item, matchers)) {
                        added.push_back(item);
                    }
                    break;
                case ItemUpdateType::REMOVE:
                    if (allItems.erase(item) && matchingItems.contains(item)) {
                        removed.insert(item);
                    }
                    break;
                case ItemUpdateType::UPDATE:
                    if (applyItemUpdate(item, source, matchers, added, removed)) {
                        updatedItems[item] = update.changedProperties;
                    }
                    break;
            }
        }
        removeMatchingItems(removed, start);
        mergeMatchingItems(std::move(added), order, start);
        return updatedItems;
    }

    // viewLock is held exclusively by the caller of the two below. Both keep the client's window on
    // the items it showed: the start moves by the items that leave or join before it.
    void removeMatchingItems(const ItemSet& removed, int64_t& start) {
        if (removed.empty()) {
            return;
        }
        const auto& list = matchingItems.list();
        ItemList kept;
        kept.reserve(list.size() - removed.size());
        int removedBeforeStart = 0;
        for (size_t position = 0; position < list.size(); ++position) {
            if (removed.count(list[position]) == 0) {
                kept.push_back(list[position]);
            } else if (static_cast<int64_t>(position) < start) {
                ++removedBeforeStart;
            }
        }
        start -= removedBeforeStart;
        matchingItems.replace(std::move(kept), removed, {});
    }

    // A newcomer lands after the matching items of an equal key, as upper_bound places it, and
    // stays before the window when it sorts before the last item in front of the window.
    void mergeMatchingItems(ItemList added, const SortOrder& order, int64_t& start) {
        if (added.empty()) {
            return;
        }
        sortItems(added, order);
        const auto& list = matchingItems.list();
        const auto before = [&](const ItemT& a, const ItemT& b) { return compareItems(a, b, order); };
        if (start > static_cast<int64_t>(list.size())) {
            start += static_cast<int64_t>(added.size());
        } else if (start > 0) {
            const auto& lastBeforeWindow = list[static_cast<size_t>(start - 1)];
            const auto front = std::partition_point(added.begin(), added.end(),
                                                    [&](const ItemT& item) { return before(item, lastBeforeWindow); });
            start += front - added.begin();
        }
        ItemList merged;
        merged.reserve(list.size() + added.size());
        auto from = list.begin();
        for (const auto& item : added) {
            const auto at = upperBoundFrom(from, list.end(), item, before);
            merged.insert(merged.end(), from, at);
            merged.push_back(item);
            from = at;
        }
        merged.insert(merged.end(), from, list.end());
        matchingItems.replace(std::move(merged), {}, added);
    }

    // upper_bound that looks near `first` before it bisects: steps that double from `first` find the
    // range, so that merging m newcomers into n items costs about m·log(n/m) comparisons, not n + m.
    template <class Iterator, class Before>
    static Iterator upperBoundFrom(Iterator first, Iterator last, const ItemT& item, const Before& before) {
        return firstFrom(first, last, [&](const ItemT& other) { return before(item, other); });
    }

    // The first element for which `after` holds, in a range where it holds from some point on; found
    // by doubling steps from `first`, then bisecting.
    template <class Iterator, class After>
    static Iterator firstFrom(Iterator first, Iterator last, const After& after) {
        std::ptrdiff_t step = 1;
        while (step <= last - first && !after(first[step - 1])) {
            first += step;
            step *= 2;
        }
        return std::partition_point(first, first + std::min(step, last - first),
                                    [&](const auto& other) { return !after(other); });
    }

    // Cuts the window and writes it: items new to the client whole, changed ones with their changed
    // properties, the others by id alone. Serialises outside the view lock.
    void buildWindow(const UpdatedItems& updatedItems, json& data, int64_t& start, int maxCount, ItemList& window) {
        ItemSet previous;
        {
            std::shared_lock<std::shared_mutex> l(viewLock);
            if (start >= static_cast<int64_t>(allItems.size())) {
                start = 0;
            }
            const auto count = std::min<int64_t>(maxCount, static_cast<int64_t>(matchingItems.size()) - start);
            if (count < 0) {
                return;
            }
            const auto first = matchingItems.list().begin() + start;
            window.assign(first, first + count);
            previous = ItemSet(visibleItems.begin(), visibleItems.end());
        }

        data["items"] = json::array();
        for (const auto& item : window) {
            json element = {{"id", itemIdOf(item)}};
            if (previous.count(item) == 0) {
                element["properties"] = Serializer::serializeItemProperties(item, itemHandler, allPropertyIds());
            } else if (const auto changedItem = updatedItems.find(item);
                       changedItem != updatedItems.end() && !changedItem->second.empty()) {
                element["properties"] = Serializer::serializeItemProperties(item, itemHandler, changedItem->second);
            }
            data["items"].push_back(std::move(element));
        }
    }

    static const PropertyIdSet& allPropertyIds() {
        static const PropertyIdSet ids = [] {
            PropertyIdSet all;
            for (int id = 0; id < PropertyCount; ++id) {
                all.insert(id);
            }
            return all;
        }();
        return ids;
    }

    // ---- Routes ----

    void registerRoutes() {
        const auto access = module->getSubscriptionAccess();
        const auto view = [this] { return ApiModule::literal(viewName); };
        const auto bind = [this](int (ListViewController::*handler)(ApiRequest&)) {
            return [this, handler](ApiRequest& request) { return (this->*handler)(request); };
        };
        const auto filter = ApiModule::literal("filter");
        const auto number = [](const std::string& name) { return ApiModule::param(name, "^\\d+$"); };

        module->addRoute(access, ApiRequest::METHOD_POST, {view(), filter}, bind(&ListViewController::handleAddFilter));
        module->addRoute(access, ApiRequest::METHOD_PUT, {view(), filter, ApiModule::idParam()},
                         bind(&ListViewController::handleUpdateFilter));
        module->addRoute(access, ApiRequest::METHOD_DELETE, {view(), filter, ApiModule::idParam()},
                         bind(&ListViewController::handleRemoveFilter));
        module->addRoute(access, ApiRequest::METHOD_POST, {view(), ApiModule::literal("settings")},
                         bind(&ListViewController::handleSetSettings));
        module->addRoute(access, ApiRequest::METHOD_DELETE, {view()}, bind(&ListViewController::handleCloseView));
        module->addRoute(access, ApiRequest::METHOD_GET,
                         {view(), ApiModule::literal("items"), number("start_pos_param"), number("max_count_param")},
                         bind(&ListViewController::handleListItems));
    }

    int findPropertyId(const std::string& name) const {
        for (const auto& property : itemHandler.properties) {
            if (property.name == name) {
                return property.id;
            }
        }
        return -1;
    }

    // A number is searched as its text with two decimals, written in full.
    static std::string readPattern(const json& value) {
        if (value.is_number()) {
            return (boost::format("%0.2f") % value.template get<double>()).str();
        }
        return JsonFields::parseString("pattern", value, true);
    }

    // Every field is read before the filter is touched.
    void prepareFilter(const json& body, PropertyFilter& filter) const {
        const auto method = JsonFields::parseInt("method", JsonFields::lookupField("method", body, true), false);
        JsonFields::checkRange("method", method, 0, 3);
        const auto property = JsonFields::parseString("property", JsonFields::lookupField("property", body, true), true);
        const auto pattern = readPattern(JsonFields::lookupField("pattern", body, true));
        const auto index = findPropertyId(property);
        // A client would see a filter that hides everything and no reason for it.
        if (!filter.compilesPattern(pattern, method, index)) {
            JsonFields::raiseFieldError("pattern", INVALID, "Invalid regular expression");
        }

        filter.prepare(pattern, method, index);
    }

    void readFilter(const json& body, PropertyFilter& filter) {
        prepareFilter(body, filter);
        refilterItems();
    }

    static std::optional<int> readWindowSetting(const std::string& field, const json& body) {
        const auto& value = JsonFields::lookupField(field, body, false);
        if (value.is_null()) {
            return std::nullopt;
        }
        const auto number = JsonFields::parseInt(field, value, false);
        JsonFields::checkRange(field, number, 0, std::numeric_limits<int32_t>::max());
        return number;
    }

    void applySettings(const json& body) {
        std::array<std::optional<int>, SETTING_COUNT> values;
        values[RANGE_START] = readWindowSetting("range_start", body);
        values[MAX_COUNT] = readWindowSetting("max_count", body);
        if (const auto sortName = JsonFields::readOptionalString("sort_property", body, false)) {
            const auto id = findPropertyId(*sortName);
            if (id == -1) {
                JsonFields::raiseFieldError("sort_property", INVALID, "Invalid sort property");
            }
            values[SORT_PROPERTY] = id;
        }
        if (const auto ascending = JsonFields::readOptionalBool("sort_ascending", body, false)) {
            values[SORT_ASCENDING] = *ascending ? 1 : 0;
        }

        const auto paused = JsonFields::readOptionalBool("paused", body, false);
        // Read like every member before any takes effect, so that a refused body changes nothing.
        const json& sourceBody = JsonFields::lookupField("source_filter", body, false);
        const bool replacesSource = body.is_object() && body.contains("source_filter");
        auto source = replacesSource ? readSourceFilter(sourceBody) : nullptr;

        if (paused) {
            if (*paused && timer->isRunning()) {
                timer->stop(false);
            } else if (!*paused && !timer->isRunning()) {
                timer->start(true);
            }
        }

        if (replacesSource) {
            {
                std::unique_lock<std::shared_mutex> l(viewLock);
                sourceFilter.swap(source);
            }
            if (!sourceBody.is_null()) {
                refilterItems();
            }
        }

        std::unique_lock<std::shared_mutex> l(viewLock);
        for (int key = 0; key < SETTING_COUNT; ++key) {
            if (values[key]) {
                changed = true;
                settings[key] = *values[key];
            }
        }
    }

    // Null gives an empty filter, which keeps every item.
    PropertyFilter::Ptr readSourceFilter(const json& value) const {
        auto filter = std::make_shared<PropertyFilter>(itemHandler.properties);
        if (!value.is_null()) {
            prepareFilter(value, *filter);
        }
        return filter;
    }

    PropertyFilter::Ptr findFilter(uint32_t id) const {
        std::shared_lock<std::shared_mutex> l(viewLock);
        const auto found = std::find_if(filters.begin(), filters.end(),
                                        [id](const PropertyFilter::Ptr& filter) { return filter->getId() == id; });
        return found == filters.end() ? nullptr : *found;
    }

    // The filter joins the view only once its body is read, so a refused body leaves nothing behind.
    int handleAddFilter(ApiRequest& request) {
        const auto filter = std::make_shared<PropertyFilter>(itemHandler.properties);
        const auto& body = request.getRequestBody();
        const bool withPattern = !body.is_null();
        if (withPattern) {
            prepareFilter(body, *filter);
        }
        {
            std::unique_lock<std::shared_mutex> l(viewLock);
            filters.push_back(filter);
        }
        if (withPattern) {
            refilterItems();
        }
        request.setResponseData({{"id", filter->getId()}});
        return 200;
    }

    int handleUpdateFilter(ApiRequest& request) {
        const auto filter = findFilter(request.idParam());
        if (!filter) {
            request.setErrorMessage("Filter not found");
            return 400;
        }
        readFilter(request.getRequestBody(), *filter);
        return 204;
    }

    int handleRemoveFilter(ApiRequest& request) {
        const auto id = request.idParam();
        {
            std::unique_lock<std::shared_mutex> l(viewLock);
            const auto found = std::find_if(filters.begin(), filters.end(),
                                            [id](const PropertyFilter::Ptr& filter) { return filter->getId() == id; });
            if (found == filters.end()) {
                request.setErrorMessage("Filter " + std::to_string(id) + " was not found");
                return 400;
            }
            filters.erase(found);
        }
        refilterItems();
        return 204;
    }

    int handleSetSettings(ApiRequest& request) {
        std::lock_guard<std::mutex> l(openingLock);
        applySettings(request.getRequestBody());
        if (active.exchange(true)) {
            return 204;
        }
        initItems();
        timer->start(true);
        return 204;
    }

    int handleCloseView(ApiRequest& request) {
        std::lock_guard<std::mutex> l(openingLock);
        if (!active) {
            request.setErrorMessage("The view isn't active");
            return 400;
        }
        deactivate();
        return 204;
    }

    // The second number is the position after the last wanted item; the view is not changed.
    int handleListItems(ApiRequest& request) {
        const auto start = request.intParam("start_pos_param");
        const auto end = request.intParam("max_count_param");
        ItemList items;
        {
            std::shared_lock<std::shared_mutex> l(viewLock);
            items = matchingItems.list();
        }
        request.setResponseData(Serializer::serializeItemRange(start, end - start, items, itemHandler));
        return 200;
    }

    std::vector<PropertyFilter::Ptr> filters;
    PropertyFilter::Ptr sourceFilter;
    AllItems allItems;
    const PropertyItemHandler<ItemT>& itemHandler;
    ItemList visibleItems;
    MatchingItems matchingItems;
    std::atomic<bool> active{false};
    // Settings requests and closes run one at a time: a close inside an opening would stop the timer
    // before the opening starts it, and drop the items it loads.
    std::mutex openingLock;
    mutable std::shared_mutex viewLock;
    SubscribableApiModule* const module;
    const std::string viewName;
    ChangeQueue changes;
    TimerPtr timer;
    bool sortNeeded = false;
    bool changed = true;
    Settings settings;
    // Counts refilters, reloads and new sockets, so that a run can tell that its window went stale.
    uint64_t itemGeneration = 0;
    // Counts refilters, so that a pass can tell that the filters it took were replaced meanwhile.
    uint64_t filterGeneration = 0;
    // Counts the times the items were dropped, so that a run can tell that its window is of items gone.
    uint64_t loadCount = 0;
    int32_t lastMatchingCount = -1;
    int32_t lastTotalCount = -1;
    const ItemListFunction itemListF;
    // The sort property and direction that the matching items were last sorted by.
    Settings lastSettings;
    std::function<void()> afterFiltersTaken;
};

} // namespace webserver

#endif

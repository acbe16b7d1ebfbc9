// Browsing a big directory of another user's full list: a list of one directory of 100,000 files
// (names of 25-30 bytes, some with "&amp;" or "é", random TTHs, fixed seed) opened as a managed
// listing, with a session's file list module over it. Requests take the module's own routes.
//   ChangeDirectory  POST directory to that directory until the module has rebuilt its items and
//                    built "filelist_updated" (the event has no socket to go to)
//   ItemsFirstPage,  GET items/0/100 and items/99900/100 of that directory
//   ItemsLastPage
//   ViewByName,      the "filelist_view" reset and one update run with a window of 100, beside the
//   ViewBySize       naive form (a stable sort of every item and the window serialised) in
//                    alternating rounds; both medians and their ratio are counters
//   SessionMemory    the heap that the directory's items and the sorted view add
#include "BenchStatistics.h"
#include "support/GeneratedFileList.h"

#include "api/ApiRequest.h"
#include "api/ApiRouter.h"
#include "api/Serializer.h"
#include "api/Session.h"
#include "api/SubscribableApiModule.h"
#include "api/WebUser.h"
#include "listview/FilelistItemProperties.h"
#include "modules/FilelistApi.h"
#include "modules/FilelistInfo.h"
#include "server/WebServerManager.h"

#include <torvane/ClientManager.h>
#include <torvane/ConnectionManager.h>
#include <torvane/DirectoryListing.h>
#include <torvane/DirectoryListingManager.h>
#include <torvane/DownloadManager.h>
#include <torvane/LogManager.h>
#include <torvane/QueueManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/StartupLoader.h>
#include <torvane/TimerManager.h>
#include <torvane/UploadManager.h>
#include <torvane/Util.h>

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace webserver;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr int fileCount = 100000;
constexpr int windowSize = 100;
const std::string bigDirectory = "/Big/";
const std::string listCid = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFG";

// ---- The list ----

void writeList(const std::string& path) {
    std::mt19937 random(37);
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n"
        << "<FileListing Version=\"1\" CID=\"" << listCid << "\" Base=\"/\" Generator=\"bench\">\n"
        << "<Directory Name=\"Small\"><File Name=\"readme.txt\" Size=\"10\" TTH=\"" << vesk::bench::generatedTth(random)
        << "\"/></Directory>\n<Directory Name=\"Big\">\n";
    for (int i = 0; i < fileCount; ++i) {
        out << vesk::bench::generatedFileElement(random, i);
    }
    out << "</Directory>\n</FileListing>\n";
}

// ---- The core and the session ----

using Managers = vesk::test::ScopedInstances<vesk::TimerManager, vesk::SearchManager, vesk::ShareManager,
                                             vesk::ClientManager, vesk::ConnectionManager, vesk::DownloadManager,
                                             vesk::UploadManager, vesk::DirectoryListingManager, vesk::QueueManager>;

void loadQueue() {
    vesk::StartupLoader::ProgressFunction progress = [](float) {};
    vesk::StartupLoader::MessageFunction message = [](const std::string&, bool, bool) { return true; };
    vesk::StartupLoader loader(nullptr, progress, message);
    vesk::QueueManager::getInstance()->loadQueue(loader);
}

// Loads a new listing as the daemon does, and counts the directory changes and loads that the
// listing reported after the session's module had handled them.
class ListingEvents : public vesk::DirectoryListingManagerListener, public vesk::DirectoryListingListener {
public:
    ListingEvents() { vesk::DirectoryListingManager::getInstance()->addListener(this); }
    ~ListingEvents() override { vesk::DirectoryListingManager::getInstance()->removeListener(this); }

    size_t count() {
        std::lock_guard<std::mutex> l(mutex);
        return shown;
    }
    bool waitFor(size_t expected) {
        std::unique_lock<std::mutex> l(mutex);
        return arrived.wait_for(l, 120s, [&] { return shown >= expected; });
    }

private:
    void on(OpenListing, const ListingPtr& listing, const std::string& directory, const std::string&) noexcept override {
        // The module listens from the listing's creation, so it hears each event before this.
        listing->addListener(this);
        listing->addFullListTask(directory);
    }
    void on(ListingClosed, const ListingPtr& listing) noexcept override { listing->removeListener(this); }

    void on(LoadingFinished, int64_t, const std::string&, vesk::DirectoryLoadType) noexcept override { show(); }
    void on(DirectoryChanged, const std::string&, vesk::DirectoryLoadType) noexcept override { show(); }

    void show() {
        std::lock_guard<std::mutex> l(mutex);
        ++shown;
        arrived.notify_all();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    size_t shown = 0;
};

// The answer of one request routed as the router does.
struct Answer {
    int code = 0;
    json data;
};

Answer route(ApiModule& module, const SessionPtr& session, const std::string& method, const std::string& path,
             const json& body = nullptr) {
    Answer answer;
    json error;
    ApiRequest request("/api/v1/" + path, method, body, session, nullptr, answer.data, error);
    answer.code = ApiRouter::runGuarded(request, [&] { return module.routeRequest(request); });
    return answer;
}

// The opened list with the section "filelists" of a session, its root shown.
struct OpenList {
    OpenList() {
        loadQueue();
        const auto path = config.path() + "big.xml";
        writeList(path);
        session = std::make_shared<Session>(std::make_shared<WebUser>("bench", "", true), "token", Session::TYPE_PLAIN,
                                            *WebServerManager::getInstance(), 0, "127.0.0.1");
        lists = std::make_unique<FilelistApi>(session.get());
        events = std::make_unique<ListingEvents>();
        // Subscribing takes a socket; the events are built and then find none.
        lists->setSubscriptionState("filelist_updated", true);
        const auto user = vesk::ClientManager::getInstance()->getUser(vesk::CID(listCid));
        listing = vesk::DirectoryListingManager::getInstance()->openLocalFileList({user, "adc://127.0.0.1:1"}, path,
                                                                                   "/", false);
        loaded = listing && events->waitFor(1) && listing->isLoaded();
    }

    ~OpenList() {
        lists.reset();
        if (listing) {
            vesk::DirectoryListingManager::getInstance()->removeList(listing->getUser());
        }
        events.reset();
        session.reset();
    }

    bool ready() const { return loaded && module(); }
    FilelistInfo* module() const { return lists->findSubModule(listing->getUser()->getCID()).get(); }

    // Through POST directory; false when the module did not show it.
    bool changeDirectory(const std::string& path) {
        const auto expected = events->count() + 1;
        return route(*lists, session, "POST", "filelists/" + listCid + "/directory", {{"list_path", path}}).code == 204 &&
               events->waitFor(expected);
    }

    bool showsBigDirectory() const { return module()->getCurrentViewItems().size() == fileCount; }

    json items(int start) {
        const auto answer =
            route(*lists, session, "GET", "filelists/" + listCid + "/items/" + std::to_string(start) + "/" +
                                              std::to_string(windowSize));
        return answer.code == 200 ? answer.data : json();
    }

    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager> core;
    vesk::test::ScopedInstances<WebServerManager> server;
    Managers managers;
    SessionPtr session;
    std::unique_ptr<FilelistApi> lists;
    std::unique_ptr<ListingEvents> events;
    vesk::DirectoryListing::Ptr listing;
    bool loaded = false;
};

// ---- The view ----

// Owns a "filelist_view" over the module's items, as the module does; keeps the last update event
// and runs the updates itself.
class ViewModule : public SubscribableApiModule {
public:
    ViewModule(OpenList& list, const std::string& sortProperty)
        : SubscribableApiModule(list.session.get(), Access::ANY, {}), owner(list.session),
          view("filelist_view", this, filelistItemHandler, [module = list.module()] { return module->getCurrentViewItems(); },
               FilelistInfo::VIEW_UPDATE_INTERVAL_MILLIS) {
        route(*this, owner, "POST", "filelists/filelist_view/settings",
              {{"sort_property", sortProperty}, {"sort_ascending", true}, {"range_start", 0}, {"max_count", windowSize}});
    }

    TimerPtr createTimer(Task callback, uint64_t intervalMillis) override {
        return session->getServer().createTimer(
            std::move(callback), static_cast<int64_t>(intervalMillis), [](const Timer::Callback&) {});
    }

    bool sendEvent(const std::string&, const json& data) override {
        lastUpdate = data;
        return true;
    }

    // The first item's id of a full window that counted every item; 0 otherwise.
    uint32_t resetAndUpdate() {
        lastUpdate = nullptr;
        view.resetItems();
        view.runUpdate();
        const auto& items = lastUpdate["items"];
        if (lastUpdate.value("total_items", 0) != fileCount || !items.is_array() || items.size() != windowSize) {
            return 0;
        }
        return items[0]["id"].get<uint32_t>();
    }

    const SessionPtr owner;
    FilelistInfo::View view;
    json lastUpdate;
};

// Every item sorted again and the window serialised whole.
uint32_t naiveSortAndSend(FilelistItemInfo::List items, int property) {
    const auto& handler = filelistItemHandler;
    if (property == FILELIST_PROP_NAME) {
        // Directories first, then names in natural order, compared afresh each time.
        std::vector<std::pair<std::string, FilelistItemInfo::Ptr>> named;
        named.reserve(items.size());
        for (auto& item : items)
            named.emplace_back(std::string(item->getName()), std::move(item));
        std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
            const bool directoryA = a.second->isDirectory();
            return directoryA != b.second->isDirectory() ? directoryA
                                                         : vesk::Util::naturalCompare(a.first, b.first) < 0;
        });
        for (size_t i = 0; i < items.size(); ++i)
            items[i] = std::move(named[i].second);
    } else {
        std::stable_sort(items.begin(), items.end(),
                         [&](const FilelistItemInfo::Ptr& a, const FilelistItemInfo::Ptr& b) {
                             return handler.numberGetter(a, property) < handler.numberGetter(b, property);
                         });
    }
    json window = json::array();
    for (size_t i = 0; i < windowSize && i < items.size(); ++i) {
        window.push_back(Serializer::serializeItem(items[i], handler));
    }
    benchmark::DoNotOptimize(json({{"event", "filelist_view_updated"}, {"data", {{"items", window}}}}).dump());
    return window.empty() ? 0 : window[0]["id"].get<uint32_t>();
}

bool openBigDirectory(benchmark::State& state, OpenList& list) {
    if (!list.ready() || !list.changeDirectory(bigDirectory) || !list.showsBigDirectory()) {
        state.SkipWithError("the list's big directory was not shown");
        return false;
    }
    return true;
}

// ---- The rows ----

void ChangeDirectory(benchmark::State& state) {
    OpenList list;
    if (!list.ready()) {
        state.SkipWithError("the list was not loaded");
        return;
    }
    for (auto _ : state) {
        const bool shown = list.changeDirectory(bigDirectory) && list.showsBigDirectory();
        state.PauseTiming();
        if (!shown || !list.changeDirectory("/")) {
            state.SkipWithError("the directory was not shown");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(ChangeDirectory)->Unit(benchmark::kMillisecond)->Iterations(20);

void Items(benchmark::State& state, int start) {
    OpenList list;
    if (!openBigDirectory(state, list)) {
        return;
    }
    for (auto _ : state) {
        const auto answer = list.items(start);
        if (answer.is_null() || answer["list_path"] != bigDirectory || answer["items"].size() != windowSize) {
            state.SkipWithError("the items were not answered");
            break;
        }
    }
}
BENCHMARK_CAPTURE(Items, FirstPage, 0)->Name("ItemsFirstPage")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Items, LastPage, fileCount - windowSize)->Name("ItemsLastPage")->Unit(benchmark::kMillisecond);

// The view and the naive form in alternating rounds; the view's times are the iterations.
void View(benchmark::State& state, int property) {
    OpenList list;
    if (!openBigDirectory(state, list)) {
        return;
    }
    const auto* name = filelistItemProperties[static_cast<size_t>(property)].name.c_str();
    ViewModule module(list, name);
    std::vector<double> viewMillis;
    std::vector<double> naiveMillis;
    for (auto _ : state) {
        uint32_t viewFirst = 0;
        viewMillis.push_back(vesk::bench::millisecondsOf([&] { viewFirst = module.resetAndUpdate(); }));
        uint32_t naiveFirst = 0;
        const auto items = list.module()->getCurrentViewItems();
        naiveMillis.push_back(vesk::bench::millisecondsOf([&] { naiveFirst = naiveSortAndSend(items, property); }));
        if (viewFirst == 0 || viewFirst != naiveFirst) {
            state.SkipWithError("the view's first item is not the naive sort's");
            break;
        }
        state.SetIterationTime(viewMillis.back() / 1000);
    }
    if (!viewMillis.empty()) {
        state.counters["view_ms"] = vesk::bench::median(viewMillis);
        state.counters["naive_ms"] = vesk::bench::median(naiveMillis);
        state.counters["ratio"] = state.counters["view_ms"] / state.counters["naive_ms"];
    }
}
BENCHMARK_CAPTURE(View, ByName, FILELIST_PROP_NAME)
    ->Name("ViewByName")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);
BENCHMARK_CAPTURE(View, BySize, FILELIST_PROP_SIZE)
    ->Name("ViewBySize")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// Heap from the root shown: the directory's items, then the view sorted by name over them.
void SessionMemory(benchmark::State& state) {
    OpenList list;
    if (!list.ready()) {
        state.SkipWithError("the list was not loaded");
        return;
    }
    for (auto _ : state) {
        const auto baseline = vesk::bench::heapBytesInUse();
        if (!openBigDirectory(state, list)) {
            break;
        }
        const auto withItems = vesk::bench::heapBytesInUse();
        ViewModule module(list, "name");
        if (module.resetAndUpdate() == 0) {
            state.SkipWithError("the view was not updated");
            break;
        }
        const auto withView = vesk::bench::heapBytesInUse();
        state.counters["items_bytes_per_file"] = static_cast<double>(withItems - baseline) / fileCount;
        state.counters["view_bytes_per_file"] = static_cast<double>(withView - withItems) / fileCount;
        state.counters["session_mb"] = static_cast<double>(withView - baseline) / 1e6;
    }
}
BENCHMARK(SessionMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

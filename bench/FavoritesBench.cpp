// Loading and saving a large Favorites.xml beside the bare XML document work on the same bytes:
// the favourites' own reading and writing should cost little more than parsing and writing.
#include "BenchStatistics.h"

#include <torvane/FavoriteManager.h>
#include <torvane/File.h>
#include <torvane/SimpleXML.h>

#include <benchmark/benchmark.h>

#include "support/FavoritesEnvironment.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using vesk::FavoriteManager;
using vesk::SimpleXML;

namespace {

using vesk::bench::median;
using vesk::bench::millisecondsOf;

// The load benchmark compares the loaded hub and directory counts with HUBS and DIRECTORIES, so
// the generator must write exactly that many.
constexpr int HUBS = 10000;
constexpr int GROUPS = 5;
constexpr int USERS = 10000;
constexpr int COMMANDS = 100;
// Must be a multiple of ten, since the targets are written in blocks of ten: 995 would still write
// 1000 and the count check would fail.
constexpr int DIRECTORIES = 1000;

// Gives the same 39 characters for the same seed on every run. The unsigned arithmetic wraps by
// definition, so the seed -1 is valid too.
std::string cidOf(int seed) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string cid(39, 'A');
    uint32_t value = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& c : cid) {
        value = value * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after few steps.
        // Seed 0 starts at 1, steps to 1103527590, and (1103527590 >> 16) & 31 is 6, the letter G.
        c = alphabet[(value >> 16) & 31];
    }
    return cid;
}

// The save benchmark compares the favourites' own output with this document line by line, so the
// attributes, their order and their values have to match what save() writes. The seed -1 marks the
// own CID and cannot meet a user's seed, which starts at 0.
std::string makeFavorites() {
    std::string xml = SimpleXML::utf8Header + "<Favorites>\r\n\t<CID>" + cidOf(-1) + "</CID>\r\n\t<Hubs>\r\n";
    for (int g = 0; g < GROUPS; ++g)
        xml += "\t\t<Group Name=\"Group " + std::to_string(g) + "\" Nick=\"groupnick\" ShowJoins=\"1\"/>\r\n";
    // Hubs are dealt round the groups in turn: hub 7 goes to Group 2. The ampersand in the
    // description is escaped, so reading and writing both have an entity to handle.
    for (int h = 0; h < HUBS; ++h) {
        const auto n = std::to_string(h);
        xml += "\t\t<Hub Name=\"Hub number " + n + "\" Connect=\"0\" Description=\"A hub &amp; its description\" "
               "Password=\"password" + n + "\" Server=\"adcs://hub" + n + ".example.org:1511\" Group=\"Group " +
               std::to_string(h % GROUPS) + "\" ChatUserSplit=\"0\" UserListState=\"1\" Nick=\"nick" + n +
               "\" UserDescription=\"description\" AwayMessage=\"away\" ShowJoins=\"2\" LogMainChat=\"1\" "
               "MinSearchInterval=\"10\" IncomingConnections=\"1\"/>\r\n";
    }
    xml += "\t</Hubs>\r\n\t<Users>\r\n";
    // Every second user has GrantSlot set, and since USERS equals HUBS each user gets a hub URL of
    // its own.
    for (int u = 0; u < USERS; ++u) {
        const auto n = std::to_string(u);
        xml += "\t\t<User LastSeen=\"1700000000\" GrantSlot=\"" + std::to_string(u % 2) +
               "\" SuperUser=\"0\" UserDescription=\"user " + n + "\" Nick=\"user" + n + "\" URL=\"adcs://hub" +
               std::to_string(u % HUBS) + ".example.org:1511\" CID=\"" + cidOf(u) + "\" Favorite=\"1\"/>\r\n";
    }
    xml += "\t</Users>\r\n\t<UserCommands>\r\n";
    // The command text ends in a backslash and the letter n as two characters, not in a line
    // break, so each command stays on one line.
    for (int c = 0; c < COMMANDS; ++c)
        xml += "\t\t<UserCommand Type=\"1\" Context=\"2\" Name=\"Menu/Command " + std::to_string(c) +
               "\" Command=\"HMSG !cmd %[userNI]\\n\" To=\"\" Hub=\"adc://\"/>\r\n";
    xml += "\t</UserCommands>\r\n\t<FavoriteDirs Version=\"2\">\r\n";
    // Writes 100 named directories of ten targets each; d is the number of the first target in its
    // block.
    for (int d = 0; d < DIRECTORIES; d += 10) {
        xml += "\t\t<Directory Name=\"Name " + std::to_string(d) + "\">\r\n";
        for (int t = d; t < d + 10; ++t)
            xml += "\t\t\t<Target>/data/favourite/directory/" + std::to_string(t) + "/</Target>\r\n";
        xml += "\t\t</Directory>\r\n";
    }
    xml += "\t</FavoriteDirs>\r\n</Favorites>\r\n";
    return xml;
}



// Duplicates are kept, so a line written twice still differs from a line written once. Carriage
// returns stay part of their line.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        // A last line without a newline makes find() return npos, which min() turns into the
        // text's end. A text that ends in a newline adds no empty line.
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The plain form of the settings-file write: the text to a temporary file, synced, renamed over.
void plainWrite(const std::string& path, const std::string& text) {
    // Kept in the target's own directory, so the rename stays within one file system and replaces
    // the target in a single step.
    const auto temporary = path + ".plain";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as a failure too. The sync comes before the rename, so the final name
    // never points to data that has not been flushed.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        std::abort();
}

// Runs the favourites' work and the reference in alternating order each round; the untimed
// preparation runs before the favourites' work.
template <typename Prepare, typename Own, typename Reference>
void alternate(benchmark::State& state, Prepare&& prepare, Own&& own, Reference&& reference, const char* ownName,
               const char* referenceName) {
    std::vector<double> ownTimes, referenceTimes;
    bool ownFirst = true;
    for (auto _ : state) {
        // Not part of either median, though it does count in the iteration time that the benchmark
        // library reports, as the reference does.
        prepare();
        // Whichever runs second may find caches already warm, so the lead changes every round;
        // over ten iterations each side leads five times.
        if (ownFirst) {
            ownTimes.push_back(millisecondsOf(own));
            referenceTimes.push_back(millisecondsOf(reference));
        } else {
            referenceTimes.push_back(millisecondsOf(reference));
            ownTimes.push_back(millisecondsOf(own));
        }
        ownFirst = !ownFirst;
    }
    const double ownMedian = median(ownTimes), referenceMedian = median(referenceTimes);
    state.counters[ownName] = ownMedian;
    state.counters[referenceName] = referenceMedian;
    // A ratio of 1.2 means the favourites' work took a fifth longer than the reference.
    state.counters["ratio"] = ownMedian / referenceMedian;
}

void BM_LoadBesideParse(benchmark::State& state) {
    vesk::test::FavoritesEnvironment env;
    const auto text = makeFavorites();
    env.config.write(FavoriteManager::fileName, text);
    // Millions of bytes, not units of 1024 * 1024.
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;

    alternate(
        state,
        [] {
            // A new instance each round means that load() does not start from the entries of the
            // round before.
            FavoriteManager::deleteInstance();
            FavoriteManager::newInstance();
        },
        [&] {
            FavoriteManager::getInstance()->load();
            // Reads only two sizes, so the check adds next to nothing to the time it is part of.
            if (FavoriteManager::getInstance()->getFavoriteHubs().size() != HUBS ||
                FavoriteManager::getInstance()->getFavoriteDirectories().size() != DIRECTORIES)
                state.SkipWithError("the favourites were not read whole");
        },
        [&] {
            SimpleXML xml;
            // The file is read inside the reference as well, so both sides pay for the disk access
            // and the ratio compares the work on the text.
            xml.fromXML(vesk::File(env.config.file(FavoriteManager::fileName), vesk::File::READ, 0).read());
            if (!xml.findChild("Favorites"))
                state.SkipWithError("no document");
        },
        "load_ms", "parse_ms");
}
BENCHMARK(BM_LoadBesideParse)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_SaveBesideToXmlAndWrite(benchmark::State& state) {
    vesk::test::FavoritesEnvironment env;
    const auto text = makeFavorites();
    // The same CID as in the generated text, so that the saved file's CID line can equal the
    // reference's.
    vesk::SettingsManager::getInstance()->setStr(vesk::SettingsManager::CID, cidOf(-1));
    env.config.write(FavoriteManager::fileName, text);
    env.restart();
    // Parsed once outside the timing: the reference measures only turning the finished tree into
    // text and writing it.
    SimpleXML equal;
    equal.fromXML(text);
    const auto referencePath = env.config.file("Reference.xml");

    // Bound after the restart, so it refers to the instance in place from then on.
    auto& favorites = *FavoriteManager::getInstance();
    // The directories are handed back unchanged, so every round saves the same content and the
    // file stays comparable with the reference.
    alternate(
        state, [&] { favorites.setFavoriteDirs(favorites.getFavoriteDirectories()); },
        [&] {
            favorites.save();
            // Favourites still dirty after save() are taken as a save that did not go through,
            // whose time would mean nothing.
            if (favorites.isDirty())
                state.SkipWithError("the save failed");
        },
        [&] { plainWrite(referencePath, SimpleXML::utf8Header + equal.toXML()); }, "save_ms", "toxml_write_ms");
    // The favourite users come in the order of their map, so the lines are compared as sets.
    if (sortedLines(env.config.read(FavoriteManager::fileName)) != sortedLines(env.config.read("Reference.xml")))
        state.SkipWithError("the saved file differs from the reference");
}
// At least one iteration is needed for the comparison after the loop, because the reference file
// is first written there.
BENCHMARK(BM_SaveBesideToXmlAndWrite)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

// The share search over 1,000,000 files in about 11,000 directories. Each query set is timed beside
// the plain tree walk that visits and scores every name (which must give the same results in the
// same order), TTH queries beside a scan of a flat TTH array, and a hub's search until its last
// answer beside the share search alone, in alternating rounds. Last, through uhub, a searcher's
// BSCH until the first URES of a torvaned and of ncdc, both sharing one tree of 10,000 files.
#include "support/BenchDaemon.h"
#include "support/PeerBenchmark.h"
#include "support/HubClientEnvironment.h"
#include "support/HubEvents.h"
#include "support/LiteralShareSearch.h"
#include "support/NcdcProcess.h"
#include "support/NumberedFileTree.h"
#include "support/ScriptedAdcClient.h"
#include "support/ScriptedAdcHub.h"
#include "support/ShareTreeEditor.h"
#include "support/UdpReceiver.h"
#include "support/UhubProcess.h"

#include "BenchStatistics.h"

#include <torvane/CID.h>
#include <torvane/Client.h>
#include <torvane/SearchQuery.h>
#include <torvane/ShareManager.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::SearchQuery;
using vesk::ShareManager;
using vesk::test::LiteralShareSearch;
using vesk::test::ShareTreeEditor;
using StringList = std::vector<std::string>;

constexpr int artistCount = 1000;
constexpr int albumsPerArtist = 10;
constexpr int tracksPerAlbum = 100;
constexpr int rounds = 5;
constexpr int resultLimit = 10;

// Pronounceable words of three to nine letters, consonants and vowels in turn with the letters'
// frequencies of English, drawn with Zipf's law: the first few are in a good part of all names, most
// in very few.
class Words {
public:
    explicit Words(std::mt19937& random) {
        const std::string consonants = "tnshrdlcmwfgypbvkjxqz";
        const std::vector<double> consonantWeights{91, 67, 63, 61, 60, 43, 40, 28, 24, 24, 22,
                                                   20, 20, 19, 15, 10, 8,  2,  2,  1,  1};
        const std::string vowels = "eaoiuy";
        const std::vector<double> vowelWeights{127, 82, 75, 70, 28, 10};
        std::discrete_distribution<size_t> consonant(consonantWeights.begin(), consonantWeights.end());
        std::discrete_distribution<size_t> vowel(vowelWeights.begin(), vowelWeights.end());
        std::uniform_int_distribution<size_t> length(3, 9), coin(0, 1);
        std::set<std::string> seen;
        while (list.size() < 4000) {
            std::string word;
            bool vowelNext = coin(random);
            for (auto n = length(random); n > 0; --n, vowelNext = !vowelNext)
                word += vowelNext ? vowels[vowel(random)] : consonants[consonant(random)];
            if (seen.insert(word).second)
                list.push_back(word);
        }
        std::vector<double> weights;
        for (size_t rank = 1; rank <= list.size(); ++rank)
            weights.push_back(1.0 / static_cast<double>(rank));
        pick = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }

    std::string name(std::mt19937& random, int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += (i ? " " : "") + list[pick(random)];
        return text;
    }

    StringList list;

private:
    std::discrete_distribution<size_t> pick;
};

struct Share {
    Share() {
        auto& share = *ShareManager::getInstance();
        share.addProfile(std::make_shared<vesk::ShareProfile>("Share hidden", ShareManager::PROFILE_HIDDEN));
        share.addProfile(std::make_shared<vesk::ShareProfile>("Default", 0));
        build(share);
    }

    // As a music share: /Share/<artist>/<artist> - <album> (<year>)/<track> - <artist> - <title>.<ext>,
    // artists of two words and titles of three, each word drawn on its own.
    void build(ShareManager& share) {
        ShareTreeEditor tree(share);
        std::mt19937 random(20261227);
        Words words(random);
        const StringList extensions{".mp3", ".flac", ".avi", ".mkv", ".jpg", ".txt", ".nfo", ".zip"};
        auto root = tree.addRoot("/bench/share/", "Share", {0});
        for (int a = 0; a < artistCount; ++a) {
            const auto artistName = words.name(random, 2);
            const auto artist = tree.addDirectory(root, artistName + " " + std::to_string(a));
            names.push_back(artist->getName().lower);
            for (int b = 0; b < albumsPerArtist; ++b) {
                const auto album = tree.addDirectory(artist, artistName + " - " + words.name(random, 2) + " (" +
                                                                 std::to_string(1950 + (a + b) % 70) + ") cd" +
                                                                 std::to_string(b));
                names.push_back(album->getName().lower);
                for (int t = 0; t < tracksPerAlbum; ++t) {
                    const auto fileName = std::to_string(t + 1) + " - " + artistName + " - " + words.name(random, 3) +
                                          extensions[static_cast<size_t>(t) % extensions.size()];
                    const auto* file = tree.addFile(album, fileName, 1000 + t);
                    names.push_back(file->name.lower);
                    files.push_back(file);
                }
            }
        }
        vocabulary = words.list;
    }

    // The share of names holding the text.
    double frequency(const std::string& text) {
        auto known = frequencies.find(text);
        if (known != frequencies.end())
            return known->second;
        const auto holding = std::count_if(names.begin(), names.end(), [&text](const std::string& name) {
            return name.find(text) != std::string::npos;
        });
        return frequencies[text] = static_cast<double>(holding) / static_cast<double>(names.size());
    }

    // Before the environment, which its hub clients' listeners must outlive.
    vesk::test::HubEvents hubEvents;
    vesk::test::HubClientEnvironment environment;
    StringList names;
    StringList vocabulary;
    std::vector<const ShareManager::File*> files;
    std::map<std::string, double> frequencies;
};

Share& share() {
    static Share instance;
    return instance;
}

bool isWord(const std::string& text) {
    return std::find(share().vocabulary.begin(), share().vocabulary.end(), text) != share().vocabulary.end();
}

// Queries of words of one file's path, each in under 1 % of names, so that every query finds at
// least that file: one of the artist's words and one or two of the title's as users search, or
// only title words, which are spread over the whole share.
std::vector<StringList> selectiveQueries(size_t termCount, bool withArtist) {
    std::mt19937 random(static_cast<unsigned>(termCount * 2 + withArtist));
    std::uniform_int_distribution<size_t> anyFile(0, share().files.size() - 1);
    std::vector<StringList> queries;
    while (queries.size() < 12) {
        const auto* file = share().files[anyFile(random)];
        const auto pieces = SearchQuery::parseSearchString(file->name.lower);
        // "<track> - <artist word> <artist word> - <title words>.<ext>"
        StringList artist{pieces[2], pieces[3]}, title{pieces[5], pieces[6], pieces[7].substr(0, pieces[7].find('.'))};
        StringList terms;
        const auto take = [&terms](const StringList& from, size_t count) {
            for (const auto& word : from) {
                if (count > 0 && isWord(word) && std::find(terms.begin(), terms.end(), word) == terms.end() &&
                    share().frequency(word) < 0.01) {
                    terms.push_back(word);
                    --count;
                }
            }
        };
        if (withArtist)
            take(artist, 1);
        take(title, termCount - terms.size());
        if (terms.size() == termCount)
            queries.push_back(terms);
    }
    return queries;
}

std::vector<StringList> commonQueries() {
    std::vector<StringList> queries;
    for (const auto& word : share().vocabulary) {
        if (share().frequency(word) > 0.10)
            queries.push_back({word});
        if (queries.size() == 3)
            break;
    }
    return queries;
}

std::vector<StringList> absentQueries() {
    return {{"xylophone"}, {"wombat"}, {"kazoo", "ocelot"}, {"qqqqq"}, {"brontosaurus"}};
}

vesk::SearchResultList shareSearch(SearchQuery& query) {
    vesk::SearchResultList results;
    ShareManager::getInstance()->search(results, query, 0, vesk::CID(), "/", false);
    return results;
}

SearchQuery queryOf(const StringList& terms) {
    StringList parameters;
    for (const auto& term : terms)
        parameters.push_back("AN" + term);
    return SearchQuery(parameters, resultLimit);
}

// What the search structures add per shared file: the name bloom, the directories' name filters,
// the files' name signatures and the blocks of children's filter handles.
double searchBytesPerFile() {
    size_t bytes = ShareManager::NAME_BLOOM_BITS / 8;
    size_t directories = 0;
    std::vector<const ShareManager::Directory*> pending;
    ShareManager::DirectoryList roots;
    ShareManager::getInstance()->getRootsByProfile(std::nullopt, roots);
    for (const auto& root : roots)
        pending.push_back(root.get());
    while (!pending.empty()) {
        const auto* directory = pending.back();
        pending.pop_back();
        ++directories;
        bytes += directory->getNameFilter().byteSize() +
                 directory->getFileSignatures().capacity() * sizeof(vesk::ShareNameFilter::Signature) +
                 directory->getChildFilters().capacity() * sizeof(vesk::ShareNameFilter::Handle);
        for (const auto& child : directory->getDirectories())
            pending.push_back(child.get());
    }
    const auto files = share().files.size();
    bytes += directories * (sizeof(vesk::ShareNameFilter) + sizeof(std::vector<vesk::ShareNameFilter::Signature>) +
                            sizeof(std::vector<vesk::ShareNameFilter::Handle>));
    return static_cast<double>(bytes) / static_cast<double>(files);
}

void compare(benchmark::State& state, const std::vector<StringList>& queries, bool expectResults) {
    const LiteralShareSearch literal(*ShareManager::getInstance());
    std::vector<double> ours, walk;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (const auto& terms : queries) {
                vesk::SearchResultList found, walked;
                auto query = queryOf(terms);
                ours.push_back(vesk::bench::millisecondsOf([&] { found = shareSearch(query); }));
                auto reference = queryOf(terms);
                walk.push_back(vesk::bench::millisecondsOf([&] { walked = literal.search(reference, 0); }));
                if (LiteralShareSearch::describe(found) != LiteralShareSearch::describe(walked)) {
                    state.SkipWithError("the results differ from the plain walk's");
                    return;
                }
                if (found.empty() == expectResults) {
                    state.SkipWithError("unexpected answer");
                    return;
                }
            }
        }
    }
    const auto oursMedian = vesk::bench::median(ours);
    const auto walkMedian = vesk::bench::median(walk);
    state.counters["queries"] = static_cast<double>(queries.size());
    state.counters["ours_ms"] = oursMedian;
    state.counters["ours_max_ms"] = *std::max_element(ours.begin(), ours.end());
    state.counters["walk_ms"] = walkMedian;
    state.counters["ratio"] = walkMedian / oursMedian;
    state.counters["search_bytes_per_file"] = searchBytesPerFile();
}

void BM_ThreeSelectiveTerms(benchmark::State& state) {
    share();
    compare(state, selectiveQueries(3, true), true);
}
void BM_TwoSelectiveTerms(benchmark::State& state) {
    share();
    compare(state, selectiveQueries(2, true), true);
}
// The worst case for skipping directories: every term is in some names of most of them.
void BM_TwoSpreadTerms(benchmark::State& state) {
    share();
    compare(state, selectiveQueries(2, false), true);
}
void BM_CommonTerm(benchmark::State& state) {
    share();
    compare(state, commonQueries(), true);
}
void BM_AbsentLongTerm(benchmark::State& state) {
    share();
    compare(state, absentQueries(), false);
}

void BM_TthQuery(benchmark::State& state) {
    const auto& files = share().files;
    std::vector<vesk::TTHValue> tths;
    for (const auto* file : files)
        tths.push_back(file->tth);
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> anyFile(0, files.size() - 1);
    std::vector<double> ours, scan;
    for (auto _ : state) {
        for (int round = 0; round < rounds * 20; ++round) {
            const auto* wanted = files[anyFile(random)];
            vesk::SearchResultList found;
            ours.push_back(vesk::bench::millisecondsOf([&] {
                SearchQuery query(wanted->tth);
                found = shareSearch(query);
            }));
            size_t position = 0;
            scan.push_back(vesk::bench::millisecondsOf([&] {
                while (position < tths.size() && !(tths[position] == wanted->tth))
                    ++position;
            }));
            if (found.size() != 1 || found.front()->getPath() != wanted->getAdcPath() || position == tths.size()) {
                state.SkipWithError("TTH not found");
                return;
            }
        }
    }
    state.counters["ours_us"] = vesk::bench::median(ours) * 1000;
    state.counters["scan_us"] = vesk::bench::median(scan) * 1000;
    state.counters["ratio"] = vesk::bench::median(scan) / vesk::bench::median(ours);
}

// Active searchers of a hub, each on a loopback address of its own, and the hub client answering
// them, logged in to the scripted hub.
class SearchingHub {
public:
    static constexpr size_t searcherCount = 4;

    SearchingHub() {
        vesk::test::ScriptedAdcHub::Login login;
        for (size_t i = 0; i < searcherCount; ++i) {
            searchers.push_back(std::make_unique<vesk::test::UdpReceiver>("127.0.0." + std::to_string(i + 2)));
            login.usersBefore += "BINF " + sidOf(i) + " ID" + cidOf(i) + " NIsearcher" + std::to_string(i) +
                                 " SUSEGA,TCP4,UDP4 I4127.0.0." + std::to_string(i + 2) + " U4" +
                                 searchers.back()->port() + "\n";
        }
        hub.login(login);
        auto& events = share().hubEvents;
        share().environment.connectClient(hub.url(), events);
        loggedIn = hub.waitForScript() &&
                   events.waitFor(events.states, std::to_string(vesk::Client::STATE_NORMAL)) &&
                   events.waitFor(events.joins, "searcher" + std::to_string(searcherCount - 1));
    }

    // From the hub's BSCH until the searcher has the expected number of URES, each carrying the
    // token; a negative figure when one is missing or another comes.
    double searchUntilLastAnswer(size_t searcher, const StringList& terms, size_t expected) {
        const auto token = "t" + std::to_string(++searches);
        std::string line = "BSCH " + sidOf(searcher);
        for (const auto& term : terms)
            line += " AN" + term;
        line += " TO" + token + "\n";
        size_t answers = 0;
        const auto elapsed = vesk::bench::millisecondsOf([&] {
            hub.sendRaw(line);
            for (; answers < expected; ++answers) {
                const auto datagram = searchers[searcher]->receive(std::chrono::seconds(2));
                if (!datagram || datagram->rfind("URES ", 0) != 0 ||
                    datagram->find(" TO" + token + "\n") == std::string::npos)
                    break;
            }
        });
        const bool more = searchers[searcher]->receive(std::chrono::milliseconds(0)).has_value();
        return answers == expected && !more ? elapsed : -1;
    }

    bool loggedIn = false;

private:
    static std::string sidOf(size_t searcher) { return vesk::test::adcSid(static_cast<uint32_t>(searcher + 3)); }
    static std::string cidOf(size_t searcher) {
        std::string cid(39, 'A');
        cid[37] = static_cast<char>('B' + searcher);
        return cid;
    }

    vesk::test::ScriptedAdcHub hub;
    std::vector<std::unique_ptr<vesk::test::UdpReceiver>> searchers;
    size_t searches = 0;
};

// A hub search of three selective terms, from the hub's BSCH until the last URES reaches the active
// searcher, beside the share search alone.
void BM_HubSearchToLastAnswer(benchmark::State& state) {
    share();
    const auto queries = selectiveQueries(3, true);
    SearchingHub hub;
    if (!hub.loggedIn) {
        state.SkipWithError("the hub client did not log in");
        return;
    }
    std::vector<double> own, throughHub;
    size_t searcher = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (const auto& terms : queries) {
                // The share's answers, counted once; then each side first in turn, as the second
                // finds the share's memory warm.
                auto counted = queryOf(terms);
                const auto expected = shareSearch(counted).size();
                const auto searchOwn = [&] {
                    auto query = queryOf(terms);
                    own.push_back(vesk::bench::millisecondsOf([&] { shareSearch(query); }));
                };
                const auto searchThroughHub = [&] {
                    throughHub.push_back(
                        hub.searchUntilLastAnswer(searcher++ % SearchingHub::searcherCount, terms, expected));
                };
                if (own.size() % 2 == 0) {
                    searchOwn();
                    searchThroughHub();
                } else {
                    searchThroughHub();
                    searchOwn();
                }
                if (expected == 0 || throughHub.back() < 0) {
                    state.SkipWithError("the searcher did not get the share's answers");
                    return;
                }
            }
        }
    }
    const auto ownMedian = vesk::bench::median(own);
    const auto hubMedian = vesk::bench::median(throughHub);
    state.counters["share_search_ms"] = ownMedian;
    state.counters["hub_to_last_ures_ms"] = hubMedian;
    state.counters["extra_ms"] = hubMedian - ownMedian;
}

// The value of a field of an ADC line, empty when it has none.
std::string adcField(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name);
    if (at == std::string::npos)
        return {};
    const auto start = at + 1 + name.size();
    return line.substr(start, line.find_first_of(" \n", start) - start);
}

// A UDP socket on 127.0.0.1 that reads each datagram with the kernel's time of its arrival, so that
// two answers are told apart by when they came, not by when a loaded benchmark thread read them.
class StampedUdpReceiver {
public:
    struct Datagram {
        std::string text;
        std::chrono::system_clock::time_point arrived;
    };

    StampedUdpReceiver() : descriptor(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (descriptor < 0 || ::setsockopt(descriptor, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 ||
            ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no stamped UDP socket");
        boundPort = std::to_string(ntohs(address.sin_port));
    }
    ~StampedUdpReceiver() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    StampedUdpReceiver(const StampedUdpReceiver&) = delete;
    StampedUdpReceiver& operator=(const StampedUdpReceiver&) = delete;

    const std::string& port() const { return boundPort; }

    std::optional<Datagram> receive(std::chrono::milliseconds within) {
        pollfd ready{descriptor, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(within.count())) <= 0)
            return std::nullopt;
        char buffer[8192];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec part{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const auto length = ::recvmsg(descriptor, &message, 0);
        if (length < 0)
            return std::nullopt;
        Datagram datagram{std::string(buffer, static_cast<size_t>(length)), std::chrono::system_clock::now()};
        for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
                datagram.arrived = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                    std::chrono::system_clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                         std::chrono::nanoseconds(stamp.tv_nsec)));
            }
        }
        return datagram;
    }

private:
    const int descriptor;
    std::string boundPort;
};

// One tree of 10,000 numbered files shared through uhub by a torvaned and by ncdc, and an active
// searcher on the hub that times each one's first URES to its BSCH.
class SharersOnUhub {
public:
    struct Round {
        double daemonMs = -1;
        double ncdcMs = -1;
    };

    SharersOnUhub() {
        vesk::bench::writeNumberedFileTree(files);
        ncdc.activate("benchncdc");
        ncdc.command("/share bench " + files.path() + "shared");
        ncdc.command("/open benchhub " + hub.url());
        daemon = std::make_unique<vesk::bench::BenchDaemon>("benchsharer", hub.url(),
                                                            Directories{{"Bench", files.path() + "shared/"}});
        searcher.login("benchsearcher");
        if (!searcher.waitForScript())
            throw std::runtime_error("the searcher did not log in: " + searcher.failure());
        // The login names port 1; the searcher's real UDP port follows as an update.
        searcher.send("BINF " + searcher.getSid() + " U4" + answers.port());
        daemonCid = cidOf("benchsharer");
        ncdcCid = cidOf("benchncdc");
        if (!ncdc.waitForLogCount("Completed hashing", 1, 10 * 60 * 1000) || !daemonAnnouncesEveryFile())
            throw std::runtime_error("the sharers did not hash the tree");
        // Either may take a moment to know the searcher's port: search until both answer.
        Round round;
        for (int attempt = 0; attempt < 50; ++attempt) {
            round = search(static_cast<size_t>(attempt));
            if (round.daemonMs >= 0 && round.ncdcMs >= 0)
                return;
        }
        throw std::runtime_error(std::string("the sharers do not answer the searcher:") +
                                 (round.daemonMs < 0 ? " not the daemon" : "") + (round.ncdcMs < 0 ? " not ncdc" : ""));
    }

    ~SharersOnUhub() {
        if (daemon)
            daemon->stop();
    }

    // Both sharers' first URES to a BSCH for one file's stem; a sharer that did not answer in time, or
    // that named another file, keeps -1.
    Round search(size_t fileIndex) {
        const auto token = "u" + std::to_string(++searches);
        const auto expectedPath = "/" + vesk::bench::numberedFilePath(fileIndex);
        Round round;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // The kernel stamps arrivals by the wall clock.
        const auto start = std::chrono::system_clock::now();
        searcher.send("BSCH " + searcher.getSid() + " AN" + vesk::bench::numberedFileStem(fileIndex) + " TO" + token);
        while ((round.daemonMs < 0 || round.ncdcMs < 0) && std::chrono::steady_clock::now() < deadline) {
            const auto datagram = answers.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!datagram)
                break;
            const auto& text = datagram->text;
            if (text.rfind("URES ", 0) != 0 || adcField(text, "TO") != token)
                continue;
            const auto name = adcField(text, "FN");
            const bool namesTheFile =
                name.size() > expectedPath.size() &&
                name.compare(name.size() - expectedPath.size(), expectedPath.size(), expectedPath) == 0;
            const auto from = text.substr(5, 39);
            double* figure = from == daemonCid ? &round.daemonMs : from == ncdcCid ? &round.ncdcMs : nullptr;
            if (figure && *figure < 0 && namesTheFile)
                *figure = std::chrono::duration<double, std::milli>(datagram->arrived - start).count();
        }
        return round;
    }

private:
    using Directories = vesk::bench::BenchDaemon::Directories;

    // The CID of the user that the hub announced with the nick.
    std::string cidOf(const std::string& nick) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : searcher.lines())
                if (line.rfind("BINF ", 0) == 0 && adcField(line, "NI") == nick)
                    return adcField(line, "ID");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error(nick + " did not join the hub");
    }

    // The daemon's INF counts its files once they are hashed.
    bool daemonAnnouncesEveryFile() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        const auto files = std::to_string(vesk::bench::numberedFileCount);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string sid;
            for (const auto& line : searcher.lines()) {
                if (line.rfind("BINF ", 0) != 0)
                    continue;
                if (adcField(line, "ID") == daemonCid)
                    sid = line.substr(5, 4);
                if (!sid.empty() && line.compare(5, 4, sid) == 0 && adcField(line, "SF") == files)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    vesk::test::TempDirectory files;
    vesk::test::UhubProcess hub;
    vesk::test::NcdcProcess ncdc;
    std::unique_ptr<vesk::bench::BenchDaemon> daemon;
    vesk::test::ScriptedAdcClient searcher{hub.getPort(), false};
    StampedUdpReceiver answers;
    std::string daemonCid, ncdcCid;
    size_t searches = 0;
};

void measureFirstAnswersBesideNcdc(benchmark::State& state) {
    SharersOnUhub sharers;
    std::vector<double> daemon, ncdc;
    size_t daemonFirst = 0;
    for (auto _ : state) {
        for (size_t round = 0; round < 15; ++round) {
            // A file of its own each round, spread over the tree.
            const auto answer = sharers.search((round * 661 + 4000) % vesk::bench::numberedFileCount);
            if (answer.daemonMs < 0 || answer.ncdcMs < 0) {
                state.SkipWithError("a sharer did not answer with the searched file");
                return;
            }
            daemon.push_back(answer.daemonMs);
            ncdc.push_back(answer.ncdcMs);
            daemonFirst += answer.daemonMs <= answer.ncdcMs;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    state.counters["daemon_first_ures_ms"] = vesk::bench::median(daemon);
    state.counters["ncdc_first_ures_ms"] = vesk::bench::median(ncdc);
    state.counters["ratio"] = vesk::bench::median(daemon) / vesk::bench::median(ncdc);
    state.counters["daemon_first_rounds"] = static_cast<double>(daemonFirst);
}

// Through uhub, one active searcher's BSCH until the first URES from a torvaned and from ncdc, which
// share the same tree; both answer the same search.
void BM_UhubFirstAnswerBesideNcdc(benchmark::State& state) {
    vesk::bench::runWithUhubAndNcdc(state, measureFirstAnswersBesideNcdc);
}

BENCHMARK(BM_ThreeSelectiveTerms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoSelectiveTerms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoSpreadTerms)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommonTerm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AbsentLongTerm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TthQuery)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubSearchToLastAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UhubFirstAnswerBesideNcdc)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

#include <torvane/SearchQuery.h>
#include <torvane/ShareManager.h>
#include <torvane/ShareNameFilter.h>
#include <torvane/ThrottleManager.h>
#include <torvane/UploadManager.h>

#include "support/LiteralShareSearch.h"
#include "support/ScopedInstances.h"
#include "support/ShareDiskEnvironment.h"
#include "support/ShareTestEnvironment.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vesk {
namespace {

using StringList = std::vector<std::string>;
using test::LiteralShareSearch;

ShareNameFilter::Terms termsOf(const StringList& texts) {
    SubstringSearch::List terms;
    for (const auto& text : texts)
        SubstringSearch::addTerm(terms, text);
    return ShareNameFilter::Terms(terms);
}

ShareNameFilter::Windows windowsOf(const std::string& text) {
    ShareNameFilter::Windows windows;
    ShareNameFilter::hashWindows(text, windows);
    return windows;
}

constexpr uint64_t firstTerm = 1;

TEST(ShareNameFilterTest, AFewNamesAreOnlyCounted) {
    ShareNameFilter filter;
    for (uint32_t i = 1; i < ShareNameFilter::MIN_NAMES; ++i)
        ASSERT_TRUE(filter.add(windowsOf("name " + std::to_string(i))));
    EXPECT_TRUE(filter.mayHold(termsOf({"anything"}), firstTerm)) << "a counting filter rules nothing out";
    EXPECT_EQ(filter.byteSize(), 0u);
    EXPECT_FALSE(filter.add(windowsOf("one name more"))) << "enough names to be worth a filter";
    EXPECT_GT(filter.grown().byteSize(), 0u);
}

TEST(ShareNameFilterTest, NamesAddedHoldEveryTermTheyContain) {
    auto filter = ShareNameFilter().grown();
    EXPECT_TRUE(filter.add(windowsOf("summer mix 01.mp3")));
    EXPECT_TRUE(filter.add(windowsOf("x")));

    const struct {
        StringList terms;
        uint64_t termSet;
        bool mayHold;
    } cases[] = {
        {{"summer"}, firstTerm, true},
        {{"r mi"}, firstTerm, true},
        {{"01.mp3"}, firstTerm, true},
        {{"winter"}, firstTerm, false},
        {{"mix", "winter"}, 3, false},
        // A term outside the set was found elsewhere.
        {{"mix", "winter"}, firstTerm, true},
        // Shorter than a window: never ruled out.
        {{"zq"}, firstTerm, true},
        {{"zq", "summ"}, 3, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter.mayHold(termsOf(c.terms), c.termSet), c.mayHold) << ::testing::PrintToString(c.terms);
}

TEST(ShareNameFilterTest, FileSignaturesHoldTheirTermsBits) {
    const auto signature = ShareNameFilter::signatureOf(windowsOf("lantern meadow.flac"));
    const auto terms = termsOf({"meadow", "ntern", "fl", "zzzzzz"});
    for (const uint64_t set : {uint64_t(1), uint64_t(2), uint64_t(4), uint64_t(7)})
        EXPECT_EQ(signature & terms.signatureMask(set), terms.signatureMask(set)) << set;
    EXPECT_EQ(terms.signatureMask(4), 0u) << "a term shorter than a window asks nothing";
    EXPECT_EQ(terms.checkable(), 0b1011u);
}

TEST(ShareNameFilterTest, AFullFilterGrowsAndAtItsLargestSizeRulesNothingOut) {
    std::mt19937 random(3);
    // Far more distinct windows than names of letters alone could have; lower case, as names are.
    std::uniform_int_distribution<int> letter('!', '~');
    auto filter = ShareNameFilter();
    size_t grownTimes = 0;
    std::vector<std::string> names;
    while (filter.byteSize() > 0 || grownTimes == 0) {
        std::string name;
        for (int i = 0; i < 12; ++i)
            name += static_cast<char>(std::tolower(letter(random)));
        names.push_back(name);
        if (filter.add(windowsOf(name)))
            continue;
        // As the share's directories do: every name again into a filter of twice the bits.
        filter = filter.grown();
        for (const auto& added : names)
            filter.add(windowsOf(added));
        ++grownTimes;
        for (const auto& added : names)
            ASSERT_TRUE(filter.mayHold(termsOf({added}), firstTerm)) << added;
        EXPECT_FALSE(filter.byteSize() > 0 && filter.mayHold(termsOf({"0123456789"}), firstTerm));
    }
    EXPECT_EQ(grownTimes, 9u) << "counted, then sized seven times, then too many";
    EXPECT_TRUE(filter.mayHold(termsOf({"neverseen"}), firstTerm));
    EXPECT_TRUE(filter.add(windowsOf("more names stay welcome")));
}

// One term set tests many filters in a search, and after a while tries only the windows that have
// ruled filters out: it must still pass every filter that holds its terms, and keep ruling out.
TEST(ShareNameFilterTest, ATermSetThatHasLearntItsBestWindowsNeverRulesOutAHoldingFilter) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> letter('a', 'z');
    const auto randomName = [&] {
        std::string name;
        for (int i = 0; i < 10; ++i)
            name += static_cast<char>(letter(random));
        return name;
    };
    // Even filters hold both terms, odd ones only the second; none holds "lantern" otherwise.
    std::vector<ShareNameFilter> filters(4 * ShareNameFilter::Terms::LEARNING_TESTS);
    for (size_t i = 0; i < filters.size(); ++i) {
        auto& filter = filters[i];
        filter = filter.grown();
        for (uint32_t n = 0; n < ShareNameFilter::MIN_NAMES; ++n)
            filter.add(windowsOf(randomName()));
        filter.add(windowsOf((i % 2 == 0 ? "lantern - " : "") + randomName() + " meadow.flac"));
    }

    const auto terms = termsOf({"meadow", "lantern"});
    constexpr uint64_t bothTerms = 3, secondTerm = 2;
    size_t ruledOutAfterLearning = 0;
    for (size_t i = 0; i < filters.size(); ++i) {
        const bool holds = i % 2 == 0;
        ASSERT_TRUE(filters[i].mayHold(terms, firstTerm)) << i;
        if (holds) {
            ASSERT_TRUE(filters[i].mayHold(terms, bothTerms)) << i;
            ASSERT_TRUE(filters[i].mayHold(terms, secondTerm)) << "a term set asked of its second term alone";
        } else if (!filters[i].mayHold(terms, bothTerms) && i >= filters.size() / 2) {
            ++ruledOutAfterLearning;
        }
    }
    EXPECT_GT(ruledOutAfterLearning, filters.size() / 4 * 9 / 10) << "the learnt windows still rule out";
}

// Every directory's filter holds its own name and each name below it, each file's signature is
// that of its name, and each child's filter handle in its parent's block is that child's: what the
// search relies on to skip.
void expectFiltersHoldEveryName(const ShareManager::Directory& directory, std::vector<const ShareManager::Directory*>& above) {
    above.push_back(&directory);
    const auto holdAbove = [&above](const std::string& name) {
        for (const auto* ancestor : above)
            EXPECT_TRUE(ancestor->getNameFilter().mayHold(termsOf({name}), firstTerm))
                << name << " missing from the filter of " << ancestor->getAdcPath();
    };
    holdAbove(directory.getVirtualNameFolded().lower);
    ASSERT_EQ(directory.getFileSignatures().size(), directory.getFiles().size());
    for (size_t i = 0; i < directory.getFiles().size(); ++i) {
        const auto& name = directory.getFiles()[i]->name.lower;
        holdAbove(name);
        EXPECT_EQ(directory.getFileSignatures()[i], ShareNameFilter::signatureOf(windowsOf(name))) << name;
    }
    const auto& children = directory.getDirectories();
    ASSERT_EQ(directory.getChildFilters().size(), children.size()) << directory.getAdcPath();
    for (size_t i = 0; i < children.size(); ++i)
        EXPECT_TRUE(directory.getChildFilters()[i] == children[i]->getNameFilter().handle())
            << "stale filter handle of " << children[i]->getAdcPath();
    for (const auto& child : children)
        expectFiltersHoldEveryName(*child, above);
    above.pop_back();
}

void expectFiltersHoldEveryName(const ShareManager& share) {
    ShareManager::DirectoryList roots;
    share.getRootsByProfile(std::nullopt, roots);
    std::vector<const ShareManager::Directory*> above;
    for (const auto& root : roots)
        expectFiltersHoldEveryName(*root, above);
}

// The share's search beside the plain walk for one query; the number of results.
size_t expectSameAsPlainWalk(ShareManager& share, const StringList& parameters, int maxResults,
                             const ShareManager::OptionalProfileToken& profile, const std::string& path = "/") {
    SearchQuery ours(parameters, maxResults), plain(parameters, maxResults);
    SearchResultList results;
    share.search(results, ours, profile, CID(), path, false);
    const auto expected = LiteralShareSearch(share).search(plain, profile, path);
    EXPECT_EQ(LiteralShareSearch::describe(results), LiteralShareSearch::describe(expected))
        << ::testing::PrintToString(parameters) << " below " << path;
    return results.size();
}

// A generated share: names of a few syllables (so terms match parts of many names), nested
// directories with and without filters of their own, two roots of one virtual name, and one
// directory of so many distinct names that its filter grows several times.
class ShareNameFilterSearchTest : public ::testing::Test {
protected:
    static constexpr int PROFILE = 0;

    ShareNameFilterSearchTest() {
        env.addProfiles({{PROFILE, "Default"}});
        auto& tree = env.tree;
        fillRoot(tree.addRoot("/srv/one/", "Media", {PROFILE}), 5);
        fillRoot(tree.addRoot("/srv/two/", "Media", {PROFILE}), 4);
        crowded = tree.addDirectory(tree.addRoot("/srv/crowd/", "Crowd", {PROFILE}), "Crowd Ka");
        std::uniform_int_distribution<int> letter('a', 'z');
        for (int i = 0; i < 2500; ++i) {
            std::string name;
            for (int j = 0; j < 10; ++j)
                name += static_cast<char>(letter(random));
            tree.addFile(crowded, name + " lo.bin", i);
        }
    }

    std::string name(int words) {
        static const StringList syllables{"ka", "Lo", "mi", "ren", "to", "sa", "vi", "nor", " ", "-", "07"};
        std::uniform_int_distribution<size_t> pick(0, syllables.size() - 1);
        std::string text;
        for (int i = 0; i < words * 2; ++i)
            text += syllables[pick(random)];
        return text;
    }

    void fillRoot(const ShareManager::DirectoryPtr& directory, int depth) {
        std::uniform_int_distribution<int> count(1, 8);
        for (int i = count(random); i > 0; --i)
            env.tree.addFile(directory, name(2) + (i % 2 ? ".mp3" : ".txt"), 100 * i, "", 1000 + i * 100);
        if (depth == 0)
            return;
        for (int i = count(random) / 2 + 1; i > 0; --i) {
            const auto child = env.tree.addDirectory(directory, name(1) + std::to_string(i), 900 + i * 150);
            if (child)
                fillRoot(child, depth - 1);
        }
    }

    StringList randomTerms() {
        static const StringList pieces{"ka", "lo", "mi", "ren", "kalo", "mito", "renvi", "saka", "nor07", "lo-",
                                       "tosa", "mika", "vinor", "zzzz", ".mp3", "07", "renka", "kalomi", "a vi"};
        std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), count(1, 3);
        StringList parameters;
        for (auto n = count(random); n > 0; --n)
            parameters.push_back("AN" + pieces[pick(random)]);
        return parameters;
    }

    test::ShareTestEnvironment env;
    test::ScopedInstances<ThrottleManager, UploadManager> uploads;
    std::mt19937 random{29};
    ShareManager::DirectoryPtr crowded;
};

TEST_F(ShareNameFilterSearchTest, SkippingGivesTheResultsOfThePlainWalkInItsOrder) {
    expectFiltersHoldEveryName(env.share());
    const std::vector<StringList> forms{{},      {"TY1"}, {"TY2"},      {"PP1"},       {"MT1"},       {"MT2"},
                                        {"NOka"}, {"EXmp3"}, {"GE300"}, {"NT1200", "OT1900"}, {"TY2", "PP1"}};
    size_t found = 0;
    for (int i = 0; i < 60; ++i) {
        const auto terms = randomTerms();
        for (const auto& form : forms) {
            auto parameters = terms;
            parameters.insert(parameters.end(), form.begin(), form.end());
            found += expectSameAsPlainWalk(env.share(), parameters, 1000, PROFILE);
            expectSameAsPlainWalk(env.share(), parameters, 5, std::nullopt);
        }
    }
    EXPECT_GT(found, 1000u) << "the queries must find something to compare";

    // An exact name new below the crowded directory, a term only there, and searches below a path.
    ASSERT_NE(env.tree.addFile(env.tree.addDirectory(crowded, "Extra"), "exactname.bin", 5), nullptr);
    expectFiltersHoldEveryName(env.share());
    EXPECT_EQ(expectSameAsPlainWalk(env.share(), {"ANexactname.bin", "MT2"}, 10, PROFILE), 1u);
    EXPECT_EQ(expectSameAsPlainWalk(env.share(), {"ANcrowd ka", "AN lo.bin"}, 10, PROFILE), 10u);
    ShareManager::DirectoryList roots;
    env.share().getRootsByVirtual("Media", PROFILE, roots);
    for (const auto& root : roots) {
        for (const auto& child : root->getDirectories())
            expectSameAsPlainWalk(env.share(), {"ANka"}, 50, PROFILE, "/Media/" + child->getName().getOriginal() + "/");
    }
}

// A directory of more children than are tested together, with the term in children at the
// edges of those groups: each is searched, in the children's order.
TEST_F(ShareNameFilterSearchTest, AWideDirectoryGivesTheMatchesOfEveryChildInTheWalksOrder) {
    const auto wide = env.tree.addRoot("/srv/wide/", "Wide", {PROFILE});
    const std::set<int> holding{0, 15, 16, 17, 31, 32, 47, 48, 49};
    for (int child = 0; child < 50; ++child) {
        const auto directory = env.tree.addDirectory(wide, "part " + std::to_string(child));
        // Enough names for a filter of its own.
        for (uint32_t i = 0; i < ShareNameFilter::MIN_NAMES; ++i)
            env.tree.addFile(directory, name(2) + " " + std::to_string(i) + ".bin", i + 1);
        if (holding.count(child))
            env.tree.addFile(directory, "quixotic " + std::to_string(child) + ".bin", 7);
    }
    expectFiltersHoldEveryName(env.share());
    EXPECT_EQ(expectSameAsPlainWalk(env.share(), {"ANquixotic"}, 100, PROFILE), holding.size());
    EXPECT_EQ(expectSameAsPlainWalk(env.share(), {"ANquixotic", "ANpart 1"}, 100, PROFILE), 3u);
    EXPECT_EQ(expectSameAsPlainWalk(env.share(), {"ANquixotic", "NOpart 4"}, 100, PROFILE), holding.size() - 3);
}

// The parent's block of its children's filter handles follows the children: added before, between
// and after the others, removed, and with their filters rebuilt larger as names come in (which
// moves their words). Each step is checked against the children and the plain walk.
TEST_F(ShareNameFilterSearchTest, ChildFilterHandlesFollowTheirChildrenThroughAddsRemovalsAndGrowth) {
    const auto block = env.tree.addRoot("/srv/block/", "Block", {PROFILE});
    std::vector<ShareManager::DirectoryPtr> parts;
    const auto addPart = [&](const std::string& name, bool holding) {
        const auto directory = env.tree.addDirectory(block, name);
        for (uint32_t i = 0; i < ShareNameFilter::MIN_NAMES; ++i)
            env.tree.addFile(directory, name + " " + std::to_string(i) + ".bin", i + 1);
        if (holding)
            env.tree.addFile(directory, "quixotic " + name + ".bin", 7);
        return directory;
    };
    for (int i = 0; i < 20; ++i)
        parts.push_back(addPart("part " + std::to_string(10 + i), i % 3 == 0));

    size_t holding = 7;
    const auto expectConsistent = [&](const std::string& step) {
        SCOPED_TRACE(step);
        expectFiltersHoldEveryName(env.share());
        EXPECT_EQ(expectSameAsPlainWalk(env.share(), {"ANquixotic"}, 100, PROFILE), holding);
        expectSameAsPlainWalk(env.share(), {"ANquixotic", "ANpart 2"}, 100, PROFILE);
        expectSameAsPlainWalk(env.share(), {"ANzebrine"}, 100, PROFILE);
    };
    expectConsistent("built");

    // Distinct names until the child's filter has been rebuilt several times.
    std::uniform_int_distribution<int> letter('a', 'z');
    const auto before = parts[7]->getNameFilter().byteSize();
    for (int i = 0; i < 1000; ++i) {
        std::string name;
        for (int j = 0; j < 10; ++j)
            name += static_cast<char>(letter(random));
        env.tree.addFile(parts[7], name + ".bin", i);
    }
    env.tree.addFile(parts[7], "zebrine.bin", 1);
    ASSERT_GE(parts[7]->getNameFilter().byteSize(), 4 * before);
    expectConsistent("a child's filter grown");

    env.tree.remove(parts[0]);
    env.tree.remove(parts[10]);
    env.tree.remove(parts[19]);
    holding -= 1;
    expectConsistent("first, middle and last children removed");

    addPart("aaa first", true);
    addPart("part 205", true);
    addPart("zzz last", false);
    holding += 2;
    expectConsistent("children added before, between and after the others");
}

// A directory of more files than are tested together, with the term in files at the edges of
// those groups: each is found, in the files' order, also when only the first is wanted.
TEST_F(ShareNameFilterSearchTest, AManyFileDirectoryGivesTheMatchesOfEveryFileInTheWalksOrder) {
    const auto many = env.tree.addDirectory(env.tree.addRoot("/srv/many/", "Many", {PROFILE}), "files");
    const std::set<int> holding{0, 1, 62, 63, 64, 65, 127, 128, 199};
    for (int i = 0; i < 200; ++i) {
        const auto stem = holding.count(i) ? "quixotic " + name(1) : name(2);
        env.tree.addFile(many, stem + " " + std::to_string(1000 + i) + ".bin", static_cast<uint32_t>(i + 1));
    }
    expectFiltersHoldEveryName(env.share());
    const struct {
        StringList parameters;
        int maxResults;
        size_t expected;
    } cases[]{
        {{"ANquixotic"}, 100, holding.size()},
        {{"ANquixotic"}, 5, 5},
        {{"ANquixotic", "AN1064"}, 100, 1},
        {{"ANquixotic", "NO1128"}, 100, holding.size() - 1},
        {{"ANquixotic", "PP1"}, 100, 1},
    };
    for (const auto& query : cases)
        EXPECT_EQ(expectSameAsPlainWalk(env.share(), query.parameters, query.maxResults, PROFILE), query.expected)
            << ::testing::PrintToString(query.parameters);
}

// Through the refresh, the hasher and the root operations on real files: after each change the
// filters still hold every name, and searches give what the plain walk gives.
class ShareNameFilterUpkeepTest : public ::testing::Test {
protected:
    // Enough names below the directory for the filters above it to be more than counts.
    void writeNames(const std::string& directory) {
        for (uint32_t i = 0; i < ShareNameFilter::MIN_NAMES; ++i)
            env.writeFile(directory + "filler " + std::to_string(i) + ".bin", 16);
    }

    size_t found(const StringList& parameters) {
        expectFiltersHoldEveryName(env.share());
        return expectSameAsPlainWalk(env.share(), parameters, 100, env.defaultProfile());
    }

    void renameOnDisk(const std::string& from, const std::string& to) {
        std::filesystem::rename(env.path(from), env.path(to));
    }

    test::ShareDiskEnvironment env;
    test::ScopedInstances<ThrottleManager, UploadManager> uploads;
};

TEST_F(ShareNameFilterUpkeepTest, RefreshedFilesAndRenamedDirectoriesAreFoundByTheirNewNames) {
    env.writeFile("Share/Albums/first gamma.bin");
    env.writeFile("Share/other.bin");
    writeNames("Share/Filler/");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(2 + ShareNameFilter::MIN_NAMES));
    EXPECT_EQ(found({"ANgamma"}), 1u);

    // Hashed into a directory of the live tree.
    env.writeFile("Share/Albums/second zircon.bin");
    env.refreshAndHash(1);
    EXPECT_EQ(found({"ANzircon"}), 1u);

    renameOnDisk("Share/Albums/", "Share/Quasarity/");
    env.refreshAndHash(2);
    EXPECT_EQ(found({"ANquasarity", "ANzircon"}), 1u);
    EXPECT_EQ(found({"ANalbums"}), 0u);

    std::filesystem::remove(env.path("Share/Quasarity/first gamma.bin"));
    env.refreshBlocking();
    EXPECT_EQ(found({"ANgamma"}), 0u);
    EXPECT_EQ(found({"ANquasarity"}), 2u) << "the directory and its file";
}

TEST_F(ShareNameFilterUpkeepTest, ASubtreeRefreshedOnItsOwnJoinsTheFiltersAboveIt) {
    env.writeFile("Share/a/b/one.bin");
    writeNames("Share/a/b/");
    env.addRoot("Share/", "Stuff");
    ASSERT_TRUE(env.waitForHashed(1 + ShareNameFilter::MIN_NAMES));

    env.writeFile("Share/a/b/Deep/nebulon.bin");
    env.writeFile("Share/a/New/pulsaret.bin");
    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/a/")}, nullptr);
    ASSERT_TRUE(env.waitForHashed(3 + ShareNameFilter::MIN_NAMES));
    // Built again with both files known, and attached below the root.
    env.share().refreshPaths(PRIORITY_BLOCKING, {env.path("Share/a/")}, nullptr);
    EXPECT_EQ(found({"ANnebulon"}), 1u);
    EXPECT_EQ(found({"ANpulsaret"}), 1u);
    EXPECT_EQ(found({"ANdeep", "ANnebulon"}), 1u) << "the file, through its directory's name";
}

TEST_F(ShareNameFilterUpkeepTest, ARenamedRootIsFoundByItsNewNameAndARemovedOneNotAtAll) {
    env.writeFile("Share/inner/track.bin");
    env.writeFile("Other/kept.bin");
    writeNames("Share/inner/");
    env.addRoot("Share/", "Stuff");
    env.addRoot("Other/", "Kept");
    ASSERT_TRUE(env.waitForHashed(2 + ShareNameFilter::MIN_NAMES));

    auto update = std::make_shared<ShareDirectoryInfo>(env.path("Share/"), "Vortexa", false,
                                                       ShareManager::ProfileTokenSet{env.defaultProfile()});
    ASSERT_TRUE(env.share().updateRootDirectory(update));
    EXPECT_EQ(found({"ANvortexa", "TY2"}), 1u);
    EXPECT_EQ(found({"ANvortexa", "ANtrack"}), 1u);

    ASSERT_TRUE(env.share().removeRootDirectory(env.path("Share/")));
    EXPECT_EQ(found({"ANtrack"}), 0u);
    EXPECT_EQ(found({"ANkept"}), 2u) << "the other root and its file";
}

} // namespace
} // namespace vesk

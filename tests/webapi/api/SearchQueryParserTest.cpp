/*
 * Parses JSON search bodies with SearchQueryParser and checks the resulting search, its JSON from
 * SearchEntity, or the failure. The fixture's parse wraps a query into a full body, while
 * failureOf takes the whole body so that broken outer structure can be tested too. A flag selects
 * between hub searches, which read no options, and direct ones, which do. The JSON written for a
 * search is also parsed again, since it has to be valid input for the same search.
 */
#include "api/JsonException.h"
#include "api/SearchQueryParser.h"
#include "modules/SearchEntity.h"

#include "support/ScopedInstances.h"
#include "support/TempConfigDirectory.h"

#include <torvane/ClientManager.h>
#include <torvane/LogManager.h>
#include <torvane/SearchManager.h>
#include <torvane/SearchQuery.h>
#include <torvane/SettingsManager.h>
#include <torvane/ShareManager.h>
#include <torvane/TimerManager.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace webserver {
namespace {

using nlohmann::json;
using vesk::Search;
using StringList = std::vector<std::string>;

// Has the 39 characters of a TTH, all from the base32 alphabet; the cases below break one of these
// two properties at a time.
const std::string tthText = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

class SearchQueryParserTest : public ::testing::Test {
protected:
    static vesk::SearchPtr parse(const json& query, const json& extra = json::object(), bool withOptions = false) {
        json body = {{"query", query}};
        // Puts the extra members beside "query", not inside it: {"priority": 6} becomes a
        // top-level member of the body. An extra member named "query" would replace the query.
        body.update(extra);
        return SearchQueryParser::parseSearch(body, withOptions, "42");
    }

    // The failure of the body: "field <name>" for a field error, else the error text.
    static std::string failureOf(const json& body, bool withOptions = false) {
        try {
            SearchQueryParser::parseSearch(body, withOptions, "1");
        } catch (const JsonException& e) {
            // The empty default keeps a field error without a "field" member from throwing again
            // inside the handler.
            return "field " + e.getErrorJson().value("field", std::string());
        } catch (const std::domain_error& e) {
            // Other exception types leave the helper and fail the test.
            return e.what();
        }
        // Makes success comparable as well, so a table of failures can also hold a body that must
        // pass.
        return "accepted";
    }

    // Declared before the managers, so the temporary directory is there when they are created and
    // is removed after they are gone.
    vesk::test::TempConfigDirectory config;
    vesk::test::ScopedInstances<vesk::SettingsManager, vesk::LogManager, vesk::TimerManager, vesk::ShareManager,
                                vesk::ClientManager, vesk::SearchManager>
        instances;
};

TEST_F(SearchQueryParserTest, PatternsOf39Base32CharactersAreTthSearches) {
    std::string lower = tthText;
    for (auto& c : lower) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which a plain char can hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    struct Case {
        std::string pattern;
        Search::FileTypes type;
    };
    const std::vector<Case> cases = {
        {tthText, Search::TYPE_TTH},
        {lower, Search::TYPE_TTH},
        {"0" + tthText.substr(1), Search::TYPE_ANY},
        {"1" + tthText.substr(1), Search::TYPE_ANY},
        {"8" + tthText.substr(1), Search::TYPE_ANY},
        {"9" + tthText.substr(1), Search::TYPE_ANY},
        {tthText + "A", Search::TYPE_ANY},
        {tthText.substr(1), Search::TYPE_ANY},
    };
    // 0, 1, 8 and 9 are not in the base32 alphabet, so one of them in first place makes the
    // pattern ordinary text. So does a length of 40 or 38.
    for (const auto& c : cases) {
        EXPECT_EQ(parse({{"pattern", c.pattern}})->fileType, c.type) << c.pattern;
    }
    EXPECT_EQ(parse({{"pattern", tthText}, {"file_type", "video"}})->fileType, Search::TYPE_VIDEO)
        << "a given type overrides the detection";
}

// Other clients take a TTH only as it is written on the wire, in upper case, and answer nothing
// to one in lower case.
TEST_F(SearchQueryParserTest, ATthInLowerCaseIsSearchedForInUpperCase) {
    std::string lower = tthText;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(parse({{"pattern", lower}})->query, tthText);
    // Upper case is applied both when the type was detected and when it was given by name.
    EXPECT_EQ(parse({{"pattern", lower}, {"file_type", "tth"}})->query, tthText);
    EXPECT_EQ(parse({{"pattern", lower}, {"file_type", "any"}})->query, lower) << "a text search keeps its text";
}

TEST_F(SearchQueryParserTest, FileTypesByNameOrId) {
    // No pattern is given, and the query is still accepted, because the extensions of the audio
    // type are enough to search by.
    const auto audio = parse({{"file_type", "audio"}});
    EXPECT_EQ(audio->fileType, Search::TYPE_AUDIO);
    EXPECT_FALSE(audio->exts.empty()) << "the type's extensions count as extensions";

    const auto byName = parse({{"pattern", "x"}, {"file_type", "document"}});
    // A type may be given by its number as text; "3" is the document type and brings the same
    // extensions.
    const auto byId = parse({{"pattern", "x"}, {"file_type", "3"}});
    EXPECT_EQ(byName->fileType, Search::TYPE_DOCUMENT);
    EXPECT_EQ(byId->fileType, byName->fileType);
    EXPECT_EQ(byId->exts, byName->exts);

    EXPECT_EQ(parse({{"pattern", "x"}, {"file_type", ""}})->fileType, Search::TYPE_ANY) << "an empty type is ignored";
    EXPECT_EQ(parse({{"pattern", "x"}, {"file_type", "file"}})->fileType, Search::TYPE_FILE);

    // A custom type has no file type of its own: its id resolves to TYPE_ANY with the extensions
    // registered for it.
    const auto custom = vesk::SearchManager::getInstance()->addSearchType("Books", {"epub", "mobi"});
    const auto withCustom = parse({{"file_type", custom->getId()}});
    EXPECT_EQ(withCustom->fileType, Search::TYPE_ANY);
    EXPECT_EQ(withCustom->exts, (StringList{"epub", "mobi"}));
    EXPECT_EQ(parse({{"file_type", custom->getId()}, {"extensions", {"pdf"}}})->exts, StringList{"pdf"})
        << "listed extensions replace the type's";
    EXPECT_EQ(parse({{"pattern", "x"}, {"extensions", {"", "pdf"}}})->exts, StringList{"pdf"});
    // Empty extensions are dropped before the list is judged, so [""] counts as no list and the
    // extensions of the type stay. With "pdf" in the list, as above, they are replaced.
    EXPECT_EQ(parse({{"file_type", custom->getId()}, {"extensions", {""}}})->exts, (StringList{"epub", "mobi"}))
        << "a list of empty extensions is none";
}

TEST_F(SearchQueryParserTest, SizeLimitsAndTheirQueryJson) {
    // A search holds one size and one direction, so it can't express a range. With both limits
    // given the upper one wins: 100 is dropped, 200 is kept as "at most", and the JSON shows
    // min_size as null.
    const auto both = parse({{"pattern", "x"}, {"min_size", 100}, {"max_size", 200}});
    EXPECT_EQ(both->sizeType, Search::SIZE_ATMOST);
    EXPECT_EQ(both->size, 200);
    const auto bothJson = SearchEntity::serializeSearchQuery(both);
    EXPECT_TRUE(bothJson["min_size"].is_null());
    EXPECT_EQ(bothJson["max_size"], 200);

    // A lower limit of 0 is stored as "at least 0" but excludes nothing, so it is written as null,
    // like no limit.
    const auto zero = parse({{"pattern", "x"}, {"min_size", 0}});
    EXPECT_EQ(zero->sizeType, Search::SIZE_ATLEAST);
    EXPECT_EQ(zero->size, 0);
    EXPECT_TRUE(SearchEntity::serializeSearchQuery(zero)["min_size"].is_null());

    // Five billion does not fit into 32 bits, so this catches a size cut short on its way in or
    // out.
    const auto big = parse({{"pattern", "x"}, {"min_size", 5000000000LL}});
    EXPECT_EQ(SearchEntity::serializeSearchQuery(big)["min_size"], 5000000000LL);

    // Directories have neither size nor extension to compare, so both limits and the extension
    // list are ignored rather than refused.
    const auto directory =
        parse({{"pattern", "x"}, {"file_type", "directory"}, {"min_size", 1}, {"max_size", 2}, {"extensions", {"mp3"}}});
    EXPECT_EQ(directory->fileType, Search::TYPE_DIRECTORY);
    EXPECT_EQ(directory->sizeType, Search::SIZE_DONTCARE);
    EXPECT_TRUE(directory->exts.empty());
}

TEST_F(SearchQueryParserTest, TheQueryJsonReadsBackToTheSameSearch) {
    // All six members are spelled out, min_size even as null, because the writer puts out each of
    // them and the comparison below is exact.
    const json query = {{"pattern", "holiday photos"},
                        {"min_size", nullptr},
                        {"max_size", 4096},
                        {"file_type", "picture"},
                        {"extensions", {"jpg", "png"}},
                        {"excluded", {"draft"}}};
    const auto search = parse(query);
    const auto written = SearchEntity::serializeSearchQuery(search);
    EXPECT_EQ(written, query);
    EXPECT_EQ(SearchEntity::serializeSearchQuery(parse(written)), written);
    EXPECT_TRUE(SearchEntity::serializeSearchQuery(nullptr).is_null());
    // The type was detected, not given, and is written by name. Read back, it is then an explicit
    // type with the same result.
    EXPECT_EQ(SearchEntity::serializeSearchQuery(parse({{"pattern", tthText}}))["file_type"], "tth");
}

TEST_F(SearchQueryParserTest, AgesExclusionsAndMatchTypes) {
    const auto search = parse({{"pattern", "x"}, {"min_age", 10}, {"max_age", 20}, {"excluded", {"a", "b"}},
                               {"match_type", "name_exact"}});
    // Dates carry a separate flag, so an age that was not given can be told from one of 0. Below,
    // a null min_age leaves the flag unset.
    EXPECT_TRUE(search->minDateSet);
    EXPECT_EQ(search->minDate, 10);
    EXPECT_TRUE(search->maxDateSet);
    EXPECT_EQ(search->maxDate, 20);
    EXPECT_EQ(search->excluded, (StringList{"a", "b"}));
    // The match types are numbered 0 for an empty text, 1 for name_partial and 2 for name_exact.
    EXPECT_EQ(search->matchType, 2);

    const auto plain = parse({{"pattern", "x"}, {"match_type", ""}, {"min_age", nullptr}, {"excluded", json::array()}});
    EXPECT_EQ(plain->matchType, 0);
    EXPECT_FALSE(plain->minDateSet);
    EXPECT_TRUE(plain->excluded.empty());
    EXPECT_EQ(SearchQueryParser::parseMatchType("name_partial"), 1);
}

// Sent as a bare exclusion, an empty word makes other clients (ncdc among them) exclude every name,
// so the search would find nothing there.
TEST_F(SearchQueryParserTest, EmptyExcludedWordsAreLeftOut) {
    EXPECT_EQ(parse({{"pattern", "x"}, {"excluded", {"", "a", ""}}})->excluded, (StringList{"a"}));
    const auto onlyEmpty = parse({{"pattern", "x"}, {"excluded", {""}}}, json::object(), true);
    EXPECT_TRUE(onlyEmpty->excluded.empty());
    // Excluded words that were all dropped are written as an empty array, not as null.
    EXPECT_EQ(SearchEntity::serializeSearchQuery(onlyEmpty)["excluded"], json::array());

    auto most = StringList(vesk::SearchQuery::MAX_TERMS, "w");
    // Adds one empty string, so the list is one longer than the limit but holds just as many real
    // words as it allows.
    most.emplace_back();
    EXPECT_EQ(parse({{"pattern", "x"}, {"excluded", most}})->excluded.size(), vesk::SearchQuery::MAX_TERMS)
        << "empty words count for no term";
}

// Each term is compiled with a table of its own, and peers answer nothing past the limit: a
// megabyte of "a a ..." would otherwise take half a gigabyte and go to every hub.
TEST_F(SearchQueryParserTest, PatternsAndExclusionsOfMoreTermsThanASearchMayHaveAreRefused) {
    const auto most = vesk::SearchQuery::MAX_TERMS;
    // Each term is a quoted phrase with a space inside, such as "t 0" and "t 1". The quotes must
    // keep it together; split at the space, the pattern would hold more terms than asked for and
    // the exact limit would fail.
    const auto pattern = [](size_t terms) {
        std::string text;
        for (size_t i = 0; i < terms; ++i) {
            text += "\"t " + std::to_string(i) + "\" ";
        }
        return text;
    };
    // The words are all the same, which shows that repeated exclusions are neither merged nor
    // counted once.
    const auto words = [](size_t count) { return StringList(count, "w"); };

    EXPECT_EQ(vesk::SearchQuery::parseSearchString(parse({{"pattern", pattern(most)}})->query).size(), most);
    // Pattern and exclusions are counted separately: one term in the pattern and a full list of
    // exclusions together exceed the limit, yet pass.
    EXPECT_EQ(parse({{"pattern", "x"}, {"excluded", words(most)}})->excluded.size(), most);
    // The limit must hold for hub and direct searches alike, and one term past it is enough for a
    // refusal.
    for (const bool withOptions : {false, true}) {
        EXPECT_EQ(failureOf({{"query", {{"pattern", pattern(most + 1)}}}}, withOptions), "Too many search terms");
        EXPECT_EQ(failureOf({{"query", {{"pattern", "x"}, {"excluded", words(most + 1)}}}}, withOptions),
                  "Too many search terms");
    }
    // A TTH is one term, whatever extensions come with it.
    EXPECT_EQ(parse({{"pattern", tthText}, {"excluded", words(most)}})->fileType, Search::TYPE_TTH);
}

TEST_F(SearchQueryParserTest, PriorityAndOptions) {
    // Priority 3 is the default; a missing member, null and -1 all lead to it, while 6 is the
    // highest value accepted.
    EXPECT_EQ(parse({{"pattern", "x"}})->priority, 3);
    EXPECT_EQ(parse({{"pattern", "x"}}, {{"priority", nullptr}})->priority, 3);
    EXPECT_EQ(parse({{"pattern", "x"}}, {{"priority", -1}})->priority, 3);
    EXPECT_EQ(parse({{"pattern", "x"}}, {{"priority", 6}})->priority, 6);
    // The token is the text that the fixture passes as the last argument.
    EXPECT_EQ(parse({{"pattern", "x"}})->token, "42");

    const auto hub = parse({{"pattern", "x"}}, {{"options", {{"max_results", 50}}}});
    // The 50 is ignored without an error and the hub default of 10 applies.
    EXPECT_EQ(hub->maxResults, 10) << "hub searches read no options";
    EXPECT_FALSE(hub->requireReply);
    EXPECT_EQ(hub->path, "/");

    const auto direct = parse({{"pattern", "x"}}, json::object(), true);
    // Direct searches start from a smaller default of 5 and require a reply, which hub searches do
    // not.
    EXPECT_EQ(direct->maxResults, 5);
    EXPECT_EQ(direct->path, "/");
    EXPECT_FALSE(direct->returnParents);
    EXPECT_TRUE(direct->requireReply);

    const auto given = parse({{"pattern", "x"}},
                             {{"options", {{"path", "/Music/"}, {"max_results", 20}, {"return_parents", true}}}}, true);
    EXPECT_EQ(given->path, "/Music/");
    EXPECT_EQ(given->maxResults, 20);
    EXPECT_TRUE(given->returnParents);
    // A null or empty option counts as not given, so clients may send every option and leave the
    // unused ones blank.
    EXPECT_EQ(parse({{"pattern", "x"}}, {{"options", {{"path", ""}, {"max_results", nullptr}}}}, true)->maxResults, 5);
}

TEST_F(SearchQueryParserTest, FailuresAreFieldErrorsOrTheThreeTexts) {
    const json pattern = {{"pattern", "x"}};
    struct Case {
        json body;
        bool withOptions;
        std::string failure;
    };
    // A body that is malformed gives a field error, while one of valid form that can't be searched
    // gives a text. For a directory the extensions are dropped, so without a pattern nothing is
    // left to search by; for the same reason a max_size of -1 is accepted there, as sizes are not
    // read. The tth type with 40 characters is refused instead of falling back to a text search.
    // 1e30 is a number, but too large for a size.
    const std::vector<Case> cases = {
        {json::object(), false, "field query"},
        {{{"query", nullptr}}, false, "field query"},
        {{{"query", "x"}}, false, "field query"},
        {{{"query", json::object()}}, false, "A valid pattern or file extensions must be provided"},
        {{{"query", {{"pattern", ""}}}}, false, "A valid pattern or file extensions must be provided"},
        // Blanks and quotes leave no term to search for.
        {{{"query", {{"pattern", "   "}}}}, false, "A valid pattern or file extensions must be provided"},
        {{{"query", {{"pattern", "\"\" \""}}}}, true, "A valid pattern or file extensions must be provided"},
        {{{"query", {{"file_type", "directory"}, {"extensions", {"mp3"}}}}}, false,
         "A valid pattern or file extensions must be provided"},
        // An empty extension is the end of every name.
        {{{"query", {{"extensions", {""}}}}}, false, "A valid pattern or file extensions must be provided"},
        {{{"query", {{"pattern", " "}, {"extensions", {"", ""}}}}}, true,
         "A valid pattern or file extensions must be provided"},
        // A root to search for must be one.
        {{{"query", {{"pattern", "abc"}, {"file_type", "tth"}}}}, false,
         "A valid pattern or file extensions must be provided"},
        {{{"query", {{"pattern", tthText + "A"}, {"file_type", "8"}}}}, true,
         "A valid pattern or file extensions must be provided"},
        {{{"query", {{"pattern", "x"}, {"file_type", "nonsense"}}}}, false, "Invalid file type"},
        {{{"query", {{"pattern", "x"}, {"file_type", "12345"}}}}, false, "Invalid file type"},
        {{{"query", {{"pattern", "x"}, {"match_type", "NAME_EXACT"}}}}, false, "Invalid match type"},
        {{{"query", pattern}, {"priority", 7}}, false, "field priority"},
        {{{"query", pattern}, {"priority", "high"}}, false, "field priority"},
        {{{"query", {{"pattern", 5}}}}, false, "field pattern"},
        {{{"query", {{"pattern", "x"}, {"min_size", "big"}}}}, false, "field min_size"},
        {{{"query", {{"pattern", "x"}, {"max_size", 1e30}}}}, false, "field max_size"},
        // Other clients read sizes as unsigned: ncdc answers "GE-5" with nothing and "LE-1" with everything.
        {{{"query", {{"pattern", "x"}, {"min_size", -5}}}}, false, "field min_size"},
        {{{"query", {{"pattern", "x"}, {"max_size", -1}}}}, true, "field max_size"},
        {{{"query", {{"pattern", "x"}, {"file_type", "directory"}, {"max_size", -1}}}}, false, "accepted"},
        {{{"query", {{"pattern", "x"}, {"extensions", {1, 2}}}}}, false, "field extensions"},
        {{{"query", pattern}, {"options", {{"path", "Music"}}}}, true, "field Path"},
        {{{"query", pattern}, {"options", {{"return_parents", "yes"}}}}, true, "field return_parents"},
        {{{"query", pattern}, {"options", "all"}}, true, "field options"},
    };
    for (const auto& c : cases) {
        // The dumped body tells which case failed, as many of them expect the same text.
        EXPECT_EQ(failureOf(c.body, c.withOptions), c.failure) << c.body.dump();
    }
}

TEST_F(SearchQueryParserTest, TypeNamesAndIdsTranslateBothWays) {
    const StringList names = {"any",       "audio", "compressed", "document", "executable",
                              "picture",   "video", "directory",  "tth",      "file"};
    // The position in the list is the id, so "document" at index 3 must translate to "3" and back.
    // The order of the names is therefore part of the check.
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(SearchQueryParser::fileTypeNameToId(names[i]), std::to_string(i));
        EXPECT_EQ(SearchQueryParser::fileTypeIdToName(std::to_string(i)), names[i]);
    }
    // Translation passes on what it doesn't know instead of refusing it, in both directions.
    // Refusing an unknown id is left to parseSearch, which answers "Invalid file type".
    EXPECT_EQ(SearchQueryParser::fileTypeNameToId("123456"), "123456");
    EXPECT_EQ(SearchQueryParser::fileTypeIdToName("123456"), "123456");
}

} // namespace
} // namespace webserver

#ifndef TORVANE_TESTS_TESTSHARERESULTS_H
#define TORVANE_TESTS_TESTSHARERESULTS_H

#include <torvane/SearchResult.h>
#include <torvane/ShareSearchSource.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test {

// What the share finds, for one test: installed as the ShareManager's search source while it
// lives (the ShareManager must outlive it). A TTH search ("TTH:" + root, file type TTH) finds the
// results with that root, any other search every result, in the order added. Every search asked is
// recorded. Any thread may call it.
class TestShareResults : public ShareSearchSource {
public:
    struct Request {
        std::string text;
        int sizeMode;
        int64_t size;
        int fileType;

        bool operator==(const Request& other) const {
            return text == other.text && sizeMode == other.sizeMode && size == other.size &&
                   fileType == other.fileType;
        }
    };

    TestShareResults();
    ~TestShareResults() override;
    TestShareResults(const TestShareResults&) = delete;
    TestShareResults& operator=(const TestShareResults&) = delete;

    // A file of the own share, with the upload slots of now.
    SearchResultPtr addFile(const std::string& path, int64_t size, const TTHValue& tth);
    SearchResultPtr addDirectory(const std::string& path);
    std::vector<Request> requests() const;

    SearchResultList nmdcMatches(const std::string& text, int sizeMode, int64_t size, int fileType) const override;

private:
    SearchResultPtr add(SearchResultPtr result);

    mutable std::mutex mutex;
    SearchResultList results;
    mutable std::vector<Request> asked;
};

} // namespace vesk::test

#endif

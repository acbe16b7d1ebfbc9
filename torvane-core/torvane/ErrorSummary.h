#ifndef TORVANE_ERRORSUMMARY_H
#define TORVANE_ERRORSUMMARY_H

#include <string>
#include <unordered_map>

namespace vesk {

// Collects the per-file errors of one operation over many files and sums them up in one line.
class ErrorSummary {
public:
    explicit ErrorSummary(int totalFileCount) noexcept : totalFileCount(totalFileCount) {}

    // For an operation that learns its file count as it goes.
    void countFile() noexcept { ++totalFileCount; }

    // Minor errors may be dropped with removeMarked before the text is asked for.
    void add(const std::string& error, const std::string& file, bool minor);
    void removeMarked();

    // One part per distinct error text, joined by ", "; empty without entries.
    std::string getMessage() const;

private:
    struct AffectedFile {
        std::string file;
        bool minor;
    };

    std::string formatPart(const std::string& error, int affected, const std::string& fileNames) const;

    int totalFileCount;
    std::unordered_multimap<std::string, AffectedFile> errors;
};

} // namespace vesk

#endif

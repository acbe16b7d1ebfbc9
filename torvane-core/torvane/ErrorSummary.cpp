#include "ErrorSummary.h"

#include "ResourceManager.h"

#include <boost/algorithm/string/join.hpp>

#include <algorithm>
#include <vector>

namespace vesk {

namespace {

// Up to this many files of one error are named, more are counted.
constexpr int maxNamedFiles = 3;

// The texts may come from another user's file list before any path cleaning, and the summary
// goes into one log line: a line break there would let a peer write lines of its own.
std::string withoutControlCharacters(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }, '_');
    return text;
}

} // namespace

void ErrorSummary::add(const std::string& error, const std::string& file, bool minor) {
    errors.emplace(withoutControlCharacters(error), AffectedFile { withoutControlCharacters(file), minor });
}

void ErrorSummary::removeMarked() {
    for (auto i = errors.begin(); i != errors.end();) {
        if (i->second.minor)
            i = errors.erase(i);
        else
            ++i;
    }
}

std::string ErrorSummary::getMessage() const {
    std::vector<std::string> parts;
    for (auto group = errors.begin(); group != errors.end();) {
        auto range = errors.equal_range(group->first);
        std::vector<std::string> files;
        for (auto i = range.first; i != range.second; ++i)
            files.push_back(i->second.file);
        parts.push_back(formatPart(group->first, static_cast<int>(files.size()), boost::algorithm::join(files, ", ")));
        group = range.second;
    }
    return boost::algorithm::join(parts, ", ");
}

std::string ErrorSummary::formatPart(const std::string& error, int affected, const std::string& fileNames) const {
    if (affected > maxNamedFiles)
        return formatText(ResourceManager::getString(ResourceManager::XFileCount), error, affected, totalFileCount);
    return formatText(ResourceManager::getString(ResourceManager::XFileNames), error, fileNames);
}

} // namespace vesk

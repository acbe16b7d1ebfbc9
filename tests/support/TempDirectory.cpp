/*
 * Makes a uniquely named directory, reads and writes files below it, and deletes the whole tree at
 * destruction. The constructor stores the path in root with a trailing "/", and the other methods
 * append relative names to it directly.
 */
#include "support/TempDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vesk::test {

TempDirectory::TempDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/torvane-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // null character.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    root = std::string(buffer.data()) + "/";
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    // With the error_code overload, a failed removal does not throw a filesystem_error out of the
    // destructor.
    std::filesystem::remove_all(root, ignored);
}

void TempDirectory::write(const std::string& relative, const std::string& content) const {
    std::filesystem::path target(root + relative);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open ends up here too, because inserting into an unopened stream leaves it failed.
    if (!out)
        throw std::runtime_error("cannot write " + target.string());
}

std::string TempDirectory::read(const std::string& relative) const {
    std::ifstream in(root + relative, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + root + relative);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void TempDirectory::removeFilesStartingWith(const std::string& prefix) const {
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        // rfind limited to position 0 matches only at the start: "a.xml" selects "a.xml.bak" but
        // not "old-a.xml".
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            std::filesystem::remove(entry.path());
    }
}

} // namespace vesk::test

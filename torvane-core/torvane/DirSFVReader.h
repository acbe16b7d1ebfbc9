#ifndef TORVANE_DIRSFVREADER_H
#define TORVANE_DIRSFVREADER_H

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

// The CRC-32 values that the .sfv files of one directory list, by lower-case file name.
class DirSFVReader {
public:
    DirSFVReader() = default;
    // The path is a directory ending with '/'.
    explicit DirSFVReader(const std::string& path);

    void loadPath(const std::string& path);
    // The name is lower-cased by the caller and carries no directory.
    std::optional<uint32_t> findCrc(const std::string& fileName) const;
    void clear();

private:
    void load() noexcept;
    // True when at least one line was usable.
    bool parseContent(const std::string& content);
    void parseLine(const std::string& line, bool& usable);

    std::vector<std::string> sfvFiles;
    std::unordered_map<std::string, uint32_t> content;
};

} // namespace vesk

#endif

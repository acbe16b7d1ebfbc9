/*
 * Builds a map from lower-case file name to CRC out of a directory's .sfv files. loadPath empties
 * the map, finds the files and runs load, which passes each file's text through parseContent to
 * parseLine; findCrc then only looks names up. A file that cannot be used is logged, and the next
 * one is still read.
 */
#include "DirSFVReader.h"

#include "CoreUtil.h"
#include "Exception.h"
#include "File.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "Utf8.h"
#include "Util.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include <cstdio>

namespace vesk {

namespace {

constexpr int64_t maxSfvSize = 1048576;
const std::string utf8ByteOrderMark = "\xEF\xBB\xBF";

// "a b.bin" in quotes becomes a b.bin. A lone quote is first and last character at once and gives
// an empty name.
std::string unquote(std::string name) {
    if (!name.empty() && name.front() == '"' && name.back() == '"') {
        return name.size() == 1 ? std::string() : name.substr(1, name.size() - 2);
    }
    return name;
}

} // namespace

DirSFVReader::DirSFVReader(const std::string& path) {
    loadPath(path);
}

void DirSFVReader::loadPath(const std::string& path) {
    // The reader may be used before start-up has compiled the shared patterns.
    CoreUtil::init();
    clear();
    sfvFiles = File::findFiles(path, "*.sfv", File::TYPE_FILE);
    load();
}

std::optional<uint32_t> DirSFVReader::findCrc(const std::string& fileName) const {
    auto i = content.find(fileName);
    if (i == content.end()) {
        // No value, rather than 0, because 0 is a CRC that a file can have.
        return std::nullopt;
    }
    return i->second;
}

void DirSFVReader::clear() {
    content.clear();
}

void DirSFVReader::load() noexcept {
    for (const auto& sfvPath : sfvFiles) {
        std::string error;
        try {
            if (File::isSpecialFile(sfvPath)) {
                throw FileException("Not a regular file");
            }
            File sfv(sfvPath, File::READ, 0);
            const auto size = sfv.getFileSize();
            if (size > maxSfvSize) {
                error = formatText(ResourceManager::getString(ResourceManager::SfvTooLarge), Util::formatBytes(size));
            } else if (!parseContent(sfv.read())) {
                error = ResourceManager::getString(ResourceManager::NoValidLines);
            }
        } catch (const FileException& e) {
            error = e.getError();
        }

        if (!error.empty()) {
            LogManager::getInstance()->postMessage(sfvPath + ": " + error, LogMessage::SEV_ERROR,
                                                   ResourceManager::getString(ResourceManager::SfvReader));
        }
    }
}

bool DirSFVReader::parseContent(const std::string& text) {
    bool usable = false;
    // A mark left at the start would become part of the first file name.
    const auto start = text.compare(0, utf8ByteOrderMark.size(), utf8ByteOrderMark) == 0
                           ? text.begin() + utf8ByteOrderMark.size()
                           : text.begin();
    // The -1 makes the iterator yield the text between the line breaks, not the breaks.
    boost::sregex_token_iterator line(start, text.end(), CoreUtil::lineBreakPattern, -1);
    for (; line != boost::sregex_token_iterator(); ++line) {
        parseLine(*line, usable);
    }
    return usable;
}

void DirSFVReader::parseLine(const std::string& line, bool& usable) {
    if (!boost::regex_search(line, CoreUtil::sfvLinePattern) || line.front() == ';') {
        return;
    }

    // Entries that name files in subdirectories are not supported.
    if (line.find('\\') != std::string::npos) {
        // Still counts as usable, so a file that lists only subdirectories is not reported as
        // having no valid lines.
        usable = true;
        return;
    }

    // The last space parts name and value, so names may hold spaces: "my file.bin 1A2B3C4D" splits
    // before 1A2B3C4D.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) {
        return;
    }

    unsigned int crc = 0;
    if (std::sscanf(line.c_str() + space + 1, "%8x", &crc) != 1) {
        return;
    }

    auto name = Utf8::toLower(line.substr(0, space));
    boost::algorithm::trim(name);
    // Unquoted after trimming, so spaces inside the quotes stay. A name listed twice, even in two
    // files, keeps the later value.
    content[unquote(std::move(name))] = crc;
    usable = true;
}

} // namespace vesk

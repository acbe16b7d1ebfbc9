#include "SettingsFile.h"

#include "File.h"
#include "MemoryStreams.h"
#include "ResourceManager.h"
#include "SimpleXML.h"
#include "SimpleXMLReader.h"
#include "SimpleXMLWriter.h"
#include "Util.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace vesk {

namespace {

// Broken UTF-8 in a settings file is repaired rather than costing the user the whole file.
const int readerFlags = SimpleXMLReader::FLAG_REPLACE_INVALID_UTF8;

// Follows the elements as the loader's document would take them, without keeping them: a text
// that passes is one the next load reads whole.
class ShapeCheck : public SimpleXMLReader::CallBack {
public:
    void startTag(const std::string&, StringPairList&, bool simple) override {
        if (depth == 0)
            ++roots;
        if (!simple)
            ++depth;
    }
    void endTag(const std::string&) override {
        if (depth == 0)
            throw SimpleXMLException("Invalid end tag");
        --depth;
    }
    size_t roots = 0;

private:
    size_t depth = 0;
};

void checkReadable(const std::string& text) {
    ShapeCheck check;
    SimpleXMLReader reader(&check, readerFlags);
    MemoryInputStream stream(text);
    reader.parse(stream);
    if (check.roots != 1)
        throw SimpleXMLException("Invalid XML file, missing or multiple root tags");
}

// One lock per file, so that two saves of the same file never write its temporary file at once.
std::mutex& saveLockOf(const std::string& path) {
    static std::mutex mapLock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> l(mapLock);
    auto& lock = locks[path];
    if (!lock)
        lock = std::make_unique<std::mutex>();
    return *lock;
}

} // namespace

void SettingsFile::restrictToOwner(const std::string& path) noexcept {
    ::chmod(path.c_str(), S_IRUSR | S_IWUSR);
}

void SettingsFile::copyPrivately(const std::string& source, const std::string& target) {
    File::copyFile(source, target);
    restrictToOwner(target);
}

bool SettingsFile::loadWithBackup(const std::string& path, const ParseFunction& parse, const Reporter& report) {
    Util::migrateSettingsFile(path);
    if (!Util::fileExists(path))
        return false;

    const std::string backup = path + ".bak";
    if (parse(path)) {
        try {
            // Through a copy renamed over it: a copy that fails (a full disk) keeps the previous
            // backup, the one thing a broken file could then be recovered from.
            const std::string copy = backup + ".tmp";
            copyPrivately(path, copy);
            File::renameFile(copy, backup);
        } catch (const FileException& e) {
            report(formatText(ResourceManager::getString(ResourceManager::SaveFailedX), backup, e.getError()),
                   LogMessage::SEV_ERROR);
        }
        return true;
    }

    // The broken file is moved aside whether or not the backup reads, so that neither the backup
    // nor the next save replaces it without a copy.
    const bool recovered = Util::fileExists(backup) && parse(backup);
    const std::string aside = path + Util::formatTime(".CORRUPTED_%Y-%m-%d_%H-%M-%S", std::time(nullptr));
    try {
        File::renameFile(path, aside);
        if (recovered)
            copyPrivately(backup, path);
    } catch (const FileException& e) {
        report(formatText(ResourceManager::getString(ResourceManager::UnableToRename), path, e.getError()),
               LogMessage::SEV_ERROR);
        return false;
    }
    if (!recovered)
        return false;
    report(formatText(ResourceManager::getString(ResourceManager::SettingFileRecovered), backup,
                      Util::formatTime("%Y-%m-%d %H:%M", static_cast<time_t>(File::getLastModified(backup))), aside),
           LogMessage::SEV_INFO);
    return true;
}

bool SettingsFile::parseXml(const std::string& path, const DocumentFunction& handleDocument, const Reporter& report) {
    try {
        SimpleXML xml;
        {
            File file(path, File::READ, 1, File::BUFFER_NORMAL);
            xml.fromXML(file.read(), readerFlags);
        }
        handleDocument(xml);
        return true;
    } catch (const Exception& e) {
        report(formatText(ResourceManager::getString(ResourceManager::LoadFailedX), path, e.getError()),
               LogMessage::SEV_ERROR);
        return false;
    }
}

bool SettingsFile::writeXml(const std::string& path, const SimpleXML& xml, const Reporter& report) {
    const std::string text = SimpleXML::utf8Header + xml.toXML();
    try {
        checkReadable(text);
    } catch (const Exception& e) {
        report(formatText(ResourceManager::getString(ResourceManager::SaveFailedX), path, e.getError()),
               LogMessage::SEV_ERROR);
        return false;
    }
    return write(path, text, report);
}

bool SettingsFile::writeDocument(const std::string& path, const WriteFunction& writeDocumentElement,
                                 const Reporter& report) {
    const int64_t previousSize = std::max<int64_t>(File::getSize(path), 0);
    std::string text;
    text.reserve(static_cast<size_t>(previousSize + previousSize / 8) + 4096);
    text += SimpleXML::utf8Header;
    SimpleXMLWriter writer(text);
    writeDocumentElement(writer);
    if (!writer.isReadable()) {
        report(formatText(ResourceManager::getString(ResourceManager::SaveFailedX), path, writer.getProblem()),
               LogMessage::SEV_ERROR);
        return false;
    }
    return write(path, text, report);
}

bool SettingsFile::write(const std::string& path, const std::string& text, const Reporter& report) {
    const std::string temporary = path + ".tmp";
    std::lock_guard<std::mutex> l(saveLockOf(path));
    try {
        {
            File file(temporary, File::WRITE, File::CREATE | File::TRUNCATE | File::PRIVATE, File::BUFFER_NORMAL);
            // A leftover of an interrupted save keeps the mode it was made with.
            restrictToOwner(temporary);
            file.write(text.data(), text.size());
            file.flush(true);
        }
        if (File::getSize(temporary) <= 0)
            throw FileException("Nothing to write");
        // Renaming over the old file replaces it in one step: there is always a whole file at path.
        File::renameFile(temporary, path);
        return true;
    } catch (const FileException& e) {
        report(formatText(ResourceManager::getString(ResourceManager::SaveFailedX), path, e.getError()),
               LogMessage::SEV_ERROR);
        return false;
    }
}

} // namespace vesk

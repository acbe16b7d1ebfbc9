/*
 * Builds the tables of text names and built-in English texts, and overwrites the latter from an
 * XML language file. Both tables and the StringId enum expand the same definition list, so one
 * index serves all three. A load reads and parses the file first, then picks one of two layouts,
 * then replaces texts entry by entry; texts the file does not name keep their current value.
 */
#include "ResourceManager.h"

#include "File.h"
#include "LogManager.h"
#include "SimpleXML.h"
#include "Util.h"

#include <unordered_map>

namespace vesk {

const std::array<std::string, ResourceManager::StringCount> ResourceManager::keys = {
#define TORVANE_STRING(key, text) #key,
#include "StringDefs.h"
#undef TORVANE_STRING
};

std::array<std::string, ResourceManager::StringCount> ResourceManager::texts = {
#define TORVANE_STRING(key, text) text,
#include "StringDefs.h"
#undef TORVANE_STRING
};

namespace {

// The two layouts of a language file: where the entries stand and how they are spelled.
struct LanguageLayout {
    std::string entryTag;
    std::string nameAttribute;
};

} // namespace

void ResourceManager::loadStringTable(const std::string& fileName) {
    const std::string path = vesk::File::isAbsolute(fileName) ? fileName : Util::getPath(Util::Languages) + fileName;
    try {
        SimpleXML xml;
        {
            // Inside this class File names a text; the file class is the namespace one.
            vesk::File file(path, vesk::File::READ, 1, vesk::File::BUFFER_SEQUENTIAL);
            xml.fromXML(file.read());
        }

        // Built once per load, so that each entry costs one hash lookup instead of a scan over all
        // the keys.
        std::unordered_map<std::string, StringId> idsByName;
        idsByName.reserve(StringCount);
        for (int id = 0; id < StringCount; ++id)
            idsByName.emplace(keys[id], static_cast<StringId>(id));

        LanguageLayout layout{"String", "Name"};
        if (xml.findChild("Language")) {
            const std::string direction = xml.getChildAttrib("RightToLeft");
            // Only the first character counts: "1" turns the flag on, while "true", "0" or an
            // absent value turns it off. The other layout leaves the flag unchanged.
            rightToLeft = !direction.empty() && direction[0] == '1';
            xml.stepIn();
            // Entries outside the first Strings element are not read.
            if (!xml.findChild("Strings"))
                return;
            xml.stepIn();
        } else {
            // The failed search has moved through the children, so the next one must start over.
            xml.resetCurrentChild();
            if (!xml.findChild("resources"))
                throw SimpleXMLException("Invalid format");
            xml.stepIn();
            layout = {"string", "name"};
        }

        while (xml.findChild(layout.entryTag)) {
            const auto id = idsByName.find(xml.getChildAttrib(layout.nameAttribute));
            // Unknown names are skipped; if a name occurs twice, the later entry wins.
            if (id != idsByName.end())
                texts[id->second] = xml.getChildData();
        }
    } catch (const Exception& e) {
        LogManager::getInstance()->postMessage("Failed to load the language file " + fileName + ": " + e.getError(),
                                               LogMessage::SEV_ERROR, "Localizations");
    }
}

} // namespace vesk

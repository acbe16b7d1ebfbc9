/*
 * Holds the table of known languages and works out from the language setting which entry is
 * current. An empty setting selects the first entry, a file name from the table selects its entry,
 * and other text is treated as a custom file. The getters for the current language each resolve
 * the setting again and have their own fallback for a custom file. init() must run before the
 * table is used.
 */
#include "LanguageList.h"

#include "File.h"
#include "SettingsManager.h"
#include "SimpleXML.h"
#include "Util.h"


namespace vesk {

namespace {

const std::string defaultLocale = "en-US";

std::string languageSetting() {
    return SettingsManager::getInstance()->getStr(SettingsManager::LanguageFile);
}

} // namespace

std::vector<LanguageList::Language> LanguageList::languages;

void LanguageList::init() {
    // English must stay first, as getCurrentLanguage() returns the front entry for an empty
    // setting. A second call of init() would list every language twice.
    languages.emplace_back("English", defaultLocale, "GB");
    languages.emplace_back("Basque", "eu", "EU");
    languages.emplace_back("Catalan", "ca", "AD");
    languages.emplace_back("Danish (Denmark)", "da-DK", "DK");
    languages.emplace_back("Dutch (Netherlands)", "nl-NL", "NL");
    languages.emplace_back("Finnish (Finland)", "fi-FI", "FI");
    languages.emplace_back("French (France)", "fr-FR", "FR");
    languages.emplace_back("German (Germany)", "de-DE", "DE");
    languages.emplace_back("Hungarian (Hungary)", "hu-HU", "HU");
    languages.emplace_back("Italian (Italy)", "it-IT", "IT");
    languages.emplace_back("Norwegian (Norway)", "no-NO", "NO");
    languages.emplace_back("Polish (Poland)", "pl-PL", "PL");
    languages.emplace_back("Portuguese", "pt-PT", "PT");
    languages.emplace_back("Portuguese (Brazil)", "pt-BR", "BR");
    languages.emplace_back("Romanian (Romania)", "ro-RO", "RO");
    languages.emplace_back("Russian (Russia)", "ru-RU", "RU");
    languages.emplace_back("Spanish (Spain)", "es-ES", "ES");
    languages.emplace_back("Swedish (Sweden)", "sv-SE", "SE");
    languages.emplace_back("Ukrainian (Ukraine)", "uk-UA", "UA");
    languages.shrink_to_fit();
}

std::string LanguageList::Language::getFileName() const {
    // A custom entry's locale is the setting's text, which already names its file.
    if (countryCode.empty())
        return locale;
    if (isDefault())
        return std::string();
    // The locale "da-DK" gives "da-DK.xml", while one that already ends in ".xml" is kept as it
    // is.
    return Util::getFileExt(locale) == ".xml" ? locale : locale + ".xml";
}

std::string LanguageList::Language::getFilePath() const {
    const std::string fileName = getFileName();
    // An empty name stays empty; with the directory put before it, the built-in texts would seem
    // to have a path.
    return fileName.empty() ? fileName : Util::getPath(Util::Languages) + fileName;
}

bool LanguageList::Language::isDefault() const noexcept {
    return locale == defaultLocale;
}

double LanguageList::Language::getRevision() const {
    const std::string path = getFilePath();
    if (!Util::fileExists(path))
        return 0;
    // Covers both reading and parsing, so a damaged file gives 0 and does not throw to the caller.
    try {
        SimpleXML xml;
        {
            File file(path, File::READ, 1, File::BUFFER_SEQUENTIAL);
            xml.fromXML(file.read());
        }
        if (!xml.findChild("Language"))
            return 999;
        return static_cast<double>(Util::toInt(xml.getChildAttrib("Revision")));
    } catch (const Exception&) {
        return 0;
    }
}

// The pointer leads into the shared list, so it holds only while that list is not changed.
const LanguageList::Language* LanguageList::getCurrentLanguage() {
    const std::string setting = languageSetting();
    if (setting.empty())
        return languages.empty() ? nullptr : &languages.front();
    for (const auto& language : languages) {
        // The setting is compared with the file name and not the locale: "sv-SE.xml" finds
        // Swedish, but "sv-SE" finds nothing and counts as custom.
        if (language.getFileName() == setting)
            return &language;
    }
    return nullptr;
}

// A custom file has no known locale, so "en-US" stands in for it.
std::string LanguageList::getCurrentLocale() {
    const auto* current = getCurrentLanguage();
    return current ? current->locale : defaultLocale;
}

std::string LanguageList::getCurrentLanguageFilePath() {
    const auto* current = getCurrentLanguage();
    // For a custom file the setting itself is the path, without the languages directory before it.
    return current ? current->getFilePath() : languageSetting();
}

std::string LanguageList::getCurrentName() {
    const auto* current = getCurrentLanguage();
    // A setting of "/data/my.xml" is shown as "(Custom my.xml)".
    return current ? current->languageName : "(Custom " + Util::getFileName(languageSetting(), '/') + ")";
}

double LanguageList::getCurrentRevision() {
    const auto* current = getCurrentLanguage();
    // The file of a custom language is not read for its revision, which is 0.
    return current ? current->getRevision() : 0;
}

std::vector<LanguageList::Language> LanguageList::getLanguageOptions() {
    // Works on a copy, so the custom entry does not enter the shared list. Its empty country code
    // makes getFileName() return the setting unchanged.
    auto options = languages;
    if (!getCurrentLanguage())
        options.emplace_back(getCurrentName(), languageSetting(), std::string());
    return options;
}

} // namespace vesk

#ifndef TORVANE_LANGUAGELIST_H
#define TORVANE_LANGUAGELIST_H

#include <string>
#include <vector>

namespace vesk {

// The interface languages the client knows. The current one is whatever the LanguageFile setting
// names, read afresh on every call; the texts themselves are loaded by the resource manager.
class LanguageList {
public:
    struct Language {
        Language(std::string languageName, std::string locale, std::string countryCode)
            : languageName(std::move(languageName)), locale(std::move(locale)), countryCode(std::move(countryCode)) {}

        std::string languageName;
        // "en-US" marks the built-in English texts.
        std::string locale;
        // Empty for a custom file that is not in the list, whose locale is the setting's text.
        std::string countryCode;

        std::string getFileName() const;
        std::string getFilePath() const;
        bool isDefault() const noexcept;
        // The revision of the language file: 0 when it is missing or unreadable, 999 for a file
        // without a Language element.
        double getRevision() const;
    };

    LanguageList() = delete;

    // Filled once by the start-up; read without a lock afterwards.
    static std::vector<Language> languages;

    static void init();

    // Null when the setting names a file that is not in the list.
    static const Language* getCurrentLanguage();
    static std::string getCurrentLocale();
    static std::string getCurrentLanguageFilePath();
    static std::string getCurrentName();
    static double getCurrentRevision();

    // The list, plus an entry for a custom file when one is chosen.
    static std::vector<Language> getLanguageOptions();
};

} // namespace vesk

#endif

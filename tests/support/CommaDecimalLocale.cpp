/*
 * The constructor saves LC_NUMERIC and LOCPATH, tries the installed names in order and then falls
 * back on a locale compiled by localedef; the destructor restores both. When nothing works,
 * switched stays false and reason says why.
 */
#include "CommaDecimalLocale.h"

#include "TempDirectory.h"

#include <clocale>
#include <cstdlib>
#include <memory>

namespace vesk::test {
namespace {

const char* const installedNames[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
const char* const compiledName = "de_DE.UTF-8";

// The folder holding the compiled locale, or nullptr when localedef could not make it.
const TempDirectory* compiledLocales() {
    // A failure is kept too, as nullptr, so localedef is not run again. The folder outlives the
    // single CommaDecimalLocale objects.
    static const std::unique_ptr<TempDirectory> folder = [] {
        auto made = std::make_unique<TempDirectory>();
        const std::string command = "localedef -i de_DE -f UTF-8 '" + made->file(compiledName) + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0 ? std::move(made) : nullptr;
    }();
    return folder.get();
}

} // namespace

CommaDecimalLocale::CommaDecimalLocale() {
    // A null name only asks for the current locale. The answer is copied, as later setlocale calls
    // may overwrite it.
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    previousNumeric = current ? current : "C";
    if (const char* locpath = std::getenv("LOCPATH"))
        previousLocpath = locpath;

    for (const char* name : installedNames)
        if (trySwitch(name))
            return;
    const auto* folder = compiledLocales();
    if (!folder) {
        reason = "no comma-decimal locale is installed and localedef could not compile de_DE "
                 "(are the locales package and /usr/share/i18n/locales there?)";
        return;
    }
    // Must come before the switch, since setlocale looks up LOCPATH when it loads a locale.
    setenv("LOCPATH", folder->path().c_str(), 1);
    if (!trySwitch(compiledName))
        reason = "the de_DE locale compiled by localedef could not be switched to";
}

CommaDecimalLocale::~CommaDecimalLocale() {
    std::setlocale(LC_NUMERIC, previousNumeric.c_str());
    if (previousLocpath)
        setenv("LOCPATH", previousLocpath->c_str(), 1);
    else
        unsetenv("LOCPATH");
}

bool CommaDecimalLocale::trySwitch(const char* name) {
    if (!std::setlocale(LC_NUMERIC, name))
        return false;
    // An accepted name is not enough; the locale must really use the comma, or the previous one is
    // put back.
    if (std::localeconv()->decimal_point == std::string(",")) {
        switched = true;
        return true;
    }
    std::setlocale(LC_NUMERIC, previousNumeric.c_str());
    return false;
}

} // namespace vesk::test

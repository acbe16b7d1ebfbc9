/*
 * Keeps the table of search types, each a named list of file extensions, as a map from id to a
 * shared SearchType. The built-in types sit under the ids "1" to "6", types added by addSearchType
 * under a drawn id. The map is read and changed under the lock cs, and the editing calls fire
 * SearchTypesChanged once they have released it. Save writes the table to the settings XML, and
 * Load rebuilds it from there.
 */
#include "SearchManager.h"

#include "AdcHub.h"
#include "SimpleXML.h"
#include "StringTokenizer.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

const std::string NO_SUCH_TYPE = "No such search type";

// The built-in types with a list: audio (1) to video (6).
constexpr int FIRST_LISTED_TYPE = Search::TYPE_AUDIO;
constexpr int LAST_LISTED_TYPE = Search::TYPE_VIDEO;

// As the settings file gives the list back: joined by ';', empty pieces dropped. An empty
// extension would be a suffix of every name.
std::vector<std::string> storableExtensions(const std::vector<std::string>& extensions) {
    // The list {"mp3;ogg", ""} comes out as "mp3", "ogg"; a list of nothing but empty pieces comes
    // out empty, which callers test for.
    std::vector<std::string> storable;
    for (const auto& extension : extensions) {
        StringTokenizer pieces(extension, ';');
        for (auto& piece : pieces.getTokens()) {
            if (!piece.empty())
                storable.push_back(std::move(piece));
        }
    }
    return storable;
}

} // namespace

// Takes no lock itself, so the caller must hold cs for writing. Custom types go too. Each built-in
// type asks for its extensions by one bit: audio (1) gives 1 << 0 = 1, video (6) gives 1 << 5 =
// 32.
void SearchManager::resetSearchTypes() {
    searchTypes.clear();
    for (int type = FIRST_LISTED_TYPE; type <= LAST_LISTED_TYPE; ++type) {
        const auto id = std::to_string(type);
        searchTypes.emplace(id, std::make_shared<SearchType>(
                                    id, id, AdcHub::getSearchTypeExtensions(1 << (type - FIRST_LISTED_TYPE))));
    }
}

void SearchManager::setSearchTypeDefaults() {
    {
        WLock l(cs);
        resetSearchTypes();
    }
    fire(SearchManagerListener::SearchTypesChanged());
}

// Custom names are not compared, so two custom types may share a name; the id tells them apart.
// delSearchType sends its id through here as well, which is what keeps the built-in types from
// being erased.
void SearchManager::validateName(const std::string& name) {
    if (name.empty() || SearchType::isDefaultId(name))
        throw SearchTypeException("Invalid search type name");
    for (int type = Search::TYPE_ANY; type <= Search::TYPE_FILE; ++type) {
        if (name == SearchType::getFileTypeName(type))
            throw SearchTypeException("This search type already exists");
    }
}

// Reads searchTypes without locking. addSearchType calls it under the write lock that also covers
// the insertion, so no other thread can take the id in between.
std::string SearchManager::drawSearchTypeId() const {
    return SearchType::drawCustomId([] { return Util::rand(); },
                                    [this](const std::string& id) { return searchTypes.count(id) > 0; });
}

SearchTypePtr SearchManager::addSearchType(const std::string& name, const std::vector<std::string>& givenExtensions) {
    validateName(name);
    auto extensions = storableExtensions(givenExtensions);
    if (extensions.empty())
        throw SearchTypeException("A search type needs extensions");
    SearchTypePtr type;
    {
        WLock l(cs);
        type = std::make_shared<SearchType>(drawSearchTypeId(), name, std::move(extensions));
        searchTypes.emplace(type->getId(), type);
    }
    // Fired outside the locked scope, so a listener can call getSearchTypes without this thread
    // still holding cs.
    fire(SearchManagerListener::SearchTypesChanged());
    return type;
}

void SearchManager::delSearchType(const std::string& id) {
    validateName(id);
    {
        WLock l(cs);
        // An unknown id erases nothing and raises no error; listeners are told all the same.
        searchTypes.erase(id);
    }
    fire(SearchManagerListener::SearchTypesChanged());
}

// An empty name or an empty extension list means "keep the current one". A built-in type keeps its
// name whatever is passed, and just its extensions can change.
SearchTypePtr SearchManager::modSearchType(const std::string& id, const std::string& name,
                                           const std::vector<std::string>& givenExtensions) {
    const auto extensions = storableExtensions(givenExtensions);
    SearchTypePtr changed;
    {
        WLock l(cs);
        const auto found = searchTypes.find(id);
        if (found == searchTypes.end())
            throw SearchTypeException(NO_SUCH_TYPE);
        const auto& current = *found->second;
        // A new object in its place: whoever holds the old one reads it without the lock.
        changed = std::make_shared<SearchType>(id, name.empty() || current.isDefault() ? current.getName() : name,
                                               extensions.empty() ? current.getExtensions() : extensions);
        // current refers to the object released here, so it must not be used past this assignment.
        found->second = changed;
    }
    fire(SearchManagerListener::SearchTypesChanged());
    return changed;
}

SearchTypePtr SearchManager::getSearchType(const std::string& id) const {
    RLock l(cs);
    const auto found = searchTypes.find(id);
    if (found == searchTypes.end())
        throw SearchTypeException(NO_SUCH_TYPE);
    return found->second;
}

// The result is a snapshot: later edits replace entries in the map and leave these pointers valid.
SearchTypeList SearchManager::getSearchTypes() const {
    SearchTypeList types;
    RLock l(cs);
    types.reserve(searchTypes.size());
    for (const auto& entry : searchTypes)
        types.push_back(entry.second);
    return types;
}

void SearchManager::getSearchTypeInfo(const std::string& id, Search::FileTypes& fileType,
                                      std::vector<std::string>& extensions, std::string& name) const {
    if (id.empty())
        throw SearchTypeException(NO_SUCH_TYPE);
    // These one-digit ids have no entry in the map. They are answered from the digit alone, and
    // extensions is left as the caller passed it.
    if (id.size() == 1 && (id[0] == '0' || (id[0] >= '7' && id[0] <= '9'))) {
        fileType = static_cast<Search::FileTypes>(id[0] - '0');
        name = SearchType::getFileTypeName(fileType);
        return;
    }
    const auto type = getSearchType(id);
    extensions = type->getExtensions();
    fileType = type->isDefault() ? static_cast<Search::FileTypes>(id[0] - '0') : Search::TYPE_ANY;
    name = type->getDisplayName();
}

// Returns the first match in map order, or an empty string. Just the argument is lowered, so a
// stored extension with capitals is not found.
std::string SearchManager::getTypeIdByExtension(const std::string& extension, bool defaultsOnly) const {
    const auto lower = Utf8::toLower(extension);
    RLock l(cs);
    for (const auto& [id, type] : searchTypes) {
        if (defaultsOnly && !type->isDefault())
            continue;
        const auto& extensions = type->getExtensions();
        if (std::find(extensions.begin(), extensions.end(), lower) != extensions.end())
            return id;
    }
    return {};
}

void SearchManager::on(SettingsManagerListener::Save, SimpleXML& xml) noexcept {
    xml.addTag("SearchTypes");
    xml.stepIn();
    {
        RLock l(cs);
        for (const auto& [id, type] : searchTypes) {
            xml.addTag("SearchType", Util::joinStrings(";", type->getExtensions()));
            // The attribute "Id" holds the name. Built-in types get no "UniqueId", and Load then
            // takes the name as id, which works because both are the same digit.
            xml.addChildAttrib("Id", type->getName());
            if (!type->isDefault())
                xml.addChildAttrib("UniqueId", id);
        }
    }
    xml.stepUp();
}

void SearchManager::on(SettingsManagerListener::Load, SimpleXML& xml) noexcept {
    xml.resetCurrentChild();
    // Without the tag the current table stays as it is; with it the table is replaced as a whole.
    if (!xml.findChild("SearchTypes"))
        return;
    xml.stepIn();
    {
        WLock l(cs);
        searchTypes.clear();
        while (xml.findChild("SearchType")) {
            const auto& extensions = xml.getChildData();
            const auto name = xml.getChildAttrib("Id");
            if (extensions.empty() || name.empty())
                continue;
            auto id = xml.getChildAttrib("UniqueId");
            if (id.empty())
                id = name;
            // Assignment by key lets the last of several entries with the same id win.
            searchTypes[id] = std::make_shared<SearchType>(id, name, StringTokenizer(extensions, ';').getTokens());
        }
    }
    xml.stepUp();
}

} // namespace vesk

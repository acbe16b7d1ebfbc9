/*
 * Numbers the file lists of each share profile, decides when a new one is due and clears old ones
 * from the disk. allowGenerateNew starts a generation by taking the dirty marks and advancing
 * listN, which getFileName turns into the path to write. generationFinished ends it, and after a
 * failure undoes both steps, so the two calls must come in pairs. saveList expects the finished
 * file at the path of the current listN.
 */
#include "ShareProfile.h"

#include "ResourceManager.h"
#include "SettingsManager.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>

namespace vesk {

namespace {

const std::string LIST_PREFIX = "files_";
const std::string LIST_SUFFIX = ".xml.bz2";
// The whole list before compression, which a daemon killed while making a list leaves behind.
const std::string UNCOMPRESSED_SUFFIX = ".xml";

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The profile of "files_<profile>_<number>" and the suffix, with digits only as the number, so that
// profile 1 never takes the lists of profile 12; empty for any other name. Profile tokens may be negative.
std::string listProfileOf(const std::string& fileName, const std::string& suffix) {
    if (fileName.size() < LIST_PREFIX.size() + suffix.size() ||
        fileName.compare(0, LIST_PREFIX.size(), LIST_PREFIX) != 0 || !endsWith(fileName, suffix))
        return {};
    // For "files_12_3.xml.bz2" the stem is "12_3", and the last underscore splits it into profile
    // 12 and number 3. The size test above keeps the length from wrapping.
    const auto stem = fileName.substr(LIST_PREFIX.size(), fileName.size() - LIST_PREFIX.size() - suffix.size());
    const auto separator = stem.rfind('_');
    if (separator == std::string::npos || !isDigits(stem.substr(separator + 1)))
        return {};
    const auto profile = stem.substr(0, separator);
    // One leading minus is allowed, but an empty profile or a lone minus is refused, since
    // isDigits is false for empty text.
    return isDigits(profile.empty() || profile[0] != '-' ? profile : profile.substr(1)) ? profile : std::string();
}

} // namespace

std::string ShareProfile::FileList::getFileName() const {
    return Util::getPath(Util::UserConfig) + LIST_PREFIX + std::to_string(profile) + "_" + std::to_string(listN) +
           LIST_SUFFIX;
}

// Without a mark nothing is generated, even when forced. Forcing only skips the wait that xmlDirty
// alone must sit out: after an update at tick 1000000, an unforced request succeeds from tick
// 1900001.
bool ShareProfile::FileList::allowGenerateNew(bool forced) {
    bool generate;
    if (forced) {
        generate = xmlDirty || forceXmlRefresh;
    } else {
        generate = forceXmlRefresh || (xmlDirty && lastXmlUpdate + MIN_REGENERATION_MS < TimerManager::getTick());
    }
    if (generate) {
        // Taken now: a change marked while the list is written must make the next list.
        takenDirty = xmlDirty.exchange(false);
        takenForce = forceXmlRefresh.exchange(false);
        // A new number means a new file, so the list still open in bzXmlFile is not written over.
        ++listN;
    }
    return generate;
}

void ShareProfile::FileList::generationFinished(bool failed) {
    lastXmlUpdate = TimerManager::getTick();
    if (!failed)
        return;
    --listN;
    // Set only when taken: assigning takenDirty itself would clear a mark that arrived during the
    // generation.
    if (takenDirty)
        xmlDirty = true;
    if (takenForce)
        forceXmlRefresh = true;
}

// Compares the profile but not the number, so it is true for the current list too; the caller must
// exclude that one.
bool ShareProfile::FileList::isEarlierGeneration(const std::string& fileName) const {
    const auto& suffix = endsWith(fileName, LIST_SUFFIX) ? LIST_SUFFIX : UNCOMPRESSED_SUFFIX;
    return listProfileOf(fileName, suffix) == std::to_string(profile);
}

bool ShareProfile::FileList::isUncompressedList(const std::string& fileName) {
    return !listProfileOf(fileName, UNCOMPRESSED_SUFFIX).empty();
}

void ShareProfile::FileList::saveList() {
    const auto current = getFileName();
    bzXmlFile = std::make_unique<File>(current, File::READ, 0);
    bzXmlListLen = File::getSize(current);

    const auto directory = Util::getPath(Util::UserConfig);
    for (const auto& path :
         File::findFiles(directory, LIST_PREFIX + std::to_string(profile) + "_*" + UNCOMPRESSED_SUFFIX + "*",
                         File::TYPE_FILE)) {
        // The search pattern is looser than the name format: for profile 1 it also finds
        // "files_1_2_3.xml", which the check turns down.
        if (path != current && isEarlierGeneration(Util::getFileName(path)))
            File::deleteFile(path);
    }
}

ShareProfile::ShareProfile(const std::string& name, int token) : token(token), profileList(token), name(name) {}

bool ShareProfile::isDefault() const noexcept {
    return token == SettingsManager::getInstance()->getInt(SettingsManager::DefaultShareProfile);
}

bool ShareProfile::isHidden() const noexcept {
    return token == 1;
}

std::string ShareProfile::getName() const {
    std::lock_guard<std::mutex> l(nameCS);
    return name;
}

void ShareProfile::setName(const std::string& value) {
    std::lock_guard<std::mutex> l(nameCS);
    name = value;
}

std::string ShareProfile::getDisplayName() const {
    // Takes a copy, so nameCS is no longer held while the settings and resource managers are
    // called.
    const auto shown = getName();
    return isDefault() ? shown + " (" + ResourceManager::getString(ResourceManager::Default) + ")" : shown;
}

std::vector<std::string> ShareProfile::getProfileNames(const std::set<int>& tokens, const ShareProfileList& profiles) {
    std::vector<std::string> names;
    for (int token : tokens) {
        // A token without a profile is skipped, so the result can be shorter than the set.
        auto i = std::find_if(profiles.begin(), profiles.end(), [token](const ShareProfilePtr& p) { return p->token == token; });
        if (i != profiles.end())
            names.push_back((*i)->getName());
    }
    return names;
}

} // namespace vesk

/*
 * Refuses items by throwing, so a plain return from a check means the item passed it. Single items
 * go through validateHooked: hidden and link flags first, then name, application file and size
 * rules in checkSharedName, then bundles and excludes for directories, and the hooks last.
 * Candidate roots go through validateRootPath instead, which throws ShareException. The skiplist
 * and the excluded paths are shared between threads behind cs, while the ids of the application
 * directories have a mutex of their own. The constructor compiles the skiplist from the settings,
 * and later changes take effect only through reloadSkiplist.
 */
#include "ShareValidator.h"

#include "CoreUtil.h"
#include "File.h"
#include "FileItem.h"
#include "FileItemInfoBase.h"
#include "QueueManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "SimpleXML.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include <sys/stat.h>

namespace vesk {

namespace {

using S = SettingsManager;

SettingsManager& settings() {
    return *S::getInstance();
}

// Kept in lower case with the dot, because checkSharedName lower-cases the extension before
// looking here: "Movie.TMP" is looked up as ".tmp" and refused.
const std::array<std::string, 8> forbiddenExtensions{".dctmp", ".tmp", ".temp", ".!ut", ".bc!", ".missing", ".bak", ".bad"};

[[noreturn]] void refuse(ResourceManager::StringId id, int type) {
    throw ShareValidatorException(text(id), type);
}

// Excludes are matched byte for byte, as the file system tells directories apart: one in another
// letter case is another directory.
bool isExactSubPath(const std::string& path, const std::string& parent) {
    // The size test rules out equality: below the parent /s/a/, the path /s/a/b/ passes and /s/a/
    // itself does not.
    return path.size() > parent.size() && CoreUtil::isParentOrExactLower(parent, path);
}

std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat info;
    // stat follows links, so a link and its target yield the same id. A missing or unreachable
    // file yields none, which callers have to take as unknown.
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// The directories that hold the web users, settings and keys.
std::vector<std::string> appDirectories() {
    std::vector<std::string> directories;
    for (const auto& directory :
         {Util::getAppDirectory(), Util::getPath(Util::UserConfig), Util::getPath(Util::UserData)}) {
        if (!directory.empty())
            directories.push_back(directory);
    }
    return directories;
}

// A null rejection means that no subscriber objected.
void runHook(const ActionHookRejectionPtr& rejection) {
    if (rejection)
        throw ShareValidatorException(ActionHookRejection::toText(rejection), ShareValidatorException::TYPE_HOOK);
}

} // namespace

ShareValidator::ShareValidator() {
    reloadSkiplist();
}

std::string ShareValidator::canonicalDirectory(const std::string& path) {
    // realpath allocates its result with malloc when it gets no buffer, so the pointer must go
    // back through free and not delete.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return Util::ensureTrailingSlash(resolved ? std::string(resolved.get()) : path);
}

void ShareValidator::checkRealPath(const std::string& path) {
    if (path.empty())
        return;
    bool valid = path.front() == '/';
    // Walks the components between slashes. "/a//b/" gives "a", then an empty component at index
    // 3, and is refused; "/a/b/" ends with begin equal to the size, so its trailing slash does not
    // count as an empty component.
    for (size_t begin = 1; valid && begin < path.size();) {
        auto end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        const auto component = path.substr(begin, end - begin);
        valid = !component.empty() && component != "." && component != "..";
        begin = end + 1;
    }
    if (!valid)
        throw ShareException(formatText(text(ResourceManager::InvalidPath), path));
}

void ShareValidator::validateRootPath(const std::string& path) const {
    if (path.empty())
        throw ShareException(text(ResourceManager::NoDirectorySpecified));
    checkRealPath(path);
    if (!settings().getBool(S::ShareHidden) && File::isHiddenPath(path))
        throw ShareException(text(ResourceManager::DirectoryIsHidden));

    // Compared resolved, so that no other spelling of these directories (a link, no trailing '/')
    // gets them shared.
    const auto candidate = canonicalDirectory(path);
    // The file system's root holds them all, and as a root without a name the load passes it over.
    if (candidate == "/")
        throw ShareException(text(ResourceManager::DontShareAppDirectory));
    // Only equality is refused. A root that lies above these directories passes here, and
    // checkAppFile then refuses the files directly inside the configuration and data directories.
    for (const auto& directory : appDirectories()) {
        if (candidate == canonicalDirectory(directory))
            throw ShareException(text(ResourceManager::DontShareAppDirectory));
    }
}

// The settings files, the key and everything else lying directly in the configuration or data
// directory (the web users' tokens and password hashes among them), by identity and not by spelling.
void ShareValidator::checkAppFile(const std::string& path, const std::string& name, const FileItemInfoBase* item,
                                  const KeyFile& keyFile) const {
    // These two names are refused in whatever directory they lie, so a copy kept elsewhere is not
    // shared either.
    if (name == "Veskline.xml" || name == "Favorites.xml")
        refuse(ResourceManager::DontShareAppDirectory, ShareValidatorException::TYPE_APP_FILE);

    // The spelling is compared first, as that works even when the key file has no id. The ids then
    // catch the same file reached under another name, such as a link.
    if (!keyFile.path.empty()) {
        if (path == keyFile.path)
            refuse(ResourceManager::DontShareAppDirectory, ShareValidatorException::TYPE_APP_FILE);
        auto fileId = item ? item->getFileId() : std::nullopt;
        if (!fileId)
            fileId = fileIdOf(path);
        if (fileId && keyFile.id && *fileId == *keyFile.id)
            refuse(ResourceManager::DontShareAppDirectory, ShareValidatorException::TYPE_APP_FILE);
    }

    // Only the immediate parent counts: for /cfg/a/b.txt the id of /cfg/a/ is looked up, not that
    // of /cfg/.
    auto parentId = item ? item->getParentId() : std::nullopt;
    if (!parentId)
        parentId = fileIdOf(Util::getFilePath(path));
    if (!parentId)
        return;
    if (isAppDirectory(*parentId))
        refuse(ResourceManager::DontShareAppDirectory, ShareValidatorException::TYPE_APP_FILE);
}

bool ShareValidator::isAppDirectory(const FileId& directory) const {
    // The lock covers the stat calls too, so two threads arriving first cannot both fill the list.
    std::lock_guard<std::mutex> l(appDirectoryIdsLock);
    if (appDirectoryIds.empty()) {
        for (const auto& kind : {Util::UserConfig, Util::UserData}) {
            if (const auto id = fileIdOf(Util::getPath(kind)))
                appDirectoryIds.push_back(*id);
        }
    }
    const bool found = std::find(appDirectoryIds.begin(), appDirectoryIds.end(), directory) != appDirectoryIds.end();
    // Not all there yet: stated again next time.
    if (appDirectoryIds.size() < 2)
        appDirectoryIds.clear();
    return found;
}

ShareValidator::KeyFile ShareValidator::statKeyFile() const {
    // An unset or absent key file leaves the id empty, and checkAppFile then has only the path to
    // compare.
    KeyFile keyFile{settings().getStr(S::TLSPrivateKeyFile), std::nullopt};
    keyFile.id = fileIdOf(keyFile.path);
    return keyFile;
}

void ShareValidator::checkSharedName(const std::string& path, bool isDirectory, int64_t size,
                                     const FileItemInfoBase* item, const KeyFile* keyFile) const {
    const auto name = isDirectory ? Util::getLastDir(path) : Util::getFileName(path);
    if (matchSkipList(name))
        refuse(ResourceManager::SkiplistShareMatch, ShareValidatorException::TYPE_CONFIG_ADJUSTABLE);
    // The rules below are for files. The 0 that validateHooked passes as a directory's size must
    // not reach the zero-byte check.
    if (isDirectory)
        return;

    // Without a key file from the caller the key is looked up on disk for this one entry, so a
    // walk over many files should pass its own.
    checkAppFile(path, name, item, keyFile ? *keyFile : statKeyFile());

    if (settings().getBool(S::RemoveForbidden)) {
        const auto extension = Utf8::toLower(Util::getFileExt(name));
        if (!extension.empty() &&
            std::find(forbiddenExtensions.begin(), forbiddenExtensions.end(), extension) != forbiddenExtensions.end())
            refuse(ResourceManager::ForbiddenFileExt, ShareValidatorException::TYPE_CONFIG_BOOLEAN);
    }

    if (size == 0 && settings().getBool(S::NoZeroByte))
        refuse(ResourceManager::ZeroByteShare, ShareValidatorException::TYPE_CONFIG_BOOLEAN);

    // A limit of 0 or less switches the rule off. The comparison is strict, so a file of exactly
    // the limit is still shared.
    const auto maxSize = settings().getInt(S::MaxFileSizeShared);
    if (maxSize > 0 && size > Util::convertSize(maxSize, Util::MB, Util::B))
        refuse(ResourceManager::BigFileNotShared, ShareValidatorException::TYPE_CONFIG_ADJUSTABLE);
}

void ShareValidator::checkBundle(const std::string& path) const {
    // No queue means no bundles, so nothing is refused. A completed bundle does not hold its
    // directory back either.
    auto* queue = QueueManager::getInstance();
    if (!queue)
        return;
    auto bundle = queue->getBundleForPath(path);
    if (bundle && !bundle->isCompleted())
        throw QueueException("Directory is inside an unfinished bundle");
}

// The first refusal ends the validation and its type is the one the caller sees. Since the hooks
// come last, subscribers are asked only about items that the built-in rules let through.
void ShareValidator::validateHooked(const FileItemInfoBase& item, const std::string& path, bool skipQueueCheck,
                                    const void* caller, bool newItem, bool newParent, const KeyFile* keyFile) const {
    if (!settings().getBool(S::ShareHidden) && item.isHidden())
        throw ShareValidatorException("File is hidden", ShareValidatorException::TYPE_CONFIG_BOOLEAN);
    if (!settings().getBool(S::ShareFollowSymlinks) && item.isLink())
        throw ShareValidatorException("File is a symbolic link", ShareValidatorException::TYPE_CONFIG_BOOLEAN);

    if (item.isDirectory()) {
        checkSharedName(path, true, 0);
        if (!skipQueueCheck)
            checkBundle(path);
        if (isExcluded(path))
            throw ShareValidatorException("Directory is excluded from share", ShareValidatorException::TYPE_EXCLUDED);
        // A new directory has to pass two hooks: the one for new items, then the general one,
        // which also runs for items validated again later. Files below follow the same order.
        if (newItem)
            runHook(newDirectoryValidationHook.runHooksError(caller, path, newParent));
        runHook(directoryValidationHook.runHooksError(caller, path));
        return;
    }

    const auto size = item.getSize();
    checkSharedName(path, false, size, &item, keyFile);
    if (newItem)
        runHook(newFileValidationHook.runHooksError(caller, path, size, newParent));
    runHook(fileValidationHook.runHooksError(caller, path, size));
}

void ShareValidator::validateNewPathHooked(const std::string& path, bool skipQueueCheck, bool newParent,
                                           const void* caller) const {
    FileItem item(path);
    // Marks the item as new, so both hooks run. No key file is handed on, so a file has the key
    // looked up afresh.
    validateHooked(item, path, skipQueueCheck, caller, true, newParent);
}

void ShareValidator::validateNewPathTokensHooked(const std::string& basePath, const StringList& tokens,
                                                 bool skipQueueCheck, const void* caller) const {
    auto path = basePath;
    bool newParent = false;
    // With the base /s/ and the tokens a and b, this validates /s/a/ with newParent false, then
    // /s/a/b/ with newParent true, since a is itself new by then. The first refusal leaves the
    // deeper directories unasked.
    for (const auto& token : tokens) {
        path += token + '/';
        validateNewPathHooked(path, skipQueueCheck, newParent, caller);
        newParent = true;
    }
}

bool ShareValidator::isExcluded(const std::string& path) const {
    RLock l(cs);
    // An exact lookup, so the path needs its trailing '/'. A directory below an excluded one is
    // not found here; liesInExcluded covers that case.
    return excludedPaths.count(path) > 0;
}

bool ShareValidator::liesInExcluded(const std::string& path) const {
    RLock l(cs);
    // Looks up each leading directory in turn: /a/b/c/ is tried as /a/, /a/b/ and /a/b/c/. The
    // cost depends on the depth of the path and not on the number of excludes. Text after the last
    // '/' is ignored.
    for (auto end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
        if (excludedPaths.count(path.substr(0, end + 1)) > 0)
            return true;
    }
    return false;
}

void ShareValidator::addExcludedPath(const std::string& path, const StringList& rootPaths) {
    checkRealPath(path);
    // The sub-path test is strict, so a root itself cannot be excluded. With an empty root list
    // none_of is true and the path is refused.
    if (std::none_of(rootPaths.begin(), rootPaths.end(),
                     [&path](const std::string& root) { return isExactSubPath(path, root); }))
        throw ShareException(text(ResourceManager::PathNotShared));

    StringList absorbed;
    {
        WLock l(cs);
        // Both throw and collection happen before the set is touched, so a refused path leaves it
        // unchanged. Erasing inside the loop would invalidate the iterator that walks the set.
        for (const auto& excluded : excludedPaths) {
            if (CoreUtil::isParentOrExactLower(excluded, path))
                throw ShareException(text(ResourceManager::PathAlreadyExcluded));
            if (isExactSubPath(excluded, path))
                absorbed.push_back(excluded);
        }
        excludedPaths.insert(path);
    }
    // Done after the lock is released, because removeExcludedPath takes it itself. Excluding /s/a/
    // while /s/a/b/ is listed leaves just /s/a/.
    for (const auto& excluded : absorbed)
        removeExcludedPath(excluded);
}

bool ShareValidator::removeExcludedPath(const std::string& path) {
    WLock l(cs);
    return excludedPaths.erase(path) > 0;
}

ShareValidator::StringSet ShareValidator::getExcludedPaths() const {
    RLock l(cs);
    // A copy made under the lock, so the caller can walk it while other threads change the set.
    return excludedPaths;
}

void ShareValidator::reloadSkiplist() {
    // A fresh matcher: an empty pattern must not keep the previous one.
    StringMatch compiled;
    compiled.pattern = settings().getStr(S::SkiplistShare);
    compiled.setMethod(settings().getBool(S::ShareSkiplistUseRegexp) ? StringMatch::REGEX : StringMatch::WILDCARD);
    compiled.prepare();
    auto filter = compiled.getMethod() == StringMatch::REGEX ? RegexLiteralFilter::fromExpression(compiled.pattern)
                                                             : std::nullopt;

    // Compiling happens before the lock, so matching threads wait only for the two moves. Both
    // members change under one lock, because a filter left over from another expression could rule
    // out names that the new skiplist matches.
    WLock l(cs);
    skipList = std::move(compiled);
    skipListFilter = std::move(filter);
}

bool ShareValidator::matchSkipList(const std::string& name) const {
    RLock l(cs);
    // The filter can only rule a name out; a name it lets through still goes to the matcher. With
    // a wildcard skiplist there is no filter and the matcher decides alone.
    if (skipListFilter && !skipListFilter->mayMatch(name))
        return false;
    return skipList.match(name);
}

void ShareValidator::loadExcludes(SimpleXML& xml) {
    // Rewinds first, so the tag is found wherever an earlier reader left the cursor.
    xml.resetCurrentChild();
    if (!xml.findChild("NoShare"))
        return;
    xml.stepIn();
    {
        WLock l(cs);
        // Adds to the paths already held and does not replace them. Each findChild goes on behind
        // the last hit, and the miss at the end stops the loop.
        while (xml.findChild("Directory"))
            excludedPaths.insert(xml.getChildData());
    }
    xml.stepUp();
}

void ShareValidator::saveExcludes(SimpleXML& xml) const {
    RLock l(cs);
    xml.addTag("NoShare");
    xml.stepIn();
    // The order is that of the unordered set, so it may differ between saves. With no excludes the
    // tag is still written, but empty.
    for (const auto& path : excludedPaths)
        xml.addTag("Directory", path);
    xml.stepUp();
}

} // namespace vesk

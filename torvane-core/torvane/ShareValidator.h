#ifndef TORVANE_SHAREVALIDATOR_H
#define TORVANE_SHAREVALIDATOR_H

#include "ActionHook.h"
#include "CriticalSection.h"
#include "Exception.h"
#include "FileItemInfoBase.h"
#include "RegexLiteralFilter.h"
#include "StringMatch.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vesk {

class SimpleXML;

// A refusal of one item; the type tells a refresh whether it is worth reporting.
class ShareValidatorException : public Exception {
public:
    enum Type {
        // One of the daemon's own settings or key files.
        TYPE_APP_FILE = 0,
        // Refused by a yes/no setting.
        TYPE_CONFIG_BOOLEAN = 1,
        // Refused by an adjustable setting (reported).
        TYPE_CONFIG_ADJUSTABLE = 2,
        TYPE_EXCLUDED = 3,
        // Refused by a validation hook (reported).
        TYPE_HOOK = 4,
    };

    ShareValidatorException(const std::string& message, int type) : Exception(message), type(type) {}

    int getType() const noexcept { return type; }

private:
    int type;
};

// Decides whether a file or directory may enter the share. Called from the refresh thread, web
// server threads and the download queue at once: cs guards the skiplist and the excluded paths and
// is never held while a hook runs; the hooks carry their own locks. Real paths use '/' and
// directory paths end with it.
class ShareValidator {
public:
    using StringSet = std::unordered_set<std::string>;
    using StringList = std::vector<std::string>;

    ActionHook<std::nullptr_t, std::string, int64_t> fileValidationHook;
    ActionHook<std::nullptr_t, std::string> directoryValidationHook;
    // With whether the parent is new to the share as well.
    ActionHook<std::nullptr_t, std::string, bool> newDirectoryValidationHook;
    ActionHook<std::nullptr_t, std::string, int64_t, bool> newFileValidationHook;

    // The TLS key file as it stood when a walk began, so that the walk need not state it per entry.
    struct KeyFile {
        std::string path;
        std::optional<FileId> id;
    };

    ShareValidator();
    ShareValidator(const ShareValidator&) = delete;
    ShareValidator& operator=(const ShareValidator&) = delete;

    // ShareException "Invalid path" for a non-empty path that is not absolute or has an empty, "."
    // or ".." component: such a path could name something else than it seems to.
    static void checkRealPath(const std::string& path);
    // Links resolved, with a trailing '/'; a path that cannot be resolved stays as it is given.
    static std::string canonicalDirectory(const std::string& path);

    // The rules for a candidate root that do not depend on the other roots; throws ShareException.
    void validateRootPath(const std::string& path) const;
    KeyFile statKeyFile() const;
    // Name and size rules; throws ShareValidatorException. What the entry and the key file, when
    // given, know of themselves is not asked of the disk again.
    void checkSharedName(const std::string& path, bool isDirectory, int64_t size,
                         const FileItemInfoBase* item = nullptr, const KeyFile* keyFile = nullptr) const;
    // The whole validation of one item. Hook subscribers registered with the caller as owner are not
    // asked; the unfinished-bundle refusal is a QueueException.
    void validateHooked(const FileItemInfoBase& item, const std::string& path, bool skipQueueCheck,
                        const void* caller, bool newItem, bool newParent, const KeyFile* keyFile = nullptr) const;
    void validateNewPathHooked(const std::string& path, bool skipQueueCheck, bool newParent, const void* caller) const;
    // Validates the chain of new directories that the components make below the existing base path.
    void validateNewPathTokensHooked(const std::string& basePath, const StringList& tokens, bool skipQueueCheck,
                                     const void* caller) const;

    bool isExcluded(const std::string& path) const;
    // Whether the directory path is excluded or lies inside an excluded directory.
    bool liesInExcluded(const std::string& path) const;
    // The path must lie strictly inside one of the roots; excluded paths inside it are dropped.
    void addExcludedPath(const std::string& path, const StringList& rootPaths);
    bool removeExcludedPath(const std::string& path);
    StringSet getExcludedPaths() const;

    void reloadSkiplist();
    bool matchSkipList(const std::string& name) const;

    // The excluded list below the current element of the settings file.
    void loadExcludes(SimpleXML& xml);
    void saveExcludes(SimpleXML& xml) const;

private:
    void checkAppFile(const std::string& path, const std::string& name, const FileItemInfoBase* item,
                      const KeyFile& keyFile) const;
    // Whether it is the configuration or the data directory; they stay for the whole run, so they
    // are stated once.
    bool isAppDirectory(const FileId& directory) const;
    void checkBundle(const std::string& path) const;

    mutable SharedMutex cs;
    StringMatch skipList;
    // Rules out at once the names an expression skiplist cannot match, which are most of them.
    std::optional<RegexLiteralFilter> skipListFilter;
    StringSet excludedPaths;
    mutable std::mutex appDirectoryIdsLock;
    mutable std::vector<FileId> appDirectoryIds;
};

} // namespace vesk

#endif

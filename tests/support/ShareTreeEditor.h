#ifndef TORVANE_TESTS_SHARETREEEDITOR_H
#define TORVANE_TESTS_SHARETREEEDITOR_H

#include <torvane/HashStore.h>
#include <torvane/ShareManager.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vesk::test {

// Fills the share's own tree through its tree operations, under its lock, as the refresh and the
// cache loader will; for tests and benchmarks while neither exists.
class ShareTreeEditor {
public:
    using DirectoryPtr = ShareManager::DirectoryPtr;

    explicit ShareTreeEditor(ShareManager& share) : share(share) {}

    // The path ends with '/'.
    DirectoryPtr addRoot(const std::string& path, const std::string& virtualName,
                         const ShareManager::ProfileTokenSet& profiles, bool incoming = false);
    DirectoryPtr addDirectory(const DirectoryPtr& parent, const std::string& name, uint64_t lastWrite = 0);
    // The TTH is made from the text, when given, else from the file's real path.
    ShareManager::File* addFile(const DirectoryPtr& directory, const std::string& name, int64_t size,
                                const std::string& tthText = "", uint64_t lastWrite = 0);
    // Takes the subtree out of the share's indexes and totals.
    void remove(const DirectoryPtr& directory);

    size_t dirNameIndexSize() const;
    size_t tthIndexSize() const;
    bool nameBloomMatches(const std::string& lowerText) const;
    // Runs the reading under the share's lock, as the hasher's thread may add files at any time.
    void read(const std::function<void()>& reading) const;
    // True while a thread waits for the share's lock exclusively (or holds it): new shared holds
    // then wait too. Callable while holding the lock shared.
    bool writerWaiting() const;
    // The action runs inside each list generation, once its directories are collected.
    void onListDirectoriesCollected(std::function<void()> action);
    // The action runs inside each abort, after it lets go of the task queue and before it sets the
    // aborted roots back.
    void onAbortLetGoOfQueue(std::function<void()> action);

    static TTHValue tthOf(const std::string& text);

private:
    ShareManager& share;
};

} // namespace vesk::test

#endif

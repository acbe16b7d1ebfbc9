// The share cache (one file per root, read at start-up and written when roots change) and the
// share's start-up and shut-down steps.
#include "ShareManager.h"

#include "BufferedOutputStream.h"
#include "File.h"
#include "HashManager.h"
#include "LogManager.h"
#include "ResourceManager.h"
#include "SettingsManager.h"
#include "ShareLoader.h"
#include "SimpleXML.h"
#include "StartupLoader.h"
#include "TimerManager.h"
#include "Util.h"

#include <algorithm>
#include <atomic>

namespace vesk {

namespace {

constexpr uint64_t optimizerPollMs = 50;

std::string escaped(const std::string& value) {
    return SimpleXML::escaped(value, true);
}

void indent(std::string& out, int depth) {
    out.append(static_cast<size_t>(depth), '\t');
}

void writeFileNames(std::string& out, const ShareManager::Directory& directory, int depth) {
    for (const auto& file : directory.getFiles()) {
        indent(out, depth);
        out += "<File Name=\"" + escaped(file->name.getOriginal()) + "\"/>\r\n";
    }
}

void writeDirectory(OutputStream& stream, std::string& out, const ShareManager::Directory& directory, int depth) {
    indent(out, depth);
    out += "<Directory Name=\"" + escaped(directory.getName().getOriginal()) + "\" Date=\"" +
           std::to_string(static_cast<int64_t>(directory.getLastWrite())) + "\">\r\n";
    writeFileNames(out, directory, depth + 1);
    for (const auto& child : directory.getDirectories())
        writeDirectory(stream, out, *child, depth + 1);
    indent(out, depth);
    out += "</Directory>\r\n";
    // Bounded memory for large trees: the text goes down as it grows.
    if (out.size() > 64 * 1024) {
        stream.write(out.data(), out.size());
        out.clear();
    }
}

const char* const cacheFilePattern = "ShareCache_*";

} // namespace

// ---- Writing ----

void ShareManager::writeCache(OutputStream& stream, const Directory& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n";
    out += "<Share Version=\"" + std::to_string(ShareLoader::VERSION) + "\" Path=\"" +
           escaped(root.getRoot()->path) + "\" Date=\"" + std::to_string(static_cast<int64_t>(root.getLastWrite())) +
           "\">\r\n";
    for (const auto& child : root.getDirectories())
        writeDirectory(stream, out, *child, 1);
    writeFileNames(out, root, 1);
    out += "</Share>";
    stream.write(out.data(), out.size());
}

void ShareManager::saveRootCache(const Directory& root) {
    const auto path = root.getRoot()->getCacheXmlPath();
    const auto temporary = path + ".tmp";
    try {
        {
            vesk::File file(temporary, vesk::File::WRITE, vesk::File::CREATE | vesk::File::TRUNCATE);
            // A size of 0 or less, as a settings file may hold, writes straight through.
            const int bufferKiB = std::max(SettingsManager::getInstance()->getInt(SettingsManager::BufferSize), 0);
            BufferedOutputStream<false> out(&file, static_cast<size_t>(bufferKiB) * 1024);
            writeCache(out, root);
            out.flush();
        }
        // Renamed over the old file, which stays whole until the new one is.
        vesk::File::renameFile(temporary, path);
    } catch (const Exception&) {
        vesk::File::deleteFile(temporary);
        throw;
    }
}

void ShareManager::saveCache(const ProgressFunction& progress) {
    if (cacheSaving.exchange(true))
        return;
    if (progress)
        progress(0);
    // Logged after the lock: a message's links are looked up in the share.
    std::vector<std::pair<std::string, LogMessage::Severity>> failures;
    try {
        RLock l(cs);
        std::vector<DirectoryPtr> dirty;
        for (const auto& entry : rootPaths) {
            if (entry.second->getRoot()->cacheDirty && !entry.second->getParent())
                dirty.push_back(entry.second);
        }
        size_t done = 0;
        for (const auto& root : dirty) {
            try {
                saveRootCache(*root);
                root->getRoot()->cacheDirty = false;
            } catch (const Exception& e) {
                // Stays dirty: the next pass tries again, and the old file still loads.
                failures.emplace_back(
                    formatText(text(ResourceManager::SaveFailedX), root->getRoot()->getCacheXmlPath(), e.getError()),
                    LogMessage::SEV_WARNING);
            }
            if (progress)
                progress(static_cast<float>(++done) / static_cast<float>(dirty.size()));
        }
    } catch (const std::exception& e) {
        failures.emplace_back(std::string("Saving the share cache failed: ") + e.what(), LogMessage::SEV_INFO);
    }
    for (const auto& failure : failures)
        log(failure.first, failure.second);
    cacheSaving = false;
    lastSave = TimerManager::getTick();
}

// ---- Reading ----

bool ShareManager::loadCache(const ProgressFunction& progress) {
    // A hasher pauses only between files: one it was already at work on comes in while the files
    // are read, joins the tree that the loaded one then replaces, and must be added again.
    recordHashesDuringWalk(true);
    const bool loaded = loadCacheFiles(progress);
    recordHashesDuringWalk(false);
    return loaded;
}

bool ShareManager::loadCacheFiles(const ProgressFunction& progress) {
    HashManager::PauseScope pauseHashing;
    const auto& cacheDirectory = Util::getPath(Util::ShareCache);
    Util::migrateSettingsDirectory(cacheDirectory, cacheFilePattern);
    try {
        std::vector<ShareLoader::Ptr> loaders;
        std::string missingRoot;
        {
            RLock l(cs);
            for (const auto& entry : rootPaths) {
                try {
                    loaders.push_back(std::make_shared<ShareLoader>(entry.second, nameBloom));
                } catch (const FileException&) {
                    missingRoot = entry.second->getRoot()->path;
                    break;
                }
            }
        }
        // Logged after the lock: a root's path may read as a link, which is looked up in the share.
        if (!missingRoot.empty()) {
            log(formatText(text(ResourceManager::ShareCacheFileMissing), missingRoot), LogMessage::SEV_ERROR);
            return false;
        }

        // Files of roots that are gone.
        for (const auto& file : vesk::File::findFiles(cacheDirectory, cacheFilePattern)) {
            const bool used = std::any_of(loaders.begin(), loaders.end(),
                                          [&file](const ShareLoader::Ptr& loader) { return loader->getCachePath() == file; });
            if (!used)
                vesk::File::deleteFile(file);
        }
        if (loaders.empty())
            return true;

        bool failed = false;
        std::atomic<size_t> finished{0};
        for (const auto& loader : loaders) {
            try {
                loader->load();
            } catch (const SimpleXMLException& e) {
                log(formatText(text(ResourceManager::LoadFailedX), loader->getCachePath(), e.getError()),
                    LogMessage::SEV_ERROR);
                vesk::File::deleteFile(loader->getCachePath());
                failed = true;
            } catch (const Exception&) {
                vesk::File::deleteFile(loader->getCachePath());
                failed = true;
            }
            if (progress)
                progress(static_cast<float>(finished++) / static_cast<float>(loaders.size()));
        }
        if (failed)
            return false;

        ShareRefreshStats stats;
        ProfileTokenSet dirtyProfiles;
        {
            WLock l(cs);
            for (const auto& loader : loaders) {
                auto root = loader->newRoot;
                stats.merge(loader->stats);
                applyRefreshChanges(*loader, nullptr);
                // What was read is what the file holds.
                root->getRoot()->cacheDirty = false;
            }
            // Under every root; what is outside them stays out, as it would have.
            addHashedDuringWalk("/", dirtyProfiles);
        }
        if (!dirtyProfiles.empty())
            setProfilesDirty(dirtyProfiles, false);
        if (stats.hashSize > 0)
            log(formatText(text(ResourceManager::FilesAddedForHashStartup), Util::formatBytes(stats.hashSize)),
                LogMessage::SEV_INFO);
        return true;
    } catch (const std::exception& e) {
        log(std::string("Loading the share cache failed: ") + e.what(), LogMessage::SEV_INFO);
        return false;
    }
}

// ---- Start-up and shut-down ----

void ShareManager::startup(StartupLoader& loader) {
    const bool loaded = loadCache(loader.progressF);
    const auto startTasks = [this](bool refreshAfterwards) {
        addAsyncTask([this, refreshAfterwards] {
            TimerManager::getInstance()->addListener(this);
            if (refreshAfterwards && SettingsManager::getInstance()->getBool(SettingsManager::StartupRefresh))
                refresh(REFRESH_STARTUP, PRIORITY_NORMAL);
        });
    };
    if (loaded) {
        startupLoaded = true;
        startTasks(true);
        return;
    }
    // The share's thread starts after the blocking refresh, which would otherwise find it busy
    // and only queue itself.
    loader.addPostLoadTask([this, &loader, startTasks] {
        loader.stepF(text(ResourceManager::RefreshingShare));
        refresh(REFRESH_STARTUP, PRIORITY_BLOCKING, loader.progressF);
        startupLoaded = true;
        startTasks(false);
    });
}

void ShareManager::shutdown(const ProgressFunction& progress) {
    // Saved before the wait, which a task stuck on a dead disk may never end, and again after it
    // for the roots that a task still running has applied since.
    saveCache(progress);
    deleteOwnFileLists();
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    joinTaskThread();
    saveCache();

    if (auto* hasher = HashManager::getInstance()) {
        // The store reads the checks without a lock: a maintenance run must be over first.
        while (hasher->isOptimizerRunning())
            Thread::sleep(optimizerPollMs);
        watchSharedPaths(false);
    }
}

void ShareManager::deleteOwnFileLists() {
    try {
        const auto& directory = Util::getPath(Util::UserConfig);
        auto files = vesk::File::findFiles(directory, "files?*.xml.bz2");
        for (const auto& path : vesk::File::findFiles(directory, "files_*.xml", vesk::File::TYPE_FILE)) {
            if (ShareProfile::FileList::isUncompressedList(Util::getFileName(path)))
                files.push_back(path);
        }
        // Each list's lock is taken without cs, which a generation takes while it holds the list's.
        for (const auto& profile : getProfiles()) {
            std::lock_guard<std::recursive_mutex> listLock(profile->profileList.cs);
            profile->profileList.bzXmlFile.reset();
        }
        for (const auto& file : files)
            vesk::File::deleteFile(file);
    } catch (const FileException&) {
    }
}

} // namespace vesk

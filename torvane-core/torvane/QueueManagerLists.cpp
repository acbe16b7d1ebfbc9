#include "QueueManager.h"

#include "ClientManager.h"
#include "ConnectionManager.h"
#include "CoreUtil.h"
#include "DirectoryListing.h"
#include "DirectoryListingManager.h"
#include "Exception.h"
#include "QueueLog.h"
#include "ResourceManager.h"
#include "SearchResult.h"
#include "SettingsManager.h"
#include "Utf8.h"
#include "Util.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

namespace vesk {

namespace {

// The longest extension a saved list's name takes after its target.
constexpr const char* FULL_LIST_EXTENSION = ".xml.bz2";
constexpr Flags::MaskType SMALL_SLOT_LISTS = QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_PARTIAL_BUNDLE_LIST;

// Cleaned alike, the list paths of some directories ("/a/b/" and "/a_b/") give one target. The list
// of such a directory goes under a name of its path's own when another directory's list holds it.
std::string findPartialListTarget(const QueuedFileStore& files, const std::string& target,
                                  const std::string& listPath) {
    std::string own = target + "." + std::to_string(NoCaseStringHash()(listPath));
    if (files.findFile(own))
        return own;
    const auto queued = files.findFile(target);
    return queued && Util::compareNoCase(queued->getTempTarget(), listPath) != 0 ? own : target;
}

} // namespace

// ---- Queuing lists ----

std::string QueueManager::buildListTarget(const FilelistAddData& data) {
    const auto nicks = ClientManager::getInstance()->getNicks(data.user);
    const std::string nick = nicks.empty() ? "{" + data.user.user->getCID().toBase32() + "}" : nicks.front();
    const std::string suffix = "." + data.user.user->getCID().toBase32();
    // A nick is outside input: whatever it holds, the list stays a file of the list directory, and
    // one the file system takes: a long nick is cut so that the name fits with its extension.
    const auto room = NAME_MAX - suffix.size() - std::strlen(FULL_LIST_EXTENSION);
    return Util::getPath(Util::FileLists) + Utf8::cutAtCharacterBoundary(Util::cleanPath(nick, true), room) + suffix;
}

QueueItemPtr QueueManager::addList(const FilelistAddData& data, Flags::MaskType flags, const BundlePtr& bundle) {
    if ((flags & QueueItem::FLAG_PARTIAL_BUNDLE_LIST) == 0 && !Util::isAdcDirectoryPath(data.listPath))
        throw QueueException(formatText(text(ResourceManager::InvalidPath), data.listPath));
    checkSourceUser(data.user, data.caller);

    std::string target = buildListTarget(data);
    if (flags & QueueItem::FLAG_PARTIAL_LIST)
        target += ".partial[" + Util::cleanPath(data.listPath, true) + "]";

    QueueItemPtr list;
    {
        WLock l(queueLock);
        // Removed while the source hooks ran: its lists went with it, and this one would serve nothing.
        if (bundle && !isLiveBundle(bundle))
            throw QueueException(formatText(text(ResourceManager::BundleXRemoved), bundle->getName()));
        // A peer names its bundle token in every PBD and may change it each time: one list at a time
        // per peer and bundle keeps it from queuing lists without end.
        if ((flags & QueueItem::FLAG_PARTIAL_BUNDLE_LIST) && bundle && hasBundleListFrom(bundle, data.user.user))
            throw DupeException(text(ResourceManager::ListAlreadyQueued));
        if (flags & QueueItem::FLAG_PARTIAL_LIST)
            target = findPartialListTarget(fileQueue, target, data.listPath);
        auto added = fileQueue.add(target, -1, flags | QueueItem::FLAG_FILE_LIST, Priority::HIGHEST, data.listPath,
                                   std::time(nullptr), TTHValue());
        if (!added.second)
            throw DupeException(text(ResourceManager::ListAlreadyQueued));
        list = added.first;
        attachSource(list, data.user, QueueItem::Source::FLAG_MASK);
        if (bundle)
            bundleFileLists.insert(BundleFileLists::value_type(target, bundle->getToken()));
    }

    fire(QueueManagerListener::ItemAdded(), list);
    if (data.user.user->isSet(User::ONLINE))
        ConnectionManager::getInstance()->getDownloadConnection(data.user, (flags & SMALL_SLOT_LISTS) != 0);
    return list;
}

bool QueueManager::hasBundleListFrom(const BundlePtr& bundle, const UserPtr& user) const {
    const auto range = bundleFileLists.right.equal_range(bundle->getToken());
    for (auto i = range.first; i != range.second; ++i) {
        const auto list = fileQueue.findFile(i->second);
        if (list && list->isSet(QueueItem::FLAG_PARTIAL_BUNDLE_LIST) && list->isSource(user))
            return true;
    }
    return false;
}

void QueueManager::addPartialBundleList(const HintedUser& user, const std::string& remoteBundleToken,
                                        const TTHValue& tth) {
    auto bundle = getBundleOfTTH(tth);
    if (!bundle)
        return;
    FilelistAddData data{user, this, remoteBundleToken};
    addList(data,
            QueueItem::FLAG_PARTIAL_BUNDLE_LIST | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_MATCH_QUEUE,
            bundle);
}

// ---- Matching what other users offer ----

void QueueManager::matchListing(const DirectoryListing& listing, int& matchingFiles, int& newFiles,
                                std::vector<BundlePtr>& bundles) {
    if (listing.getHintedUser().user == ClientManager::getInstance()->getOwnUser())
        return;
    QueueItemList matches;
    {
        RLock l(queueLock);
        fileQueue.matchListing(listing, matches);
    }
    dropFileLists(matches);
    matchingFiles = static_cast<int>(matches.size());
    // A user dropped for not having the file is taken back; other reasons keep it out.
    newFiles = attachSourceToFiles(listing.getHintedUser(), matches, QueueItem::Source::FLAG_FILE_NOT_AVAILABLE,
                                   bundles);
}

void QueueManager::matchSearchResults(const std::string& target) {
    QueueItemPtr file;
    SearchResultList results;
    int wanted = 0;
    {
        WLock l(queueLock);
        auto collected = searchResults.find(target);
        if (collected == searchResults.end())
            return;
        results.swap(collected->second);
        searchResults.erase(collected);
        file = fileQueue.findFile(target);
        if (!file || !file->getBundle())
            return;
        // Gathered by target: a file queued there anew meanwhile may hold other content.
        results.erase(std::remove_if(results.begin(), results.end(),
                                     [&file](const SearchResultPtr& r) { return r->getTTH() != file->getTTH(); }),
                      results.end());
        const auto& bundle = file->getBundle();
        wanted = SettingsManager::getInstance()->getInt(SettingsManager::MaxAutoMatchSource) -
                 bundle->countOnlineUsers() - static_cast<int>(countBundleLists(bundle->getToken()));
    }
    if (wanted < 1)
        return;
    SearchResult::pickResults(results, wanted);
    for (const auto& result : results)
        matchSearchResult(file, *result);
}

void QueueManager::matchSearchResult(const QueueItemPtr& file, const SearchResult& result) {
    const auto bundle = file->getBundle();
    if (!bundle)
        return;
    const auto& user = result.getUser();
    if (bundle->isFileBundle()) {
        attachSourceChecked(user, {file}, QueueItem::Source::FLAG_FILE_NOT_AVAILABLE);
        return;
    }

    const bool nmdc = result.isNMDC();
    const auto directory = CoreUtil::getMatchPath(result.getPath(), file->getTarget(), bundle->getTarget(), nmdc);
    // An NMDC path without the bundle's name gives the root, which every local path lies below.
    if (directory.empty() || (nmdc && directory == "/")) {
        if (SettingsManager::getInstance()->getBool(SettingsManager::AllowMatchFullList))
            tryAddMatchList({user, this, "/"}, QueueItem::FLAG_MATCH_QUEUE, bundle);
        return;
    }
    if (!nmdc) {
        tryAddMatchList({user, this, directory},
                        QueueItem::FLAG_RECURSIVE_LIST | QueueItem::FLAG_PARTIAL_LIST | QueueItem::FLAG_MATCH_QUEUE,
                        bundle);
        return;
    }

    // NMDC users have no partial lists: they become sources of the directory's files directly.
    QueueItemList files;
    {
        RLock l(queueLock);
        bundle->getDirectoryFiles(directory, files);
    }
    const int added = attachSourceChecked(user, files, QueueItem::Source::FLAG_FILE_NOT_AVAILABLE);
    if (added > 0 && SettingsManager::getInstance()->getBool(SettingsManager::ReportAddedSources))
        logQueueMessage(ClientManager::getInstance()->getNicksText(user) + ": " +
                        formatText(text(ResourceManager::MatchSourceAdded), added, bundle->getName()));
}

void QueueManager::tryAddMatchList(const FilelistAddData& data, Flags::MaskType flags, const BundlePtr& bundle) {
    try {
        addList(data, flags, bundle);
    } catch (const Exception&) {
        // Queued already or not a source: the result is dropped.
    }
}

// ---- Sources of lists and bad sources ----

void QueueManager::setListSourceHub(const HintedUser& user) {
    QueueItemList changed;
    {
        WLock l(queueLock);
        QueueItemList files;
        userQueue.getUserFiles(user.user, files);
        for (const auto& file : files) {
            if (!file->isFileList() || !file->isSet(QueueItem::FLAG_CLIENT_VIEW))
                continue;
            if (auto* source = file->findSource(user.user)) {
                source->setHubHint(user.hint);
                changed.push_back(file);
            }
        }
    }
    for (const auto& file : changed)
        fire(QueueManagerListener::ItemSources(), file);
    if (!changed.empty())
        ConnectionManager::getInstance()->getDownloadConnection(user, false);
}

bool QueueManager::readdFileSource(const std::string& target, const HintedUser& user) {
    QueueItemPtr file;
    {
        RLock l(queueLock);
        file = fileQueue.findFile(target);
        if (!file || !file->isBadSource(user.user))
            return false;
    }
    return attachSourceChecked(user, {file}, QueueItem::Source::FLAG_MASK) > 0;
}

int QueueManager::readdBundleSource(const BundlePtr& bundle, const HintedUser& user) {
    QueueItemList files;
    {
        RLock l(queueLock);
        for (const auto& file : bundle->getQueuedFiles()) {
            if (file->isBadSource(user.user))
                files.push_back(file);
        }
    }
    return files.empty() ? 0 : attachSourceChecked(user, files, QueueItem::Source::FLAG_MASK);
}

} // namespace vesk

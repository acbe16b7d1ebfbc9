#include "RecentManager.h"

#include "Client.h"
#include "ClientManager.h"
#include "DirectoryListing.h"
#include "DirectoryListingManager.h"
#include "NameRanking.h"
#include "PrivateChat.h"
#include "PrivateChatManager.h"
#include "SettingsManager.h"
#include "SimpleXML.h"
#include "SimpleXMLReader.h"
#include "TimerManager.h"
#include "Util.h"

#include <cstdlib>
#include <ctime>
#include <iterator>

namespace vesk {

namespace {

struct TypeInfo {
    const char* container;
    const char* element;
    SettingsManager::IntSetting limit;
};

constexpr TypeInfo typeInfos[RecentEntry::TYPE_LAST] = {
    {"Hubs", "Hub", SettingsManager::MaxRecentHubs},
    {"PrivateChats", "User", SettingsManager::MaxRecentPrivateChats},
    {"Filelists", "User", SettingsManager::MaxRecentFilelists},
};

constexpr RecentEntry::Type allTypes[] = {RecentEntry::HUB, RecentEntry::PRIVATE_CHAT, RecentEntry::FILELIST};

// Hubs and users name themselves; a text the file could not read back would fail every save.
bool fitsFile(const RecentEntry& entry) {
    const auto fits = [](const std::string& text) { return text.size() <= SimpleXMLReader::MAX_ATTRIBUTE_SIZE; };
    return fits(entry.name) && fits(entry.description) && fits(entry.url);
}

} // namespace

const std::string RecentManager::fileName = "Recents.xml";

RecentManager::RecentManager() {
    ClientManager::getInstance()->addListener(this);
    if (auto* lists = DirectoryListingManager::getInstance())
        lists->addListener(this);
    if (auto* chats = PrivateChatManager::getInstance())
        chats->addListener(this);
    TimerManager::getInstance()->addListener(this);
}

RecentManager::~RecentManager() {
    ClientManager::getInstance()->removeListener(this);
    if (auto* lists = DirectoryListingManager::getInstance())
        lists->removeListener(this);
    if (auto* chats = PrivateChatManager::getInstance())
        chats->removeListener(this);
    TimerManager::getInstance()->removeListener(this);
}

RecentManager::RecentEntryList RecentManager::getRecents(RecentEntry::Type type) const {
    RLock l(cs);
    return recents[type];
}

void RecentManager::recordEntry(RecentEntry::Type type, const std::string& name, const std::string& description,
                                const std::string& url, const UserPtr& user, const RecentEntryPtr& older) {
    removeEntry(type, older);
    auto entry = std::make_shared<RecentEntry>(url, name, description, user, static_cast<int64_t>(std::time(nullptr)));
    {
        WLock l(cs);
        recents[type].push_back(entry);
        trimToLimit(type);
    }
    fire(RecentManagerListener::RecentAdded(), entry, type);
    dirty = true;
}

void RecentManager::removeEntry(RecentEntry::Type type, const RecentEntryPtr& entry) {
    if (!entry)
        return;
    {
        WLock l(cs);
        auto& list = recents[type];
        list.erase(std::remove(list.begin(), list.end(), entry), list.end());
    }
    fire(RecentManagerListener::RecentRemoved(), entry, type);
    dirty = true;
}

void RecentManager::entryUpdated(RecentEntry::Type type, const RecentEntryPtr& entry) {
    fire(RecentManagerListener::RecentUpdated(), entry, type);
    dirty = true;
}

void RecentManager::trimToLimit(RecentEntry::Type type) {
    auto& list = recents[type];
    const int limit = SettingsManager::getInstance()->getInt(typeInfos[type].limit);
    const size_t keep = limit > 0 ? static_cast<size_t>(limit) : 0;
    if (list.size() > keep)
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
}

RecentEntryPtr RecentManager::findByUrl(RecentEntry::Type type, const std::string& url) const {
    RLock l(cs);
    for (const auto& entry : recents[type]) {
        if (entry->url == url)
            return entry;
    }
    return nullptr;
}

RecentEntryPtr RecentManager::findByUser(RecentEntry::Type type, const UserPtr& user) const {
    RLock l(cs);
    for (const auto& entry : recents[type]) {
        if (entry->user && entry->user->getCID() == user->getCID())
            return entry;
    }
    return nullptr;
}

void RecentManager::recordHub(const ClientPtr& client) {
    const auto& url = client->getHubUrl();
    recordEntry(RecentEntry::HUB, url, {}, url, nullptr, findByUrl(RecentEntry::HUB, url));
}

void RecentManager::on(ClientManagerListener::ClientCreated, const ClientPtr& client) noexcept { recordHub(client); }

void RecentManager::on(ClientManagerListener::ClientRedirected, const ClientPtr&, const ClientPtr& newClient) noexcept {
    recordHub(newClient);
}

void RecentManager::on(ClientManagerListener::ClientUpdated, const ClientPtr& client) noexcept {
    const auto& url = client->getHubUrl();
    const auto& identity = client->getHubIdentity();
    const auto nick = identity.getNick();
    const auto description = identity.getDescription();
    RecentEntryPtr updated;
    {
        WLock l(cs);
        for (auto& entry : recents[RecentEntry::HUB]) {
            if (entry->url != url)
                continue;
            // Handed-out entries are read without the lock: the new name comes as a new entry in its place.
            entry = std::make_shared<RecentEntry>(url, nick.empty() ? url : nick, description, nullptr,
                                                  entry->lastOpened);
            updated = entry;
            break;
        }
    }
    if (updated)
        entryUpdated(RecentEntry::HUB, updated);
}

void RecentManager::on(PrivateChatManagerListener::ChatCreated, const PrivateChatPtr& chat, bool) noexcept {
    const auto hinted = chat->getHintedUser();
    const auto older = findByUser(RecentEntry::PRIVATE_CHAT, hinted.user);
    recordEntry(RecentEntry::PRIVATE_CHAT, ClientManager::getInstance()->getNick(hinted.user, hinted.hint), {},
                hinted.hint, hinted.user, older);
}

void RecentManager::listingCreated(const HintedUser& user, bool isOwnList) {
    if (isOwnList || user.hint.empty())
        return;
    const auto* registry = ClientManager::getInstance();
    const auto shareInfo = registry->getShareInfo(user);
    const auto older = findByUser(RecentEntry::FILELIST, user.user);
    recordEntry(RecentEntry::FILELIST, registry->getNick(user.user, user.hint),
                shareInfo ? Util::formatBytes(shareInfo->first) : std::string(), user.hint, user.user, older);
}

void RecentManager::on(DirectoryListingManagerListener::ListingCreated, const ListingPtr& listing) noexcept {
    listingCreated(listing->getHintedUser(), listing->getIsOwnList());
}

void RecentManager::clearRecents(RecentEntry::Type type) {
    for (const auto& entry : getRecents(type))
        fire(RecentManagerListener::RecentRemoved(), entry, type);
    {
        WLock l(cs);
        recents[type].clear();
    }
    dirty = true;
}

RecentManager::RecentEntryList RecentManager::searchRecents(RecentEntry::Type type, const std::string& pattern,
                                                            size_t maxResults) const {
    NameRanking<RecentEntryPtr> ranking(pattern);
    {
        RLock l(cs);
        for (const auto& entry : recents[type])
            ranking.add(entry->name, entry);
    }
    return ranking.best(maxResults);
}

void RecentManager::on(TimerManagerListener::Minute, uint64_t) noexcept { saveIfDirty(); }

void RecentManager::saveIfDirty() {
    if (dirty)
        save();
}

void RecentManager::save() {
    dirty = false;
    SimpleXML xml;
    xml.addTag("Recents");
    xml.stepIn();
    for (const auto type : allTypes) {
        xml.addTag(typeInfos[type].container);
        xml.stepIn();
        {
            RLock l(cs);
            for (const auto& entry : recents[type]) {
                if (!fitsFile(*entry))
                    continue;
                xml.addTag(typeInfos[type].element);
                xml.addChildAttrib("Name", entry->name);
                xml.addChildAttrib("Description", entry->description);
                xml.addChildAttrib("Server", entry->url);
                xml.addChildAttrib("LastOpened", std::to_string(entry->lastOpened));
                if (entry->user)
                    xml.addChildAttrib("CID", entry->user->getCID().toBase32());
            }
        }
        xml.stepUp();
    }
    xml.stepUp();
    // A failed write stays pending, so the next tick or the shut-down tries again.
    if (!SettingsManager::saveSettingFile(xml, Util::UserConfig, fileName, nullptr))
        dirty = true;
}

void RecentManager::load() {
    SettingsManager::loadSettingFile(Util::UserConfig, fileName, "Recents", [this](SimpleXML& xml) {
        if (!xml.findChild("Recents"))
            return;
        xml.stepIn();
        for (const auto type : allTypes) {
            xml.resetCurrentChild();
            if (xml.findChild(typeInfos[type].container)) {
                xml.stepIn();
                loadEntries(xml, type);
                xml.stepUp();
            }
            WLock l(cs);
            trimToLimit(type);
        }
        xml.stepUp();
    }, nullptr);
}

void RecentManager::loadEntries(SimpleXML& xml, RecentEntry::Type type) {
    while (xml.findChild(typeInfos[type].element)) {
        const auto& name = xml.getChildAttrib("Name");
        if (name.empty() || name == "*")
            continue;
        const auto& server = xml.getChildAttrib("Server");
        const auto& cid = xml.getChildAttrib("CID");
        UserPtr user;
        if (!cid.empty()) {
            user = ClientManager::getInstance()->loadUser(cid, server, name, std::time(nullptr));
            if (!user)
                continue;
        }
        const int64_t lastOpened = std::strtoll(xml.getChildAttrib("LastOpened").c_str(), nullptr, 10);
        auto entry = std::make_shared<RecentEntry>(server, name, xml.getChildAttrib("Description"), user, lastOpened);
        WLock l(cs);
        recents[type].push_back(std::move(entry));
    }
}

} // namespace vesk

#include "FavoriteManager.h"

#include "ClientManager.h"
#include "SettingsManager.h"
#include "ShareManager.h"
#include "SimpleXML.h"
#include "SimpleXMLWriter.h"
#include "TimerManager.h"
#include "Util.h"

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <unordered_set>

namespace vesk {

const std::string FavoriteManager::fileName = "Favorites.xml";

namespace {

bool beginsWithOne(const std::string& value) { return !value.empty() && value[0] == '1'; }

std::string flagText(bool value) { return value ? "1" : "0"; }

bool shareProfileExists(int profile) {
    const auto* share = ShareManager::getInstance();
    return share && share->hasProfile(profile);
}

// A profile of no hub the file names may stay: hidden everywhere, others only on ADC hubs that
// name an existing profile.
void validateShareProfile(FavoriteHubEntry& entry) {
    auto& profile = entry.getInt(HubSettings::ShareProfile);
    if (profile == HubSettings::INT_UNSET || profile == ShareManager::PROFILE_HIDDEN)
        return;
    if (!entry.isAdcHub() || !shareProfileExists(profile))
        profile = HubSettings::INT_UNSET;
}

// Directories are added with their closing separator and single separators, as path cleaning
// leaves them (a leading pair stays); a path read otherwise would be a second entry of the same
// directory.
std::string directoryPath(const std::string& path) {
    std::string single;
    single.reserve(path.size() + 1);
    for (const char c : path) {
        if (c != '/' || single.size() < 2 || single.back() != '/')
            single += c;
    }
    return Util::ensureTrailingSlash(std::move(single), '/');
}

} // namespace

void FavoriteManager::on(SettingsManagerListener::Load, SimpleXML&) noexcept { loadCID(); }

// Without a settings file there was no load event, and a new identity was drawn for the empty
// settings: ours is still in the favourites.
void FavoriteManager::on(SettingsManagerListener::Loaded, bool fileRead) noexcept {
    if (!fileRead)
        loadCID();
}

void FavoriteManager::loadCID() {
    SettingsManager::loadSettingFile(Util::UserConfig, fileName, "Favorites", [](SimpleXML& xml) {
        if (!xml.findChild("Favorites"))
            return;
        xml.stepIn();
        // One that is no identity would cost the settings' own: a new one would be drawn.
        if (xml.findChild("CID") && SettingsManager::isClientId(xml.getChildData()))
            SettingsManager::getInstance()->setStr(SettingsManager::CID, xml.getChildData());
        xml.stepUp();
    }, nullptr);
}

void FavoriteManager::load() {
    addDefaultUserCommands();
    SettingsManager::loadSettingFile(Util::UserConfig, fileName, "Favorites",
                                     [this](SimpleXML& xml) { readDocument(xml); },
                                     nullptr);
    lastXmlSave = TimerManager::getTick();
    TimerManager::getInstance()->addListener(this);
}

void FavoriteManager::readDocument(SimpleXML& xml) {
    if (!xml.findChild("Favorites"))
        return;
    xml.stepIn();
    const auto section = [&xml](const std::string& name, void (FavoriteManager::*read)(SimpleXML&), FavoriteManager* self) {
        xml.resetCurrentChild();
        if (!xml.findChild(name))
            return;
        xml.stepIn();
        (self->*read)(xml);
        xml.stepUp();
    };
    section("Hubs", &FavoriteManager::readHubs, this);
    section("Users", &FavoriteManager::readUsers, this);
    section("UserCommands", &FavoriteManager::readUserCommands, this);
    section("FavoriteDirs", &FavoriteManager::readFavoriteDirs, this);
    xml.stepUp();
}

void FavoriteManager::readHubs(SimpleXML& xml) {
    while (xml.findChild("Group")) {
        const auto name = xml.getChildAttrib("Name");
        if (name.empty())
            continue;
        HubSettings settings;
        settings.load(xml);
        WLock l(cs);
        const auto existing = std::find_if(hubGroups.begin(), hubGroups.end(),
                                           [&name](const auto& group) { return group.first == name; });
        if (existing != hubGroups.end())
            existing->second = settings;
        else
            hubGroups.emplace_back(name, settings);
    }
    xml.resetCurrentChild();
    FavoriteHubEntryList read;
    while (xml.findChild("Hub")) {
        if (auto entry = readHub(xml))
            read.push_back(std::move(entry));
    }

    WLock l(cs);
    // One pass over a set: a check per entry against the list would be quadratic in a large file.
    std::unordered_set<int> tokens;
    for (const auto& entry : favoriteHubs)
        tokens.insert(entry->getToken());
    for (auto& entry : read) {
        while (entry->getToken() == 0 || !tokens.insert(entry->getToken()).second)
            entry->setToken(FavoriteHubEntry::drawToken());
        favoriteHubs.push_back(std::move(entry));
    }
}

FavoriteHubEntryPtr FavoriteManager::readHub(SimpleXML& xml) {
    FavoriteHubEntryPtr entry(new FavoriteHubEntry());
    entry->setName(xml.getChildAttrib("Name"));
    entry->setAutoConnect(beginsWithOne(xml.getChildAttrib("Connect")));
    entry->setDescription(xml.getChildAttrib("Description"));
    entry->setPassword(xml.getChildAttrib("Password"));
    // Trimmed as the hub registry trims the address it connects, or the entry would never meet its hub.
    const auto server = xml.getChildAttrib("Server");
    entry->setServer(boost::algorithm::trim_copy(server.substr(0, server.find(';'))));
    if (entry->getServer().empty())
        return nullptr;
    entry->setChatUserSplit(Util::toInt(xml.getChildAttrib("ChatUserSplit")));
    entry->setUserListState(beginsWithOne(xml.getChildAttrib("UserListState")));
    entry->setGroup(xml.getChildAttrib("Group"));
    if (beginsWithOne(xml.getChildAttrib("HideShare")))
        entry->getInt(HubSettings::ShareProfile) = ShareManager::PROFILE_HIDDEN;
    entry->load(xml);
    validateShareProfile(*entry);
    return entry;
}

void FavoriteManager::readUsers(SimpleXML& xml) {
    while (xml.findChild("User"))
        readUser(xml);
}

void FavoriteManager::readUser(SimpleXML& xml) {
    const auto cid = xml.getChildAttrib("CID");
    const auto nick = xml.getChildAttrib("Nick");
    const auto hubUrl = xml.getChildAttrib("URL");
    const int favorite = Util::toInt(xml.getChildAttrib("Favorite", "1"));
    // Written as a 64-bit number; a narrower read would break in 2038.
    const int64_t lastSeen = Util::toInt64(xml.getChildAttrib("LastSeen"));

    const auto user = ClientManager::getInstance()->loadUser(cid, hubUrl, nick, lastSeen);
    if (!user || favorite <= 0)
        return;

    user->setFlag(User::FAVORITE);
    WLock l(cs);
    auto& record = favoriteUsers.emplace(user->getCID(), FavoriteUser{0, user, cid, nick, hubUrl, 0, {}}).first->second;
    if (beginsWithOne(xml.getChildAttrib("GrantSlot")))
        record.flags |= FavoriteUser::FLAG_GRANTSLOT;
    if (beginsWithOne(xml.getChildAttrib("SuperUser")))
        record.flags |= FavoriteUser::FLAG_SUPERUSER;
    record.lastSeen = lastSeen;
    record.description = xml.getChildAttrib("UserDescription");
}

void FavoriteManager::readUserCommands(SimpleXML& xml) {
    while (xml.findChild("UserCommand")) {
        addUserCommand(Util::toInt(xml.getChildAttrib("Type")), Util::toInt(xml.getChildAttrib("Context")), 0,
                       xml.getChildAttrib("Name"), xml.getChildAttrib("Command"), xml.getChildAttrib("To"),
                       xml.getChildAttrib("Hub"));
    }
}

void FavoriteManager::readFavoriteDirs(SimpleXML& xml) {
    // readDocument stepped into the section; its Version is on the parent's current child.
    xml.stepUp();
    const auto version = xml.getChildAttrib("Version");
    xml.stepIn();

    FavoriteDirectoryMap read;
    if (!version.empty() && Util::toInt(version) > 1) {
        while (xml.findChild("Directory")) {
            // An older file's path without a name is written under an empty name; skipping that
            // name here would lose the path at the next start.
            const auto name = xml.getChildAttrib("Name");
            xml.stepIn();
            while (xml.findChild("Target"))
                read[directoryPath(xml.getChildData())] = name;
            xml.stepUp();
        }
    } else {
        while (xml.findChild("Directory"))
            read[directoryPath(xml.getChildData())] = xml.getChildAttrib("Name");
    }
    WLock l(cs);
    for (auto& [path, name] : read)
        favoriteDirectories[path] = std::move(name);
}

void FavoriteManager::save() {
    std::lock_guard<std::mutex> saving(saveCS);
    if (!xmlDirty.exchange(false))
        return;
    lastXmlSave = TimerManager::getTick();

    const auto writeDocument = [this](SimpleXMLWriter& xml) {
        xml.startTag("Favorites");
        xml.addTag("CID", SettingsManager::getInstance()->getStr(SettingsManager::CID));
        writeHubs(xml);
        writeUsers(xml);
        writeUserCommands(xml);
        writeFavoriteDirs(xml);
        xml.endTag();
    };
    // A failed write stays pending, so the next check or the shut-down tries again.
    if (!SettingsManager::saveSettingFile(writeDocument, Util::UserConfig, fileName, nullptr))
        setDirty();
}

void FavoriteManager::shutdown() {
    if (auto* timer = TimerManager::getInstance())
        timer->removeListener(this);
    save();
}

void FavoriteManager::writeHubs(SimpleXMLWriter& xml) const {
    xml.startTag("Hubs");
    RLock l(cs);
    for (const auto& [name, settings] : hubGroups) {
        xml.startTag("Group");
        xml.addAttrib("Name", name);
        settings.save(xml);
        xml.endTag();
    }
    for (const auto& entry : favoriteHubs) {
        xml.startTag("Hub");
        xml.addAttrib("Name", entry->getName());
        xml.addAttrib("Connect", flagText(entry->getAutoConnect()));
        xml.addAttrib("Description", entry->getDescription());
        xml.addAttrib("Password", entry->getPassword());
        xml.addAttrib("Server", entry->getServer());
        xml.addAttrib("Group", entry->getGroup());
        xml.addAttrib("ChatUserSplit", std::to_string(entry->getChatUserSplit()));
        xml.addAttrib("UserListState", flagText(entry->getUserListState()));
        entry->save(xml);
        xml.endTag();
    }
    xml.endTag();
}

void FavoriteManager::writeUsers(SimpleXMLWriter& xml) const {
    xml.startTag("Users");
    std::vector<UserPtr> saved;
    {
        RLock l(cs);
        for (const auto& [cid, record] : favoriteUsers) {
            xml.startTag("User");
            xml.addAttrib("LastSeen", std::to_string(record.lastSeen));
            xml.addAttrib("GrantSlot", flagText(record.isSet(FavoriteUser::FLAG_GRANTSLOT)));
            xml.addAttrib("SuperUser", flagText(record.isSet(FavoriteUser::FLAG_SUPERUSER)));
            xml.addAttrib("UserDescription", record.description);
            xml.addAttrib("Nick", record.nick);
            xml.addAttrib("URL", record.url);
            xml.addAttrib("CID", record.cid);
            xml.addAttrib("Favorite", "1");
            xml.endTag();
        }
        saved.assign(savedUsers.begin(), savedUsers.end());
    }
    // Made outside the lock: the lookups ask the hub registry.
    for (const auto& user : saved) {
        const auto record = createFavoriteUser(HintedUser(user, {}));
        xml.startTag("User");
        xml.addAttrib("LastSeen", std::to_string(record.lastSeen));
        xml.addAttrib("Nick", record.nick);
        xml.addAttrib("URL", record.url);
        xml.addAttrib("CID", record.cid);
        xml.addAttrib("Favorite", "0");
        xml.endTag();
    }
    xml.endTag();
}

void FavoriteManager::writeUserCommands(SimpleXMLWriter& xml) const {
    xml.startTag("UserCommands");
    RLock l(cs);
    for (const auto& command : userCommands) {
        if (command.isSet(UserCommand::FLAG_NOSAVE))
            continue;
        xml.startTag("UserCommand");
        xml.addAttrib("Type", std::to_string(command.getType()));
        xml.addAttrib("Context", std::to_string(command.getContext()));
        xml.addAttrib("Name", command.getName());
        xml.addAttrib("Command", command.getCommand());
        xml.addAttrib("To", command.getTo());
        xml.addAttrib("Hub", command.getHub());
        xml.endTag();
    }
    xml.endTag();
}

void FavoriteManager::writeFavoriteDirs(SimpleXMLWriter& xml) const {
    xml.startTag("FavoriteDirs");
    xml.addAttrib("Version", "2");
    for (const auto& [name, paths] : getGroupedFavoriteDirs()) {
        xml.startTag("Directory");
        xml.addAttrib("Name", name);
        for (const auto& path : paths)
            xml.addTag("Target", path);
        xml.endTag();
    }
    xml.endTag();
}

} // namespace vesk
